#include "core/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace orvanto {
namespace {

std::mutex log_mutex;
std::FILE* log_file = nullptr;

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "INFO";
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string format_log_line(long long unix_seconds, LogLevel level, std::string_view target,
                            std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target,
                     level_name(level), message);
}

void start_log_file(const std::filesystem::path& file, std::uintmax_t size_limit) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  auto size = std::filesystem::file_size(file, error);
  if (!error && size > size_limit) std::filesystem::remove(file, error);
  std::lock_guard lock(log_mutex);
  if (log_file) std::fclose(log_file);
  log_file = std::fopen(file.c_str(), "ae");
}

void write_log(LogLevel level, std::string_view target, std::string_view message) {
  if (level > LogLevel::Info) return;
  auto now = std::chrono::system_clock::now();
  long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = format_log_line(seconds, level, target, message);
  line.push_back('\n');
  std::lock_guard lock(log_mutex);
  write_all(STDOUT_FILENO, line);
  if (log_file) {
    std::fwrite(line.data(), 1, line.size(), log_file);
    std::fflush(log_file);
  }
}

void flush_log() {
  std::lock_guard lock(log_mutex);
  if (log_file) std::fflush(log_file);
}

}  // namespace orvanto
