/*
 * Implements the settings commands on the config held behind a read/write lock in the application
 * state. Each command works on a clone of AppConfig and saves that clone to config_path.
 * update_config saves before touching the shared copy, so a failed save changes nothing;
 * select_storage_folder and set_auto_start change the shared copy first and then save it. The
 * folder chooser and the start-at-login switch run on the blocking pool, and the chooser runs with
 * no lock held.
 */
#include "desktop/command_config.h"

#include "core/app_config.h"
#include "core/app_error.h"
#include "core/device_names.h"
#include "core/logger.h"
#include "core/utf8.h"
#include "desktop/desktop_texts.h"
#include "platform/app_folders.h"
#include "platform/start_at_login.h"

namespace orvanto {
namespace {

using PickAnswer = Result<std::optional<std::string>, std::string>;

// Case matters and there is no error: "Date", an empty string or any other text is stored as
// "device".
std::string stored_folder_mode(const std::string& given) {
  return given == "album" || given == "date" ? given : "device";
}

// The start-at-login entry switched on or off; the failure's text, nothing on success.
std::optional<std::string> switch_start_at_login(const AppContext& context, bool enabled) {
  // Switching off needs only the identifier. Enabling also needs the program's own path and
  // returns a failure text when that path is unknown.
  if (!enabled) return platform::disable_start_at_login(context.identity.identifier);
  auto program = platform::executable_path();
  if (!program) return std::string("the program's own path is unknown");
  return platform::enable_start_at_login(context.identity.identifier, context.identity.product_name,
                                         *program, {kStartAtLoginArgument});
}

}  // namespace

Task<CommandReply> get_config_command(App&, CommandArgs args) {
  AppConfig copy;
  {
    auto guard = co_await args.state().config->read();
    copy = app_config_clone(*guard);
  }
  co_return CommandReply::success(app_config_to_json(copy));
}

Task<CommandReply> update_config_command(App& app, CommandArgs args) {
  AppState& state = args.state();
  AppConfig updated;
  {
    auto guard = co_await state.config->write();
    updated = app_config_clone(*guard);
    // Blanks alone count as no name, and the system name then becomes both auto_device_name and
    // device_name. A given name leaves auto_device_name as it was.
    std::string_view name = utf8::trim(args.text("deviceName"));
    if (!name.empty()) {
      updated.device_name = std::string(name);
    } else {
      std::string system_name = resolve_system_device_name();
      updated.auto_device_name = system_name;
      updated.device_name = system_name;
    }
    updated.storage_path = args.text("storagePath");
    updated.folder_mode = stored_folder_mode(args.text("folderMode"));
    // The write lock stays held across the save. On failure the shared settings are left unchanged
    // and the error text is the reply.
    auto saved = co_await save_config(state.config_path, updated);
    if (!saved) co_return CommandReply::failure(fmt_app_error(saved.error()));
    *guard = updated;
  }
  Json record = app_config_to_json(updated);
  // Sent after the lock is released; a failed emit is only logged and the reply still carries the
  // saved record.
  if (auto emitted = app.shell.emit("config-updated", record); !emitted) {
    log_debug(log_target::app, "emit config-updated failed: {}", emitted.error());
  }
  co_return CommandReply::success(std::move(record));
}

Task<CommandReply> select_storage_folder_command(App& app, CommandArgs args) {
  AppState& state = args.state();
  std::optional<std::string> start_folder;
  {
    auto guard = co_await state.config->read();
    // Only an empty setting means none: a path of blanks is handed to the chooser as it is.
    if (!guard->storage_path.empty()) start_folder = guard->storage_path;
  }
  // No lock is held while the chooser is open.
  Shell* shell = &app.shell;
  std::string title(desktop_text(DesktopText::StorageFolderPickerTitle));
  auto job = [shell, title, start_folder]() -> PickAnswer {
    return shell->pick_folder(title, start_folder);
  };
  // Starts as a failure. The completed flag tells an exception from the job (not logged) apart
  // from a chooser error (logged), and both are answered as a closed dialog.
  PickAnswer picked = fail(std::string());
  bool completed = true;
  try {
    picked = co_await run_blocking(std::move(job));
  } catch (const std::exception&) {
    completed = false;
  }
  if (!completed || !picked) {
    if (completed) log_warn(log_target::app, "folder chooser failed: {}", picked.error());
    co_return CommandReply::failure(fmt_app_error(AppError::dialog_closed()));
  }
  // A cancelled chooser answers null and leaves the settings untouched.
  if (!*picked) co_return CommandReply::success(nullptr);
  std::string chosen = utf8::lossy(**picked);
  {
    auto guard = co_await state.config->write();
    // The new path stays in memory even if the save fails; that failure is only logged and the
    // reply still carries the path.
    guard->storage_path = chosen;
    AppConfig copy = app_config_clone(*guard);
    auto saved = co_await save_config(state.config_path, std::move(copy));
    if (!saved) {
      log_warn(log_target::app, "save_config after storage pick failed: {}",
               fmt_app_error(saved.error()));
    }
  }
  co_return CommandReply::success(std::move(chosen));
}

Task<CommandReply> set_auto_start_command(App& app, CommandArgs args) {
  AppState& state = args.state();
  const bool enabled = args.boolean("enabled");
  AppContext context = app.context;
  auto job = [context, enabled]() { return switch_start_at_login(context, enabled); };
  // The login entry is switched first, so a platform failure leaves auto_start as it was. A failed
  // save after a successful switch is a failure reply, although the new value stays in memory.
  std::optional<std::string> failure = co_await run_blocking(std::move(job));
  if (failure) co_return CommandReply::failure(fmt_app_error(AppError::auto_start(*failure)));
  {
    auto guard = co_await state.config->write();
    guard->auto_start = enabled;
    AppConfig copy = app_config_clone(*guard);
    auto saved = co_await save_config(state.config_path, std::move(copy));
    if (!saved) co_return CommandReply::failure(fmt_app_error(saved.error()));
  }
  co_return CommandReply::success(nullptr);
}

}  // namespace orvanto
