// Shared test helpers: a private temporary folder per test, and running a task to completion.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/runtime.h"

namespace orvanto::testing {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  // Inside `parent` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// /dev/shm when it is a writable folder, else the system's temporary folder: for trees that a
// disk file system is slow to remove (deep ones cost time in proportion to their depth there).
std::filesystem::path memory_temp_parent();

// Makes `depth` folders "d" nested below `root` (made when missing) with mkdirat/openat, for
// trees whose paths are far longer than path-based calls take. `at` is called with each level's
// number (1 = root/d) and its open folder, to put files there.
void make_deep_tree(const std::filesystem::path& root, std::size_t depth,
                    const std::function<void(std::size_t level, int dir_fd)>& at = {});
// Removes such a chain of "d" folders below root, and the files in it, from the bottom up.
void remove_deep_tree(const std::filesystem::path& root);

// Runs `job` to its end on a thread with a stack of `stack_bytes`.
void run_on_small_stack(const std::function<void()>& job, std::size_t stack_bytes = 256 * 1024);

// Runs a task on a private io_context until it finishes and returns its result.
template <class T>
T run_task(Task<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace orvanto::testing
