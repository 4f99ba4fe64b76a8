#include "core/storage_index.h"

namespace orvanto {

struct StorageIndex::Walks {};

StorageIndex::StorageIndex(std::string root) : root_(std::move(root)) {}
std::string StorageIndex::root() const {
  std::lock_guard lock(coordination_);
  return root_;
}
std::shared_ptr<StorageIndex> storage_index_new(std::string root) {
  return std::make_shared<StorageIndex>(std::move(root));
}
Task<Result<std::size_t, std::string>> rebuild_storage_index(std::shared_ptr<StorageIndex>,
                                                             std::string) {
  co_return std::size_t{0};
}
Task<Result<std::size_t, std::string>> rebuild_storage_index(std::shared_ptr<StorageIndex>,
                                                             SharedConfigHandle) {
  co_return std::size_t{0};
}
Task<std::optional<AssetEntry>> storage_find_entry(std::shared_ptr<StorageIndex>, std::string) {
  co_return std::nullopt;
}
Task<std::vector<AssetEntry>> storage_recent_entries(std::shared_ptr<StorageIndex>, std::size_t) {
  co_return std::vector<AssetEntry>{};
}
Task<StoragePage> storage_page_entries(std::shared_ptr<StorageIndex>, std::size_t, std::size_t) {
  co_return StoragePage{};
}
Task<void> storage_insert_entry(std::shared_ptr<StorageIndex>, AssetEntry) { co_return; }
Task<std::unordered_set<std::string>> storage_missing_ids(std::shared_ptr<StorageIndex>,
                                                          std::vector<std::string> ids) {
  co_return std::unordered_set<std::string>(ids.begin(), ids.end());
}
Task<std::vector<bool>> storage_offers_held(std::shared_ptr<StorageIndex>,
                                            std::vector<OfferedFile> offers) {
  co_return std::vector<bool>(offers.size(), false);
}
Task<std::size_t> storage_entry_count(std::shared_ptr<StorageIndex>) { co_return 0; }
StorageTable walk_storage_folder(const std::filesystem::path&) { return {}; }
std::string rel_path_slash(const std::filesystem::path& path) { return path.generic_string(); }
std::string name_in_parens(std::string_view name) { return std::string(name); }
std::string phone_file_name(std::string_view rel_path) { return std::string(rel_path); }
std::vector<RecentItem> collect_recent_items(std::vector<AssetEntry>) { return {}; }
std::optional<AssetEntry> find_entry_by_phone(std::vector<AssetEntry>, std::string_view) {
  return std::nullopt;
}
Json recent_item_to_json(const RecentItem&) { return Json::object(); }

}  // namespace orvanto
