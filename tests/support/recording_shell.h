// Test doubles: a shell that records the events it is
// asked to send, and a clock that moves only when told.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/shell.h"

namespace orvanto::testing {

// Both clocks start at fixed values and move only through advance, which shifts them by the same
// amount; set_unix_ms changes wall time alone, so a test can make wall time jump while steady time
// stays put.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return steady_; }
  std::int64_t unix_ms_now() const override { return unix_ms_; }
  void advance(std::chrono::milliseconds by) {
    steady_ += by;
    unix_ms_ += by.count();
  }
  void set_unix_ms(std::int64_t ms) { unix_ms_ = ms; }

 private:
  // Starts 1000 hours past the steady clock's epoch, so a test can step back by any shorter
  // duration and stay at or after the epoch.
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  std::int64_t unix_ms_ = 1'723'000'000'000;
};

// One record per emit or emit_to call that succeeded.
struct SentEvent {
  std::string window;  // empty for all windows
  std::string event;
  std::string payload;  // compact JSON
};

// Records sent events and folder-chooser calls under one mutex. Every other shell call does
// nothing and succeeds; has_window is always false and window_monitor always empty.
class RecordingShell : public Shell {
 public:
  // Returns a copy taken under the lock, so a test can read while other threads are still
  // emitting.
  std::vector<SentEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // When set, emit and emit_to return the error "no windows", record nothing and skip before_emit.
  // It is read without the lock, so set it before other threads emit.
  bool fail_emits = false;
  // Runs before an event is recorded, on the thread that sends it: a test may hold it there.
  std::function<void(std::string_view event)> before_emit;

  int run(const AppContext&, ShellHandlers) override { return 0; }
  void request_exit(int) override {}
  // Runs the work at once on the calling thread, so anything posted to the UI has happened before
  // post_to_ui returns.
  void post_to_ui(std::function<void()> work) override { work(); }
  Result<void, std::string> emit(std::string_view event, const Json& payload) override {
    return record("", event, payload);
  }
  Result<void, std::string> emit_to(std::string_view window, std::string_view event,
                                    const Json& payload) override {
    return record(std::string(window), event, payload);
  }
  bool has_window(std::string_view) const override { return false; }
  Result<void, std::string> show_window(std::string_view) override { return {}; }
  Result<void, std::string> hide_window(std::string_view) override { return {}; }
  Result<void, std::string> focus_window(std::string_view) override { return {}; }
  Result<void, std::string> unminimize_window(std::string_view) override { return {}; }
  Result<void, std::string> set_window_position(std::string_view, double, double) override {
    return {};
  }
  std::optional<MonitorInfo> window_monitor(std::string_view) const override {
    return std::nullopt;
  }
  Result<void, std::string> create_tray(const TraySpec&) override { return {}; }
  Result<void, std::string> set_tray_menu(const std::vector<MenuItem>&) override { return {}; }
  Result<void, std::string> set_tray_tooltip(const std::string&) override { return {}; }
  Result<void, std::string> set_tray_icon(const std::string&) override { return {}; }
  Result<void, std::string> popup_menu(std::string_view, const std::vector<MenuItem>&) override {
    return {};
  }
  Result<void, std::string> notify(const std::string&, const std::string&) override { return {}; }

  // The folder chooser answers with `picked` (an error text when `pick_error` is set) and
  // records where it was asked to open.
  std::optional<std::string> picked;
  std::optional<std::string> pick_error;
  std::vector<std::optional<std::string>> pick_starts() {
    std::lock_guard lock(mutex_);
    return pick_starts_;
  }
  // The start folder is recorded before pick_error is checked, so failing calls show up in
  // pick_starts too; pick_error wins over picked, and picked is returned as is, even when empty.
  Result<std::optional<std::string>, std::string> pick_folder(
      const std::string&, const std::optional<std::string>& start_folder) override {
    std::lock_guard lock(mutex_);
    pick_starts_.push_back(start_folder);
    if (pick_error) return fail(*pick_error);
    return picked;
  }

 private:
  // before_emit runs before the lock is taken, so a hook that blocks holds only the sending thread
  // while events() and clear() still work from others. The payload is stored as compact JSON text
  // so tests compare plain strings.
  Result<void, std::string> record(std::string window, std::string_view event,
                                   const Json& payload) {
    if (fail_emits) return fail(std::string("no windows"));
    if (before_emit) before_emit(event);
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(window), std::string(event), to_compact_json(payload)});
    return {};
  }
  std::mutex mutex_;
  std::vector<SentEvent> events_;
  std::vector<std::optional<std::string>> pick_starts_;
};

}  // namespace orvanto::testing
