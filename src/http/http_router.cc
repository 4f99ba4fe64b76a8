/*
 * Routes requests in two steps. Router::plan matches method and path against the fixed kRoutes
 * table before any body is read. It answers 404, 405 with an Allow list, 415 or 413 up front, or
 * gives back a RoutePlan. Router::run then carries out the plan: it reads whole bodies under the
 * plan's cap, decodes typed queries, and calls the handler for the route, turning decode faults
 * into 400, 413 or 422 texts. The prepare-upload work is moved onto the blocking pool, and the
 * body text's memory is given back before the records are handled.
 */
#include "http/http_router.h"

#include <fmt/format.h>

#include <array>

#include "http/http_routes.h"
#include "http/http_texts.h"

namespace orvanto {
namespace {

// body_limit is read only for BodyUse::Whole entries and is 0 for the rest.
struct RouteEntry {
  std::string_view method;
  std::string_view path;  // ":id" stands for any one non-empty segment
  RouteId route;
  BodyUse body;
  std::size_t body_limit;
};

// The v2 group, then the legacy group of protocol v1 paths that are only refused.
constexpr std::array kRoutes{
    RouteEntry{"GET", "/health", RouteId::Health, BodyUse::Ignored, 0},
    RouteEntry{"GET", "/api/info", RouteId::Info, BodyUse::Ignored, 0},
    RouteEntry{"GET", "/api/orvanto/v2/info", RouteId::Info, BodyUse::Ignored, 0},
    RouteEntry{"POST", "/api/orvanto/v2/register", RouteId::Register, BodyUse::Whole,
               kRegisterBodyLimit},
    RouteEntry{"POST", "/api/orvanto/v2/prepare-upload", RouteId::PrepareUpload, BodyUse::Whole,
               kPrepareUploadBodyLimit},
    RouteEntry{"POST", "/api/orvanto/v2/upload", RouteId::Upload, BodyUse::Streamed, 0},
    RouteEntry{"POST", "/api/orvanto/v2/cancel", RouteId::Cancel, BodyUse::Ignored, 0},
    RouteEntry{"GET", "/api/orvanto/v2/files", RouteId::Files, BodyUse::Ignored, 0},
    RouteEntry{"GET", "/api/orvanto/v2/download", RouteId::Download, BodyUse::Ignored, 0},
    RouteEntry{"GET", "/api/orvanto/v2/thumb", RouteId::Thumb, BodyUse::Ignored, 0},
    RouteEntry{"POST", "/sync/check", RouteId::Legacy, BodyUse::Ignored, 0},
    RouteEntry{"PUT", "/upload/:id", RouteId::Legacy, BodyUse::Ignored, 0},
    RouteEntry{"GET", "/upload/:id/offset", RouteId::Legacy, BodyUse::Ignored, 0},
};

// ":id" takes everything up to the next "/" or the end. "/upload/:id/offset" matches
// "/upload/abc/offset", but not "/upload//offset" (an empty segment) or "/upload/abc" (the pattern
// is left over). Other bytes compare exactly, case included, and the whole path must be used up,
// so "/health/" does not match "/health".
bool path_matches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty()) {
    if (pattern.starts_with(":id")) {
      std::size_t end = path.find('/');
      std::string_view segment = path.substr(0, end);
      if (segment.empty()) return false;
      pattern.remove_prefix(3);
      path.remove_prefix(segment.size());
      continue;
    }
    if (path.empty() || pattern.front() != path.front()) return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
  }
  return path.empty();
}

// The token characters of HTTP field syntax: letters, digits and the listed symbols.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only spaces and tabs count as white space here.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One "name=value" parameter, the value a token or a quoted string.
bool is_media_parameter(std::string_view parameter) {
  // Space around "=" is trimmed. A quoted value is accepted on its outer quotes alone, without
  // looking at what is inside them.
  std::size_t eq = parameter.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = trim_ows(parameter.substr(0, eq));
  std::string_view value = trim_ows(parameter.substr(eq + 1));
  if (!is_token(name)) return false;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return true;
  return is_token(value);
}

