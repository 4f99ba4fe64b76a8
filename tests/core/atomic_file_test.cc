/*
 * Tests that atomic_write_file replaces a file whole with owner-only permissions, and that a
 * failed rename or a failed write keeps the old target and removes the temporary file beside it
 * with the .tmp suffix.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "support/test_support.h"

namespace orvanto {
namespace {

TEST(AtomicWriteFile, ReplacesWholeFilesPrivately) {
  testing::TempDir dir;
  auto target = dir / "table.json";
  testing::write_file(target, "old content that is longer");
  ::chmod(target.c_str(), 0644);
  // A shorter new text must leave no tail of the longer old content, and the 0644 mode becomes
  // 0600.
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

// A file-size limit makes the write fail part-way, as a full disk does (EFBIG instead of
// SIGXFSZ while the signal is ignored).
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ before lowering the limit makes an oversized write return an error instead of
  // ending the test process; the destructor restores both.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(AtomicWriteFile, AFailedWriteRemovesTheTemporaryFileAndKeepsTheTarget) {
  testing::TempDir dir;
  auto target = dir / "paired.json";
  testing::write_file(target, "old");
  std::string big(64 * 1024, 'x');
  // The lambda scopes the limit, so it is lifted before the assertions below and before TempDir
  // cleans up.
  Result<void, AtomicWriteError> written = [&] {
    FileSizeLimit limit(4096);
    return atomic_write_file(target, big);
  }();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, std::errc::file_too_large);
  // before_rename marks that the failure came while writing the temporary file, not while it
  // replaced the target.
  EXPECT_TRUE(written.error().before_rename);
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "paired.json.tmp"));
}

}  // namespace
}  // namespace orvanto
