/*
 * Pins the UTF-8 helpers: trimming by the Unicode White_Space property, lossy repair that puts one
 * U+FFFD for each maximal invalid subpart, and cutting by code points or by a byte budget without
 * splitting a character.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace orvanto::utf8 {
namespace {

TEST(Utf8Trim, StripsUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string_view input, trimmed;
  } cases[] = {
      {"  word  ", "word"},
      {"\t\n\r word \x0b\x0c", "word"},
      {"\u3000全角\u3000", "全角"},                // ideographic space
      {"\u00a0nbsp\u2028\u2029", "nbsp"},          // no-break space, line/paragraph separators
      {"\u200bzero width\u200b", "\u200bzero width\u200b"},  // not White_Space
      {"a  b", "a  b"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.trimmed) << c.input;
}

// A truncated but valid prefix counts as one subpart. Bytes that can never continue a valid
// sequence, such as after the surrogate lead ED or the overlong lead C0, are each replaced on
// their own.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(lossy("ok"), "ok");
  EXPECT_EQ(lossy("a\xff" "b"), "a\uFFFDb");
  EXPECT_EQ(lossy("\xe4\xb8"), "\uFFFD");             // truncated 3-byte sequence: one mark
  EXPECT_EQ(lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(lossy("\xc0\xaf"), "\uFFFD\uFFFD");       // overlong
  EXPECT_TRUE(is_valid(lossy("x\x80y\xf5z")));
}

TEST(Utf8Cut, NeverSplitsACodePoint) {
  EXPECT_EQ(first_code_points("中文字", 2), "中文");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  // Each of these characters takes three bytes, so a budget of 7 holds two whole characters and
  // one stray byte, which is dropped.
  EXPECT_EQ(cut_to_bytes("中文字", 7), "中文");  // 7 bytes would split the third character
  EXPECT_EQ(cut_to_bytes("中文字", 9), "中文字");
  // a, 中 and 🍎 take 1, 3 and 4 bytes, 8 in all, yet count as three code points.
  EXPECT_EQ(count_code_points("a中🍎"), 3u);
}

}  // namespace
}  // namespace orvanto::utf8
