#include <malloc.h>
#include <sys/resource.h>

#include <atomic>

#include "platform/process_resources.h"

namespace orvanto::platform {
namespace {

// The soft open-files limit before the program raised it; 0 while it was never raised.
std::atomic<std::uint64_t> starting_soft_limit{0};

}  // namespace

std::optional<std::uint64_t> raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      // Only the first raise: a second call finds the limit raised already.
      std::uint64_t unset = 0;
      starting_soft_limit.compare_exchange_strong(unset, limit.rlim_cur);
      limit = raised;
    }
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> starting_open_files_limit() {
  std::uint64_t limit = starting_soft_limit.load();
  if (limit == 0) return std::nullopt;
  return limit;
}

void return_large_blocks_at_once() {
  // Setting the size also ends its rise after each large free.
  (void)::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace orvanto::platform
