#include "http/api_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "http/http_texts.h"

namespace orvanto {
namespace {

// How deeply a body's arrays and objects may nest; both readers below hold to it.
constexpr std::size_t kBodyMaxDepth = 128;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The records of an offer, their fields, and what kind of value each field takes: the tree
// reader below names them, the reader without a tree goes by them.
enum class Record : std::uint8_t { Offer, Info, File };
enum class Slot : std::uint8_t {
  Skip,  // a value nobody reads (an unknown member, or anything after the first fault)
  Offer,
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

struct FieldSpec {
  std::string_view name;
  bool required;
  Slot slot;
};

constexpr FieldSpec kOfferFields[] = {{"info", true, Slot::Info}, {"files", true, Slot::Files}};
constexpr FieldSpec kInfoFields[] = {{"alias", true, Slot::Alias},
                                     {"deviceId", false, Slot::DeviceId},
                                     {"appVersion", false, Slot::AppVersion}};
constexpr FieldSpec kFileFields[] = {{"id", true, Slot::Id},
                                     {"fileName", true, Slot::FileName},
                                     {"size", true, Slot::Size},
                                     {"mtimeMs", false, Slot::MtimeMs},
                                     {"albumName", false, Slot::AlbumName}};

std::span<const FieldSpec> fields_of(Record record) {
  switch (record) {
    case Record::Offer:
      return kOfferFields;
    case Record::Info:
      return kInfoFields;
    case Record::File:
      return kFileFields;
  }
  return {};
}

std::string_view description_of(Record record) {
  switch (record) {
    case Record::Offer:
      return "struct V2PrepareUploadDto";
    case Record::Info:
      return "struct V2RegisterDto";
    case Record::File:
      return "struct FileDto";
  }
  return {};
}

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
  return decode_struct(ctx, node, {description_of(Record::Info)}, fields);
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
  return decode_struct(ctx, node, {description_of(Record::File)}, fields);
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
  return decode_struct(ctx, node, {description_of(Record::Offer)}, fields);
}

// Reads an offer as the parser meets its values: each record is checked and stored as it ends,
// so the offer costs its records and nothing more, whatever its size or its faults. The checks
// are those of the tree reader (read_prepare), made in the same order: the first fault in the
// order that reader meets them is the one reported, with the same text, path and position.
// That order is the text's, except that a record written as an array with more elements than
// it has fields is refused for that before anything inside it: a fault inside such an array is
// replaced once the array turns out too long. After the first fault the rest of the text is
// only parsed (a text that is not JSON further on is still refused as such).
class OfferDecoder final : public JsonEventReader {
 public:
  OfferDecoder(std::string_view text, V2PrepareUploadDto& out, MemoryHold& memory)
      : JsonEventReader(text), out_(out), room_(memory) {}

  // The error of a text that is not JSON, else the first fault of its shape, else whether the
  // records fit in the memory allowed for them. On success the room taken for the records is
  // the caller's.
  std::optional<BodyError> decode();

