// Query strings: application/x-www-form-urlencoded decoding and the typed queries of the routes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace orvanto {

// Splits on "&", key and value at the first "=", decodes percent escapes and "+" (a space).
// Bytes that are not UTF-8 after decoding become U+FFFD; a bad escape stays as written.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view query);

// A free map of the query: when a key repeats, its last value counts. Never refused.
std::map<std::string, std::string> query_free_map(std::string_view query);

// Decimal digits with an optional leading "+", as an unsigned 64-bit number, or the refusal text.
Result<std::uint64_t, std::string> parse_query_u64(std::string_view text);

struct UploadQuery {
  std::string session_id;
  std::string file_id;
  std::string token;
};
struct SessionQuery {
  std::string session_id;
};
struct AssetQuery {
  std::string asset_id;
};
struct PageQuery {
  std::uint64_t offset = 0;
  std::uint64_t limit = 200;
};

// Each gives the query or the description of its fault ("missing field `token`").
Result<UploadQuery, std::string> decode_upload_query(std::string_view query);
Result<SessionQuery, std::string> decode_session_query(std::string_view query);
Result<AssetQuery, std::string> decode_asset_query(std::string_view query);
Result<PageQuery, std::string> decode_page_query(std::string_view query);

}  // namespace orvanto
