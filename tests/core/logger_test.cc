#include "core/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;

TEST(Logger, LineFormatIsUtcWithTargetAndCapitalLevel) {
  EXPECT_EQ(format_log_line(1740816902, LogLevel::Info, "app_lib", "HTTP server started on port 8765"),
            "[2025-03-01][08:15:02][app_lib][INFO] HTTP server started on port 8765");
  EXPECT_EQ(format_log_line(0, LogLevel::Warn, "app_lib::peers", "x"),
            "[1970-01-01][00:00:00][app_lib::peers][WARN] x");
  EXPECT_EQ(format_log_line(0, LogLevel::Error, "t", ""), "[1970-01-01][00:00:00][t][ERROR] ");
}

long long g_log_second = 0;
long long log_second() { return g_log_second; }

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::string text = read_file(file);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The log and its clock for one test; the program's own log file is never touched.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log_second = 1740816902;
    set_log_time_source(&log_second);
  }
  void TearDown() override {
    flush_log();
    set_log_time_source(nullptr);
    start_log_file(dir_ / "closed" / "x.log", 40000, kLogRotateAt);
  }
  TempDir dir_;
  fs::path file_ = dir_ / "logs" / "Orvanto.log";
};

// A peer that repeats a request at will makes one line and one count per second, whatever
// else is logged meanwhile; the lines keep their levels and order.
TEST_F(LogFileTest, LinesAPeerCanRepeatAreFoldedIntoACountPerSecond) {
  start_log_file(file_);
  for (int i = 0; i < 500; ++i) write_log_folded(LogLevel::Warn, "app_lib::http_server", "legacy", "old");
  write_log(LogLevel::Info, "app_lib", "other");
  write_log_folded(LogLevel::Info, "app_lib::http_server", "bgprobe", "probe");
  ++g_log_second;
  write_log_folded(LogLevel::Warn, "app_lib::http_server", "legacy", "old");
  write_log_folded(LogLevel::Warn, "app_lib::http_server", "legacy", "old");
  flush_log();
  EXPECT_EQ(lines_of(file_),
            (std::vector<std::string>{
                "[2025-03-01][08:15:02][app_lib::http_server][WARN] old",
                "[2025-03-01][08:15:02][app_lib][INFO] other",
                "[2025-03-01][08:15:02][app_lib::http_server][INFO] probe",
                "[2025-03-01][08:15:02][app_lib::http_server][WARN] old (repeated 499 more times "
                "in this second)",
                "[2025-03-01][08:15:03][app_lib::http_server][WARN] old",
                "[2025-03-01][08:15:03][app_lib::http_server][WARN] old (repeated 1 more times in "
                "this second)",
            }));
}

// Folded lines with texts of their own (a session id, an address) are never counted as repeats
// of another text: the first few texts of the second are written, each count says what it
// counts, and the texts past those are counted without a text.
TEST_F(LogFileTest, FoldedLinesWithDifferentTextsAreNotCountedAsRepeats) {
  start_log_file(file_);
  for (const char* session : {"s1", "s2", "s1", "s1", "s3", "s4", "s5", "s6", "s5"}) {
    write_log_folded(LogLevel::Info, "app_lib::http_server", "cancel",
                     std::string("cancel ") + session);
  }
  ++g_log_second;
  write_log_folded(LogLevel::Info, "app_lib::http_server", "cancel", "cancel s6");
  flush_log();
  EXPECT_EQ(lines_of(file_),
            (std::vector<std::string>{
                "[2025-03-01][08:15:02][app_lib::http_server][INFO] cancel s1",
                "[2025-03-01][08:15:02][app_lib::http_server][INFO] cancel s2",
                "[2025-03-01][08:15:02][app_lib::http_server][INFO] cancel s3",
                "[2025-03-01][08:15:02][app_lib::http_server][INFO] cancel s4",
                "[2025-03-01][08:15:02][app_lib::http_server][INFO] cancel s1 (repeated 2 more "
                "times in this second)",
                "[2025-03-01][08:15:02][app_lib::http_server][INFO] and 3 more cancel lines in "
                "this second",
                "[2025-03-01][08:15:03][app_lib::http_server][INFO] cancel s6",
            }));
}

// While running, a file that reaches its limit is kept as ".1" and begun afresh: the folder
// holds at most the two, and every line is whole in one of them.
TEST_F(LogFileTest, TheFileIsBoundedWhileRunning) {
  testing::write_file(file_, std::string(30000, 'x') + "\n");  // kept: under the start limit
  start_log_file(file_, 40000, 1000);
  const std::string message(50, 'm');
  for (int i = 0; i < 100; ++i) write_log(LogLevel::Info, "app_lib", message + std::to_string(i));
  fs::path older = file_;
  older += ".1";
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(file_), 1000u);
  EXPECT_LE(fs::file_size(older), 1000u);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);
  auto newest = lines_of(file_);
  ASSERT_FALSE(newest.empty());
  EXPECT_TRUE(newest.back().ends_with(message + "99"));
  for (const auto& line : lines_of(older)) EXPECT_TRUE(line.starts_with("[2025-03-01]")) << line;
}

}  // namespace
}  // namespace orvanto
