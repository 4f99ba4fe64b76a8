/*
 * Keeps the table of paired phones, keyed by device id, and mirrors it to a JSON array file. load
 * reads the file once, capping the table at max_phones; each change then takes the table's write
 * access, edits it, and awaits save. save copies the table and writes that copy on a blocking
 * thread with an atomic write under a folder lock. An unreadable file is moved aside as ".invalid"
 * only at the first save, so it is never overwritten.
 */
#include "core/paired_phones.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/app_error.h"
#include "core/atomic_file.h"
#include "core/logger.h"
#include "core/utf8.h"
#include "platform/folder_lock.h"

namespace orvanto {
namespace {
namespace fs = std::filesystem;

}  // namespace

Json paired_phone_to_json(const PairedPhone& phone) {
  Json json = Json::object();
  json["deviceId"] = phone.device_id;
  json["name"] = phone.name;
  json["appVersion"] = json_or_null(phone.app_version);
  json["note"] = json_or_null(phone.note);
  json["firstSeenMs"] = phone.first_seen_ms;
  json["lastSeenMs"] = phone.last_seen_ms;
  return json;
}

std::optional<JsonError> read_paired_phone(JsonDecodeContext& ctx, const JsonNode& node,
                                           PairedPhone& out) {
  const JsonField fields[] = {
      {"deviceId", true, [&](auto& c, const JsonNode& n) { return read_string(c, n, out.device_id); }},
      {"name", true, [&](auto& c, const JsonNode& n) { return read_string(c, n, out.name); }},
      {"appVersion", false,
       [&](auto& c, const JsonNode& n) { return read_optional_string(c, n, out.app_version); }},
      {"note", false, [&](auto& c, const JsonNode& n) { return read_optional_string(c, n, out.note); }},
      {"firstSeenMs", true,
       [&](auto& c, const JsonNode& n) { return read_i64(c, n, out.first_seen_ms); }},
      {"lastSeenMs", true,
       [&](auto& c, const JsonNode& n) { return read_i64(c, n, out.last_seen_ms); }},
  };
  return decode_struct(ctx, node, {"struct PairedPhone"}, fields);
}

std::string serialize_paired_phones(const std::vector<PairedPhone>& phones) {
  Json array = Json::array();
  for (const auto& phone : phones) array.push_back(paired_phone_to_json(phone));
  return to_pretty_json(array);
}

Result<std::vector<PairedPhone>, JsonError> parse_paired_phones(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  JsonDecodeContext ctx(text);
  if (!parsed->is_array()) return fail(invalid_type(ctx, *parsed, "a sequence"));
  std::vector<PairedPhone> phones;
  for (std::size_t i = 0; i < parsed->items.size(); ++i) {
    PairedPhone phone;
    // The "[i]" pushed here places a failing element's index in the error; on failure the function
    // returns at once, so the context is never popped, and it is discarded with the function.
    ctx.push(fmt::format("[{}]", i));
    if (auto error = read_paired_phone(ctx, parsed->items[i], phone)) return fail(*error);
    ctx.pop();
    phones.push_back(std::move(phone));
  }
  return phones;
}

void save_paired_phones(const fs::path& path, const std::vector<PairedPhone>& phones) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  std::string bytes = serialize_paired_phones(phones);
  // When the path has no folder part, the lock is taken on the working folder instead.
  platform::FolderLock lock(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  auto written = atomic_write_file(path, bytes);
  if (!written) {
    // A failed write is only logged; callers of save never learn of it.
    log_warn(log_target::peers, "已配对手机表写入失败: {}", io_error_text(written.error().code));
  }
}

namespace {

// Drops phones (never `keep`) until the table holds `max_phones`: first those without a note,
// least recently seen first; a phone the user wrote a note on only when every other has one.
// Linear in the size of the table, however many go.
void drop_to_size(std::map<std::string, PairedPhone>& phones, std::size_t max_phones,
                  const std::string* keep) {
  if (phones.size() <= max_phones) return;
  using Entry = std::map<std::string, PairedPhone>::iterator;
  std::vector<Entry> candidates;
  candidates.reserve(phones.size());
  for (auto it = phones.begin(); it != phones.end(); ++it) {
    if (keep == nullptr || it->first != *keep) candidates.push_back(it);
  }
  // Clamped so that a table made up only of `keep` drops nothing; with max_phones 0 that one phone
  // stays.
  std::size_t excess = std::min(phones.size() - max_phones, candidates.size());
  auto goes_first = [](Entry a, Entry b) {
    bool a_noted = a->second.note.has_value();
    bool b_noted = b->second.note.has_value();
    // Mixed pair: a goes first only when b has a note, so every phone without a note precedes
    // every noted one.
    if (a_noted != b_noted) return b_noted;
    return a->second.last_seen_ms < b->second.last_seen_ms;
  };
  // Partitions so the first `excess` candidates are the ones to drop, without a full sort; with 5
  // phones and max 3, the 2 that go first are erased.
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess),
                   candidates.end(), goes_first);
  // Erasing from a std::map leaves the other stored iterators valid.
  for (std::size_t i = 0; i < excess; ++i) phones.erase(candidates[i]);
}

