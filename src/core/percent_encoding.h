// Percent-decoding of URL paths and form-encoded query texts.
#pragma once

#include <string>
#include <string_view>

namespace orvanto {

enum class PlusMeans { Plus, Space };

// Decodes "%XX" escapes (a "%" not followed by two hex digits stays as it is); in form-encoded
// text "+" means a blank. The result is UTF-8, ill-formed bytes replaced with U+FFFD.
std::string percent_decode_lossy(std::string_view text, PlusMeans plus = PlusMeans::Plus);

}  // namespace orvanto
