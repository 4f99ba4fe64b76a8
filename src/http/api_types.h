// The JSON request bodies of the phone API and how they are read from text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/result.h"
#include "core/session_registry.h"

namespace orvanto {

struct V2RegisterDto {
  std::string alias;
  std::string device_id;  // absent means empty
  std::optional<std::string> app_version;
};

struct V2PrepareUploadDto {
  V2RegisterDto info;
  FileMap files;  // a key given twice keeps the value given last
};

// Why a body was refused: its text is not JSON (400) or its shape is wrong (422).
struct BodyError {
  bool syntax = false;
  std::string description;  // "info.alias: missing field `alias` at line 1 column 12"
};

// Reads the first JSON value of the text (whatever follows it is ignored) into the record.
Result<V2RegisterDto, BodyError> read_register_body(std::string_view text);
Result<V2PrepareUploadDto, BodyError> read_prepare_upload_body(std::string_view text);
// The same through the strict reader's tree of nodes alone: read_prepare_upload_body gives
// exactly its answer, faster for the usual shape of an offer.
Result<V2PrepareUploadDto, BodyError> read_prepare_upload_body_by_tree(std::string_view text);

// The length of the first JSON value at the start of the text (after leading white space), or
// the whole text when it does not end; what follows it is not part of the body's value.
std::size_t first_json_value_length(std::string_view text);

}  // namespace orvanto
