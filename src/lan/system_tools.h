// The system tools the LAN code asks (netsh, PowerShell, nmcli, iwgetid): where they are, and
// running one from an argument vector with a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvanto {

struct ToolRun {
  std::string standard_output;   // decoded as UTF-8, invalid sequences replaced
  std::string standard_error;    // likewise
  std::optional<int> exit_code;  // none when the tool died of a signal
};

// Runs argv (never through a shell) and waits at most `time_limit`. A tool that cannot be started,
// or that is still running at the limit (its process group is then killed), did not run: the
// result is the error text. Blocking: call it from the blocking pool, never from an async worker.
Result<ToolRun, std::string> run_tool(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds time_limit);

// The absolute path of the system's tool of that name: here the first executable file of that
// name in a folder of PATH (a Windows build takes netsh and PowerShell from System32 only, never
// from PATH); nothing when there is none.
std::optional<std::filesystem::path> find_tool(std::string_view name);

}  // namespace orvanto
