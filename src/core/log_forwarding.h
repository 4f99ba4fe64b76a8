// Forwards selected records as one compact JSON datagram each to a log collector over UDP.
// Off unless a log_collector.json switches it on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"

namespace orvanto {

struct LogCollectorSettings {
  std::string ip = "auto";
  std::uint16_t port = 9999;
  bool enabled = false;
};

inline constexpr std::size_t kLogMessageMax = 1200;

// Parses log_collector.json; nothing for an invalid file.
std::optional<LogCollectorSettings> parse_log_collector_settings(std::string_view text);

// The places searched, in order: the program's folder and its parents, then the working folder
// and its parents.
std::vector<std::filesystem::path> log_collector_search_folders(
    const std::optional<std::filesystem::path>& executable,
    const std::optional<std::filesystem::path>& working_folder);

// A candidate file is used only when it belongs to the user or root and only its owner may
// write it: anyone else could otherwise redirect the records elsewhere.
bool log_collector_file_is_trusted(const std::filesystem::path& file);

// Cuts a message longer than 1200 bytes to its first 1200 characters followed by "...".
std::string cut_log_message(std::string_view message);

// The datagram's text: keys dev, lvl, msg, src, tag, ts in that order.
std::string format_log_record(std::string_view dev, std::string_view level, std::string_view tag,
                              std::string_view message, std::string_view timestamp);

// Reads the settings and prepares the process-wide sink. Set once; later calls change nothing.
void log_sink_init();
// Sends one record when forwarding is on. Never fails, never blocks for long; any thread.
void log_sink_send_record(std::string_view level, std::string_view tag, std::string_view message);

}  // namespace orvanto
