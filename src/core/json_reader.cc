/*
 * Reads JSON strictly through the parser's SAX events and turns the result into typed values with
 * fixed refusal texts. CountingIterator feeds the parser and records how many bytes it has taken.
 * JsonEventReader::run drives the parse and turns parser failures into a JsonError with a line and
 * column from that count. TreeBuilder is one such reader: it builds a JsonNode tree that keeps
 * duplicate keys, key ends and value ends. JsonDecodeContext tracks the member path, and the
 * read_* functions and decode_struct check nodes against it and report errors at the node's
 * recorded offset.
 */
#include "core/json_reader.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>

namespace orvanto {
namespace {

// Input iterator that reports how many bytes the parser has consumed, so SAX events know where
// they are in the text.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // All iterators made by run share `base` and `consumed`. Each increment stores at - base there,
  // so the reader's consumed_ always equals the number of bytes the parser has pulled.
  const char* base = nullptr;
  const char* at = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    *consumed = static_cast<std::size_t>(at - base);
    return *this;
  }
  // The copy shares the same counter, so the count already includes this step when the old
  // position is returned.
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only the position is compared, because the first and last iterators share everything else.
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

// These are the bytes a JSON number may contain. scalar_end backs up over any other byte to find
// where a number really ends.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds the whole document as a JsonNode tree. parse_json_strict takes root_ only after run()
// reports no error.
class TreeBuilder final : public JsonEventReader {
 public:
  TreeBuilder(std::string_view text, std::size_t max_depth)
      : JsonEventReader(text), max_depth_(max_depth) {}

  // A default JsonNode is of type Null.
  bool null() override { return add_scalar(JsonNode{}, false); }
  bool boolean(bool value) override {
    JsonNode node;
    node.type = JsonNode::Type::Boolean;
    node.boolean = value;
    return add_scalar(std::move(node), false);
  }
  bool number_integer(number_integer_t value) override {
    JsonNode node;
    node.type = JsonNode::Type::Signed;
    node.signed_value = value;
    return add_scalar(std::move(node), true);
  }
  bool number_unsigned(number_unsigned_t value) override {
    JsonNode node;
    node.type = JsonNode::Type::Unsigned;
    node.unsigned_value = value;
    return add_scalar(std::move(node), true);
  }
  bool number_float(number_float_t value, const string_t&) override {
    JsonNode node;
    node.type = JsonNode::Type::Float;
    node.float_value = value;
    return add_scalar(std::move(node), true);
  }
  bool string(string_t& value) override {
    JsonNode node;
    node.type = JsonNode::Type::String;
    node.text = std::move(value);
    return add_scalar(std::move(node), false);
  }
  // The size hint is ignored. Vectors grow as members arrive.
  bool start_object(std::size_t) override { return open(JsonNode::Type::Object); }
  // The key is held until its value's event arrives, because attach and open add the member only
  // then. The end offset, just after the closing quote, is kept for "duplicate field" errors.
  bool key(string_t& value) override {
    pending_key_ = std::move(value);
    pending_key_end_ = offset();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Type::Array); }
  bool end_array() override { return close(); }

  JsonNode root_;

 private:
  // The root has been seen and no container is still open, so any further byte is trailing text.
  bool value_complete() const override { return have_root_ && stack_.empty(); }

  bool add_scalar(JsonNode node, bool is_number) {
    node.end = scalar_end(is_number);
    return attach(std::move(node));
  }

  bool attach(JsonNode node) {
    // With no open container, the scalar is the whole document.
    if (stack_.empty()) {
      root_ = std::move(node);
      have_root_ = true;
      return true;
    }
    JsonNode& parent = *stack_.back();
    if (parent.type == JsonNode::Type::Object) {
      parent.members.emplace_back(std::move(pending_key_), std::move(node));
      parent.key_ends.push_back(pending_key_end_);
    } else {
      parent.items.push_back(std::move(node));
    }
    return true;
  }

