// The in-memory index of the files in the storage folder, keyed by asset id (the part of a
// stored name "{id}__{name}" before its first "__"), and the small routines that read it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/app_config.h"
#include "core/async_lock.h"
#include "core/folder_names.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

namespace orvanto {

// One stored file. Entries leave the index only as copies.
struct AssetEntry {
  std::string asset_id;
  std::string folder;    // first component below the root (walk) or the device folder (upload)
  std::string rel_path;  // path below the storage folder, "/"-separated
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::int64_t created_ms = 0;  // creation time (walk) or time of receipt (upload)

  bool operator==(const AssetEntry&) const = default;
};

// One element of the dashboard's recent list.
struct RecentItem {
  std::string asset_id;
  std::string name;         // the phone's file name
  std::string client_name;  // the phone's name
  std::uint64_t size = 0;
  std::int64_t received_ms = 0;

  bool operator==(const RecentItem&) const = default;
};

// {"assetId","name","clientName","size","receivedMs"} in that order.
Json recent_item_to_json(const RecentItem& item);

// One page of the index, newest modification first.
struct StoragePage {
  std::size_t total = 0;  // entries in the index when the page was read
  std::vector<AssetEntry> entries;
};

// A file that a phone offers: its id and the name an upload of it would store
// (stored_file_name of its id and file name).
struct OfferedFile {
  std::string id;
  std::string stored_name;
};

// The table behind the index's reader-writer lock.
struct StorageTable {
  std::unordered_map<std::string, AssetEntry> entries;
  // Names of the stored files seen by the last walk or added by uploads, so an offer whose id
  // the walk reads differently (ids with "__", ids sanitize_name changes) still counts as held.
  std::unordered_set<std::string> stored_names;
};

class StorageIndex {
 public:
  explicit StorageIndex(std::string root);
  StorageIndex(const StorageIndex&) = delete;
  StorageIndex& operator=(const StorageIndex&) = delete;

  // The folder the table describes: the one given at creation, then that of the latest rebuild.
  std::string root() const;
  // How many folder walks this index has run (concurrent rebuilds of one folder count once).
  std::uint64_t walks_started() const;

 private:
  friend struct StorageIndexAccess;
  mutable std::mutex coordination_;  // root, walks in flight, inserts made during walks
  std::string root_;
  AsyncRwLock<StorageTable> table_;
  struct Walks;
  std::shared_ptr<Walks> walks_;
};

std::shared_ptr<StorageIndex> storage_index_new(std::string root);

// Walks `root` (the storagePath configured now) and swaps the new table in; gives the number of
// entries. The walk runs on the blocking pool with no lock held; the write lock is taken only
// for the swap. A missing or unreadable root empties the index and gives 0. Requests for the
// same root while a walk of it runs share that walk; entries inserted while a walk runs are kept
// at the swap. The error branch exists for the result type and is never taken.
Task<Result<std::size_t, std::string>> rebuild_storage_index(std::shared_ptr<StorageIndex> index,
                                                             std::string root);
// The same for the storagePath of the configuration at the time of the call (read lock only for
// the copy).
Task<Result<std::size_t, std::string>> rebuild_storage_index(std::shared_ptr<StorageIndex> index,
                                                             SharedConfigHandle config);

// A copy of the entry with exactly this id.
Task<std::optional<AssetEntry>> storage_find_entry(std::shared_ptr<StorageIndex> index,
                                                   std::string asset_id);
// Copies of at most `limit` entries, largest created_ms first (stable).
Task<std::vector<AssetEntry>> storage_recent_entries(std::shared_ptr<StorageIndex> index,
                                                     std::size_t limit);
// The entry count and at most `limit` entries, largest modified_ms first, after skipping offset.
Task<StoragePage> storage_page_entries(std::shared_ptr<StorageIndex> index, std::size_t offset,
                                       std::size_t limit);
// Stores the entry under its id, replacing one with the same id (write lock for this only).
Task<void> storage_insert_entry(std::shared_ptr<StorageIndex> index, AssetEntry entry);
// The given ids that are not keys of the table.
Task<std::unordered_set<std::string>> storage_missing_ids(std::shared_ptr<StorageIndex> index,
                                                          std::vector<std::string> ids);
// For each offer, in order: true when the table holds its id or a stored file of exactly its
// stored name was seen. One read lock for the whole list.
Task<std::vector<bool>> storage_offers_held(std::shared_ptr<StorageIndex> index,
                                            std::vector<OfferedFile> offers);
// The number of entries.
Task<std::size_t> storage_entry_count(std::shared_ptr<StorageIndex> index);

// The walk on its own (blocking): every indexable file below root, in walk order. Used by the
// rebuild; public for benchmarks and tools.
StorageTable walk_storage_folder(const std::filesystem::path& root);

// Files are held this long before a temporary file is taken for one that a killed upload left.
inline constexpr std::chrono::hours kStalePartialAge{24};

// Removes the files below root that uploads receive into (is_upload_temp_name, plain files
// only) whose last write is older than max_age: uploads killed mid-way leave them, nothing
// trusts them, but they take space. Every other file stays, whatever its name. Links below
// root are never followed (root itself may be one). Gives the number removed. Blocking; meant
// for start-up, before the server runs.
std::size_t sweep_stale_partial_files(const std::filesystem::path& root, std::int64_t now_ms,
                                      std::chrono::milliseconds max_age = kStalePartialAge);

// The path's components that are valid UTF-8, joined with "/".
[[nodiscard]] std::string rel_path_slash(const std::filesystem::path& path);
// "2025_Phone_Album (Pixel 8)" -> "Pixel 8"; a name without a non-empty "(...)" at its end is
// returned unchanged.
[[nodiscard]] std::string name_in_parens(std::string_view name);
// The phone's file name of a stored file: the last "/" segment of rel_path after its first "__";
// the whole rel_path when that segment holds no "__".
[[nodiscard]] std::string phone_file_name(std::string_view rel_path);
// One RecentItem per entry, same order.
[[nodiscard]] std::vector<RecentItem> collect_recent_items(std::vector<AssetEntry> entries);
// The first entry whose name_in_parens(folder) equals the phone name byte for byte.
[[nodiscard]] std::optional<AssetEntry> find_entry_by_phone(std::vector<AssetEntry> entries,
                                                            std::string_view phone_name);

}  // namespace orvanto
