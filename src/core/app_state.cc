/*
 * Builds the HTTP side's shared record from the objects made at start-up, and gives it a new,
 * empty session registry of its own.
 */
#include "core/app_state.h"

#include "core/session_registry.h"

namespace orvanto {

std::shared_ptr<HttpServerControl> http_server_control_new(
    SharedConfigHandle config, std::shared_ptr<StorageIndex> storage_index,
    std::shared_ptr<ProgressBubble> progress_bubble,
    std::shared_ptr<PairedPhoneStore> paired_phones) {
  // shutdown_sender stays empty and status stays at port 0, not running, until a server starts.
  auto control = std::make_shared<HttpServerControl>();
  control->config = std::move(config);
  control->storage_index = std::move(storage_index);
  control->progress_bubble = std::move(progress_bubble);
  control->sessions = std::make_shared<SessionRegistry>();
  control->paired_phones = std::move(paired_phones);
  return control;
}

}  // namespace orvanto
