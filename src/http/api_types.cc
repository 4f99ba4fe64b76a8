#include "http/api_types.h"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "http/http_texts.h"

namespace orvanto {
namespace {

// How deeply a body's arrays and objects may nest; both readers below hold to it.
constexpr std::size_t kBodyMaxDepth = 128;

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

// Reads the usual shape of an offer straight into the records, without a node per value: a
// library of 100 000 files is some 600 000 values. It gives up on anything it is not sure of
// (an error, a record written as an array, a repeated field, deep nesting); the strict reader
// then reads the body again, so the answer and every refusal text stay those of one reader.
class OfferReader final : public nlohmann::json_sax<Json> {
 public:
  explicit OfferReader(V2PrepareUploadDto& out) : out_(out) {}

  bool null() override { return scalar(Kind::Null); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t value) override {
    signed_ = value;
    return scalar(Kind::Signed);
  }
  bool number_unsigned(number_unsigned_t value) override {
    unsigned_ = value;
    return scalar(Kind::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& value) override {
    text_ = &value;
    return scalar(Kind::String);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The containers that are open, innermost last; Skip is one nobody reads.
  enum class Frame : std::uint8_t { Top, Info, Files, File, Skip };
  // What the next value is read into.
  enum class Slot : std::uint8_t {
    Skip,
    Info,
    Files,
    File,
    Alias,
    DeviceId,
    AppVersion,
    Id,
    FileName,
    Size,
    MtimeMs,
    AlbumName
  };
  enum class Kind : std::uint8_t { Null, Signed, Unsigned, String, Other };
  // Bits of the fields seen in the innermost record, so a repeated one is noticed.
  enum Seen : unsigned {
    kInfo = 1,
    kFiles = 2,
    kAlias = 4,
    kDeviceId = 8,
    kAppVersion = 16,
    kId = 32,
    kFileName = 64,
    kSize = 128,
    kMtimeMs = 256,
    kAlbumName = 512
  };

  bool mark(unsigned& seen, unsigned bit, Slot slot) {
    if (seen & bit) return false;
    seen |= bit;
    slot_ = slot;
    return true;
  }
  bool scalar(Kind kind);
  bool open(bool object);
  bool close();

  V2PrepareUploadDto& out_;
  std::vector<Frame> frames_;
  Slot slot_ = Slot::Skip;
  unsigned top_seen_ = 0;
  unsigned info_seen_ = 0;
  unsigned file_seen_ = 0;
  std::string file_key_;
  FileDto file_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  std::string* text_ = nullptr;
};

bool OfferReader::key(string_t& name) {
  if (frames_.empty()) return false;
  switch (frames_.back()) {
    case Frame::Skip:
      return true;
    case Frame::Top:
      if (name == "info") return mark(top_seen_, kInfo, Slot::Info);
      if (name == "files") return mark(top_seen_, kFiles, Slot::Files);
      break;
    case Frame::Info:
      if (name == "alias") return mark(info_seen_, kAlias, Slot::Alias);
      if (name == "deviceId") return mark(info_seen_, kDeviceId, Slot::DeviceId);
      if (name == "appVersion") return mark(info_seen_, kAppVersion, Slot::AppVersion);
      break;
    case Frame::Files:
      file_key_ = std::move(name);
      slot_ = Slot::File;
      return true;
    case Frame::File:
      if (name == "id") return mark(file_seen_, kId, Slot::Id);
      if (name == "fileName") return mark(file_seen_, kFileName, Slot::FileName);
      if (name == "size") return mark(file_seen_, kSize, Slot::Size);
      if (name == "mtimeMs") return mark(file_seen_, kMtimeMs, Slot::MtimeMs);
      if (name == "albumName") return mark(file_seen_, kAlbumName, Slot::AlbumName);
      break;
  }
  slot_ = Slot::Skip;
  return true;
}

bool OfferReader::scalar(Kind kind) {
  if (frames_.empty()) return false;  // the body is not an object
  if (frames_.back() == Frame::Skip) return true;
  switch (slot_) {
    case Slot::Skip:
      return true;
    case Slot::Info:
    case Slot::Files:
    case Slot::File:
      return false;
    case Slot::Alias:
      if (kind != Kind::String) return false;
      out_.info.alias = std::move(*text_);
      return true;
    case Slot::DeviceId:
      if (kind != Kind::String) return false;
      out_.info.device_id = std::move(*text_);
      return true;
    case Slot::AppVersion:
      if (kind == Kind::Null) return true;
      if (kind != Kind::String) return false;
      out_.info.app_version = std::move(*text_);
      return true;
    case Slot::Id:
      if (kind != Kind::String) return false;
      file_.id = std::move(*text_);
      return true;
    case Slot::FileName:
      if (kind != Kind::String) return false;
      file_.file_name = std::move(*text_);
      return true;
    case Slot::Size:
      // The lexer gives a signed value only to negative numbers.
      if (kind != Kind::Unsigned) return false;
      file_.size = unsigned_;
      return true;
    case Slot::MtimeMs:
      if (kind == Kind::Null) return true;
      if (kind == Kind::Signed) {
        file_.mtime_ms = signed_;
        return true;
      }
      if (kind != Kind::Unsigned ||
          unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
      }
      file_.mtime_ms = static_cast<std::int64_t>(unsigned_);
      return true;
    case Slot::AlbumName:
      if (kind == Kind::Null) return true;
      if (kind != Kind::String) return false;
      file_.album_name = std::move(*text_);
      return true;
  }
  return false;
}

bool OfferReader::open(bool object) {
  if (frames_.size() + 1 > kBodyMaxDepth) return false;
  if (frames_.empty()) {
    if (!object) return false;
    frames_.push_back(Frame::Top);
    return true;
  }
  if (frames_.back() == Frame::Skip || slot_ == Slot::Skip) {
    frames_.push_back(Frame::Skip);
    return true;
  }
  if (!object) return false;
  switch (slot_) {
    case Slot::Info:
      frames_.push_back(Frame::Info);
      return true;
    case Slot::Files:
      out_.files.clear();
      frames_.push_back(Frame::Files);
      return true;
    case Slot::File:
      file_ = FileDto{};
      file_seen_ = 0;
      frames_.push_back(Frame::File);
      return true;
    default:
      return false;
  }
}

bool OfferReader::close() {
  Frame frame = frames_.back();
  frames_.pop_back();
  switch (frame) {
    case Frame::Top:
      return top_seen_ == (kInfo | kFiles);
    case Frame::Info:
      return (info_seen_ & kAlias) != 0;
    case Frame::File:
      if ((file_seen_ & (kId | kFileName | kSize)) != (kId | kFileName | kSize)) return false;
      // A key given twice keeps the value given last.
      out_.files.insert_or_assign(std::move(file_key_), std::move(file_));
      return true;
    case Frame::Files:
    case Frame::Skip:
      return true;
  }
  return false;
}

// The offer read by OfferReader, or none when the strict reader must read it.
std::optional<V2PrepareUploadDto> read_usual_offer(std::string_view value) {
  if (value.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  V2PrepareUploadDto out;
  OfferReader reader(out);
  bool ok = Json::sax_parse(value.data(), value.data() + value.size(), &reader,
                            nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return out;
}

template <class T, class Reader>
Result<T, BodyError> read_body(std::string_view text, Reader reader) {
  std::string_view value = text.substr(0, first_json_value_length(text));
  auto parsed = parse_json_strict(value, kBodyMaxDepth);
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
  if (auto usual = read_usual_offer(text.substr(0, first_json_value_length(text)))) {
    return std::move(*usual);
  }
  return read_prepare_upload_body_by_tree(text);
}

Result<V2PrepareUploadDto, BodyError> read_prepare_upload_body_by_tree(std::string_view text) {
  return read_body<V2PrepareUploadDto>(text, read_prepare);
}

}  // namespace orvanto
