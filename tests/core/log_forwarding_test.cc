/*
 * Tests the log-forwarding helpers: reading the collector settings, cutting and formatting one
 * record as JSON, the list of folders searched for the settings file, and the permission check on
 * that file. Settings that fail to parse give no value at all, so forwarding is left off.
 */
#include "core/log_forwarding.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orvanto {
namespace {

// Missing members take the defaults "auto", 9999 and off, and the array form may stop early; but a
// fourth element, a wrong type, a null, a duplicate member or a port of 70000 refuses the whole
// file.
TEST(LogCollectorSettings, InvalidFilesLeaveForwardingOff) {
  struct Case {
    std::string_view text;
    bool valid;
    std::string ip;
    int port;
    bool enabled;
  } cases[] = {
      {R"({})", true, "auto", 9999, false},
      {R"({"enabled":true})", true, "auto", 9999, true},
      {R"({"ip":"10.0.0.5","port":5140,"enabled":true,"x":[1]})", true, "10.0.0.5", 5140, true},
      {R"(["192.0.2.1", 1])", true, "192.0.2.1", 1, false},
      {R"(["a", 1, true, 4])", false, "", 0, false},
      {R"({"port":70000})", false, "", 0, false},
      {R"({"enabled":"true"})", false, "", 0, false},
      {R"({"ip":null})", false, "", 0, false},
      {R"({"enabled":true,"enabled":true})", false, "", 0, false},
      {R"(true)", false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto settings = parse_log_collector_settings(c.text);
    ASSERT_EQ(settings.has_value(), c.valid) << c.text;
    if (!settings) continue;
    EXPECT_EQ(settings->ip, c.ip);
    EXPECT_EQ(settings->port, c.port);
    EXPECT_EQ(settings->enabled, c.enabled);
  }
}

TEST(LogRecord, CutsLongMessagesByCharactersAndKeepsKeyOrder) {
  std::string ascii1500(1500, 'a');
  EXPECT_EQ(cut_log_message(ascii1500), std::string(1200, 'a') + "...");
  EXPECT_EQ(cut_log_message(std::string(1200, 'b')), std::string(1200, 'b'));
  std::string chinese;
  for (int i = 0; i < 500; ++i) chinese += "中";
  EXPECT_EQ(cut_log_message(chinese), chinese + "...");  // 1500 bytes, 500 characters: kept whole

  // Keys come out in alphabetical order with a fixed "src" of "pc"; quotes are escaped, and the
  // stray byte is replaced rather than copied.
  EXPECT_EQ(format_log_record("pc1", "info", "startup", "hi \"x\"\xff", "2025-03-01T08:15:02.123"),
            R"({"dev":"pc1","lvl":"info","msg":"hi \"x\")" "\xEF\xBF\xBD" R"(","src":"pc","tag":"startup","ts":"2025-03-01T08:15:02.123"})");
}

TEST(LogCollectorSearch, ProgramFolderAndParentsFirstThenWorkingFolder) {
  auto folders = log_collector_search_folders(std::filesystem::path("/opt/app/bin/orvanto"),
                                              std::filesystem::path("/home/u"));
  // The program folder and its parents come first, then the working folder and its parents; "/" is
  // listed twice, as nothing is merged.
  std::vector<std::filesystem::path> expected = {"/opt/app/bin", "/opt/app", "/opt", "/",
                                                 "/home/u", "/home", "/"};
  EXPECT_EQ(folders, expected);
  EXPECT_EQ(log_collector_search_folders(std::nullopt, std::filesystem::path("/w")),
            (std::vector<std::filesystem::path>{"/w", "/"}));
}

TEST(LogCollectorSearch, FilesOthersCanWriteAreNotTrusted) {
  testing::TempDir dir;
  auto file = dir / "log_collector.json";
  testing::write_file(file, "{}");
  ::chmod(file.c_str(), 0644);
  // Mode 0644 is accepted; group write (0664) or others write (0646) is refused.
  EXPECT_TRUE(log_collector_file_is_trusted(file));
  ::chmod(file.c_str(), 0664);
  EXPECT_FALSE(log_collector_file_is_trusted(file));
  ::chmod(file.c_str(), 0646);
  EXPECT_FALSE(log_collector_file_is_trusted(file));
}

}  // namespace
}  // namespace orvanto
