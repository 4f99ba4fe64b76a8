#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvanto::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesOutputAndExitCodeWithoutAShell) {
  auto result = run_process({"sh", "-c", "printf 'out'; printf 'err' >&2; exit 3"}, 10s);
  ASSERT_TRUE(result.completed());
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.standard_output, "out");
  EXPECT_EQ(result.standard_error, "err");

  // Arguments are passed as they are: nothing is interpreted by a shell.
  auto echo = run_process({"printf", "%s|", "a b", "$HOME", "`x`"}, 10s);
  EXPECT_EQ(echo.standard_output, "a b|$HOME|`x`|");
}

TEST(RunProcess, AProgramThatCannotStartIsReported) {
  auto result = run_process({"/nonexistent/program"}, 10s);
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.start_error.empty());
}

TEST(RunProcess, TheTimeLimitKillsTheWholeProcessGroup) {
  // The child leaves a grandchild holding the output pipe open; both must go.
  auto result = run_process({"sh", "-c", "sleep 30 & sleep 30"}, 300ms);
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.completed());
}

}  // namespace
}  // namespace orvanto::platform
