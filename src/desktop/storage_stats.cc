#include "desktop/storage_stats.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/folder_names.h"
#include "core/folder_walk.h"
#include "core/memory_return.h"
#include "core/utf8.h"

namespace orvanto {
namespace {

// Listings of this many files or more hand their memory back when they are done.
constexpr std::size_t kLargeListing = 10000;

// Sizes are read relative to each folder on a few threads: the stat calls are most of the cost.
StorageStats count_folder(const std::string& root) {
  FolderWalk walk;
  walk.list(root, [](std::string_view name) { return !is_partial_file_name(name); });
  const auto& files = walk.files();
  constexpr std::int64_t kNotCounted = -1;
  std::vector<std::int64_t> sizes(files.size(), kNotCounted);
  walk.read_files([&](int dir_fd, std::size_t i) {
    struct stat info {};
    if (::fstatat(dir_fd, files[i].name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(info.st_mode)) return;
    sizes[i] = info.st_size;
  });
  StorageStats stats;
  for (std::int64_t size : sizes) {
    if (size == kNotCounted) continue;
    ++stats.total_files;
    stats.total_size += static_cast<std::uint64_t>(size);
  }
  // The listing of a large folder is megabytes of small blocks, dropped on return.
  if (files.size() >= kLargeListing) return_memory_soon();
  return stats;
}

}  // namespace

Json storage_stats_to_json(const StorageStats& stats) {
  Json json = Json::object();
  json["totalFiles"] = stats.total_files;
  json["totalSize"] = stats.total_size;
  return json;
}

StorageStats count_storage_files(const std::string& root) {
  if (utf8::trim(root).empty()) return {};
  struct stat info {};
  // The root itself is followed when it is a link.
  if (::stat(root.c_str(), &info) != 0) return {};
  if (S_ISREG(info.st_mode)) {
    std::string_view name = root;
    auto slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (is_partial_file_name(name)) return {};
    return {1, static_cast<std::uint64_t>(info.st_size)};
  }
  if (!S_ISDIR(info.st_mode)) return {};
  return count_folder(root);
}

}  // namespace orvanto
