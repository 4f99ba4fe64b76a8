// The progress state of the running transfer, sent to the pages as "bubble-status".
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/runtime.h"
#include "core/shell.h"

namespace orvanto {

class ProgressBubble {};

inline std::shared_ptr<ProgressBubble> progress_bubble_new(Shell&, const Clock&) {
  return std::make_shared<ProgressBubble>();
}

inline Task<void> bubble_ticker_task(std::shared_ptr<ProgressBubble>) { co_return; }

}  // namespace orvanto
