// The one way the LAN code sees the machine's network: interface addresses and adapters. Tests
// hand in a fake; the program uses the system's.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.h"

namespace orvanto {

// One unicast address of one interface, in the order the system lists them.
struct InterfaceAddress {
  std::string name;  // the interface name (on Linux "eth0"; elsewhere the adapter's identifier)
  boost::asio::ip::address address;
  unsigned prefix_length = 0;  // from the netmask; 32 or 128 when the system gives none
};

// One adapter with what the address list shows about it.
struct AdapterInfo {
  std::string name;           // the same text as InterfaceAddress::name
  std::string friendly_name;  // what the system shows the user (Linux: the interface name)
  bool has_gateway = false;   // a route of either family leaves through it via a gateway
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  virtual Result<std::vector<InterfaceAddress>, std::error_code> addresses() const = 0;
  virtual Result<std::vector<AdapterInfo>, std::error_code> adapters() const = 0;
};

// The running system's interfaces (of the current network namespace on Linux).
const NetworkInterfaces& system_network_interfaces();

// The directed broadcast address of an IPv4 address with this prefix; none for /31 and /32.
std::optional<boost::asio::ip::address_v4> subnet_broadcast(
    const boost::asio::ip::address_v4& address, unsigned prefix_length);

// The IPv4 addresses the announcement goes out from: not IPv6, not 127/8, not 169.254/16, and not
// on the interface names of other systems' loopback and tunnel devices (lo0, llw*, utun*, awdl*).
bool is_announce_address(const InterfaceAddress& entry);

}  // namespace orvanto
