// The PC's settings (config.json): reading, repairing at start, writing durably.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/app_error.h"
#include "core/async_lock.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/result.h"
#include "core/runtime.h"

namespace orvanto {

struct AppConfig {
  std::uint16_t server_port = 8765;
  std::string storage_path;
  std::string device_name;
  std::optional<std::string> auto_device_name;
  std::string folder_mode = "album";
  bool auto_start = false;
  std::optional<std::string> device_id;
  std::optional<std::string> auth_token;
  std::optional<std::string> storage_bookmark;

  bool operator==(const AppConfig&) const = default;
};

// The one live configuration of the running program.
using SharedConfig = AsyncRwLock<AppConfig>;
using SharedConfigHandle = std::shared_ptr<SharedConfig>;

// Where the defaults that depend on the machine come from (tests replace them).
struct ConfigDefaults {
  std::function<std::string()> system_device_name;
  std::function<std::string()> random_device_name;  // in the current UI language
  std::function<std::string()> storage_path;
  static ConfigDefaults system();
};

Json app_config_to_json(const AppConfig& config);
std::string serialize_app_config_compact(const AppConfig& config);
std::string serialize_app_config_pretty(const AppConfig& config);
Result<AppConfig, JsonError> deserialize_app_config(std::string_view bytes);

inline AppConfig app_config_clone(const AppConfig& config) { return config; }

AppConfig app_config_default(const ConfigDefaults& defaults);
// Repairs what is missing or blank; true when any field changed.
bool normalize_config(AppConfig& config, const ConfigDefaults& defaults);

// A fresh random version-4 UUID, hyphenated lower case (36 characters).
std::string new_device_id();
// A fresh random version-4 UUID without hyphens (32 lower-case hex digits).
std::string new_auth_token();

// <roaming app data>/<identifier>/config.json, or ConfigDirUnavailable.
Result<std::filesystem::path, AppError> config_file_path();

// Writes config.json through config.json.tmp (mode 0600), flushed to disk and renamed over the
// old file, under an exclusive lock on the folder so no other copy of the program interleaves.
Task<Result<void, AppError>> save_config(std::filesystem::path path, AppConfig config);

// Reads config.json (or creates a first configuration), repairs it and saves it when anything
// changed; a file that needs no repair is not written at all.
Task<Result<std::pair<AppConfig, std::filesystem::path>, AppError>> load_or_init_config(
    std::filesystem::path path, ConfigDefaults defaults);

}  // namespace orvanto
