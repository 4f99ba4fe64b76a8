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

// A key that the JSON writer copies as it is: nearly every key a phone sends.
bool is_plain_key(std::string_view key) {
  return std::none_of(key.begin(), key.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
           static_cast<unsigned char>(c) >= 0x7f;
  });
}

// The key as a JSON string, exactly as the JSON writer puts it.
void append_json_string(std::string& out, std::string_view key) {
  if (!is_plain_key(key)) {
    out += to_compact_json(Json(std::string(key)));
    return;
  }
  out += '"';
  out += key;
  out += '"';
}

std::size_t json_string_size(std::string_view key) {
  return is_plain_key(key) ? key.size() + 2 : to_compact_json(Json(std::string(key))).size();
}

constexpr std::string_view kReplyFiles = R"({"files":{)";
constexpr std::string_view kReplySession = R"(},"sessionId":")";
constexpr std::string_view kReplyTotal = R"(","totalOnPc":)";
constexpr std::size_t kSessionIdDigits = 16;
constexpr std::size_t kTokenDigits = 24;

// The length of the reply naming `count` files whose keys take `keys_size` as JSON strings.
std::size_t reply_size(std::size_t keys_size, std::size_t count, std::size_t session_id_size,
                       std::size_t total_on_pc) {
  std::size_t size = kReplyFiles.size() + kReplySession.size() + session_id_size +
                     kReplyTotal.size() + std::to_string(total_on_pc).size() + 1 + keys_size +
                     count * (kTokenDigits + 4);
  return count == 0 ? size : size - 1;  // no comma before the first
}

template <class Map>
std::size_t keys_size(const Map& keyed) {
  std::size_t size = 0;
  for (const auto& entry : keyed) size += json_string_size(entry.first);
  return size;
}

// What the needed files cost the rest of the work, in one pass: their byte total, the copy of
// their tokens that the registry hands back (a map entry each), and their keys in the reply.
struct NeededCost {
  std::uint64_t bytes = 0;
  std::uint64_t token_copy = 0;
  std::size_t keys_size = 0;
};

NeededCost needed_cost(const FileMap& needed) {
  NeededCost cost;
  for (const auto& [key, file] : needed) {
    cost.bytes = saturating_add(cost.bytes, file.size);
    cost.token_copy += allocated_bytes(4 * sizeof(void*) + sizeof(TokenMap::value_type)) +
                       allocated_bytes(kTokenDigits + 1) +
                       (key.size() > kInlineTextCapacity ? allocated_bytes(key.size() + 1) : 0);
    cost.keys_size += json_string_size(key);
  }
  return cost;
}

// The reply, written into one allocation of its exact `size`.
std::string write_reply(const TokenMap& tokens, std::string_view session_id,
                        std::size_t total_on_pc, std::size_t size) {
  // Written as text in one pass: an ordered JSON object searches its keys on every insertion,
  // which made a large offer quadratic. Keys come out sorted byte-wise (the map's order);
  // tokens and the session id are hexadecimal and need no escaping.
  std::string out;
  out.reserve(size);
  out += kReplyFiles;
  bool first = true;
  for (const auto& [key, token] : tokens) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ":\"";
    out += token;
    out += '"';
  }
  out += kReplySession;
  out += session_id;
  out += kReplyTotal;
  out += std::to_string(total_on_pc);
  out += '}';
  return out;
}

HttpResponse too_large() { return text_response(413, std::string(http_text::kBodyTooLong)); }

}  // namespace

std::string prepare_upload_reply(const TokenMap& tokens, std::string_view session_id,
                                 std::size_t total_on_pc) {
  return write_reply(tokens, session_id, total_on_pc,
                     reply_size(keys_size(tokens), tokens.size(), session_id.size(), total_on_pc));
}

Task<HttpResponse> handle_v2_prepare_upload(HttpState state, V2PrepareUploadDto body,
                                            MemoryHold& memory) {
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

  // Everything this request holds is counted in `memory`, stage by stage: the records (their
  // room taken as they were read: offered_file_memory of each), the lookup's copies of their
  // ids and names, the copy of the tokens and the reply. The records count until the session
  // holds them; the reply, until it is sent.
  std::uint64_t record_bytes = 0;
  // A file is held when the index knows its id, or when a file of exactly the name its upload
  // would store was seen: ids the walk reads differently are then not asked for forever.
  std::vector<bool> held;
  {
    MemoryRoom lookup(memory);
    std::vector<OfferedFile> offers;
    if (!lookup.grow(allocated_bytes(body.files.size() * sizeof(OfferedFile)))) {
      co_return too_large();
    }
    offers.reserve(body.files.size());
    for (const auto& entry : body.files) {
      const FileDto& file = entry.second;
      record_bytes += offered_file_memory(entry);
      offers.push_back({file.id, stored_file_name(file.id, file.file_name)});
      if (!lookup.grow(heap_bytes(offers.back().id) + heap_bytes(offers.back().stored_name))) {
        co_return too_large();
      }
    }
    held = co_await storage_offers_held(state.storage_index, std::move(offers));
  }
  MemoryRoom records(memory, record_bytes);
  // The held entries are dropped in place: the rest of the map is the needed files as it stands.
  FileMap needed = std::move(body.files);
  std::size_t position = 0;
  for (auto it = needed.begin(); it != needed.end();) {
    if (held[position++]) {
      records.shrink(offered_file_memory(*it));
      it = needed.erase(it);
    } else {
      ++it;
    }
  }
  records.settle();

  std::size_t total_on_pc = co_await storage_entry_count(state.storage_index);
  std::uint64_t need = needed.size();
  const NeededCost cost = needed_cost(needed);
  const std::uint64_t bytes = cost.bytes;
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

  // Room for the copy of the tokens and for the reply before the session is opened: when the
  // budget cannot hold them, no session is left behind that the phone was never told of.
  const std::size_t reply_length =
      reply_size(cost.keys_size, needed.size(), kSessionIdDigits, total_on_pc);
  MemoryRoom tokens_copy(memory);
  MemoryRoom reply(memory);
  if (!tokens_copy.grow(cost.token_copy) || !tokens_copy.settle() ||
      !reply.grow(allocated_bytes(reply_length)) || !reply.settle()) {
    co_return too_large();
  }
  auto created = state.sessions->create_session(body.info.device_id, owner, std::move(needed));
  records.release();  // the session holds the records now, or they are dropped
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
  HttpResponse response = json_response(200, Json::object());
  response.body = write_reply(created->tokens, created->session_id, total_on_pc, reply_length);
  TokenMap().swap(created->tokens);
  tokens_copy.release();
  reply.keep();  // the reply's room is held until it has been sent
  co_return response;
}

}  // namespace orvanto
