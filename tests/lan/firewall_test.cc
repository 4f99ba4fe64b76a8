/*
 * Tests the firewall setup against a shell-script netsh that records every call and keeps rules as
 * files, so the exact sequence of show and add calls can be checked. The same holds for the
 * fallbacks and log lines. configure_firewall_with first looks up the HTTP rule and, if missing,
 * adds a port rule per protocol, retrying each as a program rule when refused. It then looks the
 * rules up again, and succeeds only if both exist. Other tests take firewall_rule_exists and
 * add_firewall_rule alone for name matching and the time limit, and configure_firewall for how it
 * finds netsh on PATH.
 */
#include "lan/firewall.h"

#include <gtest/gtest.h>

#include "lan_test_support.h"

namespace orvanto {
namespace {

using namespace std::chrono_literals;

// A netsh that records every call (one argument per line, then "--") and keeps the rules as files
// in its state folder. Switches in the state folder: "deny-port" and "deny-program" refuse those
// additions, "hang" makes every call sleep.
const char* kFakeNetsh = R"SH(#!/bin/sh
state="$(dirname "$0")/state"
mkdir -p "$state"
for a in "$@"; do printf '%s\n' "$a" >> "$state/../calls"; done
echo -- >> "$state/../calls"
if [ -f "$state/hang" ]; then sleep 30; fi
name=${5#name=}
case "$3" in
  show)
    if [ -f "$state/rule-$name" ]; then printf '\nRule Name:                            %s\n----\nEnabled: Yes\n' "$(cat "$state/rule-$name")"; exit 0; fi
    echo "No rules match the specified criteria."; exit 1 ;;
  add)
    case "$8" in
      protocol=*) if [ -f "$state/deny-port" ]; then echo "The requested operation requires elevation (Run as administrator)."; exit 1; fi ;;
      program=*) if [ -f "$state/deny-program" ]; then echo "denied" >&2; exit 1; fi ;;
    esac
    echo "$name" > "$state/rule-$name"; echo Ok.; exit 0 ;;
esac
exit 2
)SH";

// Each test gets its own tool folder, first on PATH, holding the fake netsh and an empty state
// folder. The firewall runs that netsh by absolute path, with a fixed executable for program rules
// and a 5 s limit per call.
class FirewallTest : public ::testing::Test {
 protected:
  FirewallTest() {
    tools_.add("netsh", kFakeNetsh);
    std::filesystem::create_directories(tools_ / "state");
    firewall_.netsh = tools_ / "netsh";
    firewall_.executable = "/opt/orvanto/orvanto";
    firewall_.time_limit = 5s;
  }
  // Drops a switch or rule file into the fake's state folder; a rule file's content is what the
  // fake's show prints as the rule name.
  void set(const std::string& name, const std::string& content = "") {
    testing::write_file(tools_ / "state" / name, content);
  }
  // Splits the calls log into one argument list per netsh run. Each "--" closes a list and opens
  // the next, so the list still empty after the last "--" is dropped at the end.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out(1);
    std::string text = testing::read_file(tools_ / "calls");
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

  testing::FakeToolFolder tools_;
  FirewallTools firewall_;
};

// The fake reads the rule name from the fifth argument and the verb from the third, so these lists
// must keep this order; the names must also match the rule files the tests set.
const std::vector<std::string> kShowHttp = {"advfirewall", "firewall", "show", "rule",
                                            "name=Orvanto HTTP"};
const std::vector<std::string> kShowUdp = {"advfirewall", "firewall", "show", "rule",
                                           "name=Orvanto UDP Discovery"};
// A port rule: its eighth argument starts with protocol=, which the fake's deny-port switch
// checks.
const std::vector<std::string> kAddHttpPort = {
    "advfirewall",
    "firewall",
    "add",
    "rule",
    "name=Orvanto HTTP",
    "dir=in",
    "action=allow",
    "protocol=TCP",
    "localport=8765",
    "description=允许 Orvanto 接收手机连接（HTTP 服务）"};
const std::vector<std::string> kAddUdpPort = {
    "advfirewall",
    "firewall",
    "add",
    "rule",
    "name=Orvanto UDP Discovery",
    "dir=in",
    "action=allow",
    "protocol=UDP",
    "localport=58765",
    "description=允许 Orvanto 局域网设备发现（UDP 广播）"};
