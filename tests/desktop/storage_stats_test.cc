#include "desktop/storage_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/folder_walk.h"
#include "support/test_support.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// 30 000 nested folders: the totals count what lies down to the depth limit, on a small stack.
TEST(StorageStats, ADeepTreeIsCountedDownToTheDepthLimit) {
  TempDir dir(testing::memory_temp_parent());
  const fs::path root = dir.path() / "storage";
  testing::make_deep_tree(root, 30000, [](std::size_t level, int dir_fd) {
    if (level == 1 || level == kMaxFolderDepth || level == 20000) {
      int fd = ::openat(dir_fd, "a__x.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::write(fd, "abc", 3), 3);
      ::close(fd);
    }
  });
  StorageStats stats;
  testing::run_on_small_stack([&] { stats = count_storage_files(root.string()); });
  EXPECT_EQ(stats, (StorageStats{2, 6}));
  testing::remove_deep_tree(root);
}

}  // namespace
}  // namespace orvanto