  // The depth check counts the container being opened. With max_depth 128, the 128th nested
  // bracket is accepted and the 129th stops the parse.
  bool open(JsonNode::Type type) {
    if (stack_.size() + 1 > max_depth_) return stop_too_deep();
    JsonNode node;
    node.type = type;
    node.begin = offset();
    // Containers are built in place: attach an empty one, then keep a pointer to it.
    if (stack_.empty()) {
      root_ = std::move(node);
      have_root_ = true;
      stack_.push_back(&root_);
      return true;
    }
    JsonNode& parent = *stack_.back();
    if (parent.type == JsonNode::Type::Object) {
      parent.members.emplace_back(std::move(pending_key_), std::move(node));
      parent.key_ends.push_back(pending_key_end_);
      // This pointer into the parent's vector stays valid because only the innermost container
      // grows. The parent gets no further element until this one closes and is popped.
      stack_.push_back(&parent.members.back().second);
    } else {
      parent.items.push_back(std::move(node));
      stack_.push_back(&parent.items.back());
    }
    return true;
  }

  bool close() {
    // The offset is just past the closing bracket, which becomes the container's end.
    stack_.back()->end = offset();
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  bool have_root_ = false;
  std::vector<JsonNode*> stack_;  // the open containers; only the innermost one grows
  std::string pending_key_;
  std::size_t pending_key_end_ = 0;
};

// Escapes only the double quote and the backslash. Every other byte, including control bytes, is
// copied as it is.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

JsonNode::JsonNode() = default;
JsonNode::JsonNode(const JsonNode&) = default;
JsonNode::JsonNode(JsonNode&&) noexcept = default;
JsonNode& JsonNode::operator=(const JsonNode&) = default;
JsonNode& JsonNode::operator=(JsonNode&&) noexcept = default;
JsonNode::~JsonNode() = default;

// Linear search that returns the first match, even when the key is repeated.
const JsonNode* JsonNode::find(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string JsonError::text() const {
  // A line of 0 means no position is known. error_at always sets line to at least 1.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::text_with_path() const {
  if (path.empty()) return text();
  return path + ": " + text();
}

std::optional<JsonError> JsonEventReader::run() {
  // The parser would skip a byte-order mark silently; JSON text must not start with one.
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
    return JsonDecodeContext(text_).error_at(1, "expected value");
  }
  // Resetting the count and the error lets the same reader be run again.
  consumed_ = 0;
  error_.reset();
  CountingIterator first{text_.data(), text_.data(), &consumed_};
  CountingIterator last{text_.data(), text_.data() + text_.size(), &consumed_};
  // The final true makes the parser require that only white space follows the value.
  bool ok = Json::sax_parse(first, last, this, nlohmann::detail::input_format_t::json, true);
  // An error already recorded by parse_error or stop_too_deep wins over the generic text below.
  if (error_) return std::move(error_);
  // A reader event returned false without recording an error. The parse ends with a generic
  // message at the current offset.
  if (!ok) return JsonDecodeContext(text_).error_at(consumed_, "invalid JSON");
  return std::nullopt;
}

bool JsonEventReader::parse_error(std::size_t, const std::string&,
                                  const nlohmann::detail::exception& ex) {
  // Only the first error is kept. Returning false stops the parser.
  if (error_) return false;
  // The parser reports "... parse error at line L, column C: <what>"; keep <what> and use the
  // position of what has been read so far.
  std::string what = ex.what();
  // If "column" is absent, the first find returns npos, the second also finds nothing, and the
  // whole exception text is kept.
  auto colon = what.find(": ", what.find("column"));
  std::string description = colon == std::string::npos ? what : what.substr(colon + 2);
  // Once the whole value has been read, any failure can only come from extra text after it,
  // whatever the parser said.
  if (value_complete()) {
    description = "trailing characters";
  } else if (description.find("end of input") != std::string::npos) {
    description = "EOF while parsing a value";
  }
  error_ = JsonDecodeContext(text_).error_at(consumed_, description);
  return false;
}

// Example: in "[12,3]" the parser has read "[12," when it reports 12, so consumed_ is 4. text_[3]
// is ',', so end drops to 3, and text_[2] is '2', so the loop stops at 3, just after "12".
std::size_t JsonEventReader::scalar_end(bool number) const {
  std::size_t end = consumed_;
  if (number) {
    // The lexer reads one character past a number before it knows the number ended.
    while (end > 0 && !is_number_char(text_[end - 1])) --end;
  }
  return end;
}

// An earlier error is kept. Returning false makes the parser stop.
bool JsonEventReader::stop_too_deep() {
  if (!error_) error_ = JsonDecodeContext(text_).error_at(consumed_, "recursion limit exceeded");
  return false;
}

Result<JsonNode, JsonError> parse_json_strict(std::string_view text, std::size_t max_depth) {
  TreeBuilder builder(text, max_depth);
  if (auto error = builder.run()) return fail(std::move(*error));
  return std::move(builder.root_);
}

// Object members are assigned through operator[], so a later duplicate key overwrites an earlier
// one. The final return covers a type value outside the enum.
Json to_json_value(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::Null: return nullptr;
    case JsonNode::Type::Boolean: return node.boolean;
    case JsonNode::Type::Signed: return node.signed_value;
    case JsonNode::Type::Unsigned: return node.unsigned_value;
    case JsonNode::Type::Float: return node.float_value;
    case JsonNode::Type::String: return node.text;
    case JsonNode::Type::Array: {
      Json array = Json::array();
      for (const auto& item : node.items) array.push_back(to_json_value(item));
      return array;
    }
    case JsonNode::Type::Object: {
      Json object = Json::object();
      for (const auto& [key, value] : node.members) object[key] = to_json_value(value);
      return object;
    }
  }
  return nullptr;
}

