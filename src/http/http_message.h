// The request and response records that route handlers work on: plain data, no HTTP framework,
// so every handler can be called and checked without a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "core/memory_return.h"
#include "core/result.h"
#include "core/runtime.h"

namespace orvanto {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Header names compare without regard to ASCII case.
bool header_name_equals(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the part of the target before "?", as sent
  std::string query;   // the part after "?", empty when there is none
  std::vector<HttpHeader> headers;
  std::string body;  // filled only for routes whose body is read whole

  // The first value of the header, or nullptr.
  const std::string* header(std::string_view name) const;
};

// An open file sent as a response body; the descriptor is closed when the last owner goes.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd() const { return fd_; }
  std::uint64_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t length_;
};

struct HttpResponse {
  int status = 200;
  std::vector<HttpHeader> headers;  // written in this order
  std::string body;
  std::shared_ptr<FileBody> file;  // when set, the body is this file (the string is unused)

  const std::string* header(std::string_view name) const;
};

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/json";

// A plain-text reply (refusals and errors).
HttpResponse text_response(int status, std::string body);
// A compact JSON reply.
HttpResponse json_response(int status, const Json& value);
// A reply without a body or Content-Type (404, 405).
HttpResponse empty_response(int status);

// The rest of a body that a route may move from the connection's socket on its own.
struct DirectBody {
  int socket = -1;
  std::uint64_t remaining = 0;
  std::chrono::milliseconds idle_timeout{};  // the longest silence a read allows
};

// How a direct move failed, if it did: a socket error, the peer's early end, or silence.
struct DirectFailure {
  std::error_code error;
  bool closed = false;
  bool timed_out = false;
  bool failed() const { return error || closed || timed_out; }
};

// The body of a request, read piece by piece as it arrives.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills the start of `buffer` with the next bytes of the body and gives their count; 0 means
  // the body has ended. A failure gives the reason as text.
  virtual Task<Result<std::size_t, std::string>> read(std::span<char> buffer) = 0;
  // The bytes still to come, when the sender declared them (Content-Length).
  virtual std::optional<std::uint64_t> remaining_length() const { return std::nullopt; }

  // The connection itself, when the rest of the body can be taken straight from its socket
  // (a body of known length with nothing buffered ahead of it); nothing for any other source.
  // While the caller moves bytes from `socket`, no other read may happen.
  virtual std::optional<DirectBody> take_direct() { return std::nullopt; }
  // Ends a direct move that took `moved` bytes of the body; on failure gives the text a read
  // would have given for it.
  virtual std::string end_direct(std::uint64_t moved, const DirectFailure& failure) {
    (void)moved;
    (void)failure;
    return {};
  }

  // The room in the server's memory budget that a body read whole holds, its bytes as they
  // arrive and what the route makes of it (the records read from it, the reply), until the
  // reply has been written; no budget for any other body.
  virtual MemoryHold& memory() { return unlimited_memory(); }
};

// A body held in memory (tests, and requests whose body was read already).
class MemoryBodySource final : public BodySource {
 public:
  explicit MemoryBodySource(std::string bytes) : bytes_(std::move(bytes)) {}
  Task<Result<std::size_t, std::string>> read(std::span<char> buffer) override;

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

}  // namespace orvanto
