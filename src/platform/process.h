// Runs a child program from an argument vector (never through a shell) and captures its output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvanto::platform {

struct ProcessResult {
  bool started = false;          // false: the program could not be started at all
  bool timed_out = false;        // the time limit ran out and the process group was killed
  bool output_overflow = false;  // it wrote past the output limit and the group was killed
  std::optional<int> exit_code;  // set when the child exited normally
  std::string standard_output;   // raw bytes
  std::string standard_error;    // raw bytes
  std::string start_error;       // the system's text when started is false

  // Ran to completion (not killed, not failed to start).
  [[nodiscard]] bool completed() const {
    return started && !timed_out && !output_overflow && exit_code.has_value();
  }
};

// What run_process may add to a child's fresh set-up.
struct ProcessOptions {
  // Standard input read from this descriptor (the caller keeps and closes it); -1: /dev/null.
  int standard_input = -1;
  // The child's address-space limit in bytes: what it maps or allocates past it fails.
  std::optional<std::uint64_t> address_space_limit;
  // More than this many bytes on standard output or standard error ends the process group.
  std::size_t output_limit = std::numeric_limits<std::size_t>::max();
};

// Every child starts afresh: its own process group, default signals, no inherited descriptors
// beyond 0-2, and the open-files limit the program started with (process_resources.h).

// Runs argv[0] (looked up on PATH when it has no slash) with the given arguments, standard
// input from /dev/null unless the options name one, and waits for it. When the time limit runs
// out the whole process group is killed and the result says timed_out; the child is killed as
// well when the program ends meanwhile. Blocking: call it from the blocking pool, never from an
// async worker or the UI thread's event handlers.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds time_limit, const ProcessOptions& options = {});

// Starts argv[0] (an absolute path, never looked up) with the given arguments, standard input
// and output on /dev/null, and does not wait: a background thread reaps it. Gives the failure's
// text when it could not be started.
[[nodiscard]] std::optional<std::string> launch_detached(const std::vector<std::string>& argv);

// What a program started by launch_watched did within its watch.
struct WatchedLaunch {
  std::optional<std::string> start_error;  // set when it could not be started at all
  std::optional<int> exit_code;            // it ended normally within the watch
  std::optional<int> end_signal;           // a signal ended it within the watch
  std::string standard_error;              // what it wrote there until it ended or the watch ran out

  // Still running when the watch ran out, or ended with status 0.
  [[nodiscard]] bool started() const {
    return !start_error && !end_signal && exit_code.value_or(0) == 0;
  }
};

// Starts argv[0] (an absolute path) with standard error captured and watches it for up to
// `watch`: a program that ends in that time is reported with its status and message. The watch
// is kept by a short-lived helper process between the program and us, so a program still running
// when it ends is no child of ours (nothing of ours waits for it, at exit either) and the system
// reaps it; what it or its children write to standard error from then on is read and dropped, so
// they never block on it nor die of a closed pipe. Blocking: call it from the blocking pool.
WatchedLaunch launch_watched(const std::vector<std::string>& argv, std::chrono::milliseconds watch);

}  // namespace orvanto::platform
