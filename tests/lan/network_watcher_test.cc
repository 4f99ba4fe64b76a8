/*
 * Tests the network watcher, which samples interface addresses on a TaskClock and starts an
 * announce burst whenever the set of usable addresses changes. Both run tests drive
 * network_watcher_run on a FakeTaskClock, whose sleeps jump straight to their deadlines until one
 * passes the clock's end and throws EndOfTime. The fake network's lambdas read that clock to
 * change their answer over time, and the announce callback records the fake time of each send.
 */
#include "lan/network_watcher.h"

#include <gtest/gtest.h>

#include "lan_test_support.h"

namespace orvanto {
namespace {

using namespace std::chrono_literals;
using testing::iface;

TEST(NetworkWatcher, UsableAddressesKeepIpv6AndLinkLocalButNotLoopback) {
  IpSet set;
  collect_usable_ips(
      {iface("lo", "127.0.0.1", 8), iface("lo", "::1", 128), iface("eth0", "0.0.0.0"),
       iface("eth0", "::", 128), iface("eth0", "169.254.3.4", 16), iface("eth0", "fe80::1", 64),
       iface("eth0", "192.168.1.5"), iface("wlan0", "192.168.1.5"),
       iface("eth0", "2001:db8::7", 64)},
      set);
  std::vector<std::string> texts;
  for (const auto& address : set) texts.push_back(address.to_string());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"169.254.3.4", "192.168.1.5", "2001:db8::7", "fe80::1"}));
}

// The watcher against a fake clock: an address appears at 4 s and moves adapter at 20 s.
TEST(NetworkWatcher, ABurstOfThreeFollowsEachChange) {
  testing::FakeTaskClock clock(30s);
  testing::FakeNetwork network;
  network.on_addresses = [&clock] {
    std::vector<InterfaceAddress> list = {iface("lo", "127.0.0.1", 8), iface("eth0", "10.0.0.7")};
    if (clock.elapsed_ms() >= 4000)
      list.push_back(iface(clock.elapsed_ms() >= 20000 ? "eth1" : "wlan0", "192.168.1.5"));
    if (clock.elapsed_ms() >= 12000 && clock.elapsed_ms() < 15000) list.pop_back();
    return list;
  };
  std::vector<std::int64_t> announcements;
  NetworkWatcherDeps deps;
  deps.network = &network;
  deps.clock = &clock;
  deps.announce = [&]() -> Task<Result<void, AppError>> {
    announcements.push_back(clock.elapsed_ms());
    // The second send fails; the watcher logs it as a burst warning and the burst still goes on to
    // its third send.
    if (announcements.size() == 2) co_return fail(AppError::discovery_encode("boom"));
    co_return Result<void, AppError>{};
  };

  testing::CapturedLog log;
  // The watcher loops for ever; its only exit here is EndOfTime when a sleep reaches past 30 s of
  // fake time.
  EXPECT_THROW(testing::run_task(network_watcher_run(deps)), testing::EndOfTime);
  std::string lines = log.text();

  // Samples at 3, 6, 9, ... s: the address seen at 6 s, gone at 12 s (when 192.168.1.5 was
  // the one popped) and back at 15 s; the move to another adapter at 20 s is no change.
  EXPECT_EQ(announcements, (std::vector<std::int64_t>{6200, 6700, 8000, 12200, 12700, 14000, 15200,
                                                      15700, 17000}));
  EXPECT_TRUE(testing::contains(lines,
                                "[app_lib::network_watcher][INFO] PC 网络变化: +[192.168.1.5] -[] "
                                "(全部 {10.0.0.7, 192.168.1.5})"));
  EXPECT_TRUE(testing::contains(lines, "PC 网络变化: +[] -[192.168.1.5] (全部 {10.0.0.7})"));
  EXPECT_TRUE(
      testing::contains(lines,
                        "[app_lib::discovery][WARN] forced announce burst[1] (delay=500ms) 失败: "
                        "Failed to encode discovery packet: boom"));
  // The success line must appear once per burst, three times in all, even though the first burst's
  // second send failed.
  std::size_t done = 0;
  for (std::size_t at = 0;
       (at = lines.find("discovery: forced announce burst 已发送 (network_watcher 触发, 3 发)",
                        at)) != std::string::npos;
       ++at) {
    ++done;
  }
  EXPECT_EQ(done, 3u);
}

TEST(NetworkWatcher, AnEnumerationFailureCountsAsEveryAddressRemoved) {
  testing::FakeTaskClock clock(10s);
  testing::FakeNetwork network;
  network.on_addresses = [&clock]() -> Result<std::vector<InterfaceAddress>, std::error_code> {
    if (clock.elapsed_ms() >= 3000 && clock.elapsed_ms() < 6000) {
      return fail(std::make_error_code(std::errc::io_error));
    }
    return std::vector<InterfaceAddress>{iface("eth0", "10.0.0.7")};
  };
  std::vector<std::int64_t> announcements;
  // Aggregate order of the deps: network, clock, then the announce callback.
  NetworkWatcherDeps deps{&network, &clock, [&]() -> Task<Result<void, AppError>> {
                            announcements.push_back(clock.elapsed_ms());
                            co_return Result<void, AppError>{};
                          }};
  EXPECT_THROW(testing::run_task(network_watcher_run(deps)), testing::EndOfTime);
  // Gone at 3 s (burst until 5.0 s), back at the 6 s sample.
  EXPECT_EQ(announcements, (std::vector<std::int64_t>{3200, 3700, 5000, 6200, 6700, 8000}));
}

}  // namespace
}  // namespace orvanto
