/*
 * On Linux, probes the Wi-Fi name with the nmcli and iwgetid found on PATH.
 */
#include "lan/wifi_name.h"

namespace orvanto {

std::optional<std::string> probe_wifi_ssid() { return probe_wifi_ssid_linux(WifiTools::find()); }

}  // namespace orvanto