JsonError JsonDecodeContext::error_at(std::size_t offset, std::string message) const {
  JsonError error;
  error.path = path();
  error.message = std::move(message);
  offset = std::min(offset, text_.size());
  error.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = offset - line_start;
  return error;
}

// Names join with dots, and index segments attach directly. For example, "files", "[0]" and "name"
// give "files[0].name".
std::string JsonDecodeContext::path() const {
  std::string joined;
  for (const auto& segment : path_) {
    if (!joined.empty() && !segment.starts_with('[')) joined.push_back('.');
    joined += segment;
  }
  return joined;
}

std::string describe_unexpected(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::Null: return "null";
    case JsonNode::Type::Boolean: return fmt::format("boolean `{}`", node.boolean);
    case JsonNode::Type::Signed: return fmt::format("integer `{}`", node.signed_value);
    case JsonNode::Type::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
    case JsonNode::Type::Float: return fmt::format("floating point `{}`", node.float_value);
    case JsonNode::Type::String: return "string " + quote_for_message(node.text);
    case JsonNode::Type::Array: return "sequence";
    case JsonNode::Type::Object: return "map";
  }
  return "value";
}

namespace {
// Errors for containers point just after their opening bracket, and errors for scalars point just
// after the value.
std::size_t error_offset(const JsonNode& node) {
  return node.is_object() || node.is_array() ? node.begin : node.end;
}
}  // namespace

JsonError invalid_type(const JsonDecodeContext& ctx, const JsonNode& node,
                       std::string_view expected) {
  return ctx.error_at(error_offset(node),
                      fmt::format("invalid type: {}, expected {}", describe_unexpected(node), expected));
}

namespace {
// A Signed node is accepted only when it is non-negative and fits. Example: with T = uint16_t,
// 70000 gives "invalid value: integer `70000`, expected u16". A float, string or container gives
// "invalid type" instead.
template <class T>
std::optional<JsonError> read_unsigned(const JsonDecodeContext& ctx, const JsonNode& node, T& out,
                                       std::string_view name) {
  if (node.type == JsonNode::Type::Unsigned) {
    if (node.unsigned_value > std::numeric_limits<T>::max()) {
      return ctx.error_at(node.end, fmt::format("invalid value: integer `{}`, expected {}",
                                                node.unsigned_value, name));
    }
    out = static_cast<T>(node.unsigned_value);
    return std::nullopt;
  }
  if (node.type == JsonNode::Type::Signed) {
    if (node.signed_value >= 0 &&
        static_cast<std::uint64_t>(node.signed_value) <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(node.signed_value);
      return std::nullopt;
    }
    return ctx.error_at(node.end, fmt::format("invalid value: integer `{}`, expected {}",
                                              node.signed_value, name));
  }
  return invalid_type(ctx, node, name);
}
}  // namespace

std::optional<JsonError> read_string(const JsonDecodeContext& ctx, const JsonNode& node,
                                     std::string& out) {
  if (!node.is_string()) return invalid_type(ctx, node, "a string");
  out = node.text;
  return std::nullopt;
}

