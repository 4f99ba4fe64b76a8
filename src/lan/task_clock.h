// Time for the LAN tasks: the steady clock with Asio timers in the program, a fake in tests.
#pragma once

#include <chrono>

#include "core/clock.h"
#include "core/runtime.h"

namespace orvanto {

class TaskClock : public Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Resumes the calling task at (or after) the deadline, on its own executor. Cancellable.
  virtual Task<void> sleep_until(TimePoint deadline) const = 0;
  Task<void> sleep_for(std::chrono::steady_clock::duration delay) const {
    co_await sleep_until(steady_now() + delay);
  }
};

const TaskClock& steady_task_clock();

}  // namespace orvanto
