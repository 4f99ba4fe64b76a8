// Fuzzes the strict JSON reader: any text either parses into a tree whose offsets stay inside
// the text, or gives an error with a position inside it; typed readers never fail on a tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"

namespace {

using orvanto::JsonDecodeContext;
using orvanto::JsonError;
using orvanto::JsonField;
using orvanto::JsonNode;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_offsets(const JsonNode& node, std::size_t size) {
  check(node.end <= size);
  if (node.is_object() || node.is_array()) check(node.begin <= node.end);
  check(node.key_ends.size() == node.members.size());
  for (std::size_t key_end : node.key_ends) check(key_end <= node.end);
  for (const auto& item : node.items) check_offsets(item, size);
  for (const auto& [key, value] : node.members) check_offsets(value, size);
}

void check_error(const JsonError& error, std::size_t size) {
  check(error.line >= 1);
  check(error.column <= size);
  check(!error.message.empty());
  (void)error.text_with_path();
}

// A record with a field of every kind, read from whatever the text holds.
void decode_sample(std::string_view text, const JsonNode& root) {
  std::string s;
  std::optional<std::string> os;
  bool b = false;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  std::optional<std::int64_t> oi64;
  const JsonField fields[] = {
      {"s", true, [&](JsonDecodeContext& c, const JsonNode& v) { return read_string(c, v, s); }},
      {"os", false,
       [&](JsonDecodeContext& c, const JsonNode& v) { return read_optional_string(c, v, os); }},
      {"b", false, [&](JsonDecodeContext& c, const JsonNode& v) { return read_bool(c, v, b); }},
      {"u16", false, [&](JsonDecodeContext& c, const JsonNode& v) { return read_u16(c, v, u16); }},
      {"u32", false, [&](JsonDecodeContext& c, const JsonNode& v) { return read_u32(c, v, u32); }},
      {"u64", false, [&](JsonDecodeContext& c, const JsonNode& v) { return read_u64(c, v, u64); }},
      {"i64", false, [&](JsonDecodeContext& c, const JsonNode& v) { return read_i64(c, v, i64); }},
      {"oi64", false,
       [&](JsonDecodeContext& c, const JsonNode& v) { return read_optional_i64(c, v, oi64); }},
  };
  JsonDecodeContext ctx(text);
  auto error = decode_struct(ctx, root, {"struct Sample", true}, fields);
  if (error) check_error(*error, text.size());
  (void)orvanto::describe_unexpected(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A shallow limit too, so the depth refusal is reached at every position.
  for (std::size_t depth : {std::size_t{128}, std::size_t{3}}) {
    auto parsed = orvanto::parse_json_strict(text, depth);
    if (!parsed) {
      check_error(parsed.error(), size);
      continue;
    }
    check_offsets(*parsed, size);
    // Strings the reader accepted are valid UTF-8, so writing the value back never throws.
    (void)orvanto::to_json_value(*parsed).dump();
    decode_sample(text, *parsed);
  }
  return 0;
}
