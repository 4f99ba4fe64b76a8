/*
 * Exercises FolderWalk's two passes: list gathers folders and regular files below a root, asking a
 * filter callback about each file name, and read_files then calls back with a descriptor for the
 * folder of each kept file, along with that file's index. Files refer to their folder by an index
 * into folders(), whose entries hold path components; kept_paths uses these to rebuild relative
 * paths. The tests cover links, special files, a missing root, parallel reading and a depth cap
 * with a one-time warning.
 */
#include "core/folder_walk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "core/logger.h"
#include "support/test_support.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Each kept file as "components/name", with the folder it was listed under.
std::set<std::string> kept_paths(const FolderWalk& walk) {
  std::set<std::string> paths;
  for (const auto& file : walk.files()) {
    std::string path;
    // The root has no components, so its files come out with no folder prefix.
    for (const auto& component : walk.folders()[file.folder].components) path += component + '/';
    paths.insert(path + file.name);
  }
  return paths;
}

TEST(FolderWalk, ListsRegularFilesAndFollowsNoLinkBelowTheRoot) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  write_file(tree / "a.jpg", "a");
  write_file(tree / "sub" / "b.jpg", "bb");
  write_file(tree / "sub" / "skip.partial", "x");
  fs::create_directories(tree / "sub" / "empty");
  fs::create_directory_symlink(tree / "sub", tree / "folder_link");
  fs::create_symlink(tree / "a.jpg", tree / "file_link.jpg");
  ::mkfifo((tree / "pipe").c_str(), 0600);
  fs::create_directory_symlink(tree, dir.path() / "root_link");

  FolderWalk walk;
  std::set<std::string> seen;
  // The root is reached through a symlink and followed, while the links inside it, the pipe and
  // the folders are never offered to the filter.
  walk.list((dir.path() / "root_link").string(), [&](std::string_view name) {
    seen.emplace(name);
    return !name.ends_with(".partial");
  });
  EXPECT_EQ(seen, (std::set<std::string>{"a.jpg", "b.jpg", "skip.partial"}));
  // A rejected name stays out of files(), but its folder is still listed.
  EXPECT_EQ(kept_paths(walk), (std::set<std::string>{"a.jpg", "sub/b.jpg"}));
  EXPECT_EQ(walk.folders().size(), 3u);  // the root, sub and sub/empty

  std::map<std::string, off_t> sizes;
  walk.read_files([&](int dir_fd, std::size_t i) {
    struct stat info {};
    // Names are resolved relative to dir_fd, so each file is found in its own folder.
    ASSERT_EQ(::fstatat(dir_fd, walk.files()[i].name.c_str(), &info, AT_SYMLINK_NOFOLLOW), 0);
    sizes[walk.files()[i].name] = info.st_size;
  });
  EXPECT_EQ(sizes, (std::map<std::string, off_t>{{"a.jpg", 1}, {"b.jpg", 2}}));

  FolderWalk missing;
  missing.list((dir.path() / "nothing").string(), [](std::string_view) { return true; });
  // A root that does not exist leaves both lists empty.
  EXPECT_TRUE(missing.folders().empty());
  EXPECT_TRUE(missing.files().empty());
}

// Enough files for the pass to run on several threads: each is read once, from its own folder.
TEST(FolderWalk, ReadsEveryKeptFileOnceOnSeveralThreads) {
  TempDir dir;
  for (int folder = 0; folder < 5; ++folder) {
    for (int n = 0; n < 500; ++n) {
      // Each file's size is its folder number plus one, so a size check in the callback tells
      // whether dir_fd belongs to that file's folder.
      write_file(dir.path() / std::to_string(folder) / (std::to_string(n) + ".jpg"),
                 std::string(folder + 1, 'x'));
    }
  }
  FolderWalk walk;
  walk.list(dir.path().string(), [](std::string_view) { return true; });
  ASSERT_EQ(walk.files().size(), 2500u);
  // One atomic counter per index, since the callback runs on several threads at once.
  std::vector<std::atomic<int>> reads(walk.files().size());
  std::atomic<int> wrong_folder{0};
  walk.read_files([&](int dir_fd, std::size_t i) {
    ++reads[i];
    struct stat info {};
    const auto& file = walk.files()[i];
    const auto expected = std::stoi(walk.folders()[file.folder].components.at(0)) + 1;
    if (::fstatat(dir_fd, file.name.c_str(), &info, 0) != 0 || info.st_size != expected) {
      ++wrong_folder;
    }
  });
  for (const auto& count : reads) EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(wrong_folder.load(), 0);
}

// A chain of folders deeper than the limit: the walk lists down to the limit, leaves the rest
// out, says so once, and needs no stack for the depth.
TEST(FolderWalk, StopsAtTheDepthLimitOnASmallStack) {
  TempDir dir(testing::memory_temp_parent());
  const fs::path root = dir.path() / "tree";
  // Files sit at level 3, at the limit and one level deeper; only the first two should be listed.
  testing::make_deep_tree(root, 5000, [](std::size_t level, int dir_fd) {
    if (level == 3 || level == kMaxFolderDepth || level == kMaxFolderDepth + 1) {
      std::string name = std::to_string(level) + ".jpg";
      ::close(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
  });
  FolderWalk walk;
  ::testing::internal::CaptureStdout();
  testing::run_on_small_stack(
      [&] { walk.list(root.string(), [](std::string_view) { return true; }); });
  FolderWalk again;  // the next walk of the same root does not repeat the warning
  again.list(root.string(), [](std::string_view) { return true; });
  flush_log();
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("[WARN] folders deeper than 256 levels below " + root.string() +
                     " are left out\n"),
            log.rfind("[WARN]"))
      << log;
  // Needed because the find/rfind check above also passes when no warning was written at all.
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_TRUE(walk.cut_at_depth());
  EXPECT_TRUE(again.cut_at_depth());
  EXPECT_EQ(walk.folders().size(), kMaxFolderDepth + 1);  // the root and 256 levels
  std::set<std::string> names;
  for (const auto& file : walk.files()) names.insert(file.name);
  // The file at depth kMaxFolderDepth is kept, so the limit level itself is still read.
  EXPECT_EQ(names, (std::set<std::string>{"3.jpg", std::to_string(kMaxFolderDepth) + ".jpg"}));

  FolderWalk shallow;
  // A third argument lowers the limit: depth 2 keeps the root and two levels.
  shallow.list(root.string(), [](std::string_view) { return true; }, 2);
  EXPECT_TRUE(shallow.cut_at_depth());
  EXPECT_EQ(shallow.folders().size(), 3u);
  testing::remove_deep_tree(root);
}

}  // namespace
}  // namespace orvanto
