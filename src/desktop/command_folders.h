// Handing stored files and folders to the desktop: open a folder, show a file selected in the
// file manager, open a web page; the commands reveal_asset, open_phone_folder and
// open_storage_folder, and the tray's open-folder task.
#pragma once

#include <filesystem>
#include <string>

#include "core/app_error.h"
#include "desktop/commands.h"

namespace orvanto {

// Opens a folder with the desktop's default handler. Never launches a file: a path that names
// an existing file is shown selected in the file manager instead.
Task<Result<void, AppError>> open_in_file_manager(std::filesystem::path path);

// Shows a file selected in the file manager; when the file manager does not take the call, its
// folder is opened instead.
Task<Result<void, AppError>> reveal_in_file_manager(std::filesystem::path path);

// The tray's "open_folder" item: opens the configured storage folder; failures are only logged.
Task<void> tray_open_storage_folder(App& app);

// Opens a web address with the default handler, watching it for a short while; a failure is
// only logged. Blocking: run it on the blocking pool.
void open_link_task(const std::string& address);

Task<CommandReply> reveal_asset_command(App& app, CommandArgs args);
Task<CommandReply> open_phone_folder_command(App& app, CommandArgs args);
Task<CommandReply> open_storage_folder_command(App& app, CommandArgs args);

}  // namespace orvanto
