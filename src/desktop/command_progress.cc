/*
 * Replies with a JSON snapshot of the transfer progress bubble from the application state, or with
 * a failure text when no bubble is set up.
 */
#include "desktop/command_progress.h"

#include "core/progress_bubble.h"

namespace orvanto {

Task<CommandReply> bubble_snapshot_command(App&, CommandArgs args) {
  std::shared_ptr<ProgressBubble> bubble = args.state().progress_bubble;
  if (!bubble) co_return CommandReply::failure("the transfer progress is not available");
  auto pending = bubble_snapshot(std::move(bubble));
  BubbleStatus status = co_await std::move(pending);
  co_return CommandReply::success(bubble_status_to_json(status));
}

}  // namespace orvanto