HttpResponse refuse_query(const std::string& description) {
  return text_response(400, fmt::format(fmt::runtime(http_text::kBadQuery), description));
}

// too_large is tested first, so it wins when both flags are set: 413, then 400 for syntax, else
// 422.
HttpResponse refuse_body(const BodyError& error) {
  if (error.too_large) return text_response(413, std::string(http_text::kBodyTooLong));
  if (error.syntax) {
    return text_response(400,
                         fmt::format(fmt::runtime(http_text::kBodyNotJson), error.description));
  }
  return text_response(422,
                       fmt::format(fmt::runtime(http_text::kBodyWrongShape), error.description));
}

// Reads the whole body, refusing it as soon as it grows past the cap.
Task<Result<std::string, HttpResponse>> read_whole_body(BodySource& source, std::size_t limit) {
  std::string body;
  // Room for the declared length up front: growing a body of megabytes step by step copies it
  // over and over on the connection thread, and each step holds the old and the new copy at
  // once. The server has admitted that length into its budget for bodies; pages not yet
  // written take no memory.
  if (auto declared = source.remaining_length()) {
    // The declared length is capped at the limit, so a source that declares more than the cap
    // never reserves more than the cap.
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, limit)));
  }
  // 64 KiB per read. The buffer lives in the coroutine frame, not on the thread stack.
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    auto got = co_await source.read(chunk);
    if (!got) {
      co_return fail(
          text_response(400, fmt::format(fmt::runtime(http_text::kBodyUnreadable), got.error())));
    }
    if (*got == 0) break;
    // The check comes before the append, so the body never grows past the limit. A body of exactly
    // limit bytes passes. With limit 100, 90 bytes held and 20 arriving, the answer is 413.
    if (body.size() + *got > limit) {
      co_return fail(text_response(413, std::string(http_text::kBodyTooLong)));
    }
    body.append(chunk.data(), *got);
  }
  co_return body;
}

}  // namespace

// The text is taken by value so it can be freed here. Swapping with an empty string releases the
// buffer, which clear() alone would keep. The parse must run first, because the records are read
// from this text.
Task<HttpResponse> prepare_upload_from_text(HttpState state, std::string text, MemoryHold& memory) {
  auto dto = read_prepare_upload_body(text, memory);
  // The text is done with: it is freed, and its room goes to the work on the records.
  std::uint64_t text_bytes = text.size();
  std::string().swap(text);
  memory.give_back(text_bytes);
  if (!dto) co_return refuse_body(dto.error());
  co_return co_await handle_v2_prepare_upload(std::move(state), std::move(*dto), memory);
}

