/*
 * Turns the machine's interface addresses into ranked candidates for the dashboard and the pairing
 * code. ip_candidates drops loopback and link-local addresses and strips IPv6 zones. It takes each
 * address's friendly adapter name and gateway flag from the adapter list, then sorts so that
 * gateway adapters come first, ordered by private-range class. collect_ip_entries fetches both
 * lists from a NetworkInterfaces and treats a failed adapter list as an empty one. It logs every
 * candidate and returns parallel vectors of address texts and address/adapter pairs; the overload
 * without arguments uses the system's interfaces.
 */
#include "lan/local_addresses.h"

#include <algorithm>
#include <map>

#include "core/logger.h"

namespace orvanto {

std::uint8_t ip_address_class(const boost::asio::ip::address& address) {
  if (!address.is_v4()) return 5;
  auto b = address.to_v4().to_bytes();
  if (b[0] == 192 && b[1] == 168) return 0;
  if (b[0] == 10) return 1;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return 2;
  return 3;
}

std::vector<IpCandidate> ip_candidates(const std::vector<InterfaceAddress>& interfaces,
                                       const std::vector<AdapterInfo>& adapters) {
  // A later adapter of the same name replaces an earlier one.
  std::map<std::string, const AdapterInfo*, std::less<>> table;
  // The map holds pointers into `adapters`, so it is only valid while that vector lives, which
  // covers this whole call.
  for (const auto& adapter : adapters) table[adapter.name] = &adapter;

  std::vector<IpCandidate> candidates;
  for (const auto& entry : interfaces) {
    const auto& address = entry.address;
    if (address.is_v4()) {
      auto b = address.to_v4().to_bytes();
      // IPv4 loopback (127/8) and link-local (169.254/16) addresses never become candidates.
      if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
    } else {
      auto v6 = address.to_v6();
      if (v6.is_loopback() || v6.is_link_local()) continue;
    }
    IpCandidate candidate;
    // The standard text form: no zone suffix for IPv6.
    if (address.is_v6()) {
      auto v6 = address.to_v6();
      // A scope id of 0 is what makes to_string leave out the zone.
      v6.scope_id(0);
      candidate.ip = v6.to_string();
    } else {
      candidate.ip = address.to_string();
    }
    candidate.address_class = ip_address_class(address);
    // An interface missing from the adapter table keeps its raw name and counts as having no
    // gateway, which sorts it behind every adapter known to have one.
    if (auto found = table.find(entry.name); found != table.end()) {
      candidate.adapter = found->second->friendly_name;
      candidate.no_gateway = !found->second->has_gateway;
    } else {
      candidate.adapter = entry.name;
      candidate.no_gateway = true;
    }
    candidates.push_back(std::move(candidate));
  }
  std::stable_sort(
      candidates.begin(), candidates.end(), [](const IpCandidate& a, const IpCandidate& b) {
        return std::pair(a.no_gateway, a.address_class) < std::pair(b.no_gateway, b.address_class);
      });
  return candidates;
}

Result<IpEntries, AppError> collect_ip_entries(const NetworkInterfaces& network) {
  auto interfaces = network.addresses();
  if (!interfaces) return fail(AppError::io(interfaces.error()));
  // A failed adapter query is not an error: the empty list below makes every candidate fall back
  // to its interface name with no gateway.
  auto adapters = network.adapters();
  std::vector<AdapterInfo> none;
  auto candidates = ip_candidates(*interfaces, adapters ? *adapters : none);

  IpEntries result;
  for (const auto& candidate : candidates) {
    log_info(log_target::discovery, "🌐 IP 候选: {} [{}] gateway={} class={}", candidate.ip,
             candidate.adapter, candidate.no_gateway ? "no" : "yes", candidate.address_class);
  }
  // Both vectors are filled from the same sorted list, so index i of the texts always matches
  // index i of the entries.
  for (const auto& candidate : candidates) {
    result.first.push_back(candidate.ip);
    result.second.push_back(IpEntry{candidate.ip, candidate.adapter});
  }
  return result;
}

Result<IpEntries, AppError> collect_ip_entries() {
  return collect_ip_entries(system_network_interfaces());
}

}  // namespace orvanto
