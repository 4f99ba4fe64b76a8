// Runs a child program from an argument vector (never through a shell) and captures its output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvanto::platform {

struct ProcessResult {
  bool started = false;          // false: the program could not be started at all
  bool timed_out = false;        // the time limit ran out and the process group was killed
  std::optional<int> exit_code;  // set when the child exited normally
  std::string standard_output;   // raw bytes
  std::string standard_error;    // raw bytes
  std::string start_error;       // the system's text when started is false

  // Ran to completion (not killed, not failed to start).
  [[nodiscard]] bool completed() const { return started && !timed_out && exit_code.has_value(); }
};

// Runs argv[0] (looked up on PATH when it has no slash) with the given arguments, standard
// input from /dev/null, and waits for it. The child gets its own process group; when the time
// limit runs out the whole group is killed and the result says timed_out. Blocking: call it
// from the blocking pool, never from an async worker or the UI thread's event handlers.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds time_limit);

// Starts argv[0] (an absolute path, never looked up) with the given arguments, standard input
// and output on /dev/null, and does not wait: a background thread reaps it. The child gets the
// same fresh set-up as run_process (own process group, default signals, no inherited
// descriptors beyond 0-2). Gives the failure's text when it could not be started.
[[nodiscard]] std::optional<std::string> launch_detached(const std::vector<std::string>& argv);

}  // namespace orvanto::platform
