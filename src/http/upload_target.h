// Where an upload is written: the target folder chosen by the configured folder layout, and
// the temporary and final names in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "core/session_registry.h"

namespace orvanto {

struct UploadTarget {
  std::string device_folder;     // sanitised phone name; empty adds no level
  std::filesystem::path root;    // the storage folder, as configured
  std::filesystem::path levels;  // the folder levels below root, never "." or ".."
  std::filesystem::path folder;  // where the file goes: root / levels
  std::string stored_name;       // the final name inside folder
  std::string temp_name;         // upload_temp_name(): fresh for every attempt
  std::filesystem::path final_path;
  std::filesystem::path temp_path;  // folder / temp_name
};

// The folder layout: "date" root/device/YYYY/MM (the file's time, else now, in UTC), "album"
// root/device/album (or the year-album folder without a usable album name), anything else
// root/year-album folder. No level is ever "." or "..", and every level fits a file name.
UploadTarget choose_upload_target(const std::string& root, std::string_view folder_mode,
                                  std::string_view client_name, const FileDto& file,
                                  std::int64_t now_ms);

// "YYYY" and "MM" of a time in ms since 1970 (UTC); years after 9999 carry a leading "+".
std::pair<std::string, std::string> utc_year_month(std::int64_t ms);

// Sets only the last-write time of an existing file; failures are ignored.
void set_file_mtime(const std::filesystem::path& path, std::uint64_t ms);
// The same as a job on the blocking pool.
Task<void> set_file_mtime_task(std::filesystem::path path, std::uint64_t ms);

}  // namespace orvanto
