#include "core/progress_bubble.h"

namespace orvanto {

std::string_view serialize_bubble_phase(BubblePhase) { return "idle"; }
Json bubble_status_to_json(const BubbleStatus&) { return Json::object(); }
std::string serialize_bubble_status(const BubbleStatus&) { return "{}"; }
ProgressBubble::ProgressBubble(Shell& shell, const Clock& clock) : shell_(shell), clock_(clock) {}
std::shared_ptr<ProgressBubble> progress_bubble_new(Shell& shell, const Clock& clock) {
  return std::make_shared<ProgressBubble>(shell, clock);
}
void emit_bubble_status(Shell&, const BubbleStatus&) {}
Task<void> bubble_progress_begin(std::shared_ptr<ProgressBubble>, std::string, std::uint32_t,
                                 std::uint64_t) {
  co_return;
}
Task<void> bubble_progress_update(std::shared_ptr<ProgressBubble>, std::string, std::uint64_t) {
  co_return;
}
Task<void> bubble_file_done(std::shared_ptr<ProgressBubble>, std::string,
                            std::optional<std::string>) {
  co_return;
}
Task<void> bubble_mark_stalled(std::shared_ptr<ProgressBubble>) { co_return; }
Task<BubbleStatus> bubble_snapshot(std::shared_ptr<ProgressBubble>) { co_return BubbleStatus{}; }
Task<void> bubble_tick(std::shared_ptr<ProgressBubble>) { co_return; }
Task<void> bubble_ticker_task(std::shared_ptr<ProgressBubble>) { co_return; }

}  // namespace orvanto
