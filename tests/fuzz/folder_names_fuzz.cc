// Fuzzes the naming of stored files: a sanitised name holds no reserved character and no white
// space at its ends, and a stored name keeps room for a ".partial" suffix and never reads as an
// unfinished upload.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/folder_names.h"
#include "core/utf8.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_sanitized(std::string_view in) {
  std::string out = orvanto::sanitize_name(in);
  check(out.find_first_of(std::string_view("/\\:*?\"<>|\0", 10)) == std::string::npos);
  check(orvanto::utf8::trim(out) == out);
  check(orvanto::sanitize_name(out) == out);
  if (orvanto::utf8::is_valid(in)) check(orvanto::utf8::is_valid(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::size_t max_bytes = input.ConsumeIntegralInRange<std::size_t>(0, 300);
  bool keep_extension = input.ConsumeBool();
  std::string id = input.ConsumeRandomLengthString(64);
  std::string file_name = input.ConsumeRemainingBytesAsString();

  check_sanitized(id);
  check_sanitized(file_name);
  (void)orvanto::is_dots_only(file_name);

  std::string shortened = orvanto::shorten_name(file_name, max_bytes, keep_extension);
  check(shortened.size() <= max_bytes);
  if (file_name.size() <= max_bytes) check(shortened == file_name);
  if (orvanto::utf8::is_valid(file_name)) check(orvanto::utf8::is_valid(shortened));

  std::string stored = orvanto::stored_file_name(id, file_name);
  check(stored.size() + orvanto::kPartialSuffix.size() <= orvanto::kMaxNameBytes);
  check(!orvanto::is_partial_file_name(stored));
  check(!orvanto::is_upload_temp_name(stored));
  if (orvanto::utf8::is_valid(id) && orvanto::utf8::is_valid(file_name)) {
    check(orvanto::utf8::is_valid(stored));
  }
  (void)orvanto::year_album_folder_name_for(orvanto::sanitize_name(file_name), 2024,
                                            keep_extension);
  return 0;
}
