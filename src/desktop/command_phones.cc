/*
 * Forwards the paired-phone commands to the paired_phones store in the application state. Listing
 * converts each phone to JSON, and the note and forget commands reply null once the store call
 * completes.
 */
#include "desktop/command_phones.h"

#include "core/paired_phones.h"

namespace orvanto {

Task<CommandReply> device_stats_command(App&, CommandArgs args) {
  auto phones = co_await args.state().paired_phones->list_phones();
  Json list = Json::array();
  for (const auto& phone : phones) list.push_back(paired_phone_to_json(phone));
  co_return CommandReply::success(std::move(list));
}

Task<CommandReply> set_phone_note_command(App&, CommandArgs args) {
  co_await args.state().paired_phones->set_note(args.text("deviceId"), args.text("note"));
  co_return CommandReply::success(nullptr);
}

Task<CommandReply> forget_phone_command(App&, CommandArgs args) {
  co_await args.state().paired_phones->remove_phone(args.text("deviceId"));
  co_return CommandReply::success(nullptr);
}

}  // namespace orvanto
