// Prepare-upload: the phone offers files; the PC answers which it still needs, under a new
// upload session with one token per needed file.
#include <algorithm>
#include <iterator>
#include <limits>

#include "core/logger.h"
#include "core/memory_return.h"
#include "core/progress_bubble.h"
#include "core/session_registry.h"
#include "core/storage_index.h"
#include "core/utf8.h"
#include "http/http_routes.h"
#include "http/http_texts.h"

namespace orvanto {
namespace {

// Offers of this many files or more hand their memory back when they are done.
constexpr std::size_t kLargeOffer = 1000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The key as a JSON string, exactly as the JSON writer puts it; a key without a character to
// escape is copied as it is, which is nearly every key a phone sends.
void append_json_string(std::string& out, std::string_view key) {
  bool plain = std::none_of(key.begin(), key.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
           static_cast<unsigned char>(c) >= 0x7f;
  });
  if (!plain) {
    out += to_compact_json(Json(std::string(key)));
    return;
  }
  out += '"';
  out += key;
  out += '"';
}

}  // namespace

std::string prepare_upload_reply(const TokenMap& tokens, std::string_view session_id,
                                 std::size_t total_on_pc) {
  // Written as text in one pass: an ordered JSON object searches its keys on every insertion,
  // which made a large offer quadratic. Keys come out sorted byte-wise (the map's order);
  // tokens and the session id are hexadecimal and need no escaping.
  std::string out = R"({"files":{)";
  out.reserve(out.size() + tokens.size() * 48 + 64);
  bool first = true;
  for (const auto& [key, token] : tokens) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ":\"";
    out += token;
    out += '"';
  }
  out += R"(},"sessionId":")";
  out += session_id;
  out += R"(","totalOnPc":)";
  out += std::to_string(total_on_pc);
  out += '}';
  return out;
}

Task<HttpResponse> handle_v2_prepare_upload(HttpState state, V2PrepareUploadDto body) {
  std::string storage_path;
  {
    auto config = co_await state.config->read();
    storage_path = config->storage_path;
  }
  if (utf8::trim(storage_path).empty()) {
    co_return json_response(503, sorted_object({{"error", http_text::kStorageNotConfigured}}));
  }

  // The offer's text, its records and the reply are dropped once the reply is sent: a large
  // offer leaves megabytes of small blocks free, handed back when the request is over.
  struct ReturnMemoryAfterwards {
    bool large;
    ~ReturnMemoryAfterwards() {
      if (large) return_memory_soon();
    }
  } return_memory{body.files.size() >= kLargeOffer};

  auto rebuilt = co_await rebuild_storage_index(state.storage_index, storage_path);
  if (!rebuilt) {
    log_warn(log_target::http_server, "{}",
             fmt::format(fmt::runtime(http_text::kLogRebuildFailed), rebuilt.error()));
  }

  // A file is held when the index knows its id, or when a file of exactly the name its upload
  // would store was seen: ids the walk reads differently are then not asked for forever.
  std::vector<OfferedFile> offers;
  offers.reserve(body.files.size());
  for (const auto& [key, file] : body.files) {
    offers.push_back({file.id, stored_file_name(file.id, file.file_name)});
  }
  std::vector<bool> held = co_await storage_offers_held(state.storage_index, std::move(offers));
  // The held entries are dropped in place: the rest of the map is the needed files as it stands.
  FileMap needed = std::move(body.files);
  std::size_t position = 0;
  for (auto it = needed.begin(); it != needed.end();) {
    it = held[position++] ? needed.erase(it) : std::next(it);
  }

  std::size_t total_on_pc = co_await storage_entry_count(state.storage_index);
  std::uint64_t need = needed.size();
  std::uint64_t bytes = 0;
  for (const auto& [key, file] : needed) bytes = saturating_add(bytes, file.size);
  std::string owner = body.info.alias;

  if (need == 0) {
    // Another phone's running transfer keeps its progress; only this phone's state shows done.
    auto live = state.sessions->active_session_snapshot();
    if (!live || live->device_id == body.info.device_id) {
      co_await bubble_progress_begin(state.progress_bubble, owner, 0, 0);
    }
    co_return json_response(
        200,
        sorted_object({{"files", Json::object()}, {"sessionId", ""}, {"totalOnPc", total_on_pc}}));
  }

  auto created = state.sessions->create_session(body.info.device_id, owner, std::move(needed));
  if (!created) {
    co_return json_response(409, sorted_object({{"busy", true}, {"owner", created.error().owner}}));
  }
  auto files = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(need, std::numeric_limits<std::uint32_t>::max()));
  co_await bubble_progress_begin(state.progress_bubble, owner, files, bytes);
  // Prepare-upload takes no token: any peer can repeat it at will.
  write_log_folded(
      LogLevel::Info, log_target::http_server, "prepare_upload",
      fmt::format(fmt::runtime(http_text::kLogPrepare), created->session_id, need, bytes));
  HttpResponse reply = json_response(200, Json::object());
  reply.body = prepare_upload_reply(created->tokens, created->session_id, total_on_pc);
  co_return reply;
}

}  // namespace orvanto
