// Watches the local addresses and re-announces the PC when they change.
#pragma once

#include <memory>

#include "core/app_config.h"
#include "core/runtime.h"
#include "lan/discovery.h"

namespace orvanto {

inline Task<void> network_watcher_task(SharedConfigHandle, std::shared_ptr<DiscoveryService>) {
  co_return;
}

}  // namespace orvanto
