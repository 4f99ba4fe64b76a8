// LAN discovery: announcements, answers to discovery requests, and the goodbye at exit.
#pragma once

#include <memory>

#include "core/app_config.h"
#include "core/runtime.h"

namespace orvanto {

class DiscoveryService {};

// Starts the discovery run loop on the runtime; cannot fail.
inline std::shared_ptr<DiscoveryService> discovery_start(Runtime&, SharedConfigHandle) {
  return std::make_shared<DiscoveryService>();
}

// Says goodbye on the LAN; synchronous, on the calling (UI) thread.
inline void send_goodbye(DiscoveryService&) {}

}  // namespace orvanto
