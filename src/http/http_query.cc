/*
 * Decodes query strings. decode_form splits and percent-decodes the pairs, and query_free_map
 * folds them into a map. Each typed decoder builds a table of QueryField entries whose callbacks
 * write into its result struct through captured references, and decode_fields drives that table.
 * decode_fields refuses a repeated key, a value that fails its callback, or a missing required
 * key, with texts from http_text. Text fields are required; number fields are optional and keep
 * the struct's defaults when absent.
 */
#include "http/http_query.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <optional>
#include <span>

#include "core/percent_encoding.h"
#include "core/utf8.h"
#include "http/http_texts.h"

namespace orvanto {
namespace {

std::string decode_component(std::string_view text) {
  return percent_decode_lossy(text, PlusMeans::Space);
}

// One key of a typed query: its name, whether it must be there, and how its text is taken.
struct QueryField {
  std::string_view name;
  bool required = true;
  // Gives refusal text or nothing. It holds a reference to the member it fills, so the field must
  // not outlive the struct it writes into.
  std::function<std::optional<std::string>(const std::string&)> take;
};

// Reads the pairs in the order they were sent, so the first fault met is the one reported,
// then names the first missing required key in declaration order.
std::optional<std::string> decode_fields(std::string_view query, std::span<QueryField> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : decode_form(query)) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
      // Keys that the table does not name are skipped. With "sessionId=a&x=1", only sessionId is
      // taken.
      if (fields[f].name != key) continue;
      // A second occurrence is refused even when it repeats the same value.
      if (seen[f]) return fmt::format(fmt::runtime(http_text::kDuplicateField), key);
      seen[f] = true;
      if (auto error = fields[f].take(value)) return error;
      break;
    }
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (!seen[f] && fields[f].required) {
      return fmt::format(fmt::runtime(http_text::kMissingField), fields[f].name);
    }
  }
  return std::nullopt;
}

QueryField text_field(std::string_view name, std::string& out) {
  return {name, true, [&out](const std::string& value) -> std::optional<std::string> {
            out = value;
            return std::nullopt;
          }};
}

QueryField number_field(std::string_view name, std::uint64_t& out) {
  return {name, false, [&out](const std::string& value) -> std::optional<std::string> {
            auto parsed = parse_query_u64(value);
            if (!parsed) return parsed.error();
            out = *parsed;
            return std::nullopt;
          }};
}

}  // namespace

// "a=1&b&&c=" gives (a,1), (b,""), (c,""). A piece without "=" gets an empty value, and empty
// pieces, from "&&" or a trailing "&", are dropped.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The test is "<=" so that the last piece, after the final "&", is visited too. With no "&"
  // left, end + 1 passes the size and ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
      pairs.emplace_back(decode_component(key), decode_component(value));
    }
    start = end + 1;
  }
  return pairs;
}

std::map<std::string, std::string> query_free_map(std::string_view query) {
  std::map<std::string, std::string> map;
  for (auto& [key, value] : decode_form(query)) map[std::move(key)] = std::move(value);
  return map;
}

Result<std::uint64_t, std::string> parse_query_u64(std::string_view text) {
  // "" gets the empty-text refusal. "+" alone and "-1" get the invalid-digit refusal.
  if (text.empty()) return fail(std::string(http_text::kIntegerEmpty));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(std::string(http_text::kIntegerInvalidDigit));
  // Digit by digit, so the first fault met decides the text.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(std::string(http_text::kIntegerInvalidDigit));
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The bound is checked before multiplying: value*10+digit fits exactly when value <=
    // (max-digit)/10. So "18446744073709551615" is accepted, and "...616" fails at its last digit,
    // since 1844674407370955161 > 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail(std::string(http_text::kIntegerTooLarge));
    }
    value = value * 10 + digit;
  }
  return value;
}

Result<UploadQuery, std::string> decode_upload_query(std::string_view query) {
  UploadQuery out;
  QueryField fields[] = {text_field("sessionId", out.session_id), text_field("fileId", out.file_id),
                         text_field("token", out.token)};
  if (auto error = decode_fields(query, fields)) return fail(std::move(*error));
  return out;
}

Result<SessionQuery, std::string> decode_session_query(std::string_view query) {
  SessionQuery out;
  QueryField fields[] = {text_field("sessionId", out.session_id)};
  if (auto error = decode_fields(query, fields)) return fail(std::move(*error));
  return out;
}

Result<AssetQuery, std::string> decode_asset_query(std::string_view query) {
  AssetQuery out;
  QueryField fields[] = {text_field("assetId", out.asset_id)};
  if (auto error = decode_fields(query, fields)) return fail(std::move(*error));
  return out;
}

Result<PageQuery, std::string> decode_page_query(std::string_view query) {
  PageQuery out;
  // Both keys are optional, so an empty query gives offset 0 and limit 200.
  QueryField fields[] = {number_field("offset", out.offset), number_field("limit", out.limit)};
  if (auto error = decode_fields(query, fields)) return fail(std::move(*error));
  return out;
}

}  // namespace orvanto
