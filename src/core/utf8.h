// UTF-8 helpers: validation, lossy decoding, Unicode white-space trimming, cutting at code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanto::utf8 {

[[nodiscard]] bool is_valid(std::string_view text);

// Replaces every ill-formed sequence with U+FFFD (one per maximal invalid subpart).
[[nodiscard]] std::string lossy(std::string_view bytes);

// True for the characters with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// Strips Unicode white space at both ends (or one end); the text is expected to be UTF-8.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);

// Number of code points (each invalid byte counts as one).
[[nodiscard]] std::size_t count_code_points(std::string_view text);

// The longest prefix holding at most `count` code points.
[[nodiscard]] std::string_view first_code_points(std::string_view text, std::size_t count);

// The longest prefix of at most `max_bytes` bytes that does not split a code point.
[[nodiscard]] std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace orvanto::utf8
