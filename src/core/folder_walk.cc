// The folder tree walk shared by the storage index and the storage totals.
#include "core/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/logger.h"

namespace orvanto {

namespace {

struct Entry {
  std::string name;
  bool is_folder;
};

// Reads a folder's whole listing and closes it: a walk never holds a chain of open folders, so
// neither the depth of a tree nor the open-files limit decides what it sees.
std::optional<std::vector<Entry>> read_listing(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  const int dir_fd = ::dirfd(dir);
  std::vector<Entry> entries;
  while (dirent* item = ::readdir(dir)) {
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = item->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Links below the root are neither followed nor listed.
    if (type == DT_DIR || type == DT_REG) entries.push_back({std::string(name), type == DT_DIR});
  }
  ::closedir(dir);
  return entries;
}

// One warning per root and run: rebuilds repeat at every offer and would repeat it too.
void warn_too_deep(const std::string& root, std::size_t max_depth) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    if (!warned.insert(root).second) return;
  }
  log_warn(log_target::app, "folders deeper than {} levels below {} are left out", max_depth,
           root);
}

}  // namespace

void FolderWalk::list(const std::string& root, const Keep& keep, std::size_t max_depth) {
  // The folders being listed, from the root down to the current one, each with the entries it
  // has still to hand out.
  struct Open {
    std::size_t folder;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  std::vector<Open> open;
  cut_at_depth_ = false;
  auto enter = [&](std::string path, std::vector<std::string> components) {
    auto entries = read_listing(path);
    if (!entries) return;
    open.push_back({folders_.size(), std::move(*entries)});
    folders_.push_back({std::move(path), std::move(components)});
  };
  enter(root, {});
  while (!open.empty()) {
    Open& current = open.back();
    if (current.next == current.entries.size()) {
      open.pop_back();
      continue;
    }
    Entry& entry = current.entries[current.next++];
    if (!entry.is_folder) {
      if (keep(entry.name)) files_.push_back({current.folder, std::move(entry.name)});
      continue;
    }
    const Folder& parent = folders_[current.folder];
    if (parent.components.size() >= max_depth) {
      cut_at_depth_ = true;
      warn_too_deep(root, max_depth);
      continue;
    }
    auto components = parent.components;
    components.push_back(entry.name);
    std::string path = parent.path;
    if (path.back() != '/') path += '/';
    path += entry.name;
    enter(std::move(path), std::move(components));  // `current` and `parent` end here
  }
}

void FolderWalk::read_files(const Read& read) const {
  // Files are grouped by folder (the listing appends them folder by folder), so each worker
  // takes whole runs of one folder and reads them relative to one open folder.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < files_.size();) {
    std::size_t j = i;
    while (j < files_.size() && files_[j].folder == files_[i].folder) ++j;
    runs.emplace_back(i, j);
    i = j;
  }
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  if (files_.size() < 2000) threads = 1;
  std::atomic<std::size_t> next_run{0};
  auto work = [&] {
    for (std::size_t r; (r = next_run.fetch_add(1)) < runs.size();) {
      auto [first, last] = runs[r];
      int dir_fd =
          ::open(folders_[files_[first].folder].path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd < 0) continue;
      for (std::size_t i = first; i < last; ++i) read(dir_fd, i);
      ::close(dir_fd);
    }
  };
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (auto& worker : workers) worker.join();
}

}  // namespace orvanto
