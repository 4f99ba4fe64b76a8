/*
 * Makes sure Windows Firewall admits inbound traffic on the TCP HTTP port and the UDP discovery
 * port by running netsh under a time limit. configure_firewall locates netsh and the running
 * executable. configure_firewall_with then returns early when both named rules exist; otherwise it
 * tries each rule first for its port and then for the program, and finally checks again that both
 * rules are present. A rule that cannot be added is logged and forwarded to the log sink without
 * stopping the other.
 */
#include "lan/firewall.h"

#include <fmt/format.h>

#include "core/log_forwarding.h"
#include "core/logger.h"
#include "lan/discovery_packet.h"
#include "lan/system_tools.h"
#include "platform/app_folders.h"

namespace orvanto {
namespace {

const auto kTarget = log_target::firewall;
constexpr std::string_view kHttpDescription = "允许 Orvanto 接收手机连接（HTTP 服务）";
constexpr std::string_view kDiscoveryDescription = "允许 Orvanto 局域网设备发现（UDP 广播）";
constexpr std::string_view kConfigureFailed = "防火墙规则配置失败，手机可能无法发现此设备";

Result<ToolRun, std::string> run_netsh(const FirewallTools& tools,
                                       std::vector<std::string> arguments) {
  // netsh's own path goes in front as the first argument, so callers pass only its subcommand
  // words.
  arguments.insert(arguments.begin(), tools.netsh.string());
  return run_tool(arguments, tools.time_limit);
}

// A failed add only logs a warning with a hint to allow the app by hand and forwards a record;
// nothing is returned, so the caller learns the outcome only from the rule check that follows.
void add_rule_or_warn(const FirewallTools& tools, std::string_view name, std::string_view protocol,
                      std::uint16_t port, std::string_view description, std::string_view program,
                      std::string_view what, std::string_view forwarded) {
  auto added = add_firewall_rule(tools, name, protocol, port, description, program);
  if (added) return;
  log_warn(kTarget, "⚠️  添加 {} 防火墙规则失败: {}", what, added.error());
  log_warn(kTarget, "   建议: 手动在 Windows 安全中心允许 Orvanto 应用");
  log_sink_send_record("warn", "firewall",
                       fmt::format("{} failed (非 admin?): {}", forwarded, added.error()));
}

}  // namespace

bool firewall_rule_exists(const FirewallTools& tools, std::string_view name) {
  auto shown =
      run_netsh(tools, {"advfirewall", "firewall", "show", "rule", fmt::format("name={}", name)});
  // The exit code is not consulted: a rule counts as present when netsh ran and the name text
  // appears anywhere in its standard output.
  return shown && shown->standard_output.find(name) != std::string::npos;
}

Result<void, std::string> add_firewall_rule(const FirewallTools& tools, std::string_view name,
                                            std::string_view protocol, std::uint16_t port,
                                            std::string_view description,
                                            std::string_view program) {
  auto port_rule = run_netsh(
      tools, {"advfirewall", "firewall", "add", "rule", fmt::format("name={}", name), "dir=in",
              "action=allow", fmt::format("protocol={}", protocol),
              fmt::format("localport={}", port), fmt::format("description={}", description)});
  if (!port_rule) return fail(fmt::format("执行 netsh 失败: {}", port_rule.error()));
  // Only exit code 0 counts as success; any other code moves on to the program rule rather than
  // failing.
  if (port_rule->exit_code == 0) {
    log_info(kTarget, "   ✅ 已添加规则: {} ({}/{})", name, protocol, port);
    return {};
  }
  log_debug(kTarget, "   端口规则添加失败，尝试程序规则...");
  // The fallback names the executable and gives no protocol or port.
  auto program_rule =
      run_netsh(tools, {"advfirewall", "firewall", "add", "rule", fmt::format("name={}", name),
                        "dir=in", "action=allow", fmt::format("program={}", program),
                        fmt::format("description={}", description)});
  if (!program_rule) return fail(fmt::format("执行 netsh 失败: {}", program_rule.error()));
  if (program_rule->exit_code == 0) {
    log_info(kTarget, "   ✅ 已添加程序规则: {}", name);
    return {};
  }
  // The error carries netsh's standard error from the second attempt only.
  return fail(fmt::format("netsh 失败: {}", program_rule->standard_error));
}

Result<void, std::string> configure_firewall_with(const FirewallTools& tools,
                                                  std::uint16_t http_port) {
  log_info(kTarget, "检查 Windows 防火墙规则...");
  // Configuration is skipped only when both rules exist; if either is missing, both adds run.
  if (firewall_rule_exists(tools, kHttpRuleName) &&
      firewall_rule_exists(tools, kDiscoveryRuleName)) {
    log_info(kTarget, "防火墙规则已存在，跳过配置");
    return {};
  }
  log_info(kTarget, "正在配置 Windows 防火墙规则...");
  // Checked only after a rule is found missing, so an unknown executable path matters only when
  // something must be added.
  if (!tools.executable) return fail(std::string("获取可执行文件路径失败: 系统未给出程序路径"));
  std::string program = tools.executable->string();

  add_rule_or_warn(tools, kHttpRuleName, "TCP", http_port, kHttpDescription, program, "HTTP",
                   "add HTTP rule");
  add_rule_or_warn(tools, kDiscoveryRuleName, "UDP", DISCOVERY_PORT, kDiscoveryDescription, program,
                   "UDP", "add UDP Discovery rule");

  // Phones need both ports: one rule alone is not a working configuration.
  if (firewall_rule_exists(tools, kHttpRuleName) &&
      firewall_rule_exists(tools, kDiscoveryRuleName)) {
    log_info(kTarget, "✅ 防火墙规则配置成功");
    return {};
  }
  return fail(std::string(kConfigureFailed));
}

Result<void, std::string> configure_firewall(std::uint16_t http_port) {
  auto netsh = find_tool("netsh");
  // Without netsh there is nothing to configure, and that is reported as success.
  if (!netsh) {
    log_info(kTarget, "此系统没有 netsh, 没有需要配置的 Windows 防火墙");
    return {};
  }
  FirewallTools tools;
  tools.netsh = *netsh;
  tools.executable = platform::executable_path();
  return configure_firewall_with(tools, http_port);
}

}  // namespace orvanto
