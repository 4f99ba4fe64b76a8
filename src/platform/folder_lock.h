// An exclusive advisory lock on a folder, held across a save so two running copies of the
// program never interleave their writes of the same file.
#pragma once

#include <filesystem>

namespace orvanto::platform {

class FolderLock {
 public:
  // Blocks until the lock is held. When the folder cannot be opened the lock is simply not
  // held (the save still happens; the lock only orders saves between processes).
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace orvanto::platform
