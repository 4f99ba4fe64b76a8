#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

TEST(LaunchDetached, RefusesWhatItCannotStart) {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {}, {""}, {"sh", "-c", "true"}, {"/nonexistent/program"}}) {
    EXPECT_TRUE(launch_detached(argv).has_value()) << (argv.empty() ? "(empty)" : argv.front());
  }
}

TEST(LaunchDetached, StartsWithoutWaitingAndInheritsNoOtherDescriptors) {
  auto dir =
      std::filesystem::temp_directory_path() / ("orvanto-launch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto answer = dir / "answer";
  // A descriptor the parent holds open without close-on-exec must not reach the child. It is
  // moved high so it cannot meet a descriptor the shell opens for itself.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int held = ::fcntl(opened, F_DUPFD, 40);
  ::close(opened);
  ASSERT_GE(held, 40);
  auto error = launch_detached({"/bin/sh", "-c",
                                "if [ -e /proc/$$/fd/$1 ]; then r=inherited; else r=closed; fi; "
                                "echo $r > \"$0.part\" && mv \"$0.part\" \"$0\"",
                                answer.string(), std::to_string(held)});
  ::close(held);
  ASSERT_FALSE(error.has_value()) << *error;

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(answer) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(answer);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "closed\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvanto::platform
