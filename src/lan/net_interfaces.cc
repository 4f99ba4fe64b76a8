/*
 * Pure helpers over interface addresses: the directed broadcast address of an IPv4 subnet, and the
 * filter that picks which IPv4 addresses send the discovery announcement.
 */
#include "lan/net_interfaces.h"

namespace orvanto {

std::optional<boost::asio::ip::address_v4> subnet_broadcast(
    const boost::asio::ip::address_v4& address, unsigned prefix_length) {
  if (prefix_length >= 31) return std::nullopt;
  std::uint32_t host_mask = prefix_length == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> prefix_length);
  return boost::asio::ip::address_v4(address.to_uint() | host_mask);
}

bool is_announce_address(const InterfaceAddress& entry) {
  if (!entry.address.is_v4()) return false;
  auto bytes = entry.address.to_v4().to_bytes();
  if (bytes[0] == 127) return false;
  if (bytes[0] == 169 && bytes[1] == 254) return false;
  const std::string& name = entry.name;
  if (name == "lo0") return false;
  for (const char* prefix : {"llw", "utun", "awdl"}) {
    if (name.rfind(prefix, 0) == 0) return false;
  }
  return true;
}

}  // namespace orvanto
