// The table of phones that registered with this PC, kept in memory and in paired_phones.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async_lock.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/runtime.h"

namespace orvanto {

struct PairedPhone {
  std::string device_id;
  std::string name;
  std::optional<std::string> app_version;
  std::optional<std::string> note;
  std::int64_t first_seen_ms = 0;
  std::int64_t last_seen_ms = 0;

  bool operator==(const PairedPhone&) const = default;
};

Json paired_phone_to_json(const PairedPhone& phone);
// Reads one record from an object (any key order) or a six-element array.
std::optional<JsonError> read_paired_phone(JsonDecodeContext& ctx, const JsonNode& node,
                                           PairedPhone& out);
// The file's content: a pretty JSON array ("[]" when empty).
std::string serialize_paired_phones(const std::vector<PairedPhone>& phones);
Result<std::vector<PairedPhone>, JsonError> parse_paired_phones(std::string_view text);

class PairedPhoneStore {
 public:
  // Reads the file; a missing one gives an empty table. An unreadable or invalid one also gives
  // an empty table, with a warning, and is kept as paired_phones.json.invalid at the first save.
  static std::shared_ptr<PairedPhoneStore> load(std::filesystem::path file_path,
                                                const Clock& clock = system_clock());

  Task<void> upsert_phone(std::string device_id, std::string name,
                          std::optional<std::string> app_version);
  // Copies of every record, most recently seen first.
  Task<std::vector<PairedPhone>> list_phones();
  Task<void> set_note(std::string device_id, std::string note);
  Task<void> remove_phone(std::string device_id);

  const std::filesystem::path& file_path() const { return file_path_; }

 private:
  struct Table {
    std::map<std::string, PairedPhone> phones;
    bool keep_invalid_file = false;  // the file on disk could not be read; move it aside first
  };
  PairedPhoneStore(std::filesystem::path file_path, const Clock& clock, Table table)
      : file_path_(std::move(file_path)), clock_(clock), table_(std::move(table)) {}
  // Writes the snapshot while the caller still holds the write lock.
  Task<void> save(Table& table);

  std::filesystem::path file_path_;
  const Clock& clock_;
  AsyncRwLock<Table> table_;
};

// Writes the records as paired_phones.json (durably, under the folder lock); failures are logged.
void save_paired_phones(const std::filesystem::path& path, const std::vector<PairedPhone>& phones);

}  // namespace orvanto
