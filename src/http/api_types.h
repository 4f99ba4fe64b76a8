// The JSON request bodies of the phone API and how they are read from text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/memory_return.h"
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

// Why a body was refused: its text is not JSON (400), its shape is wrong (422), or the records
// read from it do not fit in the memory they may take (413).
struct BodyError {
  bool syntax = false;
  bool too_large = false;
  std::string description;  // "info.alias: missing field `alias` at line 1 column 12"
};

// Reads the first JSON value of the text (whatever follows it is ignored) into the record.
Result<V2RegisterDto, BodyError> read_register_body(std::string_view text);
// The same for an offer, read value by value as the text is parsed: what it takes is the
// records themselves, whose room it takes from `memory` as they are read (given back when the
// body is refused; the caller's to give back once it drops them, offered_file_memory of each).
// Every answer, records and refusal texts alike, is the one read_prepare_upload_body_by_tree
// gives, except that records the budget cannot hold give too_large.
Result<V2PrepareUploadDto, BodyError> read_prepare_upload_body(
    std::string_view text, MemoryHold& memory = unlimited_memory());
// The same through the strict reader's tree of nodes: many times the body's size for a large
// offer, so kept only as the reference the one above is checked against.
Result<V2PrepareUploadDto, BodyError> read_prepare_upload_body_by_tree(std::string_view text);

// What one offered file costs in memory once read: its map entry and the text it holds.
std::size_t offered_file_memory(const FileMap::value_type& entry);

// The length of the first JSON value at the start of the text (after leading white space), or
// the whole text when it does not end; what follows it is not part of the body's value.
std::size_t first_json_value_length(std::string_view text);

}  // namespace orvanto
