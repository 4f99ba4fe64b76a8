/*
 * Keeps the progress record of one transfer session under an async mutex and sends it to the pages
 * as "bubble-status". The begin, update, file-done and mark-stalled calls change the shared
 * ProgressBubbleState, and bubble_tick moves a stalled or long-finished session back to idle.
 * Begin and file-done emit at once, while update leaves emitting to the ticker, which re-emits
 * every second while receiving. Each emitting call copies the record under the lock and emits only
 * after releasing it, so the shell call never holds the mutex.
 */
#include "core/progress_bubble.h"

#include <limits>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/logger.h"

namespace orvanto {

namespace {

using Instant = std::chrono::steady_clock::time_point;
// A receiving session whose last_update is at least this old goes idle at the next tick;
// bubble_mark_stalled backdates last_update by exactly this much.
constexpr std::chrono::seconds kStallLimit{30};
// How long the Done record stays up before a tick resets it to idle.
constexpr std::chrono::seconds kDoneShown{10};

// A wrapped sum is smaller than `a`, so it is replaced by the maximum: max + 1 wraps to 0, which
// is below max, giving max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A negative wall clock is clamped to 0, so last_sync_at is never negative.
std::int64_t wall_ms(const Clock& clock) {
  std::int64_t ms = clock.unix_ms_now();
  return ms < 0 ? 0 : ms;
}

// A default record (Idle, all counts zero) that keeps only the device name and the last sync time,
// so the page can still show who synced last and when.
BubbleStatus idle_keeping_names(const BubbleStatus& status) {
  BubbleStatus idle;
  idle.device_name = status.device_name;
  idle.last_sync_at = status.last_sync_at;
  return idle;
}

// The whole-session average speed and the remaining seconds from it.
void recompute_speed(ProgressBubbleState& state, Instant now) {
  BubbleStatus& status = state.status;
  if (state.started_at) {
    // Speed is bytes × 1000 / elapsed ms, computed in 128 bits so the product cannot overflow;
    // e.g. 5,000,000 bytes in 2,000 ms gives 2,500,000 B/s. When under 1 ms has passed, the
    // previous speed stays.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.started_at);
    if (ms.count() > 0) {
      unsigned __int128 speed = static_cast<unsigned __int128>(status.session_bytes_sent) * 1000 /
                                static_cast<unsigned __int128>(ms.count());
      status.speed_bps = speed > std::numeric_limits<std::uint64_t>::max()
                             ? std::numeric_limits<std::uint64_t>::max()
                             : static_cast<std::uint64_t>(speed);
    }
  }
  // ETA needs a known speed and bytes still missing; e.g. 10,000,000 remaining at 2,500,000 B/s
  // gives 4 s, with integer division rounding down.
  if (status.speed_bps != 0 && status.session_bytes_sent < status.session_total_bytes) {
    std::uint64_t eta = (status.session_total_bytes - status.session_bytes_sent) / status.speed_bps;
    status.eta_seconds = static_cast<std::uint32_t>(eta);
  } else {
    status.eta_seconds = std::nullopt;
  }
}

}  // namespace

std::string_view serialize_bubble_phase(BubblePhase phase) {
  switch (phase) {
    case BubblePhase::Idle:
      return "idle";
    case BubblePhase::Receiving:
      return "receiving";
    case BubblePhase::Done:
      return "done";
  }
  // Reached only for a value outside the three enumerators.
  return "idle";
}

Json bubble_status_to_json(const BubbleStatus& status) {
  // An empty optional becomes JSON null, so all ten keys are always present.
  auto optional = [](const auto& value) -> Json {
    if (value) return Json(*value);
    return Json(nullptr);
  };
  Json json = Json::object();
  json["state"] = std::string(serialize_bubble_phase(status.state));
  json["total"] = status.total;
  json["done"] = status.done;
  json["currentFile"] = optional(status.current_file);
  json["deviceName"] = optional(status.device_name);
  json["speedBps"] = status.speed_bps;
  json["etaSeconds"] = optional(status.eta_seconds);
  json["sessionTotalBytes"] = status.session_total_bytes;
  json["sessionBytesSent"] = status.session_bytes_sent;
  json["lastSyncAt"] = optional(status.last_sync_at);
  return json;
}

std::string serialize_bubble_status(const BubbleStatus& status) {
  return to_compact_json(bubble_status_to_json(status));
}

ProgressBubble::ProgressBubble(Shell& shell, const Clock& clock)
    : shell_(shell), clock_(clock) {}

std::shared_ptr<ProgressBubble> progress_bubble_new(Shell& shell, const Clock& clock) {
  auto bubble = std::make_shared<ProgressBubble>(shell, clock);
  BubbleStatus initial;
  {
    // Nobody else knows the bubble yet, so the lock is free.
    auto guard = bubble->state().try_lock();
    (*guard)->last_update = clock.steady_now();
    initial = (*guard)->status;
  }
  if (auto sent = shell.emit("bubble-status", bubble_status_to_json(initial)); !sent) {
    log_debug(log_target::progress_bubble, "emit initial bubble-status failed: {}", sent.error());
  }
  return bubble;
}

void emit_bubble_status(Shell& shell, const BubbleStatus& status) {
  if (auto sent = shell.emit("bubble-status", bubble_status_to_json(status)); !sent) {
    log_debug(log_target::progress_bubble, "emit bubble-status failed: {}", sent.error());
  }
}

Task<void> bubble_progress_begin(std::shared_ptr<ProgressBubble> bubble, std::string device_name,
                                 std::uint32_t files, std::uint64_t bytes) {
  BubbleStatus copy;
  {
    auto state = co_await bubble->state().lock();
    Instant now = bubble->clock().steady_now();
    // Per-file counts from the previous session must not count toward this one.
    state->file_bytes.clear();
    state->file_bytes_sum = 0;
    BubbleStatus& status = state->status;
    status.total = files;
    status.done = 0;
    status.current_file = std::nullopt;
    status.device_name = std::move(device_name);
    status.speed_bps = 0;
    status.eta_seconds = std::nullopt;
    status.session_bytes_sent = 0;
    // With no files the session is done at once; setting finished_at lets the ticker clear it
    // after kDoneShown.
    if (files > 0) {
      status.state = BubblePhase::Receiving;
      status.session_total_bytes = bytes;
      state->started_at = now;
      state->finished_at = std::nullopt;
    } else {
      status.state = BubblePhase::Done;
      status.session_total_bytes = 0;
      status.last_sync_at = wall_ms(bubble->clock());
      state->started_at = std::nullopt;
      state->finished_at = now;
    }
    state->last_update = now;
    copy = status;
  }
  emit_bubble_status(bubble->shell(), copy);
}

Task<void> bubble_progress_update(std::shared_ptr<ProgressBubble> bubble, std::string file_key,
                                  std::uint64_t bytes) {
  auto state = co_await bubble->state().lock();
  Instant now = bubble->clock().steady_now();
  BubbleStatus& status = state->status;
  // An update arriving after a reset or Done re-enters Receiving but keeps any existing start
  // time, so the speed still spans the whole session.
  if (status.state != BubblePhase::Receiving) {
    status.state = BubblePhase::Receiving;
    if (!state->started_at) state->started_at = now;
  }
  // A new key starts at 0, and only growth is added, so repeated or smaller reports do not count
  // twice; e.g. reports of 100, 50, 300 for one key add 100, then nothing, then 200, for a total
  // of 300.
  std::uint64_t& recorded = state->file_bytes[std::move(file_key)];
  if (bytes > recorded) {
    state->file_bytes_sum = saturating_add(state->file_bytes_sum, bytes - recorded);
    recorded = bytes;
  }
  const std::uint64_t sum = state->file_bytes_sum;
  // Clamped to the session total when one is known; with a total of 0 the raw sum is shown.
  status.session_bytes_sent =
      status.session_total_bytes != 0 && sum >= status.session_total_bytes
          ? status.session_total_bytes
          : sum;
  recompute_speed(*state, now);
  state->last_update = now;
}

Task<void> bubble_file_done(std::shared_ptr<ProgressBubble> bubble, std::string file_name,
                            std::optional<std::string> device_name) {
  BubbleStatus copy;
  {
    auto state = co_await bubble->state().lock();
    Instant now = bubble->clock().steady_now();
    BubbleStatus& status = state->status;
    // Unlike an update, a file finishing outside Receiving restarts the session clock at now.
    if (status.state != BubblePhase::Receiving) {
      status.state = BubblePhase::Receiving;
      state->started_at = now;
    }
    // done saturates at the uint32 maximum, and total is raised to match, so done never exceeds
    // total.
    if (status.done < std::numeric_limits<std::uint32_t>::max()) ++status.done;
    status.total = std::max(status.total, status.done);
    status.current_file = std::move(file_name);
    if (device_name) status.device_name = std::move(device_name);
    recompute_speed(*state, now);
    state->last_update = now;
    // e.g. with total 3, the third call makes done 3 and switches to Done.
    if (status.done >= status.total) {
      status.state = BubblePhase::Done;
      status.last_sync_at = wall_ms(bubble->clock());
      state->finished_at = now;
    }
    copy = status;
  }
  emit_bubble_status(bubble->shell(), copy);
}

Task<void> bubble_mark_stalled(std::shared_ptr<ProgressBubble> bubble) {
  auto state = co_await bubble->state().lock();
  if (state->status.state != BubblePhase::Receiving) co_return;
  Instant now = bubble->clock().steady_now();
  // Subtracting kStallLimit near the clock's minimum would underflow; there the time is left at
  // now and no stall is forced.
  bool representable = now.time_since_epoch() >= Instant::duration::min() + kStallLimit;
  state->last_update = representable ? now - kStallLimit : now;
}

Task<BubbleStatus> bubble_snapshot(std::shared_ptr<ProgressBubble> bubble) {
  auto state = co_await bubble->state().lock();
  co_return state->status;
}

Task<void> bubble_tick(std::shared_ptr<ProgressBubble> bubble) {
  std::optional<BubbleStatus> to_emit;
  {
    auto state = co_await bubble->state().lock();
    Instant now = bubble->clock().steady_now();
    BubbleStatus& status = state->status;
    switch (status.state) {
      case BubblePhase::Idle:
        break;
      case BubblePhase::Receiving:
        // The cast truncates, so 29.9 s of silence is not yet a stall.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - state->last_update) >=
            kStallLimit) {
          status = idle_keeping_names(status);
          state->started_at = std::nullopt;
        }
        // Emitted every tick while receiving, since bubble_progress_update changes speed and ETA
        // without emitting; after a stall, the new idle record is what gets sent.
        to_emit = status;
        break;
      case BubblePhase::Done:
        // Without finished_at, Done stays until the next begin or update.
        if (state->finished_at &&
            std::chrono::duration_cast<std::chrono::seconds>(now - *state->finished_at) >=
                kDoneShown) {
          status = idle_keeping_names(status);
          state->finished_at = std::nullopt;
          to_emit = status;
        }
        break;
    }
  }
  if (to_emit) emit_bubble_status(bubble->shell(), *to_emit);
}

Task<void> bubble_ticker_task(std::shared_ptr<ProgressBubble> bubble) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // The grid uses std::chrono::steady_clock directly, not the bubble's Clock, and the first tick
  // runs before any wait.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await bubble_tick(bubble);
    // Ticks keep their one-second grid; ticks missed while busy follow at once.
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace orvanto
