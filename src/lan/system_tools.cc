/*
 * Wraps the platform process runner: a failed start or a timeout becomes an error text, and a
 * finished run's output is decoded as UTF-8 whatever its exit code.
 */
#include "lan/system_tools.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/process.h"

namespace orvanto {

Result<ToolRun, std::string> run_tool(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds time_limit) {
  auto result = platform::run_process(argv, time_limit);
  if (!result.started) return fail(result.start_error);
  if (result.timed_out) {
    return fail(fmt::format("no answer within {} ms, process killed", time_limit.count()));
  }
  return ToolRun{utf8::lossy(result.standard_output), utf8::lossy(result.standard_error),
                 result.exit_code};
}

}  // namespace orvanto
