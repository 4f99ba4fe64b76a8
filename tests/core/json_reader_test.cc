/*
 * Tests the strict JSON reader: parse_json_strict builds a node tree, and decode_struct matches it
 * against a table of JsonField entries, each a name, a required flag and a reader, returning the
 * first fault as a JsonError with line and column. A JsonDecodeContext holds the source text and a
 * member path that the caller pushes and pops. A struct may be given as an object with members in
 * any order or as an array in field order.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvanto {
namespace {

struct Sample {
  std::string name;
  std::uint16_t port = 1;
  std::optional<std::string> note;
};

// Returns no error on success, which is why the tests check success with EXPECT_FALSE.
std::optional<JsonError> decode_sample(std::string_view text, Sample& out) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  const JsonField fields[] = {
      {"name", true, [&](auto& c, const JsonNode& n) { return read_string(c, n, out.name); }},
      {"port", false, [&](auto& c, const JsonNode& n) { return read_u16(c, n, out.port); }},
      {"note", false, [&](auto& c, const JsonNode& n) { return read_optional_string(c, n, out.note); }},
  };
  JsonDecodeContext ctx(text);
  // The type name given here is the one quoted as "expected struct Sample" in refusal texts.
  return decode_struct(ctx, *parsed, {"struct Sample"}, fields);
}

TEST(StrictJsonReader, RefusalTextsNameTheFaultAndItsPlace) {
  // Columns point at the last character of the faulty token: in {"name":"a","port":70000} the
  // value spans columns 20 to 24. A fourth array element, at column 13 of ["a",1,null,4], is
  // refused as trailing characters.
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"({"port":2})", "missing field `name` at line 1 column 10"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 23"},
      {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"name\":\"a\"}\n x", "trailing characters at line 2 column 2"},
      {"[\"a\",1,null,4]", "trailing characters at line 1 column 13"},
      {"[]", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {"\"text\"", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Sample sample;
    auto error = decode_sample(c.text, sample);
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_EQ(error->text(), c.error) << c.text;
  }
}

TEST(StrictJsonReader, AcceptsObjectsInAnyOrderAndThePositionalForm) {
  Sample a, b;
  // Unknown members, even nested ones, are skipped, and null reads as an absent note.
  EXPECT_FALSE(decode_sample(R"( {"note":null,"extra":{"deep":[1,2]},"name":"n","port":8} )", a));
  EXPECT_EQ(a.name, "n");
  EXPECT_EQ(a.port, 8);
  EXPECT_FALSE(a.note.has_value());
  EXPECT_FALSE(decode_sample(R"(["n",9,"x"])", b));
  EXPECT_EQ(b.port, 9);
  EXPECT_EQ(b.note, "x");
}

TEST(StrictJsonReader, ReportsTheMemberPathOfNestedFaults) {
  std::string text = R"({"files":[{"name":"a"},{"name":5}]})";
  auto parsed = parse_json_strict(text);
  ASSERT_TRUE(parsed.ok());
  JsonDecodeContext ctx(text);
  const JsonNode& files = *parsed->find("files");
  // The caller pushes "files" and one "[i]" per item, popping after each, and decode_struct adds
  // the field name, giving files[1].name; column 32 is the 5.
  ctx.push("files");
  std::optional<JsonError> error;
  for (std::size_t i = 0; i < files.items.size() && !error; ++i) {
    ctx.push("[" + std::to_string(i) + "]");
    std::string name;
    const JsonField fields[] = {
        {"name", true, [&](auto& c, const JsonNode& n) { return read_string(c, n, name); }}};
    error = decode_struct(ctx, files.items[i], {"struct File"}, fields);
    ctx.pop();
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text_with_path(), "files[1].name: invalid type: integer `5`, expected a string at line 1 column 32");
}

TEST(StrictJsonReader, CapsNestingAt128Levels) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(parse_json_strict(ok).ok());
  auto refused = parse_json_strict(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

TEST(StrictJsonReader, RefusesMalformedTextWithAPosition) {
  // Even empty input reports a line of at least 1.
  for (std::string_view text : {"{", "{\"a\":}", "[1,]", "nul", "{\"a\":\"\xff\"}", ""}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_GE(parsed.error().line, 1u) << text;
  }
}

}  // namespace
}  // namespace orvanto
