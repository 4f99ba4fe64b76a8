/*
 * Implements the plain request and response records: header lookup by name without regard to ASCII
 * case (shared by requests and responses), the three reply builders, closing a file body's
 * descriptor, and a body source that hands out in-memory bytes in order.
 */
#include "http/http_message.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace orvanto {

// Only A to Z are folded, so any other byte, including a non-ASCII one, must match exactly. Names
// of different length fail before any byte is compared.
bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
// The first header in list order wins. The pointer points into the vector, so it stays valid only
// until the headers change.
const std::string* find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header_name_equals(header.name, name)) return &header.value;
  }
  return nullptr;
}
}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

const std::string* HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

// A negative descriptor means there is nothing to close.
FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

HttpResponse text_response(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", std::string(kTextContentType)});
  response.body = std::move(body);
  return response;
}

HttpResponse json_response(int status, const Json& value) {
  HttpResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", std::string(kJsonContentType)});
  response.body = to_compact_json(value);
  return response;
}

HttpResponse empty_response(int status) {
  HttpResponse response;
  response.status = status;
  return response;
}

Task<Result<std::size_t, std::string>> MemoryBodySource::read(std::span<char> buffer) {
  // Once the offset reaches the end, n is 0, which callers take as the end of the body. Every
  // later read keeps giving 0.
  std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
  if (n > 0) std::memcpy(buffer.data(), bytes_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

}  // namespace orvanto
