// The computer's own name as the network knows it.
#pragma once

#include <optional>
#include <string>

namespace orvanto::platform {

// The host name the system reports, as raw bytes; nothing when it cannot be read.
std::optional<std::string> physical_dns_host_name();

}  // namespace orvanto::platform
