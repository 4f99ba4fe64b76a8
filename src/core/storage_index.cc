#include "core/storage_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>

#include "core/folder_walk.h"
#include "core/memory_return.h"
#include "core/utf8.h"
#include "platform/file_times.h"

namespace orvanto {

namespace fs = std::filesystem;

// Walks in flight (one per root; later requests for that root share it) and the entries
// inserted while any walk runs, which every running walk re-applies at its swap so an upload
// that lands mid-walk is never dropped.
struct StorageIndex::Walks {
  struct Job {
    // Held by the walking task until the count is known; sharers wait on it in turn.
    AsyncMutex<std::size_t> count{0};
  };
  std::map<std::string, std::shared_ptr<Job>> in_flight;
  std::uint64_t started = 0;       // sequence number of the newest walk started
  std::uint64_t last_swapped = 0;  // sequence number of the walk whose table is in place
  int running = 0;
  std::uint64_t journal_base = 0;  // position of journal.front() in the stream of inserts
  std::vector<AssetEntry> journal;
};

struct StorageIndexAccess {
  static std::mutex& coordination(StorageIndex& index) { return index.coordination_; }
  static std::string& root(StorageIndex& index) { return index.root_; }
  static AsyncRwLock<StorageTable>& table(StorageIndex& index) { return index.table_; }
  static StorageIndex::Walks& walks(StorageIndex& index) { return *index.walks_; }
  using Job = StorageIndex::Walks::Job;
};

namespace {

using Access = StorageIndexAccess;

// Rebuilds of this many entries or more hand the memory of the walk back when they are done.
constexpr std::size_t kLargeIndex = 10000;

std::int64_t clamp_before_1970(std::optional<std::int64_t> ms) {
  return ms && *ms > 0 ? *ms : 0;
}

std::string last_segment(std::string_view rel_path) {
  auto slash = rel_path.rfind('/');
  return std::string(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1));
}

// Builds a table from one walk of the folder; the walk reads each candidate file's size and times
// relative to its folder on a few threads.
class Walker {
 public:
  explicit Walker(StorageTable& table) : table_(table) {}

  void walk(const fs::path& root) {
    walk_.list(root.string(), [this](std::string_view name) { return consider_file(name); });
    const auto& files = walk_.files();
    entries_.resize(files.size());
    walk_.read_files([this](int dir_fd, std::size_t i) { entries_[i] = read_entry(dir_fd, i); });
    table_.entries.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (auto& entry = entries_[i]) {
        // Of several files with one id, the last in walk order stays.
        std::string key = entry->asset_id;
        table_.entries.insert_or_assign(std::move(key), std::move(*entry));
      }
    }
  }

 private:
  bool consider_file(std::string_view name) {
    if (is_partial_file_name(name)) return false;
    if (!utf8::is_valid(name)) return false;
    auto separator = name.find("__");
    if (separator == std::string_view::npos) return false;
    table_.stored_names.emplace(name);
    return separator != 0;
  }

  std::optional<AssetEntry> read_entry(int dir_fd, std::size_t index) const {
    const FolderWalk::File& file = walk_.files()[index];
    std::error_code error;
    auto times = platform::read_file_times_at(dir_fd, file.name.c_str(), error);
    if (!times) return std::nullopt;
    const FolderWalk::Folder& folder = walk_.folders()[file.folder];
    AssetEntry entry;
    entry.asset_id = file.name.substr(0, file.name.find("__"));
    bool first = true;
    for (const auto& component : folder.components) {
      if (!utf8::is_valid(component)) continue;
      if (!first) entry.rel_path += '/';
      entry.rel_path += component;
      first = false;
    }
    if (!first) entry.rel_path += '/';
    entry.rel_path += file.name;
    const std::string& top = folder.components.empty() ? file.name : folder.components.front();
    entry.folder = utf8::is_valid(top) ? top : std::string();
    entry.size = times->size;
    entry.modified_ms = clamp_before_1970(times->modified_ms);
    entry.created_ms = times->created_ms && *times->created_ms >= 0 ? *times->created_ms
                                                                    : entry.modified_ms;
    return entry;
  }

  StorageTable& table_;
  FolderWalk walk_;
  std::vector<std::optional<AssetEntry>> entries_;
};

void add_to_table(StorageTable& table, AssetEntry entry) {
  table.stored_names.insert(last_segment(entry.rel_path));
  std::string key = entry.asset_id;
  table.entries.insert_or_assign(std::move(key), std::move(entry));
}

