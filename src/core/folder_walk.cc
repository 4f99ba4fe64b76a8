// The folder tree walk shared by the storage index and the storage totals.
#include "core/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

namespace orvanto {

void FolderWalk::list(const std::string& root, const Keep& keep) { list_folder(root, {}, keep); }

void FolderWalk::list_folder(const std::string& path, std::vector<std::string> components,
                             const Keep& keep) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  const std::size_t folder_index = folders_.size();
  folders_.push_back({path, components});
  const int dir_fd = ::dirfd(dir);
  // The whole listing is read before anything is handled, so the folder is closed before its
  // subfolders are walked: a deep tree holds no chain of open folders.
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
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
    if (type == DT_DIR || type == DT_REG) entries.emplace_back(name, type == DT_DIR);
  }
  ::closedir(dir);
  for (auto& [name, is_folder] : entries) {
    if (is_folder) {
      auto child = components;
      child.push_back(name);
      std::string child_path = path;
      if (child_path.back() != '/') child_path += '/';
      child_path += name;
      list_folder(child_path, std::move(child), keep);
    } else if (keep(name)) {
      files_.push_back({folder_index, std::move(name)});
    }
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
