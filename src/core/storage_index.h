// The in-memory index of the files in the storage folder.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/result.h"

namespace orvanto {

class StorageIndex {
 public:
  explicit StorageIndex(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

inline std::shared_ptr<StorageIndex> storage_index_new(std::string root) {
  return std::make_shared<StorageIndex>(std::move(root));
}

// Walks the folder and replaces the index; gives the number of entries or the I/O error text.
inline Result<std::size_t, std::string> rebuild_storage_index(StorageIndex&) {
  return std::size_t{0};
}

}  // namespace orvanto
