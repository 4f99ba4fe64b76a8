// The progress state of the running transfer, sent to the pages as "bubble-status", and its
// once-a-second ticker that returns the bubble to idle after a stall or a finished session.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async_lock.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/shell.h"

namespace orvanto {

enum class BubblePhase : std::uint8_t { Idle = 0, Receiving = 1, Done = 2 };

// The record of "bubble-status" and bubble_snapshot; ten keys in this order, absent as null.
struct BubbleStatus {
  BubblePhase state = BubblePhase::Idle;
  std::uint32_t total = 0;
  std::uint32_t done = 0;
  std::optional<std::string> current_file;
  std::optional<std::string> device_name;
  std::uint64_t speed_bps = 0;
  std::optional<std::uint32_t> eta_seconds;
  std::uint64_t session_total_bytes = 0;
  std::uint64_t session_bytes_sent = 0;
  std::optional<std::int64_t> last_sync_at;  // wall-clock ms of the last session's end

  bool operator==(const BubbleStatus&) const = default;
};

// "idle", "receiving", "done".
[[nodiscard]] std::string_view serialize_bubble_phase(BubblePhase phase);
// {"state","total","done","currentFile","deviceName","speedBps","etaSeconds",
//  "sessionTotalBytes","sessionBytesSent","lastSyncAt"}.
[[nodiscard]] Json bubble_status_to_json(const BubbleStatus& status);
// The compact JSON text of the record.
[[nodiscard]] std::string serialize_bubble_status(const BubbleStatus& status);

// The record inside the bubble's mutex.
struct ProgressBubbleState {
  BubbleStatus status;
  std::chrono::steady_clock::time_point last_update;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<std::chrono::steady_clock::time_point> finished_at;
  std::map<std::string, std::uint64_t> file_bytes;  // highest byte count per file key
  std::uint64_t file_bytes_sum = 0;                 // their saturating sum, kept as they grow
};

class ProgressBubble {
 public:
  ProgressBubble(Shell& shell, const Clock& clock);
  Shell& shell() const { return shell_; }
  const Clock& clock() const { return clock_; }
  AsyncMutex<ProgressBubbleState>& state() { return state_; }

 private:
  Shell& shell_;
  const Clock& clock_;
  AsyncMutex<ProgressBubbleState> state_;
};

// Creates the bubble with the idle record and emits it. The shell and clock must outlive it.
std::shared_ptr<ProgressBubble> progress_bubble_new(Shell& shell, const Clock& clock);

// Sends "bubble-status" to every window; a failure is logged at Debug level only.
void emit_bubble_status(Shell& shell, const BubbleStatus& status);

// Starts a session of `files` files and `bytes` bytes; with no files, shows done at once. Emits.
Task<void> bubble_progress_begin(std::shared_ptr<ProgressBubble> bubble, std::string device_name,
                                 std::uint32_t files, std::uint64_t bytes);
// Records the bytes received so far for one file; recomputes speed and remaining time. No event.
Task<void> bubble_progress_update(std::shared_ptr<ProgressBubble> bubble, std::string file_key,
                                  std::uint64_t bytes);
// Counts one stored file; shows done when all are in. Emits.
Task<void> bubble_file_done(std::shared_ptr<ProgressBubble> bubble, std::string file_name,
                            std::optional<std::string> device_name);
// Makes the next tick treat a receiving session as stalled. No event.
Task<void> bubble_mark_stalled(std::shared_ptr<ProgressBubble> bubble);
// A copy of the current record.
Task<BubbleStatus> bubble_snapshot(std::shared_ptr<ProgressBubble> bubble);

// One tick of the ticker: resets a stalled or long-finished session to idle, and re-emits the
// record every tick while receiving.
Task<void> bubble_tick(std::shared_ptr<ProgressBubble> bubble);
// Ticks once a second for the life of the process, the first tick at once.
Task<void> bubble_ticker_task(std::shared_ptr<ProgressBubble> bubble);

}  // namespace orvanto
