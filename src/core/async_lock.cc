/*
 * Implements locks that suspend a coroutine instead of blocking its thread. LockCore keeps a
 * reader count, a writer flag and a FIFO of waiters under one std::mutex. acquire tries the fast
 * path first; otherwise it suspends through asio::async_initiate and wraps the completion handler
 * in a HandlerWaiter, which enqueue either grants at once or queues. release grants the lock to
 * queued waiters before waking them, so a resumed task already holds it. AsyncSemaphore uses the
 * same pattern with a permit count.
 */
#include "core/async_lock.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace orvanto::detail {
namespace {

// wake posts the handler to its associated executor rather than calling it, so the waiting
// coroutine resumes on its own executor and not inside release or enqueue.
template <class Handler>
struct HandlerWaiter final : LockWaiter {
  explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
  void wake() override {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, std::move(handler));
  }
  Handler handler;
};

}  // namespace

// Fails whenever anyone is queued: with readers_ == 2 and a writer waiting, a new reader gets
// false and queues behind the writer.
bool LockCore::try_acquire(bool exclusive) {
  std::lock_guard lock(state_);
  // Queued waiters go first, so a steady stream of readers cannot starve a writer.
  if (!waiters_.empty() || writer_) return false;
  if (exclusive) {
    if (readers_ > 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

// Once the co_await resumes, enqueue or release has already granted the lock, so nothing is
// rechecked here.
Task<void> LockCore::acquire(bool exclusive) {
  if (try_acquire(exclusive)) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, exclusive](auto handler) {
        auto waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
        waiter->exclusive = exclusive;
        enqueue(std::move(waiter));
      },
      asio::use_awaitable);
}

void LockCore::enqueue(std::unique_ptr<LockWaiter> waiter) {
  std::unique_lock lock(state_);
  // The lock may have been released between the failed try and now.
  bool free_now = waiters_.empty() && !writer_ && (waiter->exclusive ? readers_ == 0 : true);
  if (free_now) {
    if (waiter->exclusive) {
      writer_ = true;
    } else {
      ++readers_;
    }
    lock.unlock();
    waiter->wake();
    return;
  }
  waiters_.push_back(std::move(waiter));
}

// Example: a writer releases with the queue [R, R, W, R]. Both leading readers are granted
// (readers_ == 2), while W stays at the front and the last R waits behind it. A front writer gets
// nothing while readers remain; the last reader's release grants it.
void LockCore::release(bool exclusive) {
  std::vector<std::unique_ptr<LockWaiter>> to_wake;
  {
    std::lock_guard lock(state_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    if (writer_ || waiters_.empty()) return;
    if (waiters_.front()->exclusive) {
      if (readers_ == 0) {
        writer_ = true;
        to_wake.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
      }
    } else {
      while (!waiters_.empty() && !waiters_.front()->exclusive) {
        ++readers_;
        to_wake.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
      }
    }
  }
  // Waking happens after the mutex is released, using the waiters moved out above.
  for (auto& waiter : to_wake) waiter->wake();
}

}  // namespace orvanto::detail

namespace orvanto {

Task<void> AsyncSemaphore::acquire() {
  {
    std::lock_guard lock(state_);
    if (free_ > 0) {
      --free_;
      co_return;
    }
  }
  // The permit count is rechecked under the mutex, because a release may have returned a permit
  // since the fast-path check.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto waiter = std::make_unique<detail::HandlerWaiter<decltype(handler)>>(std::move(handler));
        std::unique_lock lock(state_);
        if (free_ > 0) {  // a permit came back between the check and now
          --free_;
          lock.unlock();
          waiter->wake();
          return;
        }
        waiters_.push_back(std::move(waiter));
      },
      asio::use_awaitable);
}

// A returned permit passes directly to the oldest waiter without touching free_, so no newcomer's
// fast path can take it first; free_ grows only when nobody waits.
void AsyncSemaphore::release() {
  std::unique_ptr<detail::LockWaiter> next;
  {
    std::lock_guard lock(state_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->wake();  // the permit passes straight to the next waiter
}

}  // namespace orvanto
