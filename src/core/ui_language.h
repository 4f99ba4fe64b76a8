// The backend's UI language: "zh" until a page reports another with "locale-changed".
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

// Accepts only one of the nine codes; when the language really changes, runs the change hook
// (the tray refreshes its texts) after the language lock is released.
void set_ui_language(std::string_view code);

// Installed once by the tray; called on the thread that changed the language.
void set_ui_language_change_hook(std::function<void()> hook);

// Back to "zh" with no hook (tests).
void reset_ui_language_for_tests();

}  // namespace orvanto
