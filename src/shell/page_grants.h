// Which shell operations the pages may call, per window. The program's own commands are not
// listed: every page may invoke them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvanto {

struct PageGrant {
  std::string_view operation;  // "event.listen", "window.start_dragging"
  std::span<const std::string_view> windows;
};

std::span<const PageGrant> page_grants();

// Allowed when a grant of the operation names the calling window; else the refusal text.
Result<void, std::string> check_page_operation(std::string_view operation, std::string_view window);

}  // namespace orvanto
