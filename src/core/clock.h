// Injected clocks, so timers and time stamps can be driven by tests without sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvanto {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Wall time in milliseconds since 1970-01-01 00:00 UTC.
  virtual std::int64_t unix_ms_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::int64_t unix_ms_now() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// The process's real clock.
const Clock& system_clock();

}  // namespace orvanto
