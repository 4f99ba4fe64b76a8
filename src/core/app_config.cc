/*
 * Turns config.json into an AppConfig and back, builds a first configuration with fresh random
 * identifiers, and repairs loaded values before anything uses them. load_or_init_config reads the
 * file on a blocking worker, then either deserializes the text or builds defaults. It always runs
 * normalize_config, and calls save_config when the file was new or a field changed. save_config
 * writes pretty JSON through a temporary file while holding a lock on the settings folder. Every
 * value that depends on the machine comes through the ConfigDefaults callbacks, so the same path
 * can run against substitutes.
 */
#include "core/app_config.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "core/app_context.h"
#include "core/atomic_file.h"
#include "core/device_names.h"
#include "core/ui_language.h"
#include "core/utf8.h"
#include "platform/app_folders.h"
#include "platform/folder_lock.h"
#include "platform/secure_random.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;


// Fills 16 random bytes, then forces the UUID version and variant bits. Byte 6 keeps its low
// nibble under a 4, so 0x9c becomes 0x4c. Byte 8 keeps its low six bits under binary 10, so 0xff
// becomes 0xbf.
std::array<std::uint8_t, 16> random_uuid_bytes() {
  std::array<std::uint8_t, 16> bytes;
  platform::fill_secure_random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  return bytes;
}

// Writes two lower-case hex digits per byte. With hyphens, a dash goes before bytes 4, 6, 8 and
// 10, giving the 8-4-4-4-12 grouping.
std::string hex(const std::array<std::uint8_t, 16>& bytes, bool hyphens) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// Reads the file as raw bytes. An open failure carries errno, and a stream that went bad during
// the read becomes io_error.
Result<std::string, std::error_code> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::system_category()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::make_error_code(std::errc::io_error));
  return bytes;
}