std::optional<JsonError> read_optional_string(const JsonDecodeContext& ctx, const JsonNode& node,
                                              std::optional<std::string>& out) {
  // Null clears `out` and counts as success.
  if (node.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!node.is_string()) return invalid_type(ctx, node, "a string");
  out = node.text;
  return std::nullopt;
}

std::optional<JsonError> read_bool(const JsonDecodeContext& ctx, const JsonNode& node, bool& out) {
  if (node.type != JsonNode::Type::Boolean) return invalid_type(ctx, node, "a boolean");
  out = node.boolean;
  return std::nullopt;
}

std::optional<JsonError> read_u16(const JsonDecodeContext& ctx, const JsonNode& node,
                                  std::uint16_t& out) {
  return read_unsigned(ctx, node, out, "u16");
}
std::optional<JsonError> read_u32(const JsonDecodeContext& ctx, const JsonNode& node,
                                  std::uint32_t& out) {
  return read_unsigned(ctx, node, out, "u32");
}
std::optional<JsonError> read_u64(const JsonDecodeContext& ctx, const JsonNode& node,
                                  std::uint64_t& out) {
  return read_unsigned(ctx, node, out, "u64");
}

std::optional<JsonError> read_i64(const JsonDecodeContext& ctx, const JsonNode& node,
                                  std::int64_t& out) {
  // Any Signed value fits. An Unsigned value fits only up to the int64 maximum.
  if (node.type == JsonNode::Type::Signed) {
    out = node.signed_value;
    return std::nullopt;
  }
  if (node.type == JsonNode::Type::Unsigned) {
    if (node.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return ctx.error_at(node.end, fmt::format("invalid value: integer `{}`, expected i64",
                                                node.unsigned_value));
    }
    out = static_cast<std::int64_t>(node.unsigned_value);
    return std::nullopt;
  }
  return invalid_type(ctx, node, "i64");
}

std::optional<JsonError> read_optional_i64(const JsonDecodeContext& ctx, const JsonNode& node,
                                           std::optional<std::int64_t>& out) {
  // Null empties `out`. Anything else must pass read_i64, and on failure `out` is left unchanged.
  if (node.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::int64_t value = 0;
  if (auto error = read_i64(ctx, node, value)) return error;
  out = value;
  return std::nullopt;
}

// Each member's key is matched against every field, so unknown keys are simply passed over. Only
// known keys are checked for repeats. The first failing field returns at once, and required fields
// are checked only after all members have been read.
std::optional<JsonError> decode_struct(JsonDecodeContext& ctx, const JsonNode& node,
                                       const StructForm& form, std::span<const JsonField> fields) {
  if (node.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t m = 0; m < node.members.size(); ++m) {
      const auto& [key, value] = node.members[m];
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].name != key) continue;
        if (seen[f]) {
          // The error points just after the repeated key, not at its value.
          return ctx.error_at(node.key_ends[m], fmt::format("duplicate field `{}`", key));
        }
        seen[f] = true;
        // The path segment is pushed for the nested read so its errors name the field, then popped
        // whatever the outcome.
        ctx.push(std::string(key));
        auto error = fields[f].read(ctx, value);
        ctx.pop();
        if (error) return error;
        break;
      }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!seen[f] && fields[f].required) {
        return ctx.error_at(node.end, fmt::format("missing field `{}`", fields[f].name));
      }
    }
    return std::nullopt;
  }
  if (node.is_array() && form.allow_positional) {
    // With 3 fields and 4 items, the error sits at the end of items[3], the first surplus item.
    if (node.items.size() > fields.size()) {
      return ctx.error_at(node.items[fields.size()].end, "trailing characters");
    }
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      ctx.push(fmt::format("[{}]", i));
      auto error = fields[i].read(ctx, node.items[i]);
      ctx.pop();
      if (error) return error;
    }
    // A shorter array is accepted when every field past its length is optional. A missing required
    // one gives "invalid length".
    for (std::size_t f = node.items.size(); f < fields.size(); ++f) {
      if (fields[f].required) {
        return ctx.error_at(node.end,
                            fmt::format("invalid length {}, expected {} with {} elements",
                                        node.items.size(), form.description, fields.size()));
      }
    }
    return std::nullopt;
  }
  // Anything else, or an array when positional input is off, is reported as the wrong type.
  return invalid_type(ctx, node, form.description);
}

}  // namespace orvanto
