/*
 * Tests the coroutine read-write lock and mutex on an asio io_context: exclusion across threads, a
 * waiting writer served before later readers, and a guard released from another thread.
 */
#include "core/async_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>

namespace orvanto {
namespace {

TEST(AsyncRwLock, WritersExcludeEveryoneAcrossManyThreads) {
  asio::io_context io;
  AsyncRwLock<long> counter(0);
  std::atomic<int> inside_writers{0};
  std::atomic<bool> overlap{false};
  auto writer = [&]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await counter.write();
      // A non-zero count on entry means another writer got in as well.
      if (inside_writers.fetch_add(1) != 0) overlap = true;
      long value = *guard;
      co_await asio::post(io, asio::use_awaitable);  // yield while holding the lock
      *guard = value + 1;
      inside_writers.fetch_sub(1);
    }
  };
  auto reader = [&]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await counter.read();
      // A reader holding its guard must never see a writer inside.
      if (inside_writers.load() != 0) overlap = true;
    }
  };
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(io, writer(), asio::detached);
    asio::co_spawn(io, reader(), asio::detached);
  }
  std::vector<std::thread> threads;
  // Four threads run the same context, so coroutines resume on different threads.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  // io has stopped, so a fresh context reads the total: four writers times 200 increments gives
  // 800, and any lost update would show as less.
  asio::io_context check;
  auto total = asio::co_spawn(check, [&]() -> Task<long> { co_return *co_await counter.read(); },
                              asio::use_future);
  check.run();
  EXPECT_EQ(total.get(), 800);
}

// Spawn order and the two posts let the writer queue while reader1 still holds the lock; reader2
// arrives after that and must wait behind the writer instead of joining the held read lock.
TEST(AsyncRwLock, AQueuedWriterIsNotStarvedByNewReaders) {
  asio::io_context io;
  AsyncRwLock<int> lock(0);
  std::vector<std::string> order;
  auto first_reader = [&]() -> Task<void> {
    auto guard = co_await lock.read();
    order.push_back("reader1");
    co_await asio::post(io, asio::use_awaitable);
    co_await asio::post(io, asio::use_awaitable);
  };
  auto writer = [&]() -> Task<void> {
    auto guard = co_await lock.write();
    order.push_back("writer");
  };
  auto late_reader = [&]() -> Task<void> {
    auto guard = co_await lock.read();
    order.push_back("reader2");
  };
  asio::co_spawn(io, first_reader(), asio::detached);
  asio::co_spawn(io, writer(), asio::detached);
  asio::co_spawn(io, late_reader(), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"reader1", "writer", "reader2"}));
}

TEST(AsyncMutex, AGuardMayBeReleasedOnAnotherThread) {
  asio::io_context io;
  AsyncMutex<int> mutex(0);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  // The guard moves into the thread and is released there; the later lock succeeds only if that
  // release reached the mutex.
  std::thread([g = std::move(*guard)]() mutable { g.release(); }).join();
  bool acquired = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto again = co_await mutex.lock();
    acquired = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(acquired);
}

}  // namespace
}  // namespace orvanto
