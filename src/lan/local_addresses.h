// The PC's address candidates for the dashboard and the pairing code, most likely first.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/result.h"
#include "lan/net_interfaces.h"

namespace orvanto {

struct IpEntry {
  std::string ip;
  std::string adapter;

  bool operator==(const IpEntry&) const = default;
};

struct IpCandidate {
  std::string ip;
  bool no_gateway = true;
  std::uint8_t address_class = 3;
  std::string adapter;
};

// 0 for 192.168/16, 1 for 10/8, 2 for 172.16/12, 3 for any other IPv4 address, 5 for IPv6.
std::uint8_t ip_address_class(const boost::asio::ip::address& address);

// The usable candidates (no loopback, no link-local), sorted stably by (no gateway, class).
std::vector<IpCandidate> ip_candidates(const std::vector<InterfaceAddress>& interfaces,
                                       const std::vector<AdapterInfo>& adapters);

using IpEntries = std::pair<std::vector<std::string>, std::vector<IpEntry>>;

// The address texts and the same candidates with their adapters, in the same order; logs one
// line per candidate. Fails only when the interfaces cannot be listed (an unreadable adapter list
// leaves every candidate with its raw interface name and no gateway). Blocking.
Result<IpEntries, AppError> collect_ip_entries(const NetworkInterfaces& network);
Result<IpEntries, AppError> collect_ip_entries();

}  // namespace orvanto
