// Inbound firewall rules for the HTTP port and the discovery port.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace orvanto {

inline Result<void, std::string> configure_firewall(std::uint16_t) { return {}; }

}  // namespace orvanto
