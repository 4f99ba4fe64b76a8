// The program's log: one line per record on standard output and in the log file,
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC; records below Info are dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvanto {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// While the program runs, a log file that would grow past this many bytes becomes "<name>.1"
// (replacing the one before) and a new file is begun: the folder never holds much more than
// twice this.
inline constexpr std::uintmax_t kLogRotateAt = 8 * 1024 * 1024;

// Opens the log file (creating its folder). An existing file larger than `size_limit` bytes is
// deleted first and a new one begun; one of exactly `size_limit` bytes is appended to.
void start_log_file(const std::filesystem::path& file, std::uintmax_t size_limit = 40000,
                    std::uintmax_t rotate_at = kLogRotateAt);

void write_log(LogLevel level, std::string_view target, std::string_view message);
// A line that a peer can make the program write at will (a request to an old route, a health
// probe). Of the lines of one `kind` in one second, the first few different texts are written
// as they are and the rest only counted: when the second has passed, each written text that
// came again gets one line with its count of repeats, and the lines with other texts one line
// "and N more <kind> lines in this second".
void write_log_folded(LogLevel level, std::string_view target, std::string_view kind,
                      std::string_view message);
// Writes what is pending (the counts of folded lines) and flushes the file.
void flush_log();
// For tests: the clock of the log, in seconds since 1970 (nullptr: the system clock).
void set_log_time_source(long long (*now)());

// "[2025-03-01][08:15:02][app_lib][INFO] text" for a time in seconds since 1970 (UTC).
std::string format_log_line(long long unix_seconds, LogLevel level, std::string_view target,
                            std::string_view message);

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write_log(LogLevel::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write_log(LogLevel::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write_log(LogLevel::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write_log(LogLevel::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

// Log targets, one per module.
namespace log_target {
inline constexpr std::string_view app = "app_lib";
inline constexpr std::string_view peers = "app_lib::peers";
inline constexpr std::string_view log_sink = "app_lib::log_sink";
inline constexpr std::string_view http_server = "app_lib::http_server";
inline constexpr std::string_view discovery = "app_lib::discovery";
inline constexpr std::string_view network_watcher = "app_lib::network_watcher";
inline constexpr std::string_view firewall = "app_lib::firewall";
inline constexpr std::string_view tray = "app_lib::tray";
inline constexpr std::string_view notify = "app_lib::notify";
inline constexpr std::string_view system = "app_lib::system";
inline constexpr std::string_view progress_bubble = "app_lib::progress_bubble";
inline constexpr std::string_view thumbnail = "app_lib::thumbnail";
}  // namespace log_target

}  // namespace orvanto
