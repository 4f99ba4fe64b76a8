// Fuzzes the form-urlencoded query decoder and the typed queries built on it: decoded text is
// always valid UTF-8, and a number is taken exactly when it is written as plain digits that fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "http/http_query.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// What a query number must be: an optional "+", then digits, and no more than 2^64 - 1.
void check_number(std::string_view text) {
  auto parsed = orvanto::parse_query_u64(text);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
  if (!all_digits) {
    check(!parsed);
    return;
  }
  std::string_view significant =
      digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  constexpr std::string_view kMax = "18446744073709551615";
  bool fits = significant.size() < kMax.size() ||
              (significant.size() == kMax.size() && significant <= kMax);
  check(parsed.ok() == fits);
  if (parsed)
    check(std::to_string(*parsed) == (significant.empty() ? "0" : std::string(significant)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : orvanto::decode_form(query)) {
    check(orvanto::utf8::is_valid(key) && orvanto::utf8::is_valid(value));
  }
  (void)orvanto::query_free_map(query);
  (void)orvanto::decode_upload_query(query);
  (void)orvanto::decode_session_query(query);
  (void)orvanto::decode_asset_query(query);
  auto page = orvanto::decode_page_query(query);
  if (!page) check(!page.error().empty());
  check_number(query);
  return 0;
}
