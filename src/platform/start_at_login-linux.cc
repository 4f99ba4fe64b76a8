/*
 * Writes and removes a per-user autostart desktop entry, and reports every failure as text
 * (nothing on success). enable_start_at_login gets the entry's path from start_at_login_entry_path
 * and turns the program and its arguments into an Exec value with desktop_exec_value, which quotes
 * each argument through exec_argument. It then rejects a name holding a line break, formats the
 * entry, and hands it to replace_file. replace_file writes a temporary file beside the target and
 * renames it over the target. disable_start_at_login unlinks the same path.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/app_folders.h"
#include "platform/start_at_login.h"

namespace orvanto::platform {
namespace {

namespace fs = std::filesystem;

// Pairs the system message with the raw number, e.g. ENOENT gives "No such file or directory (os
// error 2)".
std::string system_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Characters that make the desktop-entry rules ask for a quoted argument.
bool needs_quotes(const std::string& argument) {
  // An empty argument must be quoted, or it would vanish between the spaces that separate
  // arguments.
  if (argument.empty()) return true;
  return argument.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos;
}

// The quoting of the Exec key, then the escapes every string value of the file goes through.
std::string exec_argument(const std::string& argument) {
  std::string quoted;
  // Inside double quotes only these four characters take a backslash; a space needs none, so a b"c
  // becomes "a b\"c".
  if (needs_quotes(argument)) {
    quoted += '"';
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = argument;
  }
  // The second pass doubles every backslash, including those the quoting added: an argument
  // holding one backslash ends up as four inside quotes.
  std::string value;
  for (char c : quoted) {
    if (c == '%') {
      value += "%%";  // a lone % would start a field code
    } else if (c == '\\') {
      value += "\\\\";
    } else if (c == '\t') {
      value += "\\t";
    } else {
      value += c;
    }
  }
  return value;
}

// Goes on after short writes and EINTR; any other failure gives errno's text at once.
std::optional<std::string> write_whole(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_text(errno);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Beside the target, flushed, then renamed over it; the folder is flushed after the rename.
std::optional<std::string> replace_file(const fs::path& target, const std::string& bytes) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error)
    return fmt::format("{}: {}", target.parent_path().string(), system_text(error.value()));
  fs::path temporary = target;
  // The process id in the name keeps two processes writing the same entry from sharing one
  // temporary file.
  temporary += fmt::format(".tmp-{}", ::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fmt::format("{}: {}", temporary.string(), system_text(errno));
  auto failure = write_whole(fd, bytes);
  // Flushing before the rename means the entry never appears under its real name with its bytes
  // not yet on disk.
  if (!failure && ::fsync(fd) != 0) failure = system_text(errno);
  // The descriptor is closed even after a failure, but a close error is reported only when nothing
  // failed before it.
  if (::close(fd) != 0 && !failure) failure = system_text(errno);
  if (!failure && ::rename(temporary.c_str(), target.c_str()) != 0) failure = system_text(errno);
  // On any failure the temporary file is removed and an older entry stays as it was.
  if (failure) {
    ::unlink(temporary.c_str());
    return fmt::format("{}: {}", target.string(), *failure);
  }
  // Flushing the folder makes the rename itself durable; a failure here is ignored, since the new
  // entry is already in place.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace

// With a configuration folder of /home/u/.config and identifier "app", the path is
// /home/u/.config/autostart/app.desktop.
std::optional<fs::path> start_at_login_entry_path(const std::string& identifier) {
  auto config = roaming_app_data_dir();
  if (!config) return std::nullopt;
  return *config / "autostart" / (identifier + ".desktop");
}

std::optional<std::string> desktop_exec_value(const std::vector<std::string>& argv) {
  std::string value;
  for (const auto& argument : argv) {
    // A carriage return or newline anywhere rejects the whole vector rather than one argument.
    if (argument.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    // Arguments are joined by single spaces.
    if (!value.empty()) value += ' ';
    value += exec_argument(argument);
  }
  return value;
}

std::optional<std::string> enable_start_at_login(const std::string& identifier,
                                                 const std::string& name, const fs::path& program,
                                                 const std::vector<std::string>& args) {
  auto path = start_at_login_entry_path(identifier);
  if (!path) return std::string("the user's configuration folder is unknown (HOME is not set)");
  // The program path goes first as argv[0], so it gets the same quoting and line-break check as
  // the arguments.
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto exec = desktop_exec_value(argv);
  if (!exec) return std::string("the program path holds a line break");
  // The name goes into the file unescaped, so a line break there would start a key of its own.
  if (name.find_first_of("\r\n") != std::string::npos) {
    return std::string("the program name holds a line break");
  }
  std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      name, *exec);
  return replace_file(*path, entry);
}

std::optional<std::string> disable_start_at_login(const std::string& identifier) {
  auto path = start_at_login_entry_path(identifier);
  if (!path) return std::string("the user's configuration folder is unknown (HOME is not set)");
  // ENOENT counts as success, so disabling twice is no error.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fmt::format("{}: {}", path->string(), system_text(errno));
  }
  return std::nullopt;
}

}  // namespace orvanto::platform
