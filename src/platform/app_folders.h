// Per-user folders the program keeps its settings, logs and default storage in.
#pragma once

#include <filesystem>
#include <optional>

namespace orvanto::platform {

// The per-user roaming application-data folder (Linux: $XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> roaming_app_data_dir();

// The per-user local application-data folder (Linux: $XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> local_app_data_dir();

// The user's Pictures folder (Linux: XDG_PICTURES_DIR of user-dirs.dirs, else $HOME/Pictures).
std::optional<std::filesystem::path> pictures_dir();

// The running program's own file, when the system can tell.
std::optional<std::filesystem::path> executable_path();

}  // namespace orvanto::platform
