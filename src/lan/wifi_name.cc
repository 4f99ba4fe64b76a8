/*
 * Finds the name of the Wi-Fi network the machine is on by running system tools and parsing their
 * text output. WifiTools::find locates the tools once. probe_wifi_ssid_windows tries a PowerShell
 * connection-profile query, then netsh, while probe_wifi_ssid_linux tries nmcli, then iwgetid, and
 * each step logs what it ran and what came back. The parsers work on output text alone.
 * probe_wifi_ssid_async hands the blocking probe to run_blocking.
 */
#include "lan/wifi_name.h"

#include <fmt/format.h>

#include "core/logger.h"
#include "core/utf8.h"
#include "lan/system_tools.h"

namespace orvanto {
namespace {

const auto kTarget = log_target::app;

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a prefix longer than the text simply fails to match.
  return text.substr(0, prefix.size()) == prefix;
}

// Only ASCII letters change; the bytes of other UTF-8 characters pass through untouched, so
// localized values survive the lowering.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text as a quoted, escaped string, the way a debug print writes it.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// Splits "key: value" at the first ASCII colon, else at the first full-width colon.
std::optional<std::pair<std::string_view, std::string_view>> split_key_value(
    std::string_view line) {
  // The ASCII colon is searched over the whole line first, so a line holding both is split at the
  // ASCII one even when the full-width one comes earlier.
  for (std::string_view separator : {std::string_view(":"), std::string_view("：")}) {
    auto at = line.find(separator);
    if (at != std::string_view::npos)
      return std::pair(line.substr(0, at), line.substr(at + separator.size()));
  }
  return std::nullopt;
}

Result<ToolRun, std::string> run_found(const std::optional<std::filesystem::path>& tool,
                                       std::string_view name, std::vector<std::string> arguments,
                                       std::chrono::milliseconds limit) {
  // A missing tool is reported through the same error channel as a failed run, so callers handle
  // both alike.
  if (!tool) return fail(fmt::format("{} not found", name));
  // argv[0] is the tool's full path, so run_tool starts exactly the file that was found.
  arguments.insert(arguments.begin(), tool->string());
  return run_tool(arguments, limit);
}

// Writes the value the way a debug print writes an optional, for the netsh result log.
std::string some_or_none(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quoted(*value)) : std::string("None");
}

}  // namespace

// Prints one line per connection profile, or a fixed message when there are none; its output is
// only logged.
const std::string_view kProfileListScript =
    "\n"
    "$profiles = Get-NetConnectionProfile -ErrorAction SilentlyContinue\n"
    "if ($profiles) {\n"
    "    foreach ($p in $profiles) {\n"
    "        Write-Output (\"Alias: \" + $p.InterfaceAlias + \" | Name: \" + $p.Name)\n"
    "    }\n"
    "} else {\n"
    "    Write-Output \"No profiles found\"\n"
    "}\n";

// Prints the name of the first profile whose interface alias looks like a wireless adapter, and
// nothing on any error, so empty output means no answer.
const std::string_view kWifiProfileScript =
    "\n"
    "try {\n"
    "    $profiles = Get-NetConnectionProfile -ErrorAction SilentlyContinue\n"
    "    if ($profiles) {\n"
    "        foreach ($p in $profiles) {\n"
    "            $alias = $p.InterfaceAlias\n"
    "            if ($alias -match 'Wi-?Fi|WLAN|无线|Wireless') {\n"
    "                $name = $p.Name\n"
    "                if ($name) { Write-Output $name; break }\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "} catch {}\n";

// Drops a last space-separated word made only of digits: "Home 2" becomes "Home", "a b 12" becomes
// "a b", while "Home" and "Home 2a" stay as trimmed.
std::string strip_profile_number(std::string_view text) {
  std::string_view t = utf8::trim(text);
  auto blank = t.rfind(' ');
  if (blank == std::string_view::npos) return std::string(t);
  std::string_view suffix = t.substr(blank + 1);
  if (suffix.empty()) return std::string(t);
  for (char c : suffix) {
    if (c < '0' || c > '9') return std::string(t);
  }
  return std::string(t.substr(0, blank));
}

// Stops as soon as a connected state and an SSID have both been seen; otherwise the last SSID seen
// is returned, even when no line showed a connected state.
std::optional<std::string> parse_netsh_wlan_output(std::string_view output) {
  bool connected = false;
  std::optional<std::string> candidate;
  std::size_t start = 0;
  // After the last line start becomes output.size() + 1, so `<=` visits a final line without a
  // newline, and an empty output, exactly once.
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    std::string_view line =
        utf8::trim(output.substr(start, end == std::string_view::npos ? end : end - start));
    start = end == std::string_view::npos ? output.size() + 1 : end + 1;

    // Each State line recomputes connected from its value, in English or one of the localized
    // forms; a matching line without a colon leaves it unchanged.
    if ((line.size() > 4 && starts_with(line, "State")) || starts_with(line, "状态")) {
      if (auto parts = split_key_value(line)) {
        std::string value = ascii_lower(utf8::trim(parts->second));
        connected = value == "connected" || value.find("已连接") != std::string::npos ||
                    value.find("已連線") != std::string::npos;
      }
    } else if (starts_with(line, "SSID")) {
      // Lines whose key merely starts with SSID are skipped; the trimmed key must be exactly SSID.
      if (auto parts = split_key_value(line); parts && utf8::trim(parts->first) == "SSID") {
        std::string_view value = utf8::trim(parts->second);
        // An empty value, or one equal to "ssid" in any ASCII case, does not count as a name.
        if (!value.empty() && ascii_lower(value) != "ssid") candidate = std::string(value);
      }
    }
    if (connected && candidate) break;
  }
  if (!candidate) return std::nullopt;
  return strip_profile_number(*candidate);
}

