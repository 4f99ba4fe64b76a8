/*
 * Polls the machine's address set on a fixed period and, when it differs from the last sample,
 * logs the difference and sends a burst of three discovery announcements. network_watcher_run owns
 * the loop and the previous set, and force_announce sends the burst through the announce callback
 * and clock held in the deps. network_watcher_task fills those deps from the discovery service's
 * options.
 */
#include "lan/network_watcher.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "core/log_forwarding.h"
#include "core/logger.h"

namespace orvanto {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 3s;
// Each delay is slept before its announcement, so the three go out about 200, 700 and 2000 ms
// after the change is seen.
constexpr std::array<std::chrono::milliseconds, 3> kForcedDelays = {200ms, 500ms, 1300ms};

template <class Range>
std::string join_addresses(const Range& addresses, const char* open, const char* close) {
  std::string text = open;
  bool first = true;
  for (const auto& address : addresses) {
    if (!first) text += ", ";
    first = false;
    text += address.to_string();
  }
  return text + close;
}

}  // namespace

void collect_usable_ips(const std::vector<InterfaceAddress>& interfaces, IpSet& out) {
  for (const auto& entry : interfaces) {
    if (entry.address.is_loopback() || entry.address.is_unspecified()) continue;
    out.insert(entry.address);
  }
}

IpSet current_ip_set(const NetworkInterfaces& network) {
  IpSet set;
  // A failed listing yields an empty set, which the watcher treats as a change whenever addresses
  // were present before.
  if (auto interfaces = network.addresses()) collect_usable_ips(*interfaces, set);
  return set;
}

Task<void> force_announce(const NetworkWatcherDeps& deps) {
  for (std::size_t i = 0; i < kForcedDelays.size(); ++i) {
    co_await deps.clock->sleep_for(kForcedDelays[i]);
    auto announced = co_await deps.announce();
    // A failed announcement is only logged; the burst goes on with the next delay.
    if (!announced) {
      log_warn(log_target::discovery, "forced announce burst[{}] (delay={}ms) 失败: {}", i,
               kForcedDelays[i].count(), fmt_app_error(announced.error()));
    }
  }
  log_info(log_target::discovery,
           "discovery: forced announce burst 已发送 (network_watcher 触发, 3 发)");
}

Task<void> network_watcher_run(NetworkWatcherDeps deps) {
  IpSet previous = current_ip_set(*deps.network);
  log_sink_send_record("info", "net",
                       fmt::format("PC 网络变化监听启动 ({}s 周期), 初始 IPs={}", kPeriod.count(),
                                   join_addresses(previous, "{", "}")));
  // The first tick is due at once and taken at once, so the first comparison is one period later.
  auto next_tick = deps.clock->steady_now() + kPeriod;
  while (true) {
    co_await deps.clock->sleep_until(next_tick);
    // The next deadline is advanced from the previous one rather than from now, so ticks stay on a
    // fixed grid; a deadline already past makes the next sleep end at once.
    next_tick += kPeriod;
    IpSet current = current_ip_set(*deps.network);
    // std::set compares its elements in sorted order, so the same addresses listed in another
    // order count as no change.
    if (current == previous) continue;
    std::vector<boost::asio::ip::address> added, removed;
    for (const auto& address : current) {
      if (!previous.count(address)) added.push_back(address);
    }
    for (const auto& address : previous) {
      if (!current.count(address)) removed.push_back(address);
    }
    std::string added_text = join_addresses(added, "[", "]");
    std::string removed_text = join_addresses(removed, "[", "]");
    log_info(log_target::network_watcher, "PC 网络变化: +{} -{} (全部 {})", added_text,
             removed_text, join_addresses(current, "{", "}"));
    log_sink_send_record(
        "info", "net",
        fmt::format("PC 网络变化: 新增 {} 移除 {}, 触发 force_announce", added_text, removed_text));
    co_await force_announce(deps);
    // The set sampled before the burst becomes the baseline for the next comparison.
    previous = std::move(current);
  }
}

Task<void> network_watcher_task(SharedConfigHandle config,
                                std::shared_ptr<DiscoveryService> discovery) {
  NetworkWatcherDeps deps;
  // Without a discovery service, the system interfaces and the steady clock set as
  // NetworkWatcherDeps' defaults stay in place.
  if (discovery) {
    deps.network = discovery->options().network;
    deps.clock = discovery->options().clock;
  }
  const NetworkInterfaces* network = deps.network;
  // The lambda captures the config handle and the interface pointer by value, so it does not
  // depend on deps, which is moved into network_watcher_run.
  deps.announce = [config, network]() {
    return discovery_announce(config, std::nullopt, nullptr, *network);
  };
  co_await network_watcher_run(std::move(deps));
}

}  // namespace orvanto