// Creates the settings folder (mode 0700 for the program's own folder) with missing parents.
std::error_code create_config_folder(const fs::path& folder) {
  std::error_code error;
  // An empty folder means the config path had no parent, so there is nothing to create; an
  // existing directory also returns at once.
  if (folder.empty() || fs::is_directory(folder, error)) return {};
  // Parents get default permissions; only the last level goes through mkdir so that it alone is
  // 0700. EEXIST counts as success, which covers a folder made by someone else in between.
  fs::create_directories(folder.parent_path(), error);
  if (error) return error;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace

// The device-name callback asks for the UI language each time it is called, not once when the
// defaults are built.
ConfigDefaults ConfigDefaults::system() {
  return {resolve_system_device_name,
          [] { return make_random_device_name(current_language_index()); },
          default_storage_path};
}

// Empty optionals are written as JSON null, so every key appears in the saved file.
Json app_config_to_json(const AppConfig& config) {
  Json json = Json::object();
  json["serverPort"] = config.server_port;
  json["storagePath"] = config.storage_path;
  json["deviceName"] = config.device_name;
  json["autoDeviceName"] = json_or_null(config.auto_device_name);
  json["folderMode"] = config.folder_mode;
  json["autoStart"] = config.auto_start;
  json["deviceId"] = json_or_null(config.device_id);
  json["authToken"] = json_or_null(config.auth_token);
  json["storageBookmark"] = json_or_null(config.storage_bookmark);
  return json;
}

std::string serialize_app_config_compact(const AppConfig& config) {
  return to_compact_json(app_config_to_json(config));
}

std::string serialize_app_config_pretty(const AppConfig& config) {
  return to_pretty_json(app_config_to_json(config));
}

Result<AppConfig, JsonError> deserialize_app_config(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return fail(parsed.error());
  AppConfig config;
  // Each JsonField binds a key to a reader that writes straight into the local config. The lambdas
  // capture config by reference and are used only before it is returned.
  auto text = [](std::string& out) {
    return [&out](JsonDecodeContext& ctx, const JsonNode& n) { return read_string(ctx, n, out); };
  };
  auto optional = [](std::optional<std::string>& out) {
    return [&out](JsonDecodeContext& ctx, const JsonNode& n) {
      return read_optional_string(ctx, n, out);
    };
  };
  const JsonField fields[] = {
      {"serverPort", false,
       [&](JsonDecodeContext& ctx, const JsonNode& n) { return read_u16(ctx, n, config.server_port); }},
      {"storagePath", false, text(config.storage_path)},
      {"deviceName", false, text(config.device_name)},
      {"autoDeviceName", false, optional(config.auto_device_name)},
      {"folderMode", false, text(config.folder_mode)},
      {"autoStart", false,
       [&](JsonDecodeContext& ctx, const JsonNode& n) { return read_bool(ctx, n, config.auto_start); }},
      {"deviceId", false, optional(config.device_id)},
      {"authToken", false, optional(config.auth_token)},
      {"storageBookmark", false, optional(config.storage_bookmark)},
  };
  JsonDecodeContext ctx(bytes);
  if (auto error = decode_struct(ctx, *parsed, {"struct AppConfig"}, fields)) return fail(*error);
  return config;
}

// Both values come from the same random UUID bytes and differ only in hyphens. In the 32-digit
// token, zero-based digit 12 is always 4, and digit 16 is one of 8, 9, a or b.
std::string new_device_id() { return hex(random_uuid_bytes(), true); }
std::string new_auth_token() { return hex(random_uuid_bytes(), false); }

// device_name and auto_device_name start as the same random name, which marks the name as
// following the automatic one. The normalize_config run that comes next in load_or_init_config
// then replaces both with the system name, unless the two happen to be equal.
AppConfig app_config_default(const ConfigDefaults& defaults) {
  AppConfig config;
  std::string name = defaults.random_device_name();
  config.storage_path = defaults.storage_path();
  config.device_name = name;
  config.auto_device_name = name;
  config.folder_mode = default_folder_mode();
  config.server_port = 8765;
  config.auto_start = false;
  config.device_id = new_device_id();
  config.auth_token = new_auth_token();
  return config;
}

// Port 0 becomes 8765, and a blank storage path gets the default. auto_device_name is kept equal
// to the current system name. device_name moves with it only when it was blank or still matched
// the old auto name, so a typed name survives. Example: "Desk" with auto "Desk" and system
// "Laptop" gives both "Laptop"; "Studio" with auto "Desk" stays "Studio".
bool normalize_config(AppConfig& config, const ConfigDefaults& defaults) {
  bool changed = false;
  if (config.server_port == 0) {
    config.server_port = 8765;
    changed = true;
  }
  if (utf8::trim(config.storage_path).empty()) {
    config.storage_path = defaults.storage_path();
    changed = true;
  }
  const std::string system_name = defaults.system_device_name();
  // follows is computed before auto_device_name is overwritten below. Checked afterwards, it would
  // compare against the new system name and miss a name that followed the old one.
  const bool follows = utf8::trim(config.device_name).empty() ||
                       (config.auto_device_name && config.device_name == *config.auto_device_name);
  if (!config.auto_device_name || *config.auto_device_name != system_name) {
    config.auto_device_name = system_name;
    changed = true;
  }
  if (follows && config.device_name != system_name) {
    config.device_name = system_name;
    changed = true;
  }
  if (!config.device_id) {
    config.device_id = new_device_id();
    changed = true;
  }
  if (!config.auth_token) {
    config.auth_token = new_auth_token();
    changed = true;
  }
  return changed;
}

Result<fs::path, AppError> config_file_path() {
  auto roaming = platform::roaming_app_data_dir();
  // The only failure here is the platform reporting no roaming data folder.
  if (!roaming) return fail(AppError::config_dir_unavailable());
  return *roaming / kBundleIdentifier / "config.json";
}

Task<Result<void, AppError>> save_config(fs::path path, AppConfig config) {
  // Serialization happens on the calling task; folder creation, locking and writing happen on a
  // blocking worker.
  std::string bytes = serialize_app_config_pretty(config);
  auto write = [path, bytes = std::move(bytes)]() -> Result<void, AppError> {
    const fs::path folder = path.parent_path();
    if (auto error = create_config_folder(folder)) return fail(AppError::io(error));
    fs::path temp = path;
    // Turns config.json into config.json.tmp in the same folder.
    temp.replace_extension("json.tmp");
    // A path with no parent locks the current folder instead. The lock object lives until the
    // lambda returns, so it spans the whole write.
    platform::FolderLock lock(folder.empty() ? fs::path(".") : folder);
    auto written = atomic_write_file(path, bytes, temp);
    if (!written) return fail(AppError::io(written.error().code));
    return {};
  };
  co_return co_await run_blocking(std::move(write));
}

Task<Result<std::pair<AppConfig, fs::path>, AppError>> load_or_init_config(fs::path path,
                                                                           ConfigDefaults defaults) {
  using LoadResult = Result<std::optional<std::string>, AppError>;
  // Yields an empty optional when the file does not exist, which tells a first start apart from an
  // existing file.
  auto read = [path]() -> LoadResult {
    if (auto error = create_config_folder(path.parent_path())) return fail(AppError::io(error));
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) {
      // A missing file is expected. Any other status error, such as being denied access to the
      // folder, ends loading.
      if (error && error != std::errc::no_such_file_or_directory) return fail(AppError::io(error));
      return std::optional<std::string>();
    }
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(AppError::io(bytes.error()));
    // The file holds the pairing token: keep it private to the user.
    ::chmod(path.c_str(), 0600);
    return std::optional<std::string>(std::move(*bytes));
  };
  LoadResult loaded = co_await run_blocking(std::move(read));
  if (!loaded) co_return fail(loaded.error());

  AppConfig config;
  bool created = false;
  if (!loaded->has_value()) {
    config = app_config_default(defaults);
    created = true;
  } else {
    auto parsed = deserialize_app_config(**loaded);
    // A parse failure is not repaired. It ends loading, and the file on disk is left untouched.
    if (!parsed) co_return fail(AppError::config_parse(parsed.error().text()));
    config = std::move(*parsed);
  }
  bool changed = normalize_config(config, defaults);
  if (created || changed) {
    auto saved = co_await save_config(path, config);
    // A failed save fails the whole load, even though the repaired config is already in memory.
    if (!saved) co_return fail(saved.error());
  }
  co_return std::make_pair(config, path);
}

}  // namespace orvanto
