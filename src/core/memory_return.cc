/*
 * Runs one background thread that hands the allocator's free pages back to the system a fixed
 * delay after the latest request, and keeps the budget accounting for growing work. MemoryRoom
 * counts bytes as work grows and takes room from its MemoryHold only in kStep chunks, so the
 * shared budget is touched about once per mebibyte rather than per allocation.
 */
#include "core/memory_return.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/process_resources.h"

namespace orvanto {
namespace {

struct Returner {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<std::chrono::steady_clock::time_point> due;

  // Sleeps until a request is due (later requests move it on), then returns the memory.
  [[noreturn]] void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return due.has_value(); });
      // Any wakeup before the deadline, whether a newer request moving `due` later or a spurious
      // one, waits again on the current `due`, so only a real timeout gets past this loop.
      while (due && wake.wait_until(lock, *due) != std::cv_status::timeout) {
      }
      if (!due || std::chrono::steady_clock::now() < *due) continue;
      due.reset();
      // The lock is dropped while releasing so that return_memory_soon callers never wait behind
      // the release itself.
      lock.unlock();
      platform::release_free_memory();
      lock.lock();
    }
  }
};

Returner& returner() {
  // Never destroyed: the thread lives as long as the process.
  static Returner* instance = [] {
    auto* created = new Returner;
    std::thread([created] { created->run(); }).detach();
    return created;
  }();
  return *instance;
}

class Unlimited final : public MemoryHold {
 public:
  bool take(std::uint64_t) override { return true; }
  void give_back(std::uint64_t) override {}
};

}  // namespace

MemoryHold& unlimited_memory() {
  static Unlimited unlimited;
  return unlimited;
}

bool MemoryRoom::grow(std::uint64_t bytes) {
  counted_ += bytes;
  // With taken_ 0 and kStep 1048576, growing by 500000 leaves counted_ below the step and returns
  // true without touching the hold; a later grow that passes 1048576 calls settle, which takes
  // everything counted so far.
  return counted_ < taken_ + kStep || settle();
}

bool MemoryRoom::settle() {
  if (counted_ < taken_) {
    hold_.give_back(taken_ - counted_);
    taken_ = counted_;
  } else if (counted_ > taken_) {
    if (!hold_.take(counted_ - taken_)) return false;
    taken_ = counted_;
  }
  return true;
}

void MemoryRoom::release() {
  counted_ = 0;
  if (taken_ > 0) hold_.give_back(std::exchange(taken_, 0));
}

std::uint64_t MemoryRoom::keep() {
  counted_ = 0;
  return std::exchange(taken_, 0);
}

void return_memory_soon() {
  Returner& r = returner();
  {
    std::lock_guard lock(r.mutex);
    r.due = std::chrono::steady_clock::now() + kMemoryReturnDelay;
  }
  r.wake.notify_one();
}

}  // namespace orvanto
