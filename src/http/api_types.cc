#include "http/api_types.h"

#include <span>

#include "http/http_texts.h"

namespace orvanto {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<JsonError> read_register(JsonDecodeContext& ctx, const JsonNode& node,
                                       V2RegisterDto& out) {
  const JsonField fields[] = {
      {"alias", true,
       [&out](JsonDecodeContext& c, const JsonNode& n) { return read_string(c, n, out.alias); }},
      {"deviceId", false,
       [&out](JsonDecodeContext& c, const JsonNode& n) {
         return read_string(c, n, out.device_id);
       }},
      {"appVersion", false,
       [&out](JsonDecodeContext& c, const JsonNode& n) {
         return read_optional_string(c, n, out.app_version);
       }},
  };
  return decode_struct(ctx, node, {"struct V2RegisterDto"}, fields);
}

std::optional<JsonError> read_file_dto(JsonDecodeContext& ctx, const JsonNode& node, FileDto& out) {
  const JsonField fields[] = {
      {"id", true,
       [&out](JsonDecodeContext& c, const JsonNode& n) { return read_string(c, n, out.id); }},
      {"fileName", true,
       [&out](JsonDecodeContext& c, const JsonNode& n) {
         return read_string(c, n, out.file_name);
       }},
      {"size", true,
       [&out](JsonDecodeContext& c, const JsonNode& n) { return read_u64(c, n, out.size); }},
      {"mtimeMs", false,
       [&out](JsonDecodeContext& c, const JsonNode& n) {
         return read_optional_i64(c, n, out.mtime_ms);
       }},
      {"albumName", false,
       [&out](JsonDecodeContext& c, const JsonNode& n) {
         return read_optional_string(c, n, out.album_name);
       }},
  };
  return decode_struct(ctx, node, {"struct FileDto"}, fields);
}

std::optional<JsonError> read_files(JsonDecodeContext& ctx, const JsonNode& node, FileMap& out) {
  if (!node.is_object()) return invalid_type(ctx, node, "a map");
  out.clear();
  for (const auto& [key, value] : node.members) {
    FileDto file;
    ctx.push(key);
    auto error = read_file_dto(ctx, value, file);
    ctx.pop();
    if (error) return error;
    out[key] = std::move(file);
  }
  return std::nullopt;
}

std::optional<JsonError> read_prepare(JsonDecodeContext& ctx, const JsonNode& node,
                                      V2PrepareUploadDto& out) {
  const JsonField fields[] = {
      {"info", true,
       [&out](JsonDecodeContext& c, const JsonNode& n) { return read_register(c, n, out.info); }},
      {"files", true,
       [&out](JsonDecodeContext& c, const JsonNode& n) { return read_files(c, n, out.files); }},
  };
  return decode_struct(ctx, node, {"struct V2PrepareUploadDto"}, fields);
}

template <class T, class Reader>
Result<T, BodyError> read_body(std::string_view text, Reader reader) {
  std::string_view value = text.substr(0, first_json_value_length(text));
  auto parsed = parse_json_strict(value);
  if (!parsed) return fail(BodyError{true, parsed.error().text()});
  JsonDecodeContext ctx(value);
  T out;
  if (auto error = reader(ctx, *parsed, out)) {
    bool syntax = error->message == http_text::kTrailingCharacters;
    return fail(BodyError{syntax, error->text_with_path()});
  }
  return out;
}

}  // namespace

std::size_t first_json_value_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_json_space(text[i])) ++i;
  if (i == text.size()) return text.size();
  char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return text.size();
  }
  // A number or a literal ends at white space or at a structural character.
  while (i < text.size() && !is_json_space(text[i]) && text[i] != '{' && text[i] != '[' &&
         text[i] != '}' && text[i] != ']' && text[i] != ',' && text[i] != ':' && text[i] != '"') {
    ++i;
  }
  return i;
}

Result<V2RegisterDto, BodyError> read_register_body(std::string_view text) {
  return read_body<V2RegisterDto>(text, read_register);
}

Result<V2PrepareUploadDto, BodyError> read_prepare_upload_body(std::string_view text) {
  return read_body<V2PrepareUploadDto>(text, read_prepare);
}

}  // namespace orvanto
