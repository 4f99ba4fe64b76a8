/*
 * Provides one lazily built SystemClock shared by all callers.
 */
#include "core/clock.h"

namespace orvanto {

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace orvanto
