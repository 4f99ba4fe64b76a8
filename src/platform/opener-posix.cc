// Finds programs on PATH and hands folders and web addresses to the desktop's default opener.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/opener.h"
#include "platform/process.h"

namespace orvanto::platform {

namespace fs = std::filesystem;

std::optional<fs::path> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || program.empty() || program.find('/') != std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Only absolute folders: an empty or relative entry would mean the working folder.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / program;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> open_with_default_handler(const std::string& target) {
  if (target.empty() || target.front() == '-') return std::string("nothing to open");
  auto opener = find_on_path("xdg-open");
  if (!opener) return std::string("xdg-open was not found on PATH");
  return launch_detached({opener->string(), target});
}

}  // namespace orvanto::platform
