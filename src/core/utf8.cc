/*
 * Every public function here walks the text with decode_at, which checks one sequence against the
 * well-formed UTF-8 byte ranges and decodes its code point. is_valid stops at the first ill-formed
 * sequence. lossy copies valid sequences and puts one U+FFFD in place of each maximal invalid
 * subpart. count_code_points, first_code_points and cut_to_bytes step over each invalid byte as
 * one unit. trim_end walks backwards through previous_start, which finds where the last code point
 * begins and re-checks it with decode_at.
 */
#include "core/utf8.h"

namespace orvanto::utf8 {
namespace {

// Length of the well-formed sequence starting at text[i], or 0 when ill-formed. On failure
// `invalid_length` receives the length of the maximal subpart to replace (at least 1).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out,
                      std::size_t& invalid_length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  invalid_length = 1;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need;
  // lo and hi limit only the second byte. E0 needs A0 or more so there are no overlong forms, ED
  // stops at 9F so there are no surrogates, F0 needs 90 or more, and F4 stops at 8F so the value
  // stays at most U+10FFFF. C0, C1 and F5 to FF fall through to the ill-formed branch.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    out = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    out = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    out = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is ill-formed. invalid_length already covers the
    // bytes accepted so far: for "E2 82" at the end, k=1 sets it to 2, then k=2 returns 0, so
    // lossy puts a single U+FFFD for both bytes.
    if (i + k >= text.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) return 0;
    out = (out << 6) | (b & 0x3F);
    invalid_length = k + 1;
  }
  return need + 1;
}

// Expects a scalar value up to 0x10FFFF; this file only passes U+FFFD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes the code point that ends at text[end - 1]; returns its start, or end - 1 if invalid.
std::size_t previous_start(std::string_view text, std::size_t end, char32_t& out) {
  std::size_t start = end - 1;
  // Steps back over at most three continuation bytes. If decode_at does not end exactly at `end`,
  // the last byte alone counts as one invalid unit.
  while (start > 0 && end - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t invalid = 0;
  if (decode_at(text, start, out, invalid) == end - start) return start;
  // U+FFFD is not white space, so trim_end stops at any ill-formed tail rather than cutting into
  // it.
  out = 0xFFFD;
  return end - 1;
}

}  // namespace

bool is_valid(std::string_view text) {
  std::size_t i = 0, invalid = 0;
  char32_t c;
  while (i < text.size()) {
    std::size_t n = decode_at(text, i, c, invalid);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, invalid = 0;
  char32_t c;
  while (i < bytes.size()) {
    std::size_t n = decode_at(bytes, i, c, invalid);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      // Skips the whole maximal subpart, so a lead byte and its accepted continuations give one
      // replacement and not one each.
      i += invalid;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0, invalid = 0;
  char32_t c;
  while (i < text.size()) {
    std::size_t n = decode_at(text, i, c, invalid);
    if (n == 0 || !is_white_space(c)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    char32_t c;
    std::size_t start = previous_start(text, end, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t count_code_points(std::string_view text) {
  std::size_t i = 0, count = 0, invalid = 0;
  char32_t c;
  while (i < text.size()) {
    std::size_t n = decode_at(text, i, c, invalid);
    // An invalid byte advances by one, unlike lossy: "E2 82" counts as 2 code points here but
    // becomes one U+FFFD there.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t i = 0, invalid = 0;
  char32_t c;
  while (i < text.size() && count > 0) {
    std::size_t n = decode_at(text, i, c, invalid);
    i += n == 0 ? 1 : n;
    --count;
  }
  return text.substr(0, i);
}

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  // Text that already fits is returned whole, even when it is ill-formed.
  if (text.size() <= max_bytes) return text;
  std::size_t i = 0, invalid = 0;
  char32_t c;
  while (i < text.size()) {
    std::size_t n = decode_at(text, i, c, invalid);
    if (n == 0) n = 1;
    // Stops before a sequence that would cross the limit. For "aé" (61 C3 A9) with max_bytes 2:
    // i=1, n=2, 1+2 > 2, so the result is "a".
    if (i + n > max_bytes) break;
    i += n;
  }
  return text.substr(0, i);
}

}  // namespace orvanto::utf8
