// The texts a user reads outside the pages and the tray (the storage folder chooser's title and
// the failed start's notification) in the nine UI languages, in one table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanto {

enum class DesktopText : std::uint8_t { StorageFolderPickerTitle, StartFailedTitle, StartFailedBody };

// The text in the language of this index (the order of kUiLanguageCodes); an index out of range
// gives the "zh" text.
std::string_view desktop_text(DesktopText text, int language_index);
// The text in the current UI language.
std::string_view desktop_text(DesktopText text);

// The language whose texts log lines and forwarded records carry, whatever the UI language.
inline constexpr int kRecordLanguageIndex = 0;

// A notification's title and body.
struct NoticeTexts {
  std::string title;
  std::string body;
};

// The failed start's notification: the HTTP port that could not be bound and the error's text.
NoticeTexts start_failed_notice(std::uint16_t port, std::string_view message, int language_index);

}  // namespace orvanto
