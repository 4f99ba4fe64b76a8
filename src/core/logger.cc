#include "core/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvanto {
namespace {

namespace fs = std::filesystem;

// One text of a folded kind written in the current second, and how often it came again.
struct FoldedText {
  std::string message;
  std::uint64_t repeats = 0;
};

// The lines of one folded kind in the current second: the texts written (at most
// kFoldedTextsPerSecond) and how many lines with yet other texts were only counted.
struct FoldedSecond {
  long long second = 0;
  LogLevel level = LogLevel::Info;
  std::string target;
  std::vector<FoldedText> texts;
  std::uint64_t unwritten_lines = 0;
};

// A peer chooses the texts of its folded lines (a session id, an address), so only the first
// few different texts of a kind are written in a second.
constexpr std::size_t kFoldedTextsPerSecond = 4;

struct LogState {
  std::mutex mutex;
  std::FILE* file = nullptr;
  fs::path path;
  std::uintmax_t size = 0;  // bytes in the file
  std::uintmax_t rotate_at = kLogRotateAt;
  long long (*now)() = nullptr;
  std::map<std::string, FoldedSecond, std::less<>> folded;
};

// Never destroyed: other threads may still log while the process exits.
LogState& state = *new LogState;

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

long long now_seconds() {
  if (state.now != nullptr) return state.now();
  auto now = std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Moves the full file aside as "<name>.1" (replacing the one before) and begins a new one.
void rotate_locked() {
  std::fclose(state.file);
  state.file = nullptr;
  fs::path older = state.path;
  older += ".1";
  std::error_code ignored;
  fs::rename(state.path, older, ignored);
  state.file = std::fopen(state.path.c_str(), "ae");
  state.size = 0;
}

void emit_locked(const std::string& line) {
  write_all(STDOUT_FILENO, line);
  if (!state.file) return;
  if (state.size > 0 && state.size + line.size() > state.rotate_at) rotate_locked();
  if (!state.file) return;
  std::fwrite(line.data(), 1, line.size(), state.file);
  std::fflush(state.file);
  state.size += line.size();
}

void emit_locked(long long second, LogLevel level, std::string_view target,
                 std::string_view message) {
  std::string line = format_log_line(second, level, target, message);
  line.push_back('\n');
  emit_locked(line);
}

// Writes the count of every folded kind whose second has ended before `second` (all of them
// when `second` is nullopt).
void settle_folded_locked(std::optional<long long> second) {
  for (auto it = state.folded.begin(); it != state.folded.end();) {
    FoldedSecond& folded = it->second;
    if (second && folded.second >= *second) {
      ++it;
      continue;
    }
    // Each count names only what it counts: repeats of one written text, or lines whose
    // texts were not written at all.
    for (const FoldedText& text : folded.texts) {
      if (text.repeats == 0) continue;
      emit_locked(
          folded.second, folded.level, folded.target,
          fmt::format("{} (repeated {} more times in this second)", text.message, text.repeats));
    }
    if (folded.unwritten_lines > 0) {
      emit_locked(
          folded.second, folded.level, folded.target,
          fmt::format("and {} more {} lines in this second", folded.unwritten_lines, it->first));
    }
    it = state.folded.erase(it);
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

void start_log_file(const fs::path& file, std::uintmax_t size_limit, std::uintmax_t rotate_at) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  auto size = fs::file_size(file, error);
  if (!error && size > size_limit) fs::remove(file, error);
  size = fs::file_size(file, error);
  std::lock_guard lock(state.mutex);
  if (state.file) std::fclose(state.file);
  state.file = std::fopen(file.c_str(), "ae");
  state.path = file;
  state.size = error ? 0 : size;
  state.rotate_at = rotate_at;
}

void write_log(LogLevel level, std::string_view target, std::string_view message) {
  if (level > LogLevel::Info) return;
  std::lock_guard lock(state.mutex);
  long long second = now_seconds();
  settle_folded_locked(second);
  emit_locked(second, level, target, message);
}

void write_log_folded(LogLevel level, std::string_view target, std::string_view kind,
                      std::string_view message) {
  if (level > LogLevel::Info) return;
  std::lock_guard lock(state.mutex);
  long long second = now_seconds();
  settle_folded_locked(second);
  auto found = state.folded.find(kind);
  if (found == state.folded.end()) {
    found =
        state.folded.emplace(std::string(kind), FoldedSecond{second, level, std::string(target)})
            .first;
  }
  FoldedSecond& folded = found->second;
  for (FoldedText& text : folded.texts) {
    if (text.message == message) {
      ++text.repeats;
      return;
    }
  }
  if (folded.texts.size() >= kFoldedTextsPerSecond) {
    ++folded.unwritten_lines;
    return;
  }
  folded.texts.push_back({std::string(message), 0});
  emit_locked(second, level, target, message);
}

void flush_log() {
  std::lock_guard lock(state.mutex);
  settle_folded_locked(std::nullopt);
  if (state.file) std::fflush(state.file);
}

void set_log_time_source(long long (*now)()) {
  std::lock_guard lock(state.mutex);
  state.now = now;
}

}  // namespace orvanto
