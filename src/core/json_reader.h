// Strict JSON reading: duplicate keys are kept so they can be refused, every value knows where
// it ends in the text (for "at line L column C"), nesting is capped, and typed readers give the
// program's fixed refusal texts ("missing field `x`", "invalid type: ..., expected ...").
// Large inputs can be read value by value as the parser meets them (JsonEventReader), with the
// same positions and the same refusal texts, without a tree of the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace orvanto {

struct JsonNode {
  enum class Type { Null, Boolean, Signed, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;  // the string value
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;  // document order, duplicates kept
  std::vector<std::size_t> key_ends;                      // byte offset after each member's key
  std::size_t begin = 0;                                  // offset after a container's opening bracket
  std::size_t end = 0;                                    // offset just after the value

  // Declared here and defaulted in the source, so a compiler that checks the members of
  // std::pair<std::string, JsonNode> early never needs them while JsonNode is incomplete.
  JsonNode();
  JsonNode(const JsonNode&);
  JsonNode(JsonNode&&) noexcept;
  JsonNode& operator=(const JsonNode&);
  JsonNode& operator=(JsonNode&&) noexcept;
  ~JsonNode();

  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }
  bool is_null() const { return type == Type::Null; }
  // The first member of that name, or nullptr.
  const JsonNode* find(std::string_view key) const;
};

struct JsonError {
  std::string path;     // member path inside the document ("info.alias", "files[0].name"), may be empty
  std::string message;  // "missing field `alias`"
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C" (no position when line is 0).
  std::string text() const;
  // "path: message at line L column C" when there is a path, else text().
  std::string text_with_path() const;
};

// Parses one JSON value; only white space may surround it. Depth is limited (128 by default).
Result<JsonNode, JsonError> parse_json_strict(std::string_view text, std::size_t max_depth = 128);

// The parser's events over one JSON text, each knowing how far into the text the parser has read:
// the base of readers that take a large text value by value instead of building its tree. A text
// that is not JSON gives the error parse_json_strict gives for it, provided the reader caps
// nesting the same way (stop_too_deep).
class JsonEventReader : public nlohmann::json_sax<Json> {
 public:
  explicit JsonEventReader(std::string_view text) : text_(text) {}

  // Parses the whole text with this reader's events; the error when the text is not one JSON
  // value (or the reader stopped it with stop_too_deep), else none.
  std::optional<JsonError> run();

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) final;
  bool binary(binary_t&) final { return false; }

 protected:
  std::string_view text() const { return text_; }
  // Bytes of the text read so far: at an event, the end of what it reports (after a container's
  // opening or closing bracket, after a key's closing quote).
  std::size_t offset() const { return consumed_; }
  // Where the scalar just reported ends: the parser reads one byte past a number.
  std::size_t scalar_end(bool number) const;
  // Whether the top-level value has been read whole (what follows it is "trailing characters").
  virtual bool value_complete() const = 0;
  // Ends the parse at a container nested deeper than the cap, as parse_json_strict does.
  bool stop_too_deep();

 private:
  std::string_view text_;
  std::size_t consumed_ = 0;
  std::optional<JsonError> error_;
};

// The parsed document as a plain value (later duplicates win; callers that care refuse them first).
Json to_json_value(const JsonNode& node);

// Where the decoder is inside the document; turns offsets into line/column.
class JsonDecodeContext {
 public:
  explicit JsonDecodeContext(std::string_view text) : text_(text) {}
  JsonError error_at(std::size_t offset, std::string message) const;
  void push(std::string segment) { path_.push_back(std::move(segment)); }
  void pop() { path_.pop_back(); }
  std::string path() const;

 private:
  std::string_view text_;
  std::vector<std::string> path_;
};

// How a value that did not fit is named in a refusal: its kind, and for a scalar its value
// (`string "x"`, "integer `5`", "boolean `true`", "null"; "map" and "sequence" for containers).
std::string describe_unexpected(const JsonNode& node);
// "invalid type: <unexpected>, expected <expected>" at the end of the node.
JsonError invalid_type(const JsonDecodeContext& ctx, const JsonNode& node, std::string_view expected);

// Typed readers. Each returns an error (with path and position) or fills `out`.
std::optional<JsonError> read_string(const JsonDecodeContext& ctx, const JsonNode& node, std::string& out);
std::optional<JsonError> read_optional_string(const JsonDecodeContext& ctx, const JsonNode& node,
                                              std::optional<std::string>& out);
std::optional<JsonError> read_bool(const JsonDecodeContext& ctx, const JsonNode& node, bool& out);
std::optional<JsonError> read_u16(const JsonDecodeContext& ctx, const JsonNode& node, std::uint16_t& out);
std::optional<JsonError> read_u32(const JsonDecodeContext& ctx, const JsonNode& node, std::uint32_t& out);
std::optional<JsonError> read_u64(const JsonDecodeContext& ctx, const JsonNode& node, std::uint64_t& out);
std::optional<JsonError> read_i64(const JsonDecodeContext& ctx, const JsonNode& node, std::int64_t& out);
std::optional<JsonError> read_optional_i64(const JsonDecodeContext& ctx, const JsonNode& node,
                                           std::optional<std::int64_t>& out);

// One field of a record: its JSON key, whether it must be present, and how to read its value.
struct JsonField {
  std::string_view name;
  bool required = false;
  std::function<std::optional<JsonError>(JsonDecodeContext&, const JsonNode&)> read;
};

struct StructForm {
  std::string_view description;  // "struct AppConfig"
  bool allow_positional = true;  // an array of the fields in declaration order is accepted too
};

// Reads a record from an object (keys in any order, unknown keys skipped, a repeated known key
// refused with "duplicate field `x`", a missing required one with "missing field `x`") or from
// a positional array. Errors come in document order, as a streaming reader would meet them.
std::optional<JsonError> decode_struct(JsonDecodeContext& ctx, const JsonNode& node,
                                       const StructForm& form, std::span<const JsonField> fields);

}  // namespace orvanto
