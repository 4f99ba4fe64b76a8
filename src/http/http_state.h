// The shared handles every route handler gets: a copy of the five handles of HttpServerControl,
// made for each server start. Handlers never see the application state itself.
#pragma once

#include <memory>

#include "core/app_config.h"
#include "core/app_state.h"

namespace orvanto {

class Shell;

struct HttpState {
  SharedConfigHandle config;
  std::shared_ptr<StorageIndex> storage_index;
  std::shared_ptr<ProgressBubble> progress_bubble;
  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<PairedPhoneStore> paired_phones;
};

inline HttpState http_state_from(const HttpServerControl& control) {
  return {control.config, control.storage_index, control.progress_bubble, control.sessions,
          control.paired_phones};
}

}  // namespace orvanto
