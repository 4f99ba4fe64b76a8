#include "desktop/command_storage.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/storage_index.h"
#include "core/thumbnail.h"
#include "desktop/storage_stats.h"

namespace orvanto {
namespace {

Task<std::string> configured_storage_path(const SharedConfigHandle& config) {
  auto guard = co_await config->read();
  co_return guard->storage_path;
}

}  // namespace

Task<CommandReply> get_storage_stats_command(App&, CommandArgs args) {
  std::string root = co_await configured_storage_path(args.state().config);
  // A walk of a large folder takes long: it must not hold an asynchronous worker meanwhile.
  auto walk = [root]() { return count_storage_files(root); };
  StorageStats stats = co_await run_blocking(std::move(walk));
  co_return CommandReply::success(storage_stats_to_json(stats));
}

Task<CommandReply> rebuild_index_command(App&, CommandArgs args) {
  AppState& state = args.state();
  // The folder configured now, so the index follows a folder the user has just chosen.
  auto rebuilt = co_await rebuild_storage_index(state.storage_index, state.config);
  co_return CommandReply::success(rebuilt ? *rebuilt : 0);
}

Task<CommandReply> recent_received_command(App&, CommandArgs args) {
  std::size_t limit = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(args.unsigned_integer("limit"), 1, kMaxRecentItems));
  auto entries = co_await storage_recent_entries(args.state().storage_index, limit);
  Json items = Json::array();
  for (const auto& item : collect_recent_items(std::move(entries))) {
    items.push_back(recent_item_to_json(item));
  }
  co_return CommandReply::success(std::move(items));
}

Task<CommandReply> thumb_data_url_command(App&, CommandArgs args) {
  AppState& state = args.state();
  auto entry = co_await storage_find_entry(state.storage_index, args.text("assetId"));
  if (!entry) co_return CommandReply::success(nullptr);
  std::string root = co_await configured_storage_path(state.config);
  std::optional<std::string> url;
  std::string failure;
  try {
    // Resolved inside the storage folder (nothing through links or ".." outside it), made on
    // the blocking pool under the limit shared with the phone's previews.
    url = co_await storage_thumb_data_url(root, entry->rel_path);
  } catch (const std::exception& error) {
    failure = fmt::format("the thumbnail job did not complete: {}", error.what());
  }
  if (!failure.empty()) co_return CommandReply::failure(std::move(failure));
  if (!url) co_return CommandReply::success(nullptr);
  co_return CommandReply::success(std::move(*url));
}

}  // namespace orvanto