  bool null() override { return scalar(JsonNode{}); }
  bool boolean(bool value) override {
    JsonNode node;
    node.type = JsonNode::Type::Boolean;
    node.boolean = value;
    return scalar(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    JsonNode node;
    node.type = JsonNode::Type::Signed;
    node.signed_value = value;
    return scalar(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (next_slot() == Slot::Size) {  // the usual case, straight into its field
      file_.size = value;
      completed(scalar_end(true));
      return true;
    }
    JsonNode node;
    node.type = JsonNode::Type::Unsigned;
    node.unsigned_value = value;
    return scalar(std::move(node));
  }
  bool number_float(number_float_t value, const string_t&) override {
    JsonNode node;
    node.type = JsonNode::Type::Float;
    node.float_value = value;
    return scalar(std::move(node));
  }
  bool string(string_t& value) override;
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool key(string_t& name) override;
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

 private:
  enum class Kind : std::uint8_t { Record, Files, Skip };
  // One open container.
  struct Frame {
    Kind kind = Kind::Skip;
    Record record = Record::Offer;
    bool positional = false;  // a record written as an array of its fields
    std::uint8_t field = 0;   // object record: the field being read
    Slot next = Slot::Skip;   // object record: what the value after the last key is read into
    std::uint32_t seen = 0;   // object record: the fields met, one bit each
    std::size_t items = 0;    // positional record: the elements read whole
    std::string key;          // files: the key of the file being read
  };

  bool value_complete() const override { return top_done_; }

  Slot next_slot() const;
  bool scalar(JsonNode node);
  void read_field(Slot slot, const JsonNode& node);
  bool open(bool object);
  bool close();
  void completed(std::size_t end);
  std::string path(std::size_t frames) const;
  void fail(JsonError error, std::size_t path_frames);
  void store_file();
  void drop_records();

  V2PrepareUploadDto& out_;
  MemoryRoom room_;  // what the stored records cost
  std::vector<Frame> frames_;
  FileDto file_;  // the file being read
  std::optional<JsonError> fault_;
  bool top_done_ = false;
  bool storing_ = true;  // false once the records outgrew the memory allowed them
};

Record record_of(Slot slot) {
  return slot == Slot::Offer ? Record::Offer : slot == Slot::Info ? Record::Info : Record::File;
}

std::optional<BodyError> OfferDecoder::decode() {
  auto syntax = run();
  if (!syntax && !fault_ && storing_ && !room_.settle()) storing_ = false;
  if (syntax || fault_ || !storing_) drop_records();
  if (syntax) return BodyError{true, false, syntax->text()};
  if (fault_) {
    bool trailing = fault_->message == http_text::kTrailingCharacters;
    return BodyError{trailing, false, fault_->text_with_path()};
  }
  if (!storing_) return BodyError{false, true, {}};
  room_.keep();
  return std::nullopt;
}

// What the value about to begin is read into, from the container around it.
Slot OfferDecoder::next_slot() const {
  if (fault_) return Slot::Skip;
  if (frames_.empty()) return Slot::Offer;
  const Frame& frame = frames_.back();
  switch (frame.kind) {
    case Kind::Skip:
      return Slot::Skip;
    case Kind::Files:
      return Slot::File;
    case Kind::Record:
      break;
  }
  if (!frame.positional) return frame.next;
  auto fields = fields_of(frame.record);
  // An element past the fields is not read: once whole, it refuses the record.
  return frame.items < fields.size() ? fields[frame.items].slot : Slot::Skip;
}

bool OfferDecoder::string(string_t& value) {
  Slot slot = next_slot();
  switch (slot) {
    // The usual case, a text where a text belongs, without the detour through a node.
    case Slot::Alias:
      out_.info.alias = std::move(value);
      break;
    case Slot::DeviceId:
      out_.info.device_id = std::move(value);
      break;
    case Slot::AppVersion:
      out_.info.app_version = std::move(value);
      break;
    case Slot::Id:
      file_.id = std::move(value);
      break;
    case Slot::FileName:
      file_.file_name = std::move(value);
      break;
    case Slot::AlbumName:
      file_.album_name = std::move(value);
      break;
    case Slot::Skip:
      break;
    default: {
      JsonNode node;
      node.type = JsonNode::Type::String;
      node.text = std::move(value);
      return scalar(std::move(node));
    }
  }
  completed(scalar_end(false));
  return true;
}

bool OfferDecoder::scalar(JsonNode node) {
  bool number = node.type == JsonNode::Type::Signed || node.type == JsonNode::Type::Unsigned ||
                node.type == JsonNode::Type::Float;
  node.end = scalar_end(number);
  Slot slot = next_slot();
  switch (slot) {
    case Slot::Skip:
      break;
    case Slot::Offer:
    case Slot::Info:
    case Slot::File:
      fail(invalid_type(JsonDecodeContext(text()), node, description_of(record_of(slot))),
           frames_.size());
      break;
    case Slot::Files:
      fail(invalid_type(JsonDecodeContext(text()), node, "a map"), frames_.size());
      break;
    default:
      read_field(slot, node);
      break;
  }
  completed(node.end);
  return true;
}

// A scalar read into a field, checked and stored by the tree reader's own typed readers.
void OfferDecoder::read_field(Slot slot, const JsonNode& node) {
  JsonDecodeContext ctx(text());
  std::optional<JsonError> error;
  switch (slot) {
    case Slot::Alias:
      error = read_string(ctx, node, out_.info.alias);
      break;
    case Slot::DeviceId:
      error = read_string(ctx, node, out_.info.device_id);
      break;
    case Slot::AppVersion:
      error = read_optional_string(ctx, node, out_.info.app_version);
      break;
    case Slot::Id:
      error = read_string(ctx, node, file_.id);
      break;
    case Slot::FileName:
      error = read_string(ctx, node, file_.file_name);
      break;
    case Slot::Size:
      error = read_u64(ctx, node, file_.size);
      break;
    case Slot::MtimeMs:
      error = read_optional_i64(ctx, node, file_.mtime_ms);
      break;
    case Slot::AlbumName:
      error = read_optional_string(ctx, node, file_.album_name);
      break;
    default:
      break;
  }
  if (error) fail(std::move(*error), frames_.size());
}

bool OfferDecoder::open(bool object) {
  if (frames_.size() + 1 > kBodyMaxDepth) return stop_too_deep();
  Slot slot = next_slot();
  Frame frame;  // a container nobody reads, unless it is one of the offer's
  if (slot == Slot::Offer || slot == Slot::Info || slot == Slot::File) {
    frame.kind = Kind::Record;
    frame.record = record_of(slot);
    frame.positional = !object;
    if (slot == Slot::File) file_ = FileDto{};
  } else if (slot == Slot::Files && object) {
    frame.kind = Kind::Files;
    out_.files.clear();
  } else if (slot != Slot::Skip) {
    JsonNode node;
    node.type = object ? JsonNode::Type::Object : JsonNode::Type::Array;
    node.begin = offset();
    std::string_view expected = slot == Slot::Files     ? "a map"
                                : slot == Slot::Size    ? "u64"
                                : slot == Slot::MtimeMs ? "i64"
                                                        : "a string";
    fail(invalid_type(JsonDecodeContext(text()), node, expected), frames_.size());
  }
  frames_.push_back(std::move(frame));
  return true;
}

bool OfferDecoder::key(string_t& name) {
  if (fault_) return true;
  Frame& frame = frames_.back();
  if (frame.kind == Kind::Files) {
    frame.key = std::move(name);
    return true;
  }
  if (frame.kind != Kind::Record) return true;
  frame.next = Slot::Skip;  // a key the record does not know: its value is skipped
  auto fields = fields_of(frame.record);
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].name != name) continue;
    if (frame.seen & (1u << f)) {
      fail(JsonDecodeContext(text()).error_at(
               offset(), fmt::format(fmt::runtime(http_text::kDuplicateField), name)),
           frames_.size() - 1);
      return true;
    }
    frame.seen |= 1u << f;
    frame.field = static_cast<std::uint8_t>(f);
    frame.next = fields[f].slot;
    break;
  }
  return true;
}

bool OfferDecoder::close() {
  const Frame& frame = frames_.back();
  if (!fault_ && frame.kind == Kind::Record) {
    auto fields = fields_of(frame.record);
    JsonDecodeContext ctx(text());
    for (std::size_t f = 0; f < fields.size() && !fault_; ++f) {
      // An object names its first missing field; an array that stops short, its length.
      if (!fields[f].required) continue;
      if (!frame.positional && !(frame.seen & (1u << f))) {
        fail(ctx.error_at(offset(),
                          fmt::format(fmt::runtime(http_text::kMissingField), fields[f].name)),
             frames_.size() - 1);
      } else if (frame.positional && f >= frame.items) {
        fail(ctx.error_at(offset(),
                          fmt::format("invalid length {}, expected {} with {} elements",
                                      frame.items, description_of(frame.record), fields.size())),
             frames_.size() - 1);
      }
    }
    if (!fault_ && frame.record == Record::File) store_file();
  }
  frames_.pop_back();
  completed(offset());
  return true;
}

// A value has been read whole. The elements of a positional record are counted: one past its
// fields refuses the record, in place of any fault met inside it.
void OfferDecoder::completed(std::size_t end) {
  if (frames_.empty()) {
    top_done_ = true;
    return;
  }
  Frame& frame = frames_.back();
  if (frame.kind != Kind::Record || !frame.positional) return;
  if (++frame.items != fields_of(frame.record).size() + 1) return;
  fail(JsonDecodeContext(text()).error_at(end, std::string(http_text::kTrailingCharacters)),
       frames_.size() - 1);
}

// The member path through the first `frames` open containers ("files.k.size", "[1].k").
std::string OfferDecoder::path(std::size_t frames) const {
  JsonDecodeContext ctx(text());
  for (std::size_t i = 0; i < frames; ++i) {
    const Frame& frame = frames_[i];
    if (frame.kind == Kind::Files) {
      ctx.push(frame.key);
    } else if (frame.positional) {
      ctx.push(fmt::format("[{}]", frame.items));
    } else {
      ctx.push(std::string(fields_of(frame.record)[frame.field].name));
    }
  }
  return ctx.path();
}

// A fault whose place lies inside the first `path_frames` open containers. The records read so
// far are dropped: the body is refused whatever follows.
void OfferDecoder::fail(JsonError error, std::size_t path_frames) {
  error.path = path(path_frames);
  fault_ = std::move(error);
  drop_records();
}

void OfferDecoder::store_file() {
  if (!storing_) return;
  // The file's own frame is still open; the files object is the one around it.
  std::string& key = frames_[frames_.size() - 2].key;
  auto [it, added] = out_.files.try_emplace(std::move(key));
  if (!added) room_.shrink(offered_file_memory(*it));  // a key given twice keeps the last
  it->second = std::move(file_);
  if (!room_.grow(offered_file_memory(*it))) {
    storing_ = false;
    drop_records();
  }
}

void OfferDecoder::drop_records() {
  out_.files.clear();
  room_.release();
}

template <class T, class Reader>
Result<T, BodyError> read_body(std::string_view text, Reader reader) {
  std::string_view value = text.substr(0, first_json_value_length(text));
  auto parsed = parse_json_strict(value, kBodyMaxDepth);
  if (!parsed) return fail(BodyError{true, false, parsed.error().text()});
  JsonDecodeContext ctx(value);
  T out;
  if (auto error = reader(ctx, *parsed, out)) {
    bool syntax = error->message == http_text::kTrailingCharacters;
    return fail(BodyError{syntax, false, error->text_with_path()});
  }
  return out;
}

// What the JSON parser may hold for the worst stretch of the text: it keeps every byte from the
// start of the last string or number as the text of its token (so a run of blanks or brackets
// after one is held whole), a string's value beside it, each grown by doubling; and a refusal
// of a token quotes that stretch (a control character as eight bytes) in several copies while
// it is written. Nearly nothing for an offer as a phone writes it; for a body made to have the
// parser hold or quote megabytes, room that the budget must have.
std::uint64_t parser_memory(std::string_view text) {
  auto is_number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  // A stretch is held whole six times (its text and a string's value, each grown by doubling)
  // and quoted four times, a control character quoted as eight bytes.
  std::uint64_t worst = 0;
  std::size_t start = 0;
  std::size_t controls = 0;
  auto stretch_ends = [&](std::size_t end) {
    worst = std::max<std::uint64_t>(worst, 10 * (end - start) + 4 * 7 * controls);
  };
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    char c = text[i];
    if (c == '"' || (c >= '0' && c <= '9') || c == '-') {
      stretch_ends(i);  // a string or a number begins: the parser's text starts again
      start = i;
      controls = 0;
      if (c != '"') {
        while (i < size && is_number_char(text[i])) ++i;
        continue;
      }
      for (++i; i < size && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          ++i;
        } else if (static_cast<unsigned char>(text[i]) < 0x20) {
          ++controls;
        }
      }
    } else if (static_cast<unsigned char>(c) < 0x20) {
      ++controls;
    }
    ++i;
  }
  stretch_ends(std::min(i, size));
  return worst;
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

