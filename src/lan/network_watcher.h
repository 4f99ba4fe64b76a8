// Watches the local addresses and re-announces the PC when they change.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "core/app_config.h"
#include "core/app_error.h"
#include "core/runtime.h"
#include "lan/discovery.h"
#include "lan/net_interfaces.h"
#include "lan/task_clock.h"

namespace orvanto {

using IpSet = std::set<boost::asio::ip::address>;

// Every address but the loopback and unspecified ones (IPv6 and link-local addresses count).
void collect_usable_ips(const std::vector<InterfaceAddress>& interfaces, IpSet& out);
// The usable addresses now; empty when the interfaces cannot be listed.
IpSet current_ip_set(const NetworkInterfaces& network);

struct NetworkWatcherDeps {
  const NetworkInterfaces* network = &system_network_interfaces();
  const TaskClock* clock = &steady_task_clock();
  // One announcement on every usable interface (the broadcast form, no listener).
  std::function<Task<Result<void, AppError>>()> announce;
};

// Three announcements, 200, 500 and 1300 ms apart.
Task<void> force_announce(const NetworkWatcherDeps& deps);

// Samples the addresses every 3 s and sends a burst when they changed. Never returns.
Task<void> network_watcher_run(NetworkWatcherDeps deps);

// The program's watcher: the discovery service's interfaces and clock, its announcement.
Task<void> network_watcher_task(SharedConfigHandle config,
                                std::shared_ptr<DiscoveryService> discovery);

}  // namespace orvanto
