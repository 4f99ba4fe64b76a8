// orvanto: the receiver, with the desktop shell (or, in a build without it, the headless one).
#include <unistd.h>

#include "app/startup.h"

#ifdef ORVANTO_GTK_SHELL
#include "shell/gtk_shell.h"
#else
#include "app/headless_shell.h"
#endif

int main() {
  orvanto::prepare_process_signals();
#ifdef ORVANTO_GTK_SHELL
  static orvanto::GtkShell shell;
#else
  static orvanto::HeadlessShell shell(STDIN_FILENO, STDERR_FILENO);
#endif
  orvanto::run(shell);
}
