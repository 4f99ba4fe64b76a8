// Handing folders and web addresses to the desktop: the default opener and the file manager.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvanto::platform {

// The absolute path of a program found on PATH (executable regular files only).
std::optional<std::filesystem::path> find_on_path(const std::string& program);

// Opens a folder or a web address with the desktop's default handler (xdg-open). A path must
// be absolute so it can never read as an option. Does not wait for the handler.
[[nodiscard]] std::optional<std::string> open_with_default_handler(const std::string& target);

// Asks the session's file manager to show this file selected (the FileManager1 service on the
// session bus, ShowItems with the file's URI). True when the file manager accepted the call.
[[nodiscard]] bool show_item_in_file_manager(const std::filesystem::path& file);

}  // namespace orvanto::platform
