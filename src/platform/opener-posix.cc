// Finds programs on PATH and hands folders and web addresses to the desktop's default opener.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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

namespace {

// The last line that holds more than blanks: xdg-open's own verdict comes last, after the
// complaints of the shell about each program it tried.
std::string last_line(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  while (!text.empty()) {
    std::size_t end = text.find_last_not_of(kBlanks);
    if (end == std::string_view::npos) return {};
    text = text.substr(0, end + 1);
    std::size_t start = text.rfind('\n');
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    std::size_t first = line.find_first_not_of(kBlanks);
    if (first != std::string_view::npos) return std::string(line.substr(first));
    text = text.substr(0, start == std::string_view::npos ? 0 : start);
  }
  return {};
}

}  // namespace

std::optional<std::string> open_with_default_handler(const std::string& target) {
  if (target.empty() || target.front() == '-') return std::string("nothing to open");
  auto opener = find_on_path("xdg-open");
  if (!opener) return std::string("xdg-open was not found on PATH");
  WatchedLaunch launch = launch_watched({opener->string(), target}, kOpenerWatch);
  if (launch.start_error) return launch.start_error;
  if (launch.started()) return std::nullopt;
  std::string message = last_line(launch.standard_error);
  if (!message.empty()) return message;
  if (launch.end_signal) return fmt::format("xdg-open was ended by signal {}", *launch.end_signal);
  return fmt::format("xdg-open exited with status {}", launch.exit_code.value_or(-1));
}

}  // namespace orvanto::platform