// Any control byte other than tab, or any non-ASCII byte, refuses the value. "application/json;
// charset=utf-8", "application/vnd.api+json" and "APPLICATION/JSON;" pass. "text/json" and
// "application/json;;x=1" (an empty parameter that is not last) fail.
bool is_json_content_type(const std::string* value) {
  if (value == nullptr) return false;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  std::string_view text = *value;
  std::size_t semicolon = text.find(';');
  std::string_view essence = trim_ows(text.substr(0, semicolon));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = lower(essence.substr(0, slash));
  std::string subtype = lower(essence.substr(slash + 1));
  if (!is_token(type) || !is_token(subtype)) return false;
  while (semicolon != std::string_view::npos) {
    text.remove_prefix(semicolon + 1);
    semicolon = text.find(';');
    std::string_view parameter = trim_ows(text.substr(0, semicolon));
    if (parameter.empty() && semicolon == std::string_view::npos) break;  // a trailing ";"
    if (!is_media_parameter(parameter)) return false;
  }
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

// The first table entry whose path matches and whose method is equal wins, and a GET entry also
// serves HEAD. Each path-matching entry before that adds its method to Allow, with GET adding
// HEAD. POST to /api/orvanto/v2/info gives 405 with "Allow: GET,HEAD". A path that matches no
// entry gives 404.
std::variant<HttpResponse, RoutePlan> Router::plan(
    const HttpRequest& head, std::optional<std::uint64_t> content_length) const {
  const RouteEntry* found = nullptr;
  bool head_on_get = false;
  std::string allow;
  for (const auto& entry : kRoutes) {
    if (!path_matches(entry.path, head.path)) continue;
    if (entry.method == head.method) {
      found = &entry;
      break;
    }
    if (entry.method == "GET" && head.method == "HEAD") {
      found = &entry;
      head_on_get = true;
      break;
    }
    if (!allow.empty()) allow += ",";
    allow += entry.method;
    if (entry.method == "GET") allow += ",HEAD";
  }
  if (found == nullptr) {
    if (allow.empty()) return empty_response(404);
    HttpResponse refusal = empty_response(405);
    refusal.headers.push_back({"Allow", allow});
    return refusal;
  }
  RoutePlan plan{found->route, found->body, found->body_limit, head_on_get};
  if (plan.body == BodyUse::Whole) {
    // The type is checked before the length, so a non-JSON body of any size gets 415.
    if (!is_json_content_type(head.header("content-type"))) {
      return text_response(415, std::string(http_text::kExpectedJson));
    }
    // Only a declared length can be refused here. A body without one is held to the cap by
    // read_whole_body as its bytes arrive.
    if (content_length && *content_length > plan.body_limit) {
      return text_response(413, std::string(http_text::kBodyTooLong));
    }
  }
  return plan;
}

Task<HttpResponse> Router::run(const RoutePlan& plan, HttpRequest& request,
                               BodySource& body) const {
  switch (plan.route) {
    case RouteId::Health:
      co_return co_await handle_health(state_, query_free_map(request.query));
    case RouteId::Info:
      co_return co_await handle_info(state_);
    case RouteId::Legacy:
      co_return handle_v1_legacy();
    case RouteId::Register: {
      auto text = co_await read_whole_body(body, plan.body_limit);
      // A failed read already carries its reply (400 or 413), which is passed on as it is.
      if (!text) co_return std::move(text).error();
      auto dto = read_register_body(*text);
      if (!dto) co_return refuse_body(dto.error());
      co_return co_await handle_v2_register(state_, std::move(*dto));
    }
    case RouteId::PrepareUpload: {
      auto text = co_await read_whole_body(body, plan.body_limit);
      if (!text) co_return std::move(text).error();
      // An offer of a whole library is seconds of CPU work (reading, matching against the
      // index, tokens, the reply): it runs on the blocking pool, so the connection thread
      // keeps serving every other request meanwhile.
      auto job = prepare_upload_from_text(state_, std::move(*text), body.memory());
      co_return co_await asio::co_spawn(blocking_pool(), std::move(job), asio::use_awaitable);
    }
    case RouteId::Upload: {
      auto query = decode_upload_query(request.query);
      if (!query) co_return refuse_query(query.error());
      co_return co_await handle_v2_upload(state_, std::move(*query), body);
    }
    case RouteId::Cancel: {
      auto query = decode_session_query(request.query);
      if (!query) co_return refuse_query(query.error());
      co_return co_await handle_v2_cancel(state_, std::move(*query));
    }
    case RouteId::Files: {
      auto query = decode_page_query(request.query);
      if (!query) co_return refuse_query(query.error());
      co_return co_await handle_v2_files(state_, request, *query);
    }
    case RouteId::Download: {
      auto query = decode_asset_query(request.query);
      if (!query) co_return refuse_query(query.error());
      co_return co_await handle_v2_download(state_, request, std::move(*query));
    }
    case RouteId::Thumb: {
      auto query = decode_asset_query(request.query);
      if (!query) co_return refuse_query(query.error());
      co_return co_await handle_v2_thumb(state_, request, std::move(*query));
    }
  }
  // Reached only for a route value that none of the cases above names.
  co_return empty_response(404);
}

Router build_router(HttpState state) { return Router(std::move(state)); }

}  // namespace orvanto