// Returns the SSID of the first row whose IN-USE field is "*"; e.g. `*:Cafe\:Guest` gives
// "Cafe:Guest".
std::optional<std::string> parse_nmcli_wifi_output(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? output.size() : end + 1;
    // Terse mode: fields separated by ':', a ':' or '\' inside a value escaped with '\'.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A lone backslash at the end of a line falls through to the plain-character branch and is
      // kept.
      if (line[i] == '\\' && i + 1 < line.size()) {
        fields.back().push_back(line[++i]);
      } else if (line[i] == ':') {
        fields.emplace_back();
      } else if (line[i] != '\r') {
        fields.back().push_back(line[i]);
      }
    }
    if (fields.size() >= 2 && fields[0] == "*" && !fields[1].empty()) return fields[1];
  }
  return std::nullopt;
}

// Each tool is looked up once here; a missing one stays empty, and its probe step is skipped or
// reported as not found.
WifiTools WifiTools::find() {
  WifiTools tools;
  tools.powershell = find_tool("powershell");
  tools.netsh = find_tool("netsh");
  tools.nmcli = find_tool("nmcli");
  tools.iwgetid = find_tool("iwgetid");
  return tools;
}

std::optional<std::string> probe_wifi_ssid_windows(const WifiTools& tools) {
  log_info(kTarget, "[WiFi] 列出所有网络配置...");
  auto listed =
      run_found(tools.powershell, "powershell",
                {"-NoProfile", "-Command", std::string(kProfileListScript)}, tools.time_limit);
  // The listing is only logged; its failure is ignored, and the targeted query below still runs.
  if (listed) log_info(kTarget, "[WiFi] 所有网络配置:\n{}", listed->standard_output);

  log_info(kTarget, "[WiFi] 尝试使用 PowerShell 获取 WiFi SSID...");
  auto profile =
      run_found(tools.powershell, "powershell",
                {"-NoProfile", "-Command", std::string(kWifiProfileScript)}, tools.time_limit);
  if (!profile) {
    log_warn(kTarget, "[WiFi] PowerShell 执行失败: {}", profile.error());
  } else {
    std::string_view out = utf8::trim(profile->standard_output);
    log_info(kTarget, "[WiFi] PowerShell stdout: {}", debug_quoted(out));
    if (!profile->standard_error.empty()) {
      log_warn(kTarget, "[WiFi] PowerShell stderr: {}",
               debug_quoted(utf8::trim(profile->standard_error)));
    }
    // An empty answer, or one that is just "ssid" in any case, falls through to netsh.
    if (!out.empty() && ascii_lower(out) != "ssid") {
      // The same trailing-number stripping as in the netsh path is applied before returning.
      std::string name = strip_profile_number(out);
      log_info(kTarget, "[WiFi] PowerShell 成功获取 SSID: {}", name);
      return name;
    }
  }

  log_info(kTarget, "[WiFi] 尝试使用 netsh 获取 WiFi SSID...");
  auto shown = run_found(tools.netsh, "netsh", {"wlan", "show", "interfaces"}, tools.time_limit);
  if (!shown) {
    log_warn(kTarget, "[WiFi] netsh 执行失败: {}", shown.error());
    log_warn(kTarget, "[WiFi] 无法获取 WiFi SSID");
    return std::nullopt;
  }
  log_info(kTarget, "[WiFi] netsh stdout:\n{}", shown->standard_output);
  if (!shown->standard_error.empty())
    log_warn(kTarget, "[WiFi] netsh stderr: {}", shown->standard_error);
  // netsh's answer is final: a parse that finds nothing returns none, with no further step.
  auto name = parse_netsh_wlan_output(shown->standard_output);
  log_info(kTarget, "[WiFi] netsh 解析结果: {}", some_or_none(name));
  return name;
}

std::optional<std::string> probe_wifi_ssid_linux(const WifiTools& tools) {
  // nmcli is tried first; a failed run or a list with no in-use row falls through to iwgetid.
  if (tools.nmcli) {
    log_info(kTarget, "[WiFi] 尝试使用 nmcli 获取 WiFi SSID...");
    auto listed = run_found(tools.nmcli, "nmcli",
                            {"-t", "-f", "IN-USE,SSID", "device", "wifi", "list", "--rescan", "no"},
                            tools.time_limit);
    if (!listed) {
      log_warn(kTarget, "[WiFi] nmcli 执行失败: {}", listed.error());
    } else if (auto name = parse_nmcli_wifi_output(listed->standard_output)) {
      log_info(kTarget, "[WiFi] nmcli 成功获取 SSID: {}", *name);
      return name;
    }
  }
  if (tools.iwgetid) {
    log_info(kTarget, "[WiFi] 尝试使用 iwgetid 获取 WiFi SSID...");
    auto shown = run_found(tools.iwgetid, "iwgetid", {"-r"}, tools.time_limit);
    if (!shown) {
      log_warn(kTarget, "[WiFi] iwgetid 执行失败: {}", shown.error());
    } else {
      std::string name = shown->standard_output;
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
      // A non-zero exit, or a death by signal (no exit code), counts as no answer even when
      // something was printed.
      if (shown->exit_code == 0 && !name.empty()) {
        log_info(kTarget, "[WiFi] iwgetid 成功获取 SSID: {}", name);
        return name;
      }
    }
  }
  log_info(kTarget, "[WiFi] 未找到当前 WiFi 网络");
  return std::nullopt;
}

Task<std::optional<std::string>> probe_wifi_ssid_async() {
  // run_blocking keeps the tool runs, each of which can block up to its time limit, off the async
  // workers.
  auto probe = [] { return probe_wifi_ssid(); };
  co_return co_await run_blocking(std::move(probe));
}

}  // namespace orvanto
