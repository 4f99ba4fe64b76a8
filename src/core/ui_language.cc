#include "core/ui_language.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace orvanto {
namespace {
std::mutex language_mutex;
int language_index = 0;
std::function<void()> change_hook;
}  // namespace

std::optional<int> ui_language_index_of(std::string_view code) {
  for (std::size_t i = 0; i < kUiLanguageCodes.size(); ++i) {
    if (kUiLanguageCodes[i] == code) return static_cast<int>(i);
  }
  return std::nullopt;
}

int current_language_index() {
  std::lock_guard lock(language_mutex);
  return language_index;
}

std::string_view ui_language_for_tag(std::string_view tag) {
  std::string lower(tag);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  std::string_view text = lower;
  if (!text.starts_with("zh")) {
    std::string_view primary = text.substr(0, text.find('-'));
    // Never one of the two Chinese codes here: the tag does not begin with "zh".
    for (std::string_view code : kUiLanguageCodes) {
      if (primary == code) return code;
    }
    return kUiLanguageCodes[2];
  }
  if (text.find("hant") != std::string_view::npos) return kUiLanguageCodes[1];
  // A region -tw, -hk or -mo that ends the tag or stands before something other than a letter,
  // a digit or an underscore.
  for (std::size_t at = text.find('-'); at != std::string_view::npos; at = text.find('-', at + 1)) {
    std::string_view region = text.substr(at + 1, 2);
    if (region != "tw" && region != "hk" && region != "mo") continue;
    std::size_t after = at + 3;
    if (after >= text.size()) return kUiLanguageCodes[1];
    char next = text[after];
    bool word = (next >= 'a' && next <= 'z') || (next >= '0' && next <= '9') || next == '_';
    if (!word) return kUiLanguageCodes[1];
  }
  return kUiLanguageCodes[0];
}

std::string_view ui_language_for_locale(const LocaleEnvironment& environment) {
  std::string_view chosen;
  for (const char* value : {environment.lc_all, environment.lc_messages, environment.lang}) {
    if (value != nullptr && *value != '\0') {
      chosen = value;
      break;
    }
  }
  // "ll_CC.codeset@modifier": the part before the codeset and the modifier, with "-" between its
  // subtags, as the web view is told. "C", "POSIX" and no setting at all name no language the
  // pages know: English, as for them.
  std::string tag(chosen.substr(0, chosen.find_first_of(".@")));
  std::replace(tag.begin(), tag.end(), '_', '-');
  return ui_language_for_tag(tag);
}

void set_ui_language(std::string_view code) {
  auto index = ui_language_index_of(code);
  if (!index) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(language_mutex);
    if (language_index == *index) return;
    language_index = *index;
    hook = change_hook;
  }
  if (hook) hook();
}

void set_ui_language_change_hook(std::function<void()> hook) {
  std::lock_guard lock(language_mutex);
  change_hook = std::move(hook);
}

void reset_ui_language_for_tests() {
  std::lock_guard lock(language_mutex);
  language_index = 0;
  change_hook = nullptr;
}

}  // namespace orvanto
