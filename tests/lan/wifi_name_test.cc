/*
 * Tests how the connected Wi-Fi name is found. It covers the pure parsers for netsh and nmcli
 * output, the trailing profile-number strip, the embedded PowerShell scripts, and the probes that
 * run external tools. The probes run against a recording script on PATH that saves each call's
 * arguments in numbered folders and prints reply files chosen by call number. Tests can thus check
 * which tools ran in which order, the fallbacks, and the log lines. The Windows probe asks
 * PowerShell, then netsh; the Linux probe asks nmcli, then iwgetid.
 */
#include "lan/wifi_name.h"

#include <gtest/gtest.h>

#include "lan_test_support.h"

namespace orvanto {
namespace {

using namespace std::chrono_literals;

TEST(WifiName, StripProfileNumber) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The text is trimmed at both ends, then one space plus trailing digits is cut. "  A  7 " trims
  // to "A  7" and loses " 7", keeping one space. "5G" and "1a" are not all digits, so those names
  // stay whole.
  const Case cases[] = {{"Home-WiFi 2", "Home-WiFi"},
                        {"Office 5G", "Office 5G"},
                        {"Home 2024", "Home"},
                        {"  A  7 ", "A "},
                        {"Lab", "Lab"},
                        {"Lab ", "Lab"},
                        {"Net 1a", "Net 1a"},
                        {"网络 3", "网络"},
                        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(strip_profile_number(c.in), c.out) << '"' << c.in << '"';
}

TEST(WifiName, NetshOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> expected;
  };
  // Key and value split at the first colon, ASCII or full-width, and a line without one is no
  // state line. The SSID after a connected state wins; otherwise the last non-empty SSID does. A
  // blank value keeps the earlier candidate, the value "ssid" is never a name, and a name also
  // loses its profile number.
  const Case cases[] = {
      {"one connected interface",
       "\r\nThere is 1 interface on the system:\r\n\r\n    Name                   : Wi-Fi\r\n"
       "    State                  : connected\r\n    SSID                   : Cafe\r\n"
       "    BSSID                  : aa:bb:cc:dd:ee:ff\r\n",
       "Cafe"},
      {"second interface connected",
       "    Name : Wi-Fi\n    State : disconnected\n\n    Name : Wi-Fi 2\n    State : connected\n  "
       "  SSID : Lab\n",
       "Lab"},
      {"connected one wins over a later name",
       "State : connected\nSSID : First\nState : disconnected\nSSID : Second\n", "First"},
      {"no connected state: the last name", "SSID : One\nState : disconnected\nSSID : Two\n",
       "Two"},
      {"empty value keeps the candidate", "SSID : Kept\nSSID :   \n", "Kept"},
      {"a name with a colon", "State : connected\nSSID : a:b\n", "a:b"},
      {"full-width colons", "状态 ： 已连接\nSSID ： 家里 3\n", "家里"},
      {"traditional Chinese state", "狀態 : x\n状态 : 已連線\nSSID : 咖啡\n", "咖啡"},
      {"bare word SSID is no name", "State : connected\nSSID : ssid\n", std::nullopt},
      {"State alone is not a state line", "State\nSSID : X\n", "X"},
      {"nothing", "There is no wireless interface on the system.\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_netsh_wlan_output(c.output), c.expected) << c.name;
}

TEST(WifiName, NmcliTerseOutput) {
  // Terse lines are IN-USE:SSID, and the line starting with * is the one in use. Inside the SSID a
  // backslash escapes a colon or a backslash, so Home\:Net\\1 reads Home:Net\1. An in-use line
  // with an empty SSID gives no name.
  EXPECT_EQ(parse_nmcli_wifi_output(" :Other\n*:Home\\:Net\\\\1\n"), "Home:Net\\1");
  EXPECT_EQ(parse_nmcli_wifi_output(" :Other\n :Third\n"), std::nullopt);
  EXPECT_EQ(parse_nmcli_wifi_output("*:\n"), std::nullopt);
  EXPECT_EQ(parse_nmcli_wifi_output(""), std::nullopt);
}

// Pins each script's exact length and a few exact fragments, so any change to their text,
// whitespace included, fails here.
TEST(WifiName, PowerShellScriptsAreExact) {
  EXPECT_EQ(kProfileListScript.size(), 248u);
  EXPECT_EQ(kWifiProfileScript.size(), 367u);
  EXPECT_EQ(kProfileListScript.substr(0, 20), "\n$profiles = Get-Net");
  EXPECT_NE(
      kWifiProfileScript.find("            if ($alias -match 'Wi-?Fi|WLAN|无线|Wireless') {\n"),
      std::string_view::npos);
}

// Fake tools that write each argument of each call into its own file and print what their
// "reply" files say.
const char* kRecordingTool = R"SH(#!/bin/sh
dir="$(dirname "$0")"
tool="$(basename "$0")"
n=$(ls "$dir" | grep -c "^$tool-call-" || true)
mkdir "$dir/$tool-call-$n"
i=0
for a in "$@"; do printf '%s' "$a" > "$dir/$tool-call-$n/$i"; i=$((i+1)); done
[ -f "$dir/$tool-sleep" ] && sleep 30
[ -f "$dir/$tool-out-$n" ] && cat "$dir/$tool-out-$n"
[ -f "$dir/$tool-err-$n" ] && cat "$dir/$tool-err-$n" >&2
exit 0
)SH";

// Each of the four tools is a copy of the recording script; wifi_ holds their absolute paths and a
// 5 s limit per run.
class WifiProbeTest : public ::testing::Test {
 protected:
  WifiProbeTest() {
    for (const char* name : {"powershell", "netsh", "nmcli", "iwgetid"})
      tools_.add(name, kRecordingTool);
    wifi_.powershell = tools_ / "powershell";
    wifi_.netsh = tools_ / "netsh";
    wifi_.nmcli = tools_ / "nmcli";
    wifi_.iwgetid = tools_ / "iwgetid";
    wifi_.time_limit = 5s;
  }
  // Reply files are named tool-out-N or tool-err-N for the Nth call of that tool, counted from 0;
  // tool-sleep makes every call of that tool hang.
  void reply(const std::string& file, const std::string& text) {
    testing::write_file(tools_ / file, text);
  }
  // Reads call N's arguments from files 0, 1, ... until one is missing, so a call without
  // arguments gives an empty list.
  std::vector<std::string> call(const std::string& tool, int n) {
    std::vector<std::string> args;
    for (int i = 0; std::filesystem::exists(tools_ / (tool + "-call-" + std::to_string(n)) /
                                            std::to_string(i));
         ++i) {
      args.push_back(
          testing::read_file(tools_ / (tool + "-call-" + std::to_string(n)) / std::to_string(i)));
    }
    return args;
  }
  bool called(const std::string& tool, int n) {
    return std::filesystem::exists(tools_ / (tool + "-call-" + std::to_string(n)));
  }
  testing::FakeToolFolder tools_;
  WifiTools wifi_;
};

TEST_F(WifiProbeTest, PowerShellProfileNameWins) {
  // PowerShell call 0 runs the profile-list script, whose output is only logged; call 1 runs the
  // profile script, whose output gives the name.
  reply("powershell-out-0", "Alias: Wi-Fi | Name: Home-WiFi 2\r\n");
  reply("powershell-out-1", "Home-WiFi 2\r\n");
  testing::CapturedLog log;
  auto name = probe_wifi_ssid_windows(wifi_);
  std::string lines = log.text();
  // The name loses its profile number, and netsh is never run once PowerShell gives a name.
  EXPECT_EQ(name, "Home-WiFi");
  EXPECT_EQ(call("powershell", 0),
            (std::vector<std::string>{"-NoProfile", "-Command", std::string(kProfileListScript)}));
  EXPECT_EQ(call("powershell", 1),
            (std::vector<std::string>{"-NoProfile", "-Command", std::string(kWifiProfileScript)}));
  EXPECT_FALSE(called("netsh", 0));
  EXPECT_TRUE(testing::contains(
      lines, "[app_lib][INFO] [WiFi] 所有网络配置:\nAlias: Wi-Fi | Name: Home-WiFi 2\r\n"));
  EXPECT_TRUE(
      testing::contains(lines, "[app_lib][INFO] [WiFi] PowerShell stdout: \"Home-WiFi 2\"\n"));
  EXPECT_TRUE(
      testing::contains(lines, "[app_lib][INFO] [WiFi] PowerShell 成功获取 SSID: Home-WiFi\n"));
}

TEST_F(WifiProbeTest, BareSsidOrNothingFromPowerShellAsksNetsh) {
  // PowerShell's second run prints only the bare word SSID, which counts as no name, and its
  // stderr is logged as a warning before netsh is asked.
  reply("powershell-out-1", "SSID\n");
  reply("powershell-err-1", "oops\n");
  reply("netsh-out-0", "State : connected\nSSID : Cafe\n");
  testing::CapturedLog log;
  auto name = probe_wifi_ssid_windows(wifi_);
  std::string lines = log.text();
  EXPECT_EQ(name, "Cafe");
  EXPECT_EQ(call("netsh", 0), (std::vector<std::string>{"wlan", "show", "interfaces"}));
  EXPECT_TRUE(testing::contains(lines, "[app_lib][WARN] [WiFi] PowerShell stderr: \"oops\"\n"));
  EXPECT_TRUE(testing::contains(lines, "[app_lib][INFO] [WiFi] netsh 解析结果: Some(\"Cafe\")\n"));
}

TEST_F(WifiProbeTest, NoToolsMeansNoName) {
  // A default WifiTools holds no tool paths, so each tool is reported as not found and both
  // platforms give no name.
  wifi_ = WifiTools{};
  testing::CapturedLog log;
  auto name = probe_wifi_ssid_windows(wifi_);
  std::string lines = log.text();
  EXPECT_EQ(name, std::nullopt);
  EXPECT_TRUE(testing::contains(
      lines, "[app_lib][WARN] [WiFi] PowerShell 执行失败: powershell not found\n"));
  EXPECT_TRUE(testing::contains(lines, "[app_lib][WARN] [WiFi] netsh 执行失败: netsh not found\n"));
  EXPECT_TRUE(testing::contains(lines, "[app_lib][WARN] [WiFi] 无法获取 WiFi SSID\n"));
  EXPECT_EQ(probe_wifi_ssid_linux(wifi_), std::nullopt);
}

TEST_F(WifiProbeTest, AHangingPowerShellIsKilledAndNetshAsked) {
  // Only PowerShell's calls sleep; each is killed at the time limit and netsh then answers, all
  // well inside 20 s.
  reply("powershell-sleep", "");
  reply("netsh-out-0", "SSID : Lab\n");
  wifi_.time_limit = 2s;  // long enough for the fake netsh on a loaded machine
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_wifi_ssid_windows(wifi_), "Lab");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(WifiProbeTest, LinuxAsksNetworkManagerThenIwgetid) {
  // The starred line gives the name with its escaped colon undone, and iwgetid is not run.
  reply("nmcli-out-0", " :Neighbour\n*:Home\\:5G\n");
  EXPECT_EQ(probe_wifi_ssid_linux(wifi_), "Home:5G");
  EXPECT_EQ(call("nmcli", 0), (std::vector<std::string>{"-t", "-f", "IN-USE,SSID", "device", "wifi",
                                                        "list", "--rescan", "no"}));
  EXPECT_FALSE(called("iwgetid", 0));

  // With nmcli giving nothing, iwgetid -r answers and its trailing newline is dropped from the
  // name.
  reply("iwgetid-out-0", "Cafe Net\n");
  EXPECT_EQ(probe_wifi_ssid_linux(wifi_), "Cafe Net");  // nmcli's second call lists nothing in use
  EXPECT_EQ(call("iwgetid", 0), (std::vector<std::string>{"-r"}));
}

TEST_F(WifiProbeTest, TheAsyncProbeRunsOnTheBlockingPool) {
  // probe_wifi_ssid_async takes no WifiTools and resolves tools through PATH, where the fixture's
  // folder comes first; the nmcli answer shows the Linux probe ran.
  reply("nmcli-out-0", "*:PoolNet\n");
  // The program's probe finds the fakes on PATH.
  auto name = testing::run_task(probe_wifi_ssid_async());
  EXPECT_EQ(name, "PoolNet");
}

}  // namespace
}  // namespace orvanto
