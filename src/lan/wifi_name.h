// The name of the Wi-Fi network the PC is on, for the dashboard.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"

namespace orvanto {

// The network name without the " 2" that Windows appends to repeated profile names.
std::string strip_profile_number(std::string_view text);

// The connected interface's SSID in `netsh wlan show interfaces` output (else the last one).
std::optional<std::string> parse_netsh_wlan_output(std::string_view output);

// The in-use network of `nmcli -t -f IN-USE,SSID device wifi list` output, unescaped.
std::optional<std::string> parse_nmcli_wifi_output(std::string_view output);

// The two PowerShell scripts: the profile list (for the log) and the Wi-Fi profile's name.
extern const std::string_view kProfileListScript;
extern const std::string_view kWifiProfileScript;

struct WifiTools {
  std::optional<std::filesystem::path> powershell;
  std::optional<std::filesystem::path> netsh;
  std::optional<std::filesystem::path> nmcli;
  std::optional<std::filesystem::path> iwgetid;
  std::chrono::milliseconds time_limit{15000};
  // The tools of this system, found on PATH.
  static WifiTools find();
};

// PowerShell's network profiles, then netsh as the fallback (Windows' own tools).
std::optional<std::string> probe_wifi_ssid_windows(const WifiTools& tools);
// NetworkManager, then iwgetid.
std::optional<std::string> probe_wifi_ssid_linux(const WifiTools& tools);

// The Wi-Fi name with this system's tools; nothing when there is none or it cannot be read.
// Blocking (child processes): run it on the blocking pool, or use probe_wifi_ssid_async.
std::optional<std::string> probe_wifi_ssid();
Task<std::optional<std::string>> probe_wifi_ssid_async();

}  // namespace orvanto
