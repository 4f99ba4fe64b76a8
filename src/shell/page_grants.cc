/*
 * Holds a fixed table of bridge operations and the windows allowed to call each, and checks a call
 * against it. check_page_operation scans the table in order and succeeds when any grant with the
 * matching operation name lists the calling window. An unknown operation and a known operation
 * from an unlisted window get the same refusal text.
 */
#include "shell/page_grants.h"

#include <array>

#include <fmt/format.h>

#include "core/app_context.h"

namespace orvanto {
namespace {

// Shared window list for every grant; the grants keep spans into this array, so it needs static
// storage for those spans to stay valid.
constexpr std::array<std::string_view, 2> kBothWindows = {kMainWindow, kDashboardWindow};

// The shell operations the bridge carries; each open to both windows.
constexpr std::array<PageGrant, 5> kGrants = {{
    {"event.listen", kBothWindows},
    {"event.unlisten", kBothWindows},
    {"event.emit", kBothWindows},
    {"window.start_dragging", kBothWindows},
    {"window.toggle_maximize", kBothWindows},
}};

}  // namespace

std::span<const PageGrant> page_grants() { return kGrants; }

Result<void, std::string> check_page_operation(std::string_view operation, std::string_view window) {
  for (const auto& grant : kGrants) {
    if (grant.operation != operation) continue;
    for (auto allowed : grant.windows) {
      if (allowed == window) return {};
    }
  }
  // For example, event.emit from a window named settings ends here with "shell operation
  // event.emit is not allowed for window settings".
  return fail(fmt::format("shell operation {} is not allowed for window {}", operation, window));
}

}  // namespace orvanto
