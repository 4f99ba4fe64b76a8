/*
 * Answers the four commands that need only the program itself. Each returns one successful reply,
 * built from its arguments, fixed texts or the device-name helpers.
 */
#include "desktop/command_basics.h"

#include <fmt/format.h>

#include "core/device_names.h"
#include "core/ui_language.h"

namespace orvanto {

CommandReply greet_command(App&, const CommandArgs& args) {
  return CommandReply::success(
      fmt::format("Hello, {}! Welcome to Orvanto ({} Version)", args.text("name"), kShellLabel));
}

CommandReply get_app_info_command(App&, const CommandArgs&) {
  // Its own version constant: this is what the command has always answered.
  Json info = Json::object();
  info["version"] = "0.1.0";
  info["website"] = "https://orvanto.app";
  info["description"] = fmt::format("Orvanto - {} Version", kShellLabel);
  return CommandReply::success(std::move(info));
}

// An empty locale string is treated like an absent one. Both fall back to a random name in the
// current interface language rather than a named language.
CommandReply random_device_name_command(App&, const CommandArgs& args) {
  const auto& locale = args.optional_text("locale");
  if (locale && !locale->empty()) return CommandReply::success(random_device_name_for_lang(*locale));
  return CommandReply::success(make_random_device_name(current_language_index()));
}

CommandReply system_device_name_command(App&, const CommandArgs&) {
  return CommandReply::success(resolve_system_device_name());
}

}  // namespace orvanto
