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

// How large a record's texts may be, in bytes of UTF-8. A phone's name and id are short; the
// limits only keep a peer from filling the table (and the file rewritten at every register)
// with texts of megabytes.
inline constexpr std::size_t kMaxPhoneNameBytes = 512;
inline constexpr std::size_t kMaxDeviceIdBytes = 256;
inline constexpr std::size_t kMaxAppVersionBytes = 64;
// Anyone on the LAN may register, so the table holds at most this many phones. A newcomer takes
// the place of the phone seen least recently among those without a note: a phone the user wrote
// a note on goes only when every other record has one.
inline constexpr std::size_t kMaxPairedPhones = 256;

class PairedPhoneStore {
 public:
  // Reads the file; a missing one gives an empty table. An unreadable or invalid one also gives
  // an empty table, with a warning, and is kept as paired_phones.json.invalid at the first save.
  // A file holding more than `max_phones` records is cut the same way: the phones with a note
  // are kept first, then the ones seen most recently.
  static std::shared_ptr<PairedPhoneStore> load(std::filesystem::path file_path,
                                                const Clock& clock = system_clock(),
                                                std::size_t max_phones = kMaxPairedPhones);

  // Inserts or refreshes the phone; when the table is then over its size, another phone goes
  // (see kMaxPairedPhones). Texts over the limits above are the caller's to refuse; they are
  // cut here to the limits, at a character boundary, so no path stores them.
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
  PairedPhoneStore(std::filesystem::path file_path, const Clock& clock, std::size_t max_phones,
                   Table table)
      : file_path_(std::move(file_path)),
        clock_(clock),
        max_phones_(max_phones),
        table_(std::move(table)) {}
  // Writes the snapshot while the caller still holds the write lock.
  Task<void> save(Table& table);

  std::filesystem::path file_path_;
  const Clock& clock_;
  std::size_t max_phones_;
  AsyncRwLock<Table> table_;
};

// Writes the records as paired_phones.json (durably, under the folder lock); failures are logged.
void save_paired_phones(const std::filesystem::path& path, const std::vector<PairedPhone>& phones);

}  // namespace orvanto
