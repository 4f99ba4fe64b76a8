// The backend's UI language: taken from the system locale at start, then from the pages'
// "locale-changed".
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

namespace orvanto {

// The nine codes in index order; the index selects the column of every nine-language table.
inline constexpr std::array<std::string_view, 9> kUiLanguageCodes = {
    "zh", "zh-Hant", "en", "ja", "de", "es", "fr", "ko", "pt"};

// The index of a code compared exactly (case-sensitive, untrimmed); nothing for other codes.
std::optional<int> ui_language_index_of(std::string_view code);

int current_language_index();

// The code a page picks for a language tag (navigator.language), so the backend and the pages
// agree: "zh-Hant" for a Chinese tag with "hant" or a -tw, -hk or -mo region, "zh" for any other
// Chinese tag, the seven other languages by their primary subtag, "en" for everything else.
std::string_view ui_language_for_tag(std::string_view tag);

// The locale settings that name the language of messages, strongest first.
struct LocaleEnvironment {
  const char* lc_all = nullptr;
  const char* lc_messages = nullptr;
  const char* lang = nullptr;
};

// The code for the system locale: the first of LC_ALL, LC_MESSAGES and LANG that is set and not
// empty, read as the web view is told it ("de_DE.UTF-8" is the tag "de-DE"; "C", "POSIX" and no
// setting at all give "en").
std::string_view ui_language_for_locale(const LocaleEnvironment& environment);

// Accepts only one of the nine codes; when the language really changes, runs the change hook
// (the tray refreshes its texts) after the language lock is released.
void set_ui_language(std::string_view code);

// Installed once by the tray; called on the thread that changed the language.
void set_ui_language_change_hook(std::function<void()> hook);

// Back to "zh" with no hook (tests).
void reset_ui_language_for_tests();

}  // namespace orvanto
