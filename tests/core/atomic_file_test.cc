#include "core/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orvanto {
namespace {

TEST(AtomicWriteFile, ReplacesWholeFilesPrivately) {
  testing::TempDir dir;
  auto target = dir / "table.json";
  testing::write_file(target, "old content that is longer");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomic_write_file(target, "new").ok());
  EXPECT_EQ(testing::read_file(target), "new");
  struct stat info {};
  ::stat(target.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "table.json.tmp"));
}

TEST(AtomicWriteFile, AFailedRenameRemovesTheTemporaryFileAndKeepsTheTarget) {
  testing::TempDir dir;
  auto target = dir / "busy";
  std::filesystem::create_directories(target / "inside");  // a non-empty folder cannot be replaced
  auto written = atomic_write_file(target, "x");
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  EXPECT_FALSE(std::filesystem::exists(dir / "busy.tmp"));
}

}  // namespace
}  // namespace orvanto
