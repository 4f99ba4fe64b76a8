// Inbound firewall rules for the HTTP port and the discovery port, made with netsh.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvanto {

inline constexpr std::string_view kHttpRuleName = "Orvanto HTTP";
inline constexpr std::string_view kDiscoveryRuleName = "Orvanto UDP Discovery";

// How the rules are made: which netsh, how long one call may take, and the program's own path.
struct FirewallTools {
  std::filesystem::path netsh;
  std::chrono::milliseconds time_limit{30000};
  std::optional<std::filesystem::path> executable;  // none: the path is not available
};

// Whether netsh lists a rule whose text contains the name. A netsh that cannot run answers false.
bool firewall_rule_exists(const FirewallTools& tools, std::string_view name);

// Adds an inbound allow rule for the port, or, when netsh refuses that, for the program.
Result<void, std::string> add_firewall_rule(const FirewallTools& tools, std::string_view name,
                                            std::string_view protocol, std::uint16_t port,
                                            std::string_view description, std::string_view program);

// Makes sure both rules exist; success only when both exist afterwards.
Result<void, std::string> configure_firewall_with(const FirewallTools& tools,
                                                  std::uint16_t http_port);

// The start-up step: with no netsh on this system there is no Windows firewall to configure,
// which is logged once and is a success. Blocking (child processes): the UI thread at start-up.
Result<void, std::string> configure_firewall(std::uint16_t http_port);

}  // namespace orvanto