Task<std::size_t> run_walk(std::shared_ptr<StorageIndex> index, std::string root,
                           std::uint64_t sequence, std::uint64_t journal_start) {
  auto walk = [root]() { return walk_storage_folder(root); };
  StorageTable fresh = co_await run_blocking(std::move(walk));

  auto table = co_await Access::table(*index).write();
  std::lock_guard lock(Access::coordination(*index));
  auto& walks = Access::walks(*index);
  for (std::size_t i = journal_start - walks.journal_base; i < walks.journal.size(); ++i) {
    add_to_table(fresh, walks.journal[i]);
  }
  std::size_t count;
  if (sequence > walks.last_swapped) {
    // An older walk of another root that ends late never replaces a newer table.
    walks.last_swapped = sequence;
    Access::root(*index) = root;
    *table = std::move(fresh);
  }
  count = table->entries.size();
  if (--walks.running == 0) {
    walks.journal_base += walks.journal.size();
    walks.journal.clear();
  }
  co_return count;
}

}  // namespace

StorageIndex::StorageIndex(std::string root)
    : root_(std::move(root)), walks_(std::make_shared<Walks>()) {}

std::string StorageIndex::root() const {
  std::lock_guard lock(coordination_);
  return root_;
}

std::uint64_t StorageIndex::walks_started() const {
  std::lock_guard lock(coordination_);
  return walks_->started;
}

std::shared_ptr<StorageIndex> storage_index_new(std::string root) {
  return std::make_shared<StorageIndex>(std::move(root));
}

StorageTable walk_storage_folder(const fs::path& root) {
  StorageTable table;
  std::error_code error;
  // The root itself is followed when it is a link; a root that cannot be read gives nothing.
  if (!fs::is_directory(root, error) || error) return table;
  Walker(table).walk(root);
  return table;
}

Task<Result<std::size_t, std::string>> rebuild_storage_index(std::shared_ptr<StorageIndex> index,
                                                             std::string root) {
  std::shared_ptr<Access::Job> job;
  std::optional<AsyncMutex<std::size_t>::Guard> leader;
  std::uint64_t sequence = 0;
  std::uint64_t journal_start = 0;
  {
    std::lock_guard lock(Access::coordination(*index));
    auto& walks = Access::walks(*index);
    auto found = walks.in_flight.find(root);
    if (found != walks.in_flight.end()) {
      job = found->second;
    } else {
      job = std::make_shared<Access::Job>();
      leader = job->count.try_lock();  // a fresh mutex: always free
      walks.in_flight.emplace(root, job);
      sequence = ++walks.started;
      ++walks.running;
      journal_start = walks.journal_base + walks.journal.size();
    }
  }
  if (!leader) {
    auto shared = co_await job->count.lock();
    co_return *shared;
  }

  std::size_t count = 0;
  try {
    count = co_await run_walk(index, root, sequence, journal_start);
  } catch (...) {
    // The walk itself never fails; only the runtime can (out of memory). Keep the bookkeeping
    // straight so later rebuilds still run.
    std::lock_guard lock(Access::coordination(*index));
    auto& walks = Access::walks(*index);
    walks.in_flight.erase(root);
    --walks.running;
    throw;
  }
  {
    std::lock_guard lock(Access::coordination(*index));
    Access::walks(*index).in_flight.erase(root);
  }
  **leader = count;
  leader->release();
  // The old table and the walk's lists are gone: a large folder leaves megabytes free.
  if (count >= kLargeIndex) return_memory_soon();
  co_return count;
}

Task<Result<std::size_t, std::string>> rebuild_storage_index(std::shared_ptr<StorageIndex> index,
                                                             SharedConfigHandle config) {
  std::string root;
  {
    auto guard = co_await config->read();
    root = guard->storage_path;
  }
  // A blank folder setting names no folder: the index is emptied like for a missing one.
  if (utf8::trim(root).empty()) root.clear();
  co_return co_await rebuild_storage_index(std::move(index), std::move(root));
}

Task<std::optional<AssetEntry>> storage_find_entry(std::shared_ptr<StorageIndex> index,
                                                   std::string asset_id) {
  auto table = co_await Access::table(*index).read();
  auto found = table->entries.find(asset_id);
  if (found == table->entries.end()) co_return std::nullopt;
  co_return found->second;
}

Task<std::vector<AssetEntry>> storage_recent_entries(std::shared_ptr<StorageIndex> index,
                                                     std::size_t limit) {
  std::vector<AssetEntry> entries;
  if (limit == 0) co_return entries;
  auto table = co_await Access::table(*index).read();
  entries.reserve(table->entries.size());
  for (const auto& [id, entry] : table->entries) entries.push_back(entry);
  std::stable_sort(entries.begin(), entries.end(), [](const AssetEntry& a, const AssetEntry& b) {
    return a.created_ms > b.created_ms;
  });
  table.release();
  if (entries.size() > limit) entries.resize(limit);
  co_return entries;
}

