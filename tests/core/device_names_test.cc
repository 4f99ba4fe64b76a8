/*
 * Tests generated device names per UI language, the cleaning of host names into device names, the
 * choice of default storage folder from the environment and the user-dirs file, and the UI
 * language setter with its change hook.
 */
#include "core/device_names.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/ui_language.h"
#include "core/utf8.h"
#include "support/test_support.h"

namespace orvanto {
namespace {

// Each case picks a language and two word rows; some languages join the words without spaces,
// while others put spaces between them and before the emoji.
TEST(DeviceNames, FollowEachLanguagesPattern) {
  struct Case {
    int language, adjective, fruit;
    std::string_view name;
  } cases[] = {
      {0, 0, 0, "炽热的苹果🍎"},       {1, 0, 0, "熾熱的蘋果🍎"},
      {2, 4, 7, "Mystic Pineapple 🍍"}, {3, 2, 5, "静かなマンゴー🥭"},
      {4, 7, 0, "Glänzend Apfel 🍎"},   {5, 0, 6, "Ardiente Melocotón 🍑"},
      {7, 7, 1, "빛나는 바나나🍌"},      {8, 0, 0, "Ardente Maçã 🍎"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_name_from_rows(c.language, c.adjective, c.fruit), c.name);
  }
}

// Searches all 8 × 8 adjective and fruit rows, so a random name can be checked for its language
// without knowing which row was drawn.
bool is_from_language(const std::string& name, int language) {
  for (int a = 0; a < 8; ++a) {
    for (int f = 0; f < 8; ++f) {
      if (device_name_from_rows(language, a, f) == name) return true;
    }
  }
  return false;
}

TEST(DeviceNames, UnknownCodesAndIndexesFallBack) {
  EXPECT_TRUE(is_from_language(random_device_name_for_lang("en"), 2));
  // Other case, leading spaces and unknown codes all fall back to language 0.
  for (std::string_view code : {"zh-TW", "EN", "", " en", "xx"}) {
    EXPECT_TRUE(is_from_language(random_device_name_for_lang(code), 0)) << code;
  }
  // An index past the end falls back to language 8.
  EXPECT_TRUE(is_from_language(make_random_device_name(9), 8));
}

TEST(DeviceNames, HostNameLosesLocalSuffixesAndBlanks) {
  reset_ui_language_for_tests();
  EXPECT_EQ(device_name_from_host("studio"), "studio");
  EXPECT_EQ(device_name_from_host("studio.local"), "studio");
  EXPECT_EQ(device_name_from_host("studio.local.local"), "studio");
  EXPECT_EQ(device_name_from_host("studio.LOCAL"), "studio.LOCAL");
  EXPECT_EQ(device_name_from_host("  studio  "), "studio");
  // The trailing space stops the suffix from matching, so the suffix is checked before trimming.
  EXPECT_EQ(device_name_from_host("x.local "), "x.local");
  // A name that ends up empty, an absent host or invalid UTF-8 all yield a random name in the
  // current language.
  EXPECT_TRUE(is_from_language(device_name_from_host(".local"), 0));
  EXPECT_TRUE(is_from_language(device_name_from_host(std::nullopt), 0));
  EXPECT_TRUE(is_from_language(device_name_from_host(std::string("bad\xff")), 0));
  set_ui_language("ko");
  EXPECT_TRUE(is_from_language(device_name_from_host("   "), 7));
  reset_ui_language_for_tests();
}

TEST(DefaultStoragePath, PrefersAnExistingProfilePicturesFolder) {
  testing::TempDir profile;
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  ::setenv("USERPROFILE", profile.path().c_str(), 1);
  // USERPROFILE's Pictures folder wins only once it exists; until then the home folder's Pictures
  // is used.
  EXPECT_EQ(default_storage_path(), (home / "Pictures" / "Orvanto").string());
  std::filesystem::create_directory(profile / "Pictures");
  EXPECT_EQ(default_storage_path(), (profile / "Pictures" / "Orvanto").string());
  ::unsetenv("USERPROFILE");
  // Once USERPROFILE is gone, the user-dirs file's pictures entry is used, with $HOME expanded.
  testing::write_file(home / "cfg" / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  EXPECT_EQ(default_storage_path(), (home / "Bilder" / "Orvanto").string());
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(UiLanguage, AcceptsOnlyTheNineCodesAndRefreshesOnChange) {
  reset_ui_language_for_tests();
  int refreshes = 0;
  set_ui_language_change_hook([&] { ++refreshes; });
  EXPECT_EQ(current_language_index(), 0);
  for (std::string_view ignored : {"fr-FR", "zh-CN", "ZH", "", "system", "zh-hant"}) {
    set_ui_language(ignored);
  }
  // None of these codes is accepted, so the hook never runs and the index stays 0.
  EXPECT_EQ(refreshes, 0);
  set_ui_language("en");
  EXPECT_EQ(current_language_index(), 2);
  set_ui_language("en");
  // Setting the current language again changes nothing and fires no hook.
  EXPECT_EQ(refreshes, 1);
  set_ui_language("zh-Hant");
  EXPECT_EQ(current_language_index(), 1);
  EXPECT_EQ(refreshes, 2);
  reset_ui_language_for_tests();
}

}  // namespace
}  // namespace orvanto
