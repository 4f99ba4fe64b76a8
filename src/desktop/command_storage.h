// The dashboard's view of the storage folder: get_storage_stats, rebuild_index,
// recent_received and thumb_data_url.
#pragma once

#include <cstddef>

#include "desktop/commands.h"

namespace orvanto {

// The most entries recent_received gives.
inline constexpr std::size_t kMaxRecentItems = 500;

Task<CommandReply> get_storage_stats_command(App& app, CommandArgs args);
Task<CommandReply> rebuild_index_command(App& app, CommandArgs args);
Task<CommandReply> recent_received_command(App& app, CommandArgs args);
Task<CommandReply> thumb_data_url_command(App& app, CommandArgs args);

}  // namespace orvanto
