// The records that tie the running program together: the one application state, the HTTP
// side's shared record, and the handle through which commands reach the shell and the runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app_config.h"
#include "core/app_context.h"

namespace orvanto {

class DiscoveryService;
class StorageIndex;
class ProgressBubble;
class SessionRegistry;
class PairedPhoneStore;
class Runtime;
class Shell;

struct ServerStatus {
  std::uint16_t port = 0;
  bool running = false;
};

// Created once at start-up; sessions survive a stop and restart of the server.
struct HttpServerControl {
  SharedConfigHandle config;
  std::shared_ptr<StorageIndex> storage_index;
  std::shared_ptr<ProgressBubble> progress_bubble;
  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<PairedPhoneStore> paired_phones;

  // Present while a started server is meant to run; calling it tells that server to stop.
  std::mutex shutdown_mutex;
  std::optional<std::function<void()>> shutdown_sender;

  std::mutex status_mutex;
  ServerStatus status;

  ServerStatus read_status() {
    std::lock_guard lock(status_mutex);
    return status;
  }
};

std::shared_ptr<HttpServerControl> http_server_control_new(
    SharedConfigHandle config, std::shared_ptr<StorageIndex> storage_index,
    std::shared_ptr<ProgressBubble> progress_bubble,
    std::shared_ptr<PairedPhoneStore> paired_phones);

// The one application state, registered at start-up and never replaced.
struct AppState {
  std::filesystem::path config_path;
  SharedConfigHandle config;
  std::shared_ptr<DiscoveryService> discovery_service;
  std::shared_ptr<HttpServerControl> server_control;
  std::shared_ptr<StorageIndex> storage_index;
  std::shared_ptr<ProgressBubble> progress_bubble;
  std::shared_ptr<PairedPhoneStore> paired_phones;
};

// The application handle: what commands, menus and tasks reach the rest of the program through.
struct App {
  Shell& shell;
  Runtime& runtime;
  AppContext context;
  std::shared_ptr<AppState> state;  // null until the setup hook registers it
};

}  // namespace orvanto
