// One walk of a folder tree: a depth-first listing, then a stat pass relative to each folder.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanto {

// Folders nested deeper than this below the root are not entered. Real storage trees are a few
// levels deep; the limit keeps the walk's memory and the length of its paths bounded whatever
// shape a folder has.
inline constexpr std::size_t kMaxFolderDepth = 256;

// Lists folders with readdir (entry types come free with the listing; a stat only where the type
// is unknown), then hands each kept file to a reader with an open descriptor of its folder, on a
// few threads: the stat calls are most of the cost of a large folder tree.
class FolderWalk {
 public:
  struct Folder {
    std::string path;
    std::vector<std::string> components;  // folders between the root and this one
  };
  struct File {
    std::size_t folder;  // index into folders()
    std::string name;
  };
  // Sees each regular file's name in walk order and says whether the stat pass needs it.
  using Keep = std::function<bool(std::string_view name)>;
  // Reads kept file `file` (an index into files()) relative to `dir_fd`, its open folder.
  using Read = std::function<void(int dir_fd, std::size_t file)>;

  // Walks depth-first in listing order, each subfolder where it is met; `root` itself is
  // followed when it is a link, links below it are neither followed nor listed. Folders that
  // cannot be read are left out, and so are folders more than `max_depth` levels below the
  // root (the first walk of a root that meets one writes one warning). Iterative: the shape of
  // a tree never costs stack.
  void list(const std::string& root, const Keep& keep, std::size_t max_depth = kMaxFolderDepth);

  // Whether the last listing left out folders for being too deep.
  [[nodiscard]] bool cut_at_depth() const { return cut_at_depth_; }

  // Calls `read` once per kept file, on up to 8 threads (one below 2000 files), each taking
  // whole runs of one folder. Files of a folder that cannot be opened are not read.
  void read_files(const Read& read) const;

  [[nodiscard]] const std::vector<Folder>& folders() const { return folders_; }
  [[nodiscard]] const std::vector<File>& files() const { return files_; }

 private:
  std::vector<Folder> folders_;
  std::vector<File> files_;
  bool cut_at_depth_ = false;
};

}  // namespace orvanto
