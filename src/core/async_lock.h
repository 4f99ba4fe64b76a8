// Asynchronous locks for shared state: a waiting task suspends instead of blocking its worker
// thread, and a guard may be released on any thread. Waiters are served first come, first served.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime.h"

namespace orvanto {

namespace detail {

struct LockWaiter {
  virtual ~LockWaiter() = default;
  virtual void wake() = 0;  // resumes the waiting task on its own executor
  bool exclusive = true;
};

// The lock state shared by AsyncMutex and AsyncRwLock.
class LockCore {
 public:
  Task<void> acquire(bool exclusive);
  bool try_acquire(bool exclusive);
  void release(bool exclusive);

 private:
  void enqueue(std::unique_ptr<LockWaiter> waiter);
  std::mutex state_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<std::unique_ptr<LockWaiter>> waiters_;
};

}  // namespace detail

// A guard over a value: releases its lock when destroyed (or on release()).
template <class T, bool Exclusive>
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(detail::LockCore* core, T* value) : core_(core), value_(value) {}
  LockGuard(LockGuard&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    release();
    core_ = std::exchange(other.core_, nullptr);
    value_ = other.value_;
    return *this;
  }
  ~LockGuard() { release(); }

  void release() {
    if (core_) std::exchange(core_, nullptr)->release(Exclusive);
  }
  using Access = std::conditional_t<Exclusive, T, const T>;
  Access* operator->() const { return value_; }
  Access& operator*() const { return *value_; }

 private:
  detail::LockCore* core_ = nullptr;
  T* value_ = nullptr;
};

// A reader-writer lock that owns the value it guards.
template <class T>
class AsyncRwLock {
 public:
  using ReadGuard = LockGuard<T, false>;
  using WriteGuard = LockGuard<T, true>;

  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<ReadGuard> read() {
    co_await core_.acquire(false);
    co_return ReadGuard(&core_, &value_);
  }
  Task<WriteGuard> write() {
    co_await core_.acquire(true);
    co_return WriteGuard(&core_, &value_);
  }
  // Takes a read guard only when no writer holds or waits for the lock; never waits.
  std::optional<ReadGuard> try_read() {
    if (!core_.try_acquire(false)) return std::nullopt;
    return ReadGuard(&core_, &value_);
  }

 private:
  detail::LockCore core_;
  T value_;
};

// A mutex that owns the value it guards.
template <class T>
class AsyncMutex {
 public:
  using Guard = LockGuard<T, true>;

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Guard> lock() {
    co_await core_.acquire(true);
    co_return Guard(&core_, &value_);
  }
  // Takes the lock only when it is free at once.
  std::optional<Guard> try_lock() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return Guard(&core_, &value_);
  }

 private:
  detail::LockCore core_;
  T value_;
};

// Lets at most a fixed number of holders in at once (a limit on costly jobs); waiters suspend
// and are let in first come, first served. acquire() and release() pair up like lock/unlock.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(int permits) : free_(permits) {}
  Task<void> acquire();
  void release();

 private:
  std::mutex state_;
  int free_;
  std::deque<std::unique_ptr<detail::LockWaiter>> waiters_;
};

}  // namespace orvanto
