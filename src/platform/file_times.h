// File times in milliseconds since 1970, as the storage index and uploads need them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace orvanto::platform {

struct FileTimes {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::int64_t> created_ms;  // birth time, where the file system records one
};

// Reads size and times without following a final symbolic link.
std::optional<FileTimes> read_file_times(const std::filesystem::path& path, std::error_code& error);

// The same for the entry `name` of an open folder (cheaper than a full path in a folder walk).
std::optional<FileTimes> read_file_times_at(int folder_fd, const char* name, std::error_code& error);

// Sets the modification time (and leaves the access time alone).
bool set_modified_ms(const std::filesystem::path& path, std::int64_t modified_ms,
                     std::error_code& error);

}  // namespace orvanto::platform
