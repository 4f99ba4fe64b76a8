/*
 * Tests how local IP candidates are classed, ordered and labelled, using FakeNetwork to supply
 * interface and adapter lists, plus one run against the real system. collect_ip_entries returns a
 * pair: first, the address texts; second, IpEntry records of address and display name, both in the
 * same order. It logs each candidate with its gateway flag and class.
 */
#include "lan/local_addresses.h"

#include <gtest/gtest.h>

#include "lan_test_support.h"

namespace orvanto {
namespace {

using testing::iface;

TEST(LocalAddresses, ClassesOfAddresses) {
  struct Case {
    const char* address;
    int expected;
  };
  const Case cases[] = {{"192.168.1.5", 0},  {"10.0.0.7", 1},   {"172.16.0.1", 2},
                        {"172.31.255.1", 2}, {"172.15.0.1", 3}, {"172.32.0.1", 3},
                        {"192.169.0.1", 3},  {"8.8.8.8", 3},    {"0.0.0.0", 3},
                        {"2001:db8::1", 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(ip_address_class(boost::asio::ip::make_address(c.address)), c.expected) << c.address;
  }
}

TEST(LocalAddresses, GatewayAdaptersFirstThenHomeRanges) {
  testing::FakeNetwork network;
  network.on_addresses = [] {
    return std::vector<InterfaceAddress>{
        iface("lo", "127.0.0.1", 8),   iface("vmnet", "172.20.16.1"),
        iface("eth0", "10.0.0.7"),     iface("wlan0", "2001:db8::5", 64),
        iface("wlan0", "192.168.1.5"), iface("wlan0", "fe80::1", 64),
        iface("lo", "::1", 128),       iface("eth0", "169.254.10.20", 16),
        iface("tun0", "0.0.0.0", 32),  iface("vmnet", "172.20.16.2")};
  };
  // The third field marks an adapter with a gateway; each adapter's name, the first field, is
  // matched against interface names to give the friendly label.
  network.on_adapters = [] {
    return std::vector<AdapterInfo>{
        {"wlan0", "Wi-Fi", true}, {"eth0", "Ethernet", true}, {"vmnet", "VM Host Adapter", false}};
  };
  testing::CapturedLog log;
  auto result = collect_ip_entries(network);
  std::string lines = log.text();
  ASSERT_TRUE(result.ok());
  const std::vector<IpEntry> expected = {
      {"192.168.1.5", "Wi-Fi"},           {"10.0.0.7", "Ethernet"},
      {"2001:db8::5", "Wi-Fi"},           {"172.20.16.1", "VM Host Adapter"},
      {"172.20.16.2", "VM Host Adapter"}, {"0.0.0.0", "tun0"}};
  EXPECT_EQ(result->second, expected);
  ASSERT_EQ(result->first.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(result->first[i], expected[i].ip);
  EXPECT_TRUE(testing::contains(
      lines, "[app_lib::discovery][INFO] 🌐 IP 候选: 192.168.1.5 [Wi-Fi] gateway=yes class=0"));
  EXPECT_TRUE(
      testing::contains(lines, "🌐 IP 候选: 172.20.16.1 [VM Host Adapter] gateway=no class=2"));
  EXPECT_TRUE(testing::contains(lines, "🌐 IP 候选: 2001:db8::5 [Wi-Fi] gateway=yes class=5"));
}

TEST(LocalAddresses, UnreadableAdapterListLeavesRawNamesWithoutGateway) {
  testing::FakeNetwork network;
  network.on_addresses = [] {
    return std::vector<InterfaceAddress>{iface("eth1", "10.1.1.1"), iface("eth0", "192.168.0.2")};
  };
  network.on_adapters = [] {
    return Result<std::vector<AdapterInfo>, std::error_code>(
        fail(std::make_error_code(std::errc::io_error)));
  };
  auto result = collect_ip_entries(network);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->second, (std::vector<IpEntry>{{"192.168.0.2", "eth0"}, {"10.1.1.1", "eth1"}}));
}

TEST(LocalAddresses, InterfaceFailureIsTheIoError) {
  testing::FakeNetwork network;
  network.on_addresses = [] {
    return Result<std::vector<InterfaceAddress>, std::error_code>(
        fail(std::error_code(ENOBUFS, std::system_category())));
  };
  auto result = collect_ip_entries(network);
  ASSERT_FALSE(result.ok());
  // The enumeration error becomes an I/O error whose text carries the OS message and number, 105
  // being ENOBUFS on Linux.
  EXPECT_EQ(fmt_app_error(result.error()), "I/O error: No buffer space available (os error 105)");
}

TEST(LocalAddresses, SystemEnumerationListsThisNamespacesAddresses) {
  // Whatever namespace the test runs in, loopback never shows up and the call succeeds.
  auto result = collect_ip_entries();
  ASSERT_TRUE(result.ok());
  for (const auto& ip : result->first) {
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_NE(ip, "::1");
  }
}

}  // namespace
}  // namespace orvanto