// A program rule names the configured executable instead of a protocol and port, and its eighth
// argument is what deny-program checks.
const std::vector<std::string> kAddHttpProgram = {
    "advfirewall",
    "firewall",
    "add",
    "rule",
    "name=Orvanto HTTP",
    "dir=in",
    "action=allow",
    "program=/opt/orvanto/orvanto",
    "description=允许 Orvanto 接收手机连接（HTTP 服务）"};
const std::vector<std::string> kAddUdpProgram = {
    "advfirewall",
    "firewall",
    "add",
    "rule",
    "name=Orvanto UDP Discovery",
    "dir=in",
    "action=allow",
    "program=/opt/orvanto/orvanto",
    "description=允许 Orvanto 局域网设备发现（UDP 广播）"};

// With no rules present, one HTTP lookup fails, both port rules are added, and then both are
// looked up again to confirm.
TEST_F(FirewallTest, FirstElevatedStartAddsBothPortRules) {
  testing::CapturedLog log;
  auto result = configure_firewall_with(firewall_, 8765);
  std::string lines = log.text();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{kShowHttp, kAddHttpPort, kAddUdpPort,
                                                            kShowHttp, kShowUdp}));
  EXPECT_TRUE(testing::contains(lines, "[app_lib::firewall][INFO] 检查 Windows 防火墙规则..."));
  EXPECT_TRUE(testing::contains(lines, "[app_lib::firewall][INFO] 正在配置 Windows 防火墙规则..."));
  EXPECT_TRUE(testing::contains(lines, "   ✅ 已添加规则: Orvanto HTTP (TCP/8765)"));
  EXPECT_TRUE(testing::contains(lines, "   ✅ 已添加规则: Orvanto UDP Discovery (UDP/58765)"));
  EXPECT_TRUE(testing::contains(lines, "✅ 防火墙规则配置成功"));
}

// The existing HTTP rule's text is not the bare name yet still matches, and the port is never
// compared, so asking for 9000 changes nothing.
TEST_F(FirewallTest, BothRulesPresentSkipsConfiguration) {
  set("rule-Orvanto HTTP", "Orvanto HTTP (old port)");
  set("rule-Orvanto UDP Discovery", "Orvanto UDP Discovery");
  testing::CapturedLog log;
  auto result = configure_firewall_with(firewall_, 9000);
  std::string lines = log.text();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{kShowHttp, kShowUdp}));
  EXPECT_TRUE(testing::contains(lines, "防火墙规则已存在，跳过配置"));
}

// Each refused port rule is retried at once as a program rule before the next protocol. Both
// program rules succeed and the final lookups find them.
TEST_F(FirewallTest, RefusedPortRuleIsRetriedAsProgramRule) {
  set("deny-port");
  auto result = configure_firewall_with(firewall_, 8765);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{kShowHttp, kAddHttpPort,
                                                            kAddHttpProgram, kAddUdpPort,
                                                            kAddUdpProgram, kShowHttp, kShowUdp}));
}

// Both kinds of rule are refused. Each warning carries the last failure's stderr text "denied",
// and the error is the same fixed message the other failure paths return.
TEST_F(FirewallTest, NotElevatedFailsWithWarningsForEachRule) {
  set("deny-port");
  set("deny-program");
  testing::CapturedLog log;
  auto result = configure_firewall_with(firewall_, 8765);
  std::string lines = log.text();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "防火墙规则配置失败，手机可能无法发现此设备");
  EXPECT_TRUE(testing::contains(lines,
                                "[app_lib::firewall][WARN] ⚠️  添加 HTTP 防火墙规则失败: netsh "
                                "失败: denied\n"));
  EXPECT_TRUE(testing::contains(lines,
                                "[app_lib::firewall][WARN] ⚠️  添加 UDP 防火墙规则失败: netsh "
                                "失败: denied\n"));
  EXPECT_TRUE(testing::contains(lines, "   建议: 手动在 Windows 安全中心允许 Orvanto 应用"));
}

// Only the discovery rule could be made: the phone still cannot reach the HTTP port, so this is no
// success.
TEST_F(FirewallTest, SuccessOnlyWhenBothRulesExist) {
  set("rule-Orvanto UDP Discovery", "Orvanto UDP Discovery");
  set("deny-port");
  set("deny-program");
  // Only the HTTP lookup decides whether setup runs, so the existing discovery rule does not skip
  // it; with every addition refused, the run ends on the failing HTTP lookup.
  auto result = configure_firewall_with(firewall_, 8765);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "防火墙规则配置失败，手机可能无法发现此设备");
  EXPECT_EQ(calls().back(), kShowHttp);  // the discovery rule alone is not looked at again
}

