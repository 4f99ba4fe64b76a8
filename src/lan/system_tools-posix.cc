/*
 * Looks up a tool by walking the PATH folders in order and returning the first regular, executable
 * file of that name, made absolute when possible.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "lan/system_tools.h"

namespace orvanto {

std::optional<std::filesystem::path> find_tool(std::string_view name) {
  // A name containing a slash is a path, not a tool name, so it is refused rather than joined onto
  // the folders.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view folders(path);
  while (true) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    // Empty PATH entries (as in "a::b") are skipped rather than taken as the current folder.
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        std::error_code error;
        auto absolute = std::filesystem::absolute(candidate, error);
        // When absolute fails, the joined path is returned as found.
        return error ? candidate : absolute;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

}  // namespace orvanto
