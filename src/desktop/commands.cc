/*
 * Maps command names to argument rules and bodies, and runs each invocation through them.
 * invoke_dispatch finds the spec in a static table and takes the arguments in the order the spec
 * lists them. It then either runs a synchronous body at once or spawns a task that runs the body
 * and replies. Both paths turn an exception into one fixed failure text, so a found command always
 * replies exactly once; an unknown name gets no reply and a false return.
 */
#include "desktop/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "desktop/command_basics.h"
#include "desktop/command_config.h"
#include "desktop/command_folders.h"
#include "desktop/command_pairing.h"
#include "desktop/command_phones.h"
#include "desktop/command_progress.h"
#include "desktop/command_server.h"
#include "desktop/command_storage.h"
#include "desktop/command_windows.h"
#include "desktop/context_menu.h"

namespace orvanto {
namespace {

// Fixed rules for the non-text argument kinds; the helpers below build a rule of a given kind for
// any key.
constexpr ArgRule kState{"state", ArgKind::State};
constexpr ArgRule kApp{"app", ArgKind::AppHandle};
constexpr ArgRule kWindow{"window", ArgKind::Window};
constexpr ArgRule text(std::string_view key) { return {key, ArgKind::Text}; }
constexpr ArgRule optional_text(std::string_view key) { return {key, ArgKind::OptionalText}; }
constexpr ArgRule boolean(std::string_view key) { return {key, ArgKind::Boolean}; }
constexpr ArgRule unsigned_integer(std::string_view key) { return {key, ArgKind::UnsignedInteger}; }
constexpr ArgRule port(std::string_view key) { return {key, ArgKind::Port}; }

// The fixed text of the dispatcher itself.
constexpr const char* kInternalFailureText = "the command failed unexpectedly";

// Each spec sets exactly one of the two bodies; invoke_dispatch chooses its path by whether
// sync_body is null.
CommandSpec sync_command(std::string_view name, std::vector<ArgRule> args, SyncCommandBody body) {
  return {name, std::move(args), body, nullptr};
}
CommandSpec task_command(std::string_view name, std::vector<ArgRule> args, TaskCommandBody body) {
  return {name, std::move(args), nullptr, body};
}

const std::vector<CommandSpec>& table() {
  // A function-local static built once on first use; its specs stay at fixed addresses for the
  // program's life, which the pointers from find_command and the detached tasks rely on.
  static const std::vector<CommandSpec> commands = {
      sync_command("greet", {text("name")}, greet_command),
      sync_command("get_app_info", {}, get_app_info_command),
      sync_command("random_device_name", {optional_text("locale")}, random_device_name_command),
      sync_command("system_device_name", {}, system_device_name_command),
      // Configuration.
      task_command("get_config", {kState}, get_config_command),
      task_command("update_config",
                   {kApp, kState, text("deviceName"), text("storagePath"), text("folderMode")},
                   update_config_command),
      task_command("select_storage_folder", {kState}, select_storage_folder_command),
      task_command("set_auto_start", {kApp, kState, boolean("enabled")}, set_auto_start_command),
      // Storage.
      task_command("get_storage_stats", {kState}, get_storage_stats_command),
      task_command("rebuild_index", {kState}, rebuild_index_command),
      task_command("recent_received", {kState, unsigned_integer("limit")}, recent_received_command),
      task_command("thumb_data_url", {kState, text("assetId")}, thumb_data_url_command),
      // Transfer progress.
      task_command("bubble_snapshot", {kState}, bubble_snapshot_command),
      // Files on the desktop.
      task_command("reveal_asset", {kState, text("assetId")}, reveal_asset_command),
      task_command("open_phone_folder", {kState, text("name")}, open_phone_folder_command),
      task_command("open_storage_folder", {kState}, open_storage_folder_command),
      // Windows and menus.
      task_command("show_dashboard_window", {kApp, optional_text("nav")},
                   show_dashboard_window_command),
      task_command("show_context_menu", {kApp, kWindow}, show_context_menu_command),
      // Local information and pairing.
      task_command("get_local_info", {kState}, get_local_info_command),
      task_command("get_pairing_qr", {kState}, get_pairing_qr_command),
      // The phone API's server.
      task_command("get_server_status", {kState}, get_server_status_command),
      task_command("start_server", {kState, port("port")}, start_server_command),
      task_command("stop_server", {kState}, stop_server_command),
      // Paired phones.
      task_command("device_stats", {kState}, device_stats_command),
      task_command("set_phone_note", {kState, text("deviceId"), text("note")},
                   set_phone_note_command),
      task_command("forget_phone", {kState, text("deviceId")}, forget_phone_command),
  };
  return commands;
}

Result<void, std::string> take_arguments(const CommandSpec& spec, const CommandInvocation& call,
                                         const std::shared_ptr<AppState>& state,
                                         CommandArgs& args) {
  // Rules are taken in table order and the first refusal ends the loop, so later keys are never
  // read; for example update_config missing "deviceName" is refused before "storagePath" is looked
  // at.
  for (const auto& rule : spec.args) {
    auto taken = take_argument(spec.name, rule, call, state, args);
    if (!taken) return taken;
  }
  return {};
}

// The call and state are taken by value so they live in the coroutine frame after invoke_dispatch
// has returned.
Task<void> run_task_command(App& app, const CommandSpec* spec, CommandInvocation call,
                            std::shared_ptr<AppState> state) {
  CommandReply reply;
  // The try covers taking the arguments, creating the body's task and awaiting it, so an exception
  // from any of them still ends in a reply.
  try {
    CommandArgs args;
    auto taken = take_arguments(*spec, call, state, args);
    if (!taken) {
      reply = CommandReply::failure(std::move(taken.error()));
    } else {
      auto pending = spec->task_body(app, std::move(args));
      reply = co_await std::move(pending);
    }
  } catch (const std::exception&) {
    // Every call gets its one reply, so a page never waits forever.
    reply = CommandReply::failure(kInternalFailureText);
  }
  // Sent once, outside the try, whichever branch set the reply.
  call.reply(std::move(reply));
}

}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

// A linear scan comparing names exactly; a miss gives nullptr.
const CommandSpec* find_command(std::string_view name) {
  const auto& commands = table();
  auto found = std::find_if(commands.begin(), commands.end(),
                            [name](const CommandSpec& spec) { return spec.name == name; });
  return found == commands.end() ? nullptr : &*found;
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool invoke_dispatch(App& app, CommandInvocation invocation) {
  const CommandSpec* spec = find_command(invocation.name);
  // An unknown name returns false without replying, leaving the shell to answer with
  // command_not_found_text.
  if (spec == nullptr) return false;
  // The state as registered now; a task must not read the handle while start-up may set it.
  std::shared_ptr<AppState> state = app.state;

  // Synchronous bodies run here on the caller's thread and reply before the return.
  if (spec->sync_body != nullptr) {
    CommandReply reply;
    try {
      CommandArgs args;
      auto taken = take_arguments(*spec, invocation, state, args);
      reply = taken ? spec->sync_body(app, args) : CommandReply::failure(std::move(taken.error()));
    } catch (const std::exception&) {
      reply = CommandReply::failure(kInternalFailureText);
    }
    invocation.reply(std::move(reply));
    return true;
  }
  // The task owns the invocation and the state copy; true is returned before the task has replied.
  app.runtime.spawn_detached(run_task_command(app, spec, std::move(invocation), std::move(state)));
  return true;
}

}  // namespace orvanto
