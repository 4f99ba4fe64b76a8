// Durable whole-file replacement: nothing half-written is ever seen under the final name.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace orvanto {

struct AtomicWriteError {
  std::error_code code;
  bool before_rename = true;  // the target was not touched
};

// Writes `bytes` to `temp_path` (created or emptied, mode 0600), flushes it to stable storage,
// renames it over `target` (atomic replacement) and flushes the folder. On any failure the
// temporary file is removed and the target keeps its old content.
Result<void, AtomicWriteError> atomic_write_file(const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 const std::filesystem::path& temp_path);

// Same, with the temporary file "<target>.tmp" beside the target.
Result<void, AtomicWriteError> atomic_write_file(const std::filesystem::path& target,
                                                 std::string_view bytes);

// Flushes a folder's entries (after a rename or a create in it). Errors are returned, not thrown.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace orvanto
