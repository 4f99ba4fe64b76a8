// Helpers of the LAN tests: a fake clock for the tasks, fake interfaces, captured log lines and
// fake system tools written as small scripts.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logger.h"
#include "lan/net_interfaces.h"
#include "lan/task_clock.h"
#include "support/test_support.h"

namespace orvanto::testing {

// Time that moves only when a task sleeps: each sleep jumps to its deadline at once. A sleep past
// `end` throws EndOfTime, which ends a task that would otherwise run for ever.
struct EndOfTime : std::runtime_error {
  EndOfTime() : std::runtime_error("end of fake time") {}
};

class FakeTaskClock final : public TaskClock {
 public:
  explicit FakeTaskClock(std::chrono::milliseconds end) : end_(start_ + end) {}
  std::chrono::steady_clock::time_point steady_now() const override { return now_; }
  std::int64_t unix_ms_now() const override { return 1700000000000 + elapsed_ms(); }
  Task<void> sleep_until(TimePoint deadline) const override {
    if (deadline > end_) throw EndOfTime();
    if (deadline > now_) now_ = deadline;
    co_return;
  }
  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count();
  }
  void advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  TimePoint start_ = TimePoint{} + std::chrono::hours(1);
  mutable TimePoint now_ = start_;
  TimePoint end_;
};

class FakeNetwork final : public NetworkInterfaces {
 public:
  std::function<Result<std::vector<InterfaceAddress>, std::error_code>()> on_addresses = [] {
    return std::vector<InterfaceAddress>{};
  };
  std::function<Result<std::vector<AdapterInfo>, std::error_code>()> on_adapters = [] {
    return std::vector<AdapterInfo>{};
  };
  Result<std::vector<InterfaceAddress>, std::error_code> addresses() const override {
    return on_addresses();
  }
  Result<std::vector<AdapterInfo>, std::error_code> adapters() const override {
    return on_adapters();
  }
};

inline InterfaceAddress iface(std::string name, std::string address, unsigned prefix = 24) {
  return InterfaceAddress{std::move(name), boost::asio::ip::make_address(address), prefix};
}

// Everything the program writes to standard output (the log) while the object lives.
class CapturedLog {
 public:
  CapturedLog() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedLog() { restore(); }
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "log.txt";
  int saved_ = -1;
};

inline bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A folder of fake tools put first on PATH while the object lives.
class FakeToolFolder {
 public:
  FakeToolFolder() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeToolFolder() { ::setenv("PATH", old_path_.c_str(), 1); }
  void add(const std::string& name, const std::string& script) {
    auto file = dir_ / name;
    write_file(file, script);
    ::chmod(file.c_str(), 0755);
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::string old_path_;
};

}  // namespace orvanto::testing