std::string cut_text(std::string text, std::size_t max_bytes) {
  if (text.size() > max_bytes) text = std::string(utf8::cut_to_bytes(text, max_bytes));
  return text;
}

}  // namespace

std::shared_ptr<PairedPhoneStore> PairedPhoneStore::load(fs::path file_path, const Clock& clock,
                                                         std::size_t max_phones) {
  Table table;
  std::error_code error;
  // symlink_status counts a dangling link as existing; if the status cannot be read, the store
  // starts empty with no warning.
  if (fs::exists(fs::symlink_status(file_path, error))) {
    std::ifstream in(file_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string reason;
    if (!in.good() && !in.eof()) {
      reason = "unreadable";
    } else if (!utf8::is_valid(text)) {
      reason = "not valid UTF-8";
    } else if (auto phones = parse_paired_phones(text); !phones) {
      reason = phones.error().text();
    } else {
      // When two entries share a device id, the later one wins.
      for (auto& phone : *phones) table.phones[phone.device_id] = std::move(phone);
      drop_to_size(table.phones, max_phones, nullptr);
    }
    if (!reason.empty()) {
      // An empty table would overwrite every pairing at the next change: keep the old file.
      log_warn(log_target::peers, "paired_phones.json 无法读取, 以空表启动 (原文件将保留为 .invalid): {}",
               reason);
      table.keep_invalid_file = true;
    }
  }
  return std::shared_ptr<PairedPhoneStore>(
      new PairedPhoneStore(std::move(file_path), clock, max_phones, std::move(table)));
}

Task<void> PairedPhoneStore::save(Table& table) {
  std::vector<PairedPhone> snapshot;
  snapshot.reserve(table.phones.size());
  for (const auto& [id, phone] : table.phones) snapshot.push_back(phone);
  // The flag is cleared here, so only the first save after a failed load moves the old file aside.
  bool move_aside = std::exchange(table.keep_invalid_file, false);
  fs::path path = file_path_;
  // The write works only on copies, and callers keep the table's write access while awaiting it,
  // so file writes happen one at a time, in the order of the changes.
  auto write = [path, move_aside, snapshot = std::move(snapshot)] {
    if (move_aside) {
      fs::path aside = path;
      aside += ".invalid";
      std::error_code ignored;
      fs::rename(path, aside, ignored);
    }
    save_paired_phones(path, snapshot);
  };
  co_await run_blocking(std::move(write));
}

Task<void> PairedPhoneStore::upsert_phone(std::string device_id, std::string name,
                                          std::optional<std::string> app_version) {
  // Texts are cut before waiting for the table, and only when longer than their limits.
  device_id = cut_text(std::move(device_id), kMaxDeviceIdBytes);
  name = cut_text(std::move(name), kMaxPhoneNameBytes);
  if (app_version) app_version = cut_text(std::move(*app_version), kMaxAppVersionBytes);
  auto table = co_await table_.write();
  const std::int64_t now = clock_.unix_ms_now();
  auto [it, inserted] = table->phones.try_emplace(device_id);
  PairedPhone& phone = it->second;
  if (inserted) {
    // A new phone starts with no note, and both its first-seen and last-seen times set to now.
    phone = {device_id, name, app_version, std::nullopt, now, now};
  }
  // A blank name never replaces a known one, though a new phone keeps whatever name it arrived
  // with.
  if (!utf8::trim(name).empty()) phone.name = name;
  if (app_version) phone.app_version = app_version;
  phone.last_seen_ms = now;
  // The phone just seen is passed as `keep`, so it survives even when the table is over its limit.
  drop_to_size(table->phones, max_phones_, &device_id);
  co_await save(*table);
}

Task<std::vector<PairedPhone>> PairedPhoneStore::list_phones() {
  std::vector<PairedPhone> phones;
  {
    // The copy is made inside this block so read access is given up before sorting.
    auto table = co_await table_.read();
    for (const auto& [id, phone] : table->phones) phones.push_back(phone);
  }
  // Most recently seen first; the stable sort leaves ties in device-id order.
  std::stable_sort(phones.begin(), phones.end(), [](const PairedPhone& a, const PairedPhone& b) {
    return a.last_seen_ms > b.last_seen_ms;
  });
  co_return phones;
}

Task<void> PairedPhoneStore::set_note(std::string device_id, std::string note) {
  auto table = co_await table_.write();
  if (auto it = table->phones.find(device_id); it != table->phones.end()) {
    std::string_view trimmed = utf8::trim(note);
    // A blank note clears the note, so the phone can again be dropped before noted ones.
    if (trimmed.empty()) {
      it->second.note.reset();
    } else {
      it->second.note = std::string(trimmed);
    }
  }
  // Saved even when no phone has this id.
  co_await save(*table);
}

Task<void> PairedPhoneStore::remove_phone(std::string device_id) {
  auto table = co_await table_.write();
  table->phones.erase(device_id);
  // Erasing an unknown id changes nothing, but the table is still written out.
  co_await save(*table);
}

}  // namespace orvanto
