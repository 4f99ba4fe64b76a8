/*
 * Supplies the program's TaskClock: time readings come from the system clock, and sleeping waits
 * on an Asio steady_timer made on the awaiting coroutine's executor, so the task resumes on that
 * executor.
 */
#include "lan/task_clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace orvanto {
namespace {

class SteadyTaskClock final : public TaskClock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return system_clock().steady_now();
  }
  std::int64_t unix_ms_now() const override { return system_clock().unix_ms_now(); }
  Task<void> sleep_until(TimePoint deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

const TaskClock& steady_task_clock() {
  static const SteadyTaskClock clock;
  return clock;
}

}  // namespace orvanto
