// orvanto-harness: the program's real start-up against the headless shell, for tests and benchmarks.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/headless_shell.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  // Any argument other than --help or -h is rejected with status 2. Help prints the usage and the
  // line formats, then returns 0.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: orvanto-harness\n"
          "Runs the receiver's real start-up without a display. Input lines come from standard\n"
          "input (end of input quits); the harness's own lines go to standard error, the log\n"
          "stays on standard output. SIGTERM and the menu line \"quit\" end it through the\n"
          "program's exit handling.\n\n%s\n",
          orvanto::HeadlessShell::line_formats());
      return 0;
    }
    std::fprintf(stderr, "orvanto-harness: unknown option %s (see --help)\n", argv[i]);
    return 2;
  }
  // The shell is static so that it outlives run and the detached reader thread that holds a
  // pointer to it.
  orvanto::prepare_process_signals();
  static orvanto::HeadlessShell shell(STDIN_FILENO, STDERR_FILENO);
  orvanto::run(shell);
}
