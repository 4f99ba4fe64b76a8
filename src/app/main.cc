// orvanto: the receiver. Until the desktop shell is wired in, it runs with the headless shell.
#include <unistd.h>

#include "app/headless_shell.h"
#include "app/startup.h"

int main() {
  orvanto::prepare_process_signals();
  static orvanto::HeadlessShell shell(STDIN_FILENO, STDERR_FILENO);
  orvanto::run(shell);
}
