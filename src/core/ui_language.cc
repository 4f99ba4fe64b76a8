#include "core/ui_language.h"

#include <mutex>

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
