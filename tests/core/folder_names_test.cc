/*
 * Checks the naming helpers on fixed tables: name sanitising, the dots-only test, the locale rule
 * that picks a Chinese or English year-album folder name, byte-limited shortening that keeps UTF-8
 * characters whole, the device-prefixed stored name and the random upload temporary name. The
 * locale tests run under a fixture that saves and clears LANG, LC_ALL and LC_MESSAGES before each
 * test and restores them afterwards, so the process environment is left as it was found.
 */
#include "core/folder_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "core/utf8.h"

namespace orvanto {
namespace {

TEST(SanitizeName, RemovesReservedCharactersAndTrims) {
  struct Case {
    std::string in, out;
  };
  // Only the ends are trimmed, so "Trips: 2024" keeps its inner space and a tab between letters
  // survives. "x\0y" is built with an explicit length of 3 so the NUL really reaches sanitize_name
  // and is dropped; ".." comes back unchanged.
  const Case cases[] = {
      {"  a:b*c  ", "abc"},
      {"???", ""},
      {"a\tb", "a\tb"},
      {std::string("x\0y", 3), "xy"},
      {"/\\:*?\"<>|", ""},
      {"Trips: 2024", "Trips 2024"},
      {"\u3000名前\u00a0", "名前"},  // Unicode white space at the ends
      {"..", ".."},
      {" a . b ", "a . b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

// The empty string counts as dots-only, since it holds no other character; any other character,
// even a space, makes the answer false.
TEST(IsDotsOnly, Table) {
  EXPECT_TRUE(is_dots_only(""));
  EXPECT_TRUE(is_dots_only("."));
  EXPECT_TRUE(is_dots_only("..."));
  EXPECT_FALSE(is_dots_only(".a"));
  EXPECT_FALSE(is_dots_only(" ."));
}

// SetUp saves each variable of kNames by index and unsets it, so every test starts with none of
// them set; TearDown puts saved values back and unsets those that were absent.
class LocaleEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < 3; ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  static constexpr const char* kNames[3] = {"LANG", "LC_ALL", "LC_MESSAGES"};
  std::vector<std::optional<std::string>> saved_;
};

// The first variable that is set decides, in the order LANG, LC_ALL, LC_MESSAGES: English in LANG
// beats zh in LC_ALL, and an empty LANG still counts as set. The match ignores case and need not
// be at the start ("en_zh").
TEST_F(LocaleEnvironment, ChineseOnlyWhenTheFirstSetVariableSaysZh) {
  struct Case {
    const char* lang;
    const char* lc_all;
    const char* lc_messages;
    bool chinese;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false},
      {"en_US.UTF-8", "zh_CN.UTF-8", nullptr, false},
      {nullptr, nullptr, "zh_TW", true},
      {"", "zh_CN.UTF-8", nullptr, false},
      {"ZH", nullptr, nullptr, true},
      {"en_zh", nullptr, nullptr, true},
      {"\xff", "zh_CN", nullptr, true},  // not valid UTF-8: the next one decides
  };
  for (const auto& c : cases) {
    const char* values[3] = {c.lang, c.lc_all, c.lc_messages};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) {
        ::setenv(kNames[i], values[i], 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
    EXPECT_EQ(locale_prefers_chinese(), c.chinese)
        << (c.lang ? c.lang : "-") << " " << (c.lc_all ? c.lc_all : "-");
  }
}

TEST_F(LocaleEnvironment, YearAlbumFolderName) {
  EXPECT_EQ(year_album_folder_name_for("Pixel8", 2025, false), "2025_Phone_Album (Pixel8)");
  EXPECT_EQ(year_album_folder_name_for("小米 13", 2025, true), "2025年手机相册 (小米 13)");

  using namespace std::chrono;
  int year = static_cast<int>(
      year_month_day(sys_days(floor<days>(system_clock::now()))).year());
  EXPECT_EQ(year_album_folder_name("Pixel/8 "), std::to_string(year) + "_Phone_Album (Pixel8)");
  ::setenv("LC_MESSAGES", "zh_TW", 1);
  // With only LC_MESSAGES set, the Chinese form follows, so the language is read from the
  // environment at call time.
  EXPECT_EQ(year_album_folder_name("Pixel/8 "), std::to_string(year) + "年手机相册 (Pixel8)");
}

TEST(ShortenName, CutsOnCodePointBoundariesKeepingTheExtension) {
  std::string long_stem(300, 'a');
  EXPECT_EQ(shorten_name("short.jpg", 255, true), "short.jpg");
  // 304 bytes cut to 255: the stem keeps 251 bytes and ".jpg" stays at the end.
  std::string cut = shorten_name(long_stem + ".jpg", 255, true);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".jpg");

  // Three-byte characters never get split.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "照";
  std::string wide_cut = shorten_name(wide + ".heic", 255, true);
  // 100 three-byte characters plus ".heic" leave 250 bytes for the stem; whole characters fit only
  // 249 of them, so the name is 254 bytes, hence LE rather than EQ.
  EXPECT_LE(wide_cut.size(), 255u);
  EXPECT_TRUE(utf8::is_valid(wide_cut));
  EXPECT_EQ(wide_cut.substr(wide_cut.size() - 5), ".heic");

  std::string folder = shorten_name(wide, 255, false);
  EXPECT_EQ(folder.size(), 255u);
  EXPECT_TRUE(utf8::is_valid(folder));
}

TEST(StoredFileName, SanitisesBothPartsAndLeavesRoomForPartial) {
  EXPECT_EQ(stored_file_name("abc", "IMG_1.jpg"), "abc__IMG_1.jpg");
  EXPECT_EQ(stored_file_name("a/b", " x:y.jpg "), "ab__xy.jpg");
  // A stored name never ends like a temporary file; other names keep their extension as sent.
  EXPECT_EQ(stored_file_name("P9", "notes.partial"), "P9__notes_partial");
  // The extension's dot becomes an underscore, giving three underscores after "P9". Only the exact
  // lowercase suffix at the very end is rewritten, and trimming comes first, as the trailing-space
  // case shows.
  EXPECT_EQ(stored_file_name("P9", ".partial"), "P9___partial");
  EXPECT_EQ(stored_file_name("P9", "notes.PARTIAL"), "P9__notes.PARTIAL");
  EXPECT_EQ(stored_file_name("P9", "a.partial.jpg"), "P9__a.partial.jpg");
  EXPECT_EQ(stored_file_name("P9", "notes.partial "), "P9__notes_partial");

  // The cut leaves exactly enough room for kPartialSuffix within kMaxNameBytes, while the "id__"
  // prefix and ".mp4" survive.
  std::string name = stored_file_name("id", std::string(400, 'n') + ".mp4");
  EXPECT_EQ(name.size() + kPartialSuffix.size(), kMaxNameBytes);
  EXPECT_EQ(name.substr(0, 4), "id__");
  EXPECT_EQ(name.substr(name.size() - 4), ".mp4");
  name = stored_file_name("id", std::string(400, 'n') + ".partial");
  EXPECT_LE(name.size() + kPartialSuffix.size(), kMaxNameBytes);
  EXPECT_TRUE(name.ends_with("_partial")) << name;
}

// The temporary name of an upload is one that no stored file and no file of a user takes by
// chance: hidden, marked, random, and skipped by the index like every ".partial" name.
TEST(UploadTempName, HiddenMarkedRandomAndRecognisedExactly) {
  std::string first = upload_temp_name();
  std::string second = upload_temp_name();
  EXPECT_NE(first, second);
  for (const auto& name : {first, second}) {
    EXPECT_TRUE(name.starts_with(".orvanto-upload-")) << name;
    // 40 bytes: the 16-byte prefix, 16 hex digits and ".partial".
    EXPECT_EQ(name.size(), 40u) << name;
    EXPECT_TRUE(is_upload_temp_name(name)) << name;
    EXPECT_TRUE(is_partial_file_name(name)) << name;
    EXPECT_EQ(name.find("__"), std::string::npos) << name;
  }

  struct Case {
    const char* name;
    bool temp;
  };
  // Recognition is exact: lowercase hex, exactly 16 digits, the leading dot and a lowercase
  // ".partial" at the very end.
  const Case cases[] = {
      {".orvanto-upload-0123456789abcdef.partial", true},
      {"movie.partial", false},
      {"abc__x.partial", false},
      {"abc__IMG_1.jpg.partial", false},
      {".partial", false},
      {".orvanto-upload-0123456789ABCDEF.partial", false},
      {".orvanto-upload-0123456789abcde.partial", false},
      {".orvanto-upload-0123456789abcdef0.partial", false},
      {".orvanto-upload-0123456789abcdeg.partial", false},
      {".orvanto-upload-0123456789abcdef.PARTIAL", false},
      {"orvanto-upload-0123456789abcdef.partial", false},
      {".orvanto-upload-0123456789abcdef.partial.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_upload_temp_name(c.name), c.temp) << c.name;
}

}  // namespace
}  // namespace orvanto
