// Health, info, register and the refused protocol v1 paths.
#include <cstdio>

#include "core/logger.h"
#include "core/paired_phones.h"
#include "core/utf8.h"
#include "http/http_routes.h"
#include "http/http_texts.h"

namespace orvanto {
namespace {

// The server's own name, device id and port, read together from one snapshot of the config for
// each reply.
struct Identity {
  std::string name;
  std::string device_id;
  std::uint16_t port = 0;
};

// A device id that the config does not set is answered as empty text, never as a missing field.
Task<Identity> read_identity(const HttpState& state) {
  auto config = co_await state.config->read();
  co_return Identity{config->device_name, config->device_id.value_or(""), config->server_port};
}

// Dotted text of the three parts: major 1, minor 4, patch 0 gives "1.4.0".
std::string version_text(PeerVersion v) {
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

}  // namespace

// True when no version was sent, or when the first three runs of decimal digits, compared in
// order, fall before MIN_PEER_VERSION. Any other bytes only separate runs, so "v1.2.3-beta" reads
// as 1, 2, 3. Parts that are not there count as 0, so "2" reads as 2.0.0. A run too large for 32
// bits counts as 0.
bool peer_version_outdated(const std::optional<std::string>& app_version) {
  if (!app_version) return true;
  std::string_view text = utf8::trim(*app_version);
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t found = 0;
  std::size_t i = 0;
  while (i < text.size() && found < 3) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool fits = true;
    // The loop goes on to the end of a too-large run, so the run still counts as a single part.
    // Accumulation stops once the value passes 0xFFFFFFFF, so it stays far inside 64 bits.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (fits) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (value > 0xFFFFFFFFULL) fits = false;
    }
    parts[found++] = fits ? static_cast<std::uint32_t>(value) : 0;
  }
  const std::uint32_t minimum[3] = {MIN_PEER_VERSION.major, MIN_PEER_VERSION.minor,
                                    MIN_PEER_VERSION.patch};
  // This is a strict "less than", so a version equal to the minimum is not outdated.
  return std::lexicographical_compare(parts, parts + 3, minimum, minimum + 3);
}

// A query key that repeats keeps its last value. For src=bgprobe, the probe line also goes to
// stdout, flushed at once so it shows up right away, besides the folded log.
Task<HttpResponse> handle_health(HttpState state, std::map<std::string, std::string> query) {
  auto src = query.find("src");
  if (src != query.end() && src->second == "bgprobe") {
    write_log_folded(LogLevel::Info, log_target::http_server, "bgprobe", http_text::kLogBgProbe);
    std::fputs(std::string(http_text::kLogBgProbe).append("\n").c_str(), stdout);
    std::fflush(stdout);
  }
  Identity identity = co_await read_identity(state);
  co_return json_response(200, sorted_object({{"ok", true},
                                              {"name", identity.name},
                                              {"deviceId", identity.device_id},
                                              {"version", API_VERSION}}));
}

Task<HttpResponse> handle_info(HttpState state) {
  Identity identity = co_await read_identity(state);
  co_return json_response(200, sorted_object({{"name", identity.name},
                                              {"deviceId", identity.device_id},
                                              {"port", identity.port},
                                              {"version", API_VERSION}}));
}

// Only refuses. It always answers 426, naming the protocol and API version the phone should move
// to.
HttpResponse handle_v1_legacy() {
  write_log_folded(LogLevel::Warn, log_target::http_server, "legacy", http_text::kLogLegacy);
  return json_response(426, sorted_object({{"error", http_text::kProtocolTooOld},
                                           {"message", http_text::kProtocolTooOldMessage},
                                           {"protocol", kProtocolName},
                                           {"version", API_VERSION}}));
}

namespace {

// The first of the phone's texts that is longer than the table keeps, as a refusal.
std::optional<HttpResponse> refuse_long_texts(const V2RegisterDto& body) {
  // Sizes and limits are in bytes. An absent appVersion counts as size 0, so it always passes.
  struct Field {
    std::string_view key;
    std::size_t size;
    std::size_t limit;
  };
  const Field fields[] = {
      {"alias", body.alias.size(), kMaxPhoneNameBytes},
      {"deviceId", body.device_id.size(), kMaxDeviceIdBytes},
      {"appVersion", body.app_version ? body.app_version->size() : 0, kMaxAppVersionBytes},
  };
  // The fields are checked in table order, so when alias and deviceId are both too long, only
  // alias is named in the 400.
  for (const auto& field : fields) {
    if (field.size > field.limit) {
      return text_response(
          400, fmt::format(fmt::runtime(http_text::kTextTooLong), field.key, field.limit));
    }
  }
  return std::nullopt;
}

}  // namespace

Task<HttpResponse> handle_v2_register(HttpState state, V2RegisterDto body) {
  // The length refusal comes before any logging or storage, so over-long texts are never written
  // anywhere.
  if (auto refusal = refuse_long_texts(body)) co_return std::move(*refusal);
  log_debug(log_target::http_server, "{}",
            fmt::format(fmt::runtime(http_text::kLogRegister), body.alias, body.device_id));
  // An outdated or absent version does not refuse the phone. It is logged and reported back as
  // peerOutdated.
  bool outdated = peer_version_outdated(body.app_version);
  if (outdated) {
    // When no version was sent, the log shows the minimum in angle brackets in its place.
    write_log_folded(
        LogLevel::Warn, log_target::http_server, "peer_outdated",
        fmt::format(fmt::runtime(http_text::kLogPeerOutdated), body.alias,
                    body.app_version.value_or("<" + version_text(MIN_PEER_VERSION) + ">"),
                    MIN_PEER_VERSION.major, MIN_PEER_VERSION.minor, MIN_PEER_VERSION.patch));
  }
  // A device id that is empty or only white space is not stored, but the phone still gets the full
  // reply.
  if (!utf8::trim(body.device_id).empty()) {
    co_await state.paired_phones->upsert_phone(body.device_id, body.alias, body.app_version);
  }
  Identity identity = co_await read_identity(state);
  co_return json_response(200, sorted_object({{"name", identity.name},
                                              {"deviceId", identity.device_id},
                                              {"port", identity.port},
                                              {"version", API_VERSION},
                                              {"protocol", kProtocolName},
                                              {"minPeerVersion", version_text(MIN_PEER_VERSION)},
                                              {"peerOutdated", outdated}}));
}

}  // namespace orvanto
