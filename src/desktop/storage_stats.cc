#include "desktop/storage_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "core/utf8.h"

namespace orvanto {
namespace {

// An upload in progress: the text after the last "." is exactly "partial" and that "." is not
// the name's first character.
bool is_partial(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "partial";
}

// Lists folders with readdir (entry types come free with the listing) and then reads the
// sizes relative to each folder on a few threads: the stat calls are most of the cost.
class Counter {
 public:
  StorageStats count(const std::string& root) {
    list_folder(root);
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    if (file_count_ < 2000) threads = 1;
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> bytes{0};
    auto work = [&] {
      std::uint64_t my_files = 0;
      std::uint64_t my_bytes = 0;
      for (std::size_t f; (f = next.fetch_add(1)) < folders_.size();) {
        const Folder& folder = folders_[f];
        if (folder.files.empty()) continue;
        int dir_fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) continue;
        for (const auto& name : folder.files) {
          struct stat info {};
          if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (!S_ISREG(info.st_mode)) continue;
          ++my_files;
          my_bytes += static_cast<std::uint64_t>(info.st_size);
        }
        ::close(dir_fd);
      }
      files += my_files;
      bytes += my_bytes;
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    for (auto& worker : workers) worker.join();
    return {files.load(), bytes.load()};
  }

 private:
  struct Folder {
    std::string path;
    std::vector<std::string> files;
  };

  void list_folder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return;
    std::size_t index = folders_.size();
    folders_.push_back({path, {}});
    const int dir_fd = ::dirfd(dir);
    std::vector<std::string> subfolders;
    while (dirent* item = ::readdir(dir)) {
      std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = item->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      // Links below the root are neither followed nor counted.
      if (type == DT_DIR) {
        subfolders.emplace_back(name);
      } else if (type == DT_REG && !is_partial(name)) {
        folders_[index].files.emplace_back(name);
        ++file_count_;
      }
    }
    ::closedir(dir);
    std::string prefix = path.back() == '/' ? path : path + '/';
    for (const auto& sub : subfolders) list_folder(prefix + sub);
  }

  std::vector<Folder> folders_;
  std::size_t file_count_ = 0;
};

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
    if (is_partial(name)) return {};
    return {1, static_cast<std::uint64_t>(info.st_size)};
  }
  if (!S_ISDIR(info.st_mode)) return {};
  return Counter().count(root);
}

}  // namespace orvanto
