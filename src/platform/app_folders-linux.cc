/*
 * Resolves per-user folders on Linux from XDG environment variables, falling back to paths under
 * $HOME. Every lookup goes through absolute_env, so unset, empty or relative values count as
 * absent. The Pictures folder comes first from user-dirs.dirs in the config folder. The program's
 * own path is read from /proc/self/exe.
 */
#include "platform/app_folders.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace orvanto::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // The base-directory rules say relative values are invalid and must be ignored.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_dir() { return absolute_env("HOME"); }

// An absolute $variable wins, else $HOME joined with the fallback. For example, with no
// XDG_DATA_HOME and HOME=/home/a this gives /home/a/.local/share; without HOME it gives nothing.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_below_home) {
  if (auto dir = absolute_env(variable)) return dir;
  if (auto home = home_dir()) return *home / fallback_below_home;
  return std::nullopt;
}

// Reads XDG_PICTURES_DIR="$HOME/..." from user-dirs.dirs, the format xdg-user-dirs writes.
std::optional<std::filesystem::path> user_dirs_pictures() {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  auto home = home_dir();
  if (!config || !home) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_PICTURES_DIR=";
  while (std::getline(in, line)) {
    // Only lines that start with the key count, and the first such line decides even when its
    // value is then rejected.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // With HOME=/home/a, the value "$HOME/Bilder" becomes /home/a/Bilder, because rest keeps its
    // leading slash for the plain concatenation.
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      if (rest.empty()) return std::nullopt;  // "$HOME" alone means the folder is disabled.
      return std::filesystem::path(home->string() + rest);
    }
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> pictures_dir() {
  // Any rejection, such as a missing file, a disabled "$HOME" entry or a relative value, falls
  // back to $HOME/Pictures.
  if (auto dir = user_dirs_pictures()) return dir;
  if (auto home = home_dir()) return *home / "Pictures";
  return std::nullopt;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code error;
  // Any failure to read the link gives nothing rather than a partial path.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace orvanto::platform