Result<V2PrepareUploadDto, BodyError> read_prepare_upload_body(std::string_view text,
                                                               MemoryHold& memory) {
  std::string_view value = text.substr(0, first_json_value_length(text));
  MemoryRoom parser(memory);
  if (!parser.grow(parser_memory(value)) || !parser.settle()) {
    return fail(BodyError{false, true, {}});
  }
  V2PrepareUploadDto out;
  OfferDecoder decoder(value, out, memory);
  if (auto error = decoder.decode()) {
    // A refusal may quote the parser's text, or a value: its room stays until it has been sent.
    if (!error->too_large) parser.keep();
    return fail(std::move(*error));
  }
  return out;
}

std::size_t offered_file_memory(const FileMap::value_type& entry) {
  // A map node is four words of links and colour, then the entry.
  const FileDto& file = entry.second;
  return allocated_bytes(4 * sizeof(void*) + sizeof(FileMap::value_type)) +
         heap_bytes(entry.first) + heap_bytes(file.id) + heap_bytes(file.file_name) +
         (file.album_name ? heap_bytes(*file.album_name) : 0);
}

Result<V2PrepareUploadDto, BodyError> read_prepare_upload_body_by_tree(std::string_view text) {
  return read_body<V2PrepareUploadDto>(text, read_prepare);
}

}  // namespace orvanto
