// The route handlers of the phone API: plain functions from the parsed request to a response.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/api_types.h"
#include "http/http_message.h"
#include "http/http_query.h"
#include "http/http_state.h"

namespace orvanto {

inline constexpr std::string_view API_VERSION = "1.0.3";
inline constexpr std::string_view kProtocolName = "v2";
struct PeerVersion {
  std::uint32_t major, minor, patch;
};
inline constexpr PeerVersion MIN_PEER_VERSION{1, 0, 2};

// True when the phone app is older than MIN_PEER_VERSION or sent no version.
bool peer_version_outdated(const std::optional<std::string>& app_version);

Task<HttpResponse> handle_health(HttpState state, std::map<std::string, std::string> query);
Task<HttpResponse> handle_info(HttpState state);
Task<HttpResponse> handle_v2_register(HttpState state, V2RegisterDto body);
HttpResponse handle_v1_legacy();

// `memory` holds the room of the offer's records (taken as they were read) and takes what the
// work and the reply need; a budget that cannot hold them gives 413.
Task<HttpResponse> handle_v2_prepare_upload(HttpState state, V2PrepareUploadDto body,
                                            MemoryHold& memory = unlimited_memory());
// Reads the prepare-upload body and runs the handler (or refuses the body as the router does);
// the text's own room in `memory` goes back once it is read.
Task<HttpResponse> prepare_upload_from_text(HttpState state, std::string text,
                                            MemoryHold& memory = unlimited_memory());
// {"files":{key:token,...},"sessionId":s,"totalOnPc":n}, keys in byte order, in linear time.
[[nodiscard]] std::string prepare_upload_reply(const TokenMap& tokens, std::string_view session_id,
                                               std::size_t total_on_pc);

Task<HttpResponse> handle_v2_upload(HttpState state, UploadQuery query, BodySource& body);
Task<HttpResponse> handle_v2_cancel(HttpState state, SessionQuery query);

// The read-back routes need the pairing token header "x-kestrune-token".
inline constexpr std::string_view kPairTokenHeader = "x-kestrune-token";
Task<bool> check_pair_token(const HttpState& state, const HttpRequest& request);
Task<HttpResponse> handle_v2_files(HttpState state, const HttpRequest& request, PageQuery query);
Task<HttpResponse> handle_v2_download(HttpState state, const HttpRequest& request,
                                      AssetQuery query);
Task<HttpResponse> handle_v2_thumb(HttpState state, const HttpRequest& request, AssetQuery query);

}  // namespace orvanto
