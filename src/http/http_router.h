// The route table of the phone API and the standard refusals made before a handler runs:
// 404, 405 with Allow, 415, 413, 400 and 422. The server asks plan() what a request needs from
// its header alone, then run() reads the query and the body and calls the handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http/http_message.h"
#include "http/http_state.h"

namespace orvanto {

// The default cap of a body read whole; the routes that read one set their own, lower cap.
inline constexpr std::uint64_t UPLOAD_BODY_LIMIT = 0x400000000ULL;
// A register carries a name, an id and a version (each bounded by the paired-phone table).
inline constexpr std::size_t kRegisterBodyLimit = 8 * 1024;
inline constexpr std::size_t kPrepareUploadBodyLimit = 64 * 1024 * 1024;

enum class RouteId {
  Health,
  Info,
  Register,
  PrepareUpload,
  Upload,
  Cancel,
  Files,
  Download,
  Thumb,
  Legacy,
};

enum class BodyUse {
  Ignored,   // the handler never reads it
  Whole,     // read into memory up to body_limit before the handler runs
  Streamed,  // the handler reads it piece by piece
};

struct RoutePlan {
  RouteId route = RouteId::Health;
  BodyUse body = BodyUse::Ignored;
  std::size_t body_limit = 0;
  bool head = false;  // a HEAD request on a GET route: answered like GET, without the body
};

// True for a Content-Type that names JSON: application/json or application/...+json, with
// parameters allowed, in printable ASCII.
bool is_json_content_type(const std::string* value);

class Router {
 public:
  explicit Router(HttpState state) : state_(std::move(state)) {}

  // What the request needs, judged from its method, path and headers: a refusal to send at
  // once, or the route and how its body is read. `content_length` is the declared length, when
  // the request declares one.
  std::variant<HttpResponse, RoutePlan> plan(const HttpRequest& head,
                                             std::optional<std::uint64_t> content_length) const;

  // Reads the route's query, then its body (a whole body from `body`, up to the plan's cap),
  // and runs the handler.
  Task<HttpResponse> run(const RoutePlan& plan, HttpRequest& request, BodySource& body) const;

  const HttpState& state() const { return state_; }

 private:
  HttpState state_;
};

// The route table for one server.
Router build_router(HttpState state);

}  // namespace orvanto
