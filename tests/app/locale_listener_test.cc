/*
 * Checks that a locale-change payload sets the UI language from a string "effective" field, falls
 * back to "locale" when that field is not a string, and otherwise keeps the default index 0.
 */
#include <gtest/gtest.h>

#include "app/startup.h"
#include "core/ui_language.h"

namespace orvanto {
namespace {

TEST(LocaleChangedListener, TakesEffectiveThenLocaleAndIgnoresTheRest) {
  struct Case {
    std::string_view payload;
    int expected_index;
  } cases[] = {
      {R"({"locale":"ja","effective":"en"})", 2},
      {R"({"locale":"ja","effective":7})", 3},
      {R"({"locale":"system","effective":"de"})", 4},
      {R"({"locale":null})", 0},
      {R"("en")", 0},
      {R"(not json)", 0},
      {R"({"effective":"fr-FR"})", 0},
  };
  for (const auto& c : cases) {
    // Resetting first keeps one case's language from carrying into the next.
    reset_ui_language_for_tests();
    on_locale_changed(std::string(c.payload));
    EXPECT_EQ(current_language_index(), c.expected_index) << c.payload;
  }
  reset_ui_language_for_tests();
}

}  // namespace
}  // namespace orvanto