// The missing HTTP rule makes setup add both rules again, including the discovery rule that
// already existed.
TEST_F(FirewallTest, OnlyTheDiscoveryRuleExistingAddsBothAgain) {
  set("rule-Orvanto UDP Discovery", "Orvanto UDP Discovery");
  auto result = configure_firewall_with(firewall_, 8765);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{kShowHttp, kAddHttpPort, kAddUdpPort,
                                                            kShowHttp, kShowUdp}));
}

// The fake prints the rule file's content after "Rule Name:", and a lookup succeeds when the
// output contains the name anywhere, so "Orvanto HTTP 2" matches "Orvanto HTTP". A missing rule
// file makes the fake exit 1.
TEST_F(FirewallTest, RuleLookupMatchesAnyTextContainingTheName) {
  set("rule-Orvanto HTTP", "Orvanto HTTP 2");
  EXPECT_TRUE(firewall_rule_exists(firewall_, "Orvanto HTTP"));
  EXPECT_FALSE(firewall_rule_exists(firewall_, "Orvanto UDP Discovery"));
}

// The hang switch makes every fake call sleep 30 s. With a 300 ms limit the lookup reports false
// and the addition fails with the timeout message, and the 20 s bound shows neither waited for the
// script.
TEST_F(FirewallTest, AHangingNetshIsKilledAndCountsAsNotRun) {
  set("hang");
  firewall_.time_limit = 300ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(firewall_rule_exists(firewall_, "Orvanto HTTP"));
  auto added = add_firewall_rule(firewall_, "Orvanto HTTP", "TCP", 8765, "d", "/p");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "执行 netsh 失败: no answer within 300 ms, process killed");
}

// A netsh path that does not exist makes the lookup false and the whole setup fail with the same
// fixed message.
TEST_F(FirewallTest, MissingNetshFailsLookupsAndAdditions) {
  firewall_.netsh = tools_ / "no-such-netsh";
  EXPECT_FALSE(firewall_rule_exists(firewall_, "Orvanto HTTP"));
  auto result = configure_firewall_with(firewall_, 8765);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "防火墙规则配置失败，手机可能无法发现此设备");
}

// Without an executable path the run stops after the first HTTP lookup, before any addition. rfind
// at position 0 checks that the error starts with the path-failure prefix.
TEST_F(FirewallTest, NoExecutablePathAddsNothing) {
  firewall_.executable.reset();
  auto result = configure_firewall_with(firewall_, 8765);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("获取可执行文件路径失败: ", 0), 0u);
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{kShowHttp}));
}

// Only an empty folder is on PATH, so no netsh is found; the setup counts that as success and logs
// a single line.
TEST(FirewallStep, WithoutNetshOnPathThereIsNothingToConfigure) {
  testing::FakeToolFolder empty;
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  testing::CapturedLog log;
  auto result = configure_firewall(8765);
  std::string lines = log.text();
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(result.ok());
  // The log must equal its own text up to and including the first newline, which fails if anything
  // follows that line.
  EXPECT_EQ(lines, lines.substr(0, lines.find('\n') + 1)) << "one line only";
  EXPECT_TRUE(testing::contains(
      lines, "[app_lib::firewall][INFO] 此系统没有 netsh, 没有需要配置的 Windows 防火墙\n"));
}

// The fake appends its $0 to argv0 and prints both rule names, so the HTTP and UDP lookups both
// pass and nothing is added. Both recorded entries are the full path of the fake found through
// PATH.
TEST(FirewallStep, TheNetshOnPathIsUsedByItsAbsolutePath) {
  testing::FakeToolFolder tools;
  tools.add("netsh", std::string("#!/bin/sh\nprintf '%s\\n' \"$0\" >> \"$(dirname \"$0\")/argv0\"\n"
                                 "echo 'Orvanto HTTP Orvanto UDP Discovery'\n"));
  auto result = configure_firewall(8765);
  EXPECT_TRUE(result.ok());
  std::string argv0 = testing::read_file(tools / "argv0");
  EXPECT_EQ(argv0, (tools / "netsh").string() + "\n" + (tools / "netsh").string() + "\n");
}

}  // namespace
}  // namespace orvanto
