/*
 * Checks how a browser language tag, or the process's locale settings, map to one of the interface
 * language codes. The tag cases show that matching ignores case, that Chinese splits into zh and
 * zh-Hant by script and region, and that anything unknown falls back to English. The locale cases
 * show the LC_ALL, LC_MESSAGES, LANG precedence and how encodings and modifiers are stripped. The
 * last test changes the process-wide language, so it resets that state on both sides.
 */
#include "core/ui_language.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanto {
namespace {

// The pages' own table for navigator.language: the backend must pick what they pick.
TEST(UiLanguageForTag, PicksWhatThePagesPick) {
  struct Case {
    const char* tag;
    const char* code;
  };
  // The expected codes show the region must be a whole subtag: zh-twx and zh-tw_x give zh, while
  // zh-tw@x gives zh-Hant, so the text from @ on is not part of the region. A Hant script or a TW,
  // HK or MO region gives zh-Hant even with a Hans script, as zh-Hans-HK shows. Languages outside
  // the table, such as it, nb and sv, fall back to en.
  const std::vector<Case> cases = {
      {"zh-CN", "zh"},      {"zh-SG", "zh"},           {"zh", "zh"},
      {"zh-TW", "zh-Hant"}, {"zh-HK", "zh-Hant"},      {"zh-MO", "zh-Hant"},
      {"zh-Hant", "zh-Hant"}, {"zh-Hant-CN", "zh-Hant"}, {"zh-Hans-HK", "zh-Hant"},
      {"zh-twx", "zh"},     {"ZH-tw", "zh-Hant"},      {"zh-tw_x", "zh"},
      {"zh-tw@x", "zh-Hant"}, {"ja-JP", "ja"},         {"pt-BR", "pt"},
      {"ko", "ko"},         {"EN-GB", "en"},           {"de-AT", "de"},
      {"es-419", "es"},     {"fr-CA", "fr"},           {"it-IT", "en"},
      {"nb-NO", "en"},      {"sv", "en"},              {"", "en"},
      {"c", "en"},          {"dee-DE", "en"},          {"hant", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_language_for_tag(c.tag), c.code) << c.tag;
}

TEST(UiLanguageForLocale, TakesTheStrongestSettingAsTheWebViewIsToldIt) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* code;
  };
  // Each case passes LC_ALL, LC_MESSAGES and LANG in that order, with nullptr for unset. The
  // strongest non-empty setting decides even when it names no known language, so C over de_DE
  // gives en.
  const std::vector<Case> cases = {
      {nullptr, nullptr, "en_US.UTF-8", "en"},
      {nullptr, nullptr, "de_DE.UTF-8", "de"},
      {nullptr, nullptr, "zh_CN.UTF-8", "zh"},
      {nullptr, nullptr, "zh_TW.UTF-8", "zh-Hant"},
      {nullptr, nullptr, "zh_HK", "zh-Hant"},
      {nullptr, nullptr, "sr_RS@latin", "en"},
      {nullptr, nullptr, "de_DE@euro", "de"},
      {nullptr, nullptr, "pt_BR.ISO-8859-1", "pt"},
      {nullptr, nullptr, "ja", "ja"},
      // No language the pages know: English, as for them.
      {nullptr, nullptr, "C.UTF-8", "en"},
      {nullptr, nullptr, "C", "en"},
      {nullptr, nullptr, "POSIX", "en"},
      {nullptr, nullptr, nullptr, "en"},
      {"", "", "", "en"},
      // LC_ALL over LC_MESSAGES over LANG; an empty setting counts as none.
      {"fr_FR.UTF-8", "de_DE.UTF-8", "ko_KR.UTF-8", "fr"},
      {nullptr, "de_DE.UTF-8", "ko_KR.UTF-8", "de"},
      {"", "", "ko_KR.UTF-8", "ko"},
      {"", "es_ES.UTF-8", "ko_KR.UTF-8", "es"},
      {"C", "de_DE.UTF-8", "de_DE.UTF-8", "en"},
  };
  for (const auto& c : cases) {
    // A null const char* cannot be streamed into the failure message, so unset settings print as
    // (unset).
    auto text = [](const char* value) { return std::string(value ? value : "(unset)"); };
    EXPECT_EQ(ui_language_for_locale({c.lc_all, c.lc_messages, c.lang}), c.code)
        << text(c.lc_all) << " " << text(c.lc_messages) << " " << text(c.lang);
  }
}

TEST(UiLanguageForLocale, GivesOneOfTheNineCodesThatSetUiLanguageAccepts) {
  // The chosen language is process-wide, so it is reset first so an earlier test's choice cannot
  // affect the index, and reset again at the end so later tests start from the default.
  reset_ui_language_for_tests();
  // zh_TW.UTF-8 maps to zh-Hant, which set_ui_language stores at index 1. The pt_PT case below
  // loses its region and becomes pt, stored at index 8.
  set_ui_language(ui_language_for_locale({nullptr, nullptr, "zh_TW.UTF-8"}));
  EXPECT_EQ(current_language_index(), 1);
  set_ui_language(ui_language_for_locale({nullptr, nullptr, "pt_PT.UTF-8"}));
  EXPECT_EQ(current_language_index(), 8);
  reset_ui_language_for_tests();
}

}  // namespace
}  // namespace orvanto
