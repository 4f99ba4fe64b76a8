#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_resources.h"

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

TEST(RunProcess, OptionsGiveTheChildItsInputAndLimits) {
  // Standard input from a descriptor of ours; the address-space limit, as the shell reports it
  // in KiB.
  auto dir =
      std::filesystem::temp_directory_path() / ("orvanto-input-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in") << "from the file";
  int input = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(input, 0);
  ProcessOptions options;
  options.standard_input = input;
  options.address_space_limit = 256u << 20;
  auto result = run_process({"sh", "-c", "cat; echo; ulimit -v"}, 10s, options);
  ::close(input);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(result.completed());
  EXPECT_EQ(result.standard_output, "from the file\n262144\n");

  // Output past the limit, on either stream, ends the child at once.
  for (const char* script : {"yes", "yes >&2"}) {
    ProcessOptions limited;
    limited.output_limit = 100000;
    auto flood = run_process({"sh", "-c", script}, 20s, limited);
    EXPECT_TRUE(flood.started) << script;
    EXPECT_TRUE(flood.output_overflow) << script;
    EXPECT_FALSE(flood.timed_out) << script;
    EXPECT_FALSE(flood.completed()) << script;
  }
}

// The program raises its own open-files limit at start; the programs it starts get back the
// limit it started with, however they are started (a program that uses select() breaks on
// descriptors past 1024).
TEST(Children, GetTheOpenFilesLimitTheProgramStartedWith) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 512) GTEST_SKIP() << "hard limit " << limit.rlim_max;
  rlimit started{512, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
  ASSERT_EQ(raise_open_files_limit(), limit.rlim_max);
  ASSERT_EQ(starting_open_files_limit(), 512u);

  auto dir =
      std::filesystem::temp_directory_path() / ("orvanto-nofile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto answer = [&dir](const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(dir / name) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(dir / name);
    std::string text;
    std::getline(in, text);
    return text;
  };
  const std::string report = "ulimit -Sn > \"$0.part\" && mv \"$0.part\" \"$0\"";
  auto run = run_process({"/bin/sh", "-c", report, (dir / "run").string()}, 10s);
  EXPECT_TRUE(run.completed());
  EXPECT_FALSE(launch_detached({"/bin/sh", "-c", report, (dir / "detached").string()}));
  EXPECT_TRUE(launch_watched({"/bin/sh", "-c", report, (dir / "watched").string()}, 10s).started());
  for (const char* name : {"run", "detached", "watched"}) EXPECT_EQ(answer(name), "512") << name;
  // The program itself keeps its raised limit.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &started), 0);
  EXPECT_EQ(started.rlim_cur, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::filesystem::remove_all(dir);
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

TEST(LaunchWatched, ReportsAnEndWithinTheWatchWithItsMessage) {
  struct Case {
    std::string script;
    std::optional<int> exit_code;
    std::optional<int> end_signal;
    std::string standard_error;
    bool started;
  };
  const std::vector<Case> cases = {
      {"echo 'no method available' >&2; exit 3", 3, std::nullopt, "no method available\n", false},
      {"exit 0", 0, std::nullopt, "", true},
      {"echo fine >&2", 0, std::nullopt, "fine\n", true},
      {"kill -9 $$", std::nullopt, 9, "", false},
      // A child it leaves behind keeps the pipe open: the end is still seen, with the message.
      {"sleep 30 & echo gave up >&2; exit 2", 2, std::nullopt, "gave up\n", false},
  };
  for (const auto& c : cases) {
    auto launch = launch_watched({"/bin/sh", "-c", c.script}, 20s);
    EXPECT_FALSE(launch.start_error.has_value()) << c.script;
    EXPECT_EQ(launch.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(launch.end_signal, c.end_signal) << c.script;
    EXPECT_EQ(launch.standard_error, c.standard_error) << c.script;
    EXPECT_EQ(launch.started(), c.started) << c.script;
  }
}

TEST(LaunchWatched, AProgramStillRunningAfterTheWatchCountsAsStartedAndMayGoOnWriting) {
  auto dir =
      std::filesystem::temp_directory_path() / ("orvanto-watched-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto answer = dir / "answer";
  auto pid_file = dir / "pid";
  // It writes more than a pipe holds after the watch: nothing may block it or end it.
  auto launch = launch_watched({"/bin/sh", "-c",
                                "echo $$ > \"$1.part\" && mv \"$1.part\" \"$1\"; echo starting >&2; sleep 0.5; "
                                "head -c 200000 /dev/zero >&2 && echo done > \"$0\"",
                                answer.string(), pid_file.string()},
                               100ms);
  EXPECT_TRUE(launch.started());
  EXPECT_FALSE(launch.exit_code.has_value());
  // It is no child of ours: nothing of ours waits for it, at exit either.
  std::string pid;
  const auto written = std::chrono::steady_clock::now() + 20s;
  while (pid.empty() && std::chrono::steady_clock::now() < written) {
    std::ifstream pid_in(pid_file);
    pid_in >> pid;
    if (pid.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pid.empty());
  std::ifstream stat_in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  long parent = 0;
  fields >> state >> parent;
  EXPECT_NE(parent, ::getpid());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(answer) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(answer));
  std::filesystem::remove_all(dir);
}

TEST(LaunchWatched, RefusesWhatItCannotStart) {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {}, {"sh", "-c", "true"}, {"/nonexistent/program"}}) {
    auto launch = launch_watched(argv, 1s);
    EXPECT_TRUE(launch.start_error.has_value()) << (argv.empty() ? "(empty)" : argv.front());
    EXPECT_FALSE(launch.started());
  }
}

}  // namespace
}  // namespace orvanto::platform
