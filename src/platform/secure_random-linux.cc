#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace orvanto::platform {

void fill_secure_random(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t got = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Identities and tokens must never be made from weak bytes.
      std::fputs("getrandom failed: no secure random source\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace orvanto::platform
