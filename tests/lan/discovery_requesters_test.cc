/*
 * Tests the guards around discovery replies and the interface helpers they use. The cases cover
 * which senders may get a unicast reply, the capped list of known clients that drops the least
 * recently seen first, and a reply limiter with a per-source and a shared token bucket driven by a
 * fake clock. They also cover the directed broadcast of a subnet and which interfaces
 * announcements may leave from. Each case streams its input into the assertion message, so a
 * failure names its case.
 */
#include "lan/discovery_requesters.h"

#include <gtest/gtest.h>

#include "lan/net_interfaces.h"
#include "lan_test_support.h"

namespace orvanto {
namespace {

namespace ip = boost::asio::ip;
using testing::iface;

// Builds an endpoint from dotted text; boost's make_address throws on malformed text, so every
// literal below must parse.
UdpEndpoint ep(const char* address, std::uint16_t port) {
  return {ip::make_address(address), port};
}

TEST(DiscoveryRequesters, OnlyRealUnicastSendersAreAnswered) {
  std::vector<ip::address_v4> broadcasts = {ip::make_address_v4("192.168.1.255"),
                                            ip::make_address_v4("10.0.255.255")};
  struct Case {
    UdpEndpoint sender;
    bool answerable;
  };
  // Port zero, the unspecified address, multicast and the limited broadcast are refused whatever
  // the port, as are both listed subnet broadcasts; ordinary unicast senders with a non-zero port,
  // even port 1, are answered.
  const Case cases[] = {
      {ep("192.168.1.20", 50000), true},    {ep("10.0.3.4", 1), true},
      {ep("192.168.1.20", 0), false},       {ep("0.0.0.0", 50000), false},
      {ep("224.0.0.168", 58765), false},    {ep("239.1.2.3", 5000), false},
      {ep("255.255.255.255", 5000), false}, {ep("192.168.1.255", 5000), false},
      {ep("10.0.255.255", 5000), false},    {ep("10.0.3.255", 5000), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_answerable_sender(c.sender, broadcasts), c.answerable) << c.sender;
  }
}

TEST(DiscoveryRequesters, KnownClientsKeepAtMost64AndDropTheLeastRecentlySeen) {
  KnownClients clients;
  for (int i = 0; i < 70; ++i)
    clients.remember(ep("10.0.0.1", static_cast<std::uint16_t>(1000 + i)));
  // 1006 asks again: it becomes the most recent and survives the next eviction.
  clients.remember(ep("10.0.0.1", 1006));
  // The 70 first calls already evicted 1000..1005, leaving 64; 1006 then moved to the newest end.
  // So this 65th distinct sender evicts the oldest one left, 1007, and the front becomes 1008.
  clients.remember(ep("10.0.0.2", 5));
  // The snapshot lists oldest first and newest last, which the front, second-to-last and back
  // checks rely on.
  auto snapshot = clients.snapshot();
  ASSERT_EQ(snapshot.size(), 64u);
  EXPECT_EQ(snapshot.front(), ep("10.0.0.1", 1008));  // 1000..1007 gone except the refreshed 1006
  EXPECT_EQ(snapshot[snapshot.size() - 2], ep("10.0.0.1", 1006));
  EXPECT_EQ(snapshot.back(), ep("10.0.0.2", 5));
  // The same sender again adds nothing.
  clients.remember(ep("10.0.0.2", 5));
  EXPECT_EQ(clients.snapshot().size(), 64u);
}

TEST(DiscoveryRequesters, RateLimitPerSourceAndInTotal) {
  testing::FakeTaskClock clock(std::chrono::hours(1));
  // The per-source bucket holds 3 and refills 1 per second, the shared bucket holds 5 and refills
  // 2 per second, and at most 100 sources are tracked.
  ReplyRateLimiter limiter(RateLimit{3, 1}, RateLimit{5, 2}, 100, clock);
  auto a = ip::make_address("192.168.1.20");
  auto b = ip::make_address("192.168.1.21");
  auto c = ip::make_address("192.168.1.22");
  // Per source: a burst of three, then nothing until time passes.
  EXPECT_TRUE(limiter.allow(a));
  EXPECT_TRUE(limiter.allow(a));
  EXPECT_TRUE(limiter.allow(a));
  // A request refused by its own bucket takes nothing from the total: the count stays at 3 of 5,
  // which is why b still gets two below.
  EXPECT_FALSE(limiter.allow(a));
  // In total: five in the burst, whoever asks.
  EXPECT_TRUE(limiter.allow(b));
  EXPECT_TRUE(limiter.allow(b));
  // The shared bucket is now empty (3 for a plus 2 for b), so c is refused although its own bucket
  // is full.
  EXPECT_FALSE(limiter.allow(c));
  // One second refills one token for a source and two in total.
  clock.advance(std::chrono::seconds(1));
  // After a second the total has 2 tokens and a has 1; a spends one of each, a's next try fails on
  // its own bucket without touching the total, and c takes the last shared token.
  EXPECT_TRUE(limiter.allow(a));
  EXPECT_FALSE(limiter.allow(a));
  EXPECT_TRUE(limiter.allow(c));
  EXPECT_FALSE(limiter.allow(c));  // the total is empty again
}

TEST(DiscoveryRequesters, RateLimiterForgetsSourcesBeyondItsBound) {
  testing::FakeTaskClock clock(std::chrono::hours(1));
  // Each source may reply once and then waits about 1000 s for a refill, the total is effectively
  // unlimited, and at most 4 sources are tracked.
  ReplyRateLimiter limiter(RateLimit{1, 0.001}, RateLimit{1000, 1000}, 4, clock);
  for (int i = 0; i < 50; ++i) {
    auto source = ip::make_address_v4(0x0A000000u + static_cast<unsigned>(i));
    // Fifty distinct sources pass through 4 slots: each still gets its first reply and is refused
    // straight after. A full table therefore neither blocks newcomers nor lets a fresh source
    // through twice.
    EXPECT_TRUE(limiter.allow(source)) << i;
    EXPECT_FALSE(limiter.allow(source)) << i;
    clock.advance(std::chrono::milliseconds(1));
  }
}

TEST(NetInterfaces, DirectedBroadcastFollowsTheRealMask) {
  struct Case {
    const char* address;
    unsigned prefix;
    const char* broadcast;  // nullptr: none
  };
  const Case cases[] = {{"192.168.1.5", 24, "192.168.1.255"},
                        {"10.0.0.7", 8, "10.255.255.255"},
                        {"172.20.16.1", 20, "172.20.31.255"},
                        {"10.1.2.3", 30, "10.1.2.3"},
                        {"10.1.2.4", 31, nullptr},
                        {"10.1.2.4", 32, nullptr},
                        {"1.2.3.4", 0, "255.255.255.255"}};
  for (const auto& c : cases) {
    auto broadcast = subnet_broadcast(ip::make_address_v4(c.address), c.prefix);
    if (c.broadcast == nullptr) {
      EXPECT_FALSE(broadcast) << c.address << "/" << c.prefix;
    } else {
      ASSERT_TRUE(broadcast) << c.address << "/" << c.prefix;
      EXPECT_EQ(broadcast->to_string(), c.broadcast);
    }
  }
}

TEST(NetInterfaces, AnnouncementsLeaveFromUsableIpv4InterfacesOnly) {
  struct Case {
    InterfaceAddress entry;
    bool usable;
  };
  const Case cases[] = {
      {iface("eth0", "192.168.1.5"), true},      {iface("eth0", "10.0.0.7"), true},
      {iface("lo", "127.0.0.1", 8), false},      {iface("eth0", "169.254.3.4", 16), false},
      {iface("eth0", "2001:db8::1", 64), false}, {iface("lo0", "10.0.0.1"), false},
      {iface("utun3", "10.0.0.1"), false},       {iface("awdl0", "10.0.0.1"), false},
      {iface("llw0", "10.0.0.1"), false},        {iface("lo", "10.9.9.9"), true}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_announce_address(c.entry), c.usable) << c.entry.name << " " << c.entry.address;
  }
}

}  // namespace
}  // namespace orvanto
