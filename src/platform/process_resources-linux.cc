#include "platform/process_resources.h"

#include <malloc.h>
#include <sys/resource.h>

namespace orvanto::platform {

std::optional<std::uint64_t> raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void return_large_blocks_at_once() {
  // Setting the size also ends its rise after each large free.
  (void)::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace orvanto::platform
