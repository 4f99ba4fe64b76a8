/*
 * Asks gethostname for one byte less than the zeroed buffer, so the name always stays terminated.
 */
#include "platform/host_name.h"

#include <limits.h>
#include <unistd.h>

namespace orvanto::platform {

std::optional<std::string> physical_dns_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

}  // namespace orvanto::platform
