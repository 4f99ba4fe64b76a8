// The storage folder's totals for the dashboard: every file below it, whoever put it there,
// except uploads still in progress.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace orvanto {

struct StorageStats {
  std::uint64_t total_files = 0;
  std::uint64_t total_size = 0;
  bool operator==(const StorageStats&) const = default;
};

// {"totalFiles","totalSize"} in that order.
Json storage_stats_to_json(const StorageStats& stats);

// Counts the files below `root` (followed when it is a link; a root that is a file counts as
// that one file) without following links below it; names ending in ".partial" are left out.
// A blank, missing or unreadable root gives zeros. Blocking: run it on the blocking pool.
[[nodiscard]] StorageStats count_storage_files(const std::string& root);

}  // namespace orvanto
