// The desktop shell's folder chooser: GTK's native file chooser in folder mode, run on the UI
// thread while the asking thread waits for the user's answer.
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "shell/gtk_shell.h"

namespace orvanto {
namespace {

using PickAnswer = Result<std::optional<std::string>, std::string>;
using AnswerSlot = std::shared_ptr<std::promise<PickAnswer>>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<AnswerSlot> slot(static_cast<AnswerSlot*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::string(file);
      g_free(file);
    }
  }
  (*slot)->set_value(std::move(chosen));
  g_object_unref(dialog);
}

// UI thread. The chooser stays alive (our reference) until its one response.
void open_chooser(AnswerSlot answer, const std::string& title,
                  const std::optional<std::string>& start_folder) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (start_folder) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start_folder->c_str());
  }
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), new AnswerSlot(std::move(answer)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

Result<std::optional<std::string>, std::string> GtkShell::pick_folder(
    const std::string& title, const std::optional<std::string>& start_folder) {
  auto answer = std::make_shared<std::promise<PickAnswer>>();
  std::future<PickAnswer> result = answer->get_future();
  post_to_ui([answer, title, start_folder]() mutable {
    open_chooser(std::move(answer), title, start_folder);
  });
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The UI thread dropped the request: the program is shutting down.
    return fail(std::string("the folder chooser could not be shown"));
  }
}

}  // namespace orvanto
