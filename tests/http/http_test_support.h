// What the HTTP tests share: the handler state over a temporary storage folder, a way to run
// one request through the router without a socket, and a small blocking client for tests
// against a real server on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/paired_phones.h"
#include "core/progress_bubble.h"
#include "core/session_registry.h"
#include "core/storage_index.h"
#include "http/http_router.h"
#include "http/http_routes.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace orvanto::testing {

inline constexpr std::string_view kPairToken = "0123456789abcdef0123456789abcdef";

// The five handles over a fresh storage folder, with a recording shell and a manual clock.
struct HttpWorld {
  TempDir dir;
  std::filesystem::path storage = dir / "storage";
  RecordingShell shell;
  ManualClock clock;
  std::shared_ptr<HttpServerControl> control;
  HttpState state;

  HttpWorld() {
    std::filesystem::create_directories(storage);
    AppConfig config;
    config.server_port = 8765;
    config.storage_path = storage.string();
    config.device_name = "Studio PC";
    config.device_id = "pc-device-id";
    config.auth_token = std::string(kPairToken);
    config.folder_mode = "album";
    control = http_server_control_new(
        std::make_shared<SharedConfig>(config), storage_index_new(storage.string()),
        progress_bubble_new(shell, clock), PairedPhoneStore::load(dir / "paired_phones.json"));
    state = http_state_from(*control);
  }

  template <class F>
  void edit_config(F change) {
    run_task([this, change]() -> Task<void> {
      auto config = co_await state.config->write();
      change(*config);
    }());
  }

  // A session for one phone with the given files; gives (session id, tokens).
  SessionCreated open_session(const std::string& device_id, const std::string& alias,
                              FileMap files) {
    auto created = state.sessions->create_session(device_id, alias, std::move(files));
    if (!created) throw std::runtime_error("session refused");
    return *created;
  }
};

// A budget of memory with `room` bytes that notes what it holds and the most it held.
class TestBudget final : public MemoryHold {
 public:
  explicit TestBudget(std::uint64_t room) : room_(room) {}
  bool take(std::uint64_t bytes) override {
    if (held + bytes > room_) return false;
    held += bytes;
    peak = std::max(peak, held);
    return true;
  }
  void give_back(std::uint64_t bytes) override { held -= bytes; }
  std::uint64_t held = 0;
  std::uint64_t peak = 0;

 private:
  std::uint64_t room_;
};

inline FileDto file_dto(std::string id, std::string name, std::uint64_t size = 0,
                        std::optional<std::int64_t> mtime = std::nullopt,
                        std::optional<std::string> album = std::nullopt) {
  return FileDto{std::move(id), std::move(name), size, mtime, std::move(album)};
}

inline HttpRequest make_request(std::string method, std::string target,
                                std::vector<HttpHeader> headers = {}) {
  HttpRequest request;
  request.method = std::move(method);
  auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  request.headers = std::move(headers);
  return request;
}

// One request through plan() and run(), as the server does it, with the body in memory.
inline HttpResponse route(const HttpState& state, HttpRequest request, std::string body = {}) {
  Router router = build_router(state);
  auto planned =
      router.plan(request, body.empty() ? std::nullopt : std::optional<std::uint64_t>(body.size()));
  if (auto* refusal = std::get_if<HttpResponse>(&planned)) return *refusal;
  RoutePlan plan = std::get<RoutePlan>(planned);
  MemoryBodySource source(std::move(body));
  return run_task(router.run(plan, request, source));
}

inline HttpResponse post_json(const HttpState& state, std::string path, std::string body,
                              std::string content_type = "application/json") {
  return route(state, make_request("POST", std::move(path), {{"Content-Type", content_type}}),
               std::move(body));
}

inline Json body_json(const HttpResponse& response) { return Json::parse(response.body); }

// A reply read off the wire.
struct WireReply {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after it

  const std::string* header(std::string_view name) const {
    for (const auto& h : headers) {
      if (header_name_equals(h.name, name)) return &h.value;
    }
    return nullptr;
  }
};

// A blocking HTTP/1.1 client on one connection to 127.0.0.1.
class WireClient {
 public:
  // `from` picks the client's own loopback address (any of 127.0.0.0/8), as another host.
  explicit WireClient(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~WireClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool connected() const { return connected_; }

  // Sizes this client's receive buffer: a small one keeps what the server sends ahead small.
  void set_receive_buffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  // Reads replies as a slow reader does: at most `bytes` at a time, with `pause` before each.
  void read_slowly(std::size_t bytes, std::chrono::milliseconds pause) {
    read_piece_ = bytes;
    read_pause_ = pause;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response (a HEAD response has no body even with a Content-Length).
  std::optional<WireReply> read_reply(bool head = false) {
    std::size_t header_end;
    while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    WireReply reply;
    std::string head_text = pending_.substr(0, header_end);
    pending_.erase(0, header_end + 4);
    std::size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    reply.status = std::stoi(status_line.substr(9, 3));
    std::size_t at = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (at < head_text.size()) {
      std::size_t end = head_text.find("\r\n", at);
      if (end == std::string::npos) end = head_text.size();
      std::string line = head_text.substr(at, end - at);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.push_back({line.substr(0, colon), value});
      at = end + 2;
    }
    std::size_t length = 0;
    if (const std::string* declared = reply.header("Content-Length"))
      length = std::stoull(*declared);
    if (head || reply.status == 100) length = 0;
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    const std::string* connection = reply.header("Connection");
    reply.closed = connection != nullptr && *connection == "close";
    return reply;
  }

  std::optional<WireReply> exchange(std::string_view request, bool head = false) {
    if (!send(request)) return std::nullopt;
    return read_reply(head);
  }

  // True when a reply (or the end) has begun to arrive, without waiting for it.
  bool has_data() {
    if (!pending_.empty()) return true;
    char byte;
    if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK;  // a reset is an end too
  }

  // True when the server has closed the connection (reads end without data).
  // A read that times out is not an end.
  bool at_end() {
    if (!pending_.empty()) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      pending_.append(chunk, static_cast<std::size_t>(n));
      return false;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool fill() {
    char chunk[65536];
    if (read_pause_.count() > 0) std::this_thread::sleep_for(read_pause_);
    ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, read_piece_), 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
  std::size_t read_piece_ = 65536;
  std::chrono::milliseconds read_pause_{0};
};

inline std::string http_get(std::string_view target, std::string_view extra_headers = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extra_headers) + "\r\n";
}

inline std::string http_post(std::string_view target, std::string_view body,
                             std::string_view extra_headers = "") {
  return std::string("POST ") + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

}  // namespace orvanto::testing
