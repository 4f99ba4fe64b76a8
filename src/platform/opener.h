// Handing folders and web addresses to the desktop: the default opener and the file manager.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace orvanto::platform {

// The absolute path of a program found on PATH (executable regular files only).
std::optional<std::filesystem::path> find_on_path(const std::string& program);

// Opens a folder or a web address with the desktop's default handler (xdg-open). A path must
// be absolute so it can never read as an option. xdg-open is watched for a short while: it ends
// at once, with a message, when nothing can open the target, while it may stay as long as the
// handler it started runs. An end with a non-zero status gives its message (the last line it
// wrote to standard error; raw bytes); one still running after the watch counts as opened and is
// not waited for. Blocking: call it from the blocking pool.
[[nodiscard]] std::optional<std::string> open_with_default_handler(const std::string& target);

// How long xdg-open is watched. Without a handler it gave up after 1 to 2 s on a busy machine.
inline constexpr std::chrono::milliseconds kOpenerWatch{3000};

// Asks the session's file manager to show this file selected (the FileManager1 service on the
// session bus, ShowItems with the file's URI). True when the file manager accepted the call.
[[nodiscard]] bool show_item_in_file_manager(const std::filesystem::path& file);

}  // namespace orvanto::platform
