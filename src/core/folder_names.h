// Naming of the storage folder's levels and stored files: the sanitised names uploads write and
// the year-album folder of phones without an album.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanto {

// The longest file or folder name, in bytes, that the file systems we write to accept.
inline constexpr std::size_t kMaxNameBytes = 255;
// The suffix of a file that is still being received.
inline constexpr std::string_view kPartialSuffix = ".partial";

// Removes / \ : * ? " < > | and NUL, then trims Unicode white space at both ends. May be empty.
[[nodiscard]] std::string sanitize_name(std::string_view name);

// True when the name is empty or made of full stops only ("", ".", "..", "...").
[[nodiscard]] bool is_dots_only(std::string_view name);

// True when LANG, LC_ALL, LC_MESSAGES (first one set wins; set-but-empty ends the search) asks
// for Chinese: its lower-case value contains "zh".
[[nodiscard]] bool locale_prefers_chinese();

// "{year}年手机相册 ({name})" or "{year}_Phone_Album ({name})" for a sanitised name.
[[nodiscard]] std::string year_album_folder_name_for(std::string_view name, int year, bool chinese);
// The same with the current UTC year and the language of the environment.
[[nodiscard]] std::string year_album_folder_name(std::string_view name);

// Cuts a name to at most max_bytes on a UTF-8 boundary. With keep_extension the text from the
// last "." on (when it is short enough to keep) stays at the end. Names that fit are unchanged.
[[nodiscard]] std::string shorten_name(std::string_view name, std::size_t max_bytes,
                                       bool keep_extension);

// The name an upload stores: sanitize_name(id) "__" sanitize_name(file_name), shortened so that
// the name with ".partial" added still fits kMaxNameBytes (the length stored names have always
// had, so offers still match files stored earlier). A name that would end in ".partial" (the
// phone's own file name does) ends in "_partial" instead, so the index never skips it.
[[nodiscard]] std::string stored_file_name(std::string_view id, std::string_view file_name);

// A fresh name for the file an upload is received into, beside its final name: hidden, with the
// program's marker and 16 random hex digits, ".orvanto-upload-0123456789abcdef.partial". No
// stored name can take it (stored names hold "__"), and no file of anyone else is likely to.
[[nodiscard]] std::string upload_temp_name();
// Whether a name has exactly that form: only such files are removed by the start-up sweep.
[[nodiscard]] bool is_upload_temp_name(std::string_view name);

// Whether a name found in the storage folder counts as an unfinished upload: the text after its
// last "." is exactly "partial" and that "." is not its first character. The index and the
// storage totals skip these (upload_temp_name's among them).
[[nodiscard]] bool is_partial_file_name(std::string_view name);

}  // namespace orvanto