Task<StoragePage> storage_page_entries(std::shared_ptr<StorageIndex> index, std::size_t offset,
                                       std::size_t limit) {
  StoragePage page;
  auto table = co_await Access::table(*index).read();
  page.total = table->entries.size();
  if (offset >= page.total || limit == 0) co_return page;
  std::vector<AssetEntry> all;
  all.reserve(page.total);
  for (const auto& [id, entry] : table->entries) all.push_back(entry);
  std::stable_sort(all.begin(), all.end(), [](const AssetEntry& a, const AssetEntry& b) {
    return a.modified_ms > b.modified_ms;
  });
  table.release();
  std::size_t end = offset + std::min(limit, all.size() - offset);
  page.entries.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(offset)),
                      std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
  co_return page;
}

Task<void> storage_insert_entry(std::shared_ptr<StorageIndex> index, AssetEntry entry) {
  auto table = co_await Access::table(*index).write();
  {
    std::lock_guard lock(Access::coordination(*index));
    auto& walks = Access::walks(*index);
    if (walks.running > 0) walks.journal.push_back(entry);
  }
  add_to_table(*table, std::move(entry));
}

Task<std::unordered_set<std::string>> storage_missing_ids(std::shared_ptr<StorageIndex> index,
                                                          std::vector<std::string> ids) {
  std::unordered_set<std::string> missing;
  auto table = co_await Access::table(*index).read();
  for (auto& id : ids) {
    if (!table->entries.contains(id)) missing.insert(std::move(id));
  }
  co_return missing;
}

Task<std::vector<bool>> storage_offers_held(std::shared_ptr<StorageIndex> index,
                                            std::vector<OfferedFile> offers) {
  std::vector<bool> held(offers.size(), false);
  auto table = co_await Access::table(*index).read();
  for (std::size_t i = 0; i < offers.size(); ++i) {
    held[i] = table->entries.contains(offers[i].id) ||
              table->stored_names.contains(offers[i].stored_name);
  }
  co_return held;
}

Task<std::size_t> storage_entry_count(std::shared_ptr<StorageIndex> index) {
  auto table = co_await Access::table(*index).read();
  co_return table->entries.size();
}

std::string rel_path_slash(const fs::path& path) {
  // An absolute path keeps its leading "/" so that it is not read back as a relative one.
  std::string text = path.has_root_directory() ? "/" : "";
  bool first = true;
  for (const auto& component : path) {
    std::string part = component.string();
    if (part.empty() || part == "/") continue;  // the root and a trailing separator
    if (!utf8::is_valid(part)) continue;
    if (!first) text += '/';
    text += part;
    first = false;
  }
  return text;
}

std::string name_in_parens(std::string_view name) {
  std::string_view trimmed = utf8::trim_end(name);
  if (!trimmed.empty() && trimmed.back() == ')') {
    auto open = trimmed.find('(');
    if (open != std::string_view::npos) {
      std::string_view inner =
          utf8::trim(trimmed.substr(open + 1, trimmed.size() - 1 - (open + 1)));
      if (!inner.empty()) return std::string(inner);
    }
  }
  return std::string(name);
}

std::string phone_file_name(std::string_view rel_path) {
  std::string segment = last_segment(rel_path);
  auto separator = segment.find("__");
  if (separator == std::string::npos) return std::string(rel_path);
  return segment.substr(separator + 2);
}

std::vector<RecentItem> collect_recent_items(std::vector<AssetEntry> entries) {
  std::vector<RecentItem> items;
  items.reserve(entries.size());
  for (auto& entry : entries) {
    RecentItem item;
    item.name = phone_file_name(entry.rel_path);
    item.client_name = name_in_parens(entry.folder);
    item.asset_id = std::move(entry.asset_id);
    item.size = entry.size;
    item.received_ms = entry.created_ms;
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<AssetEntry> find_entry_by_phone(std::vector<AssetEntry> entries,
                                              std::string_view phone_name) {
  for (auto& entry : entries) {
    if (name_in_parens(entry.folder) == phone_name) return std::move(entry);
  }
  return std::nullopt;
}

Json recent_item_to_json(const RecentItem& item) {
  Json json = Json::object();
  json["assetId"] = item.asset_id;
  json["name"] = item.name;
  json["clientName"] = item.client_name;
  json["size"] = item.size;
  json["receivedMs"] = item.received_ms;
  return json;
}

std::size_t sweep_stale_partial_files(const fs::path& root, std::int64_t now_ms,
                                      std::chrono::milliseconds max_age) {
  if (root.empty()) return 0;
  const std::int64_t cutoff_ms = now_ms - max_age.count();
  // Only names this program gives its temporary files: a user's "movie.partial" and files
  // stored by earlier versions under ".partial" names stay.
  FolderWalk walk;
  walk.list(root.string(), [](std::string_view name) { return is_upload_temp_name(name); });
  std::atomic<std::size_t> removed{0};
  walk.read_files([&](int dir_fd, std::size_t i) {
    const char* name = walk.files()[i].name.c_str();
    struct stat info {};
    if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return;
    std::int64_t modified_ms =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    if (modified_ms < cutoff_ms && ::unlinkat(dir_fd, name, 0) == 0) ++removed;
  });
  return removed;
}

}  // namespace orvanto
