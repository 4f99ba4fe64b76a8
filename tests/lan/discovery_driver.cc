// lan_discovery_driver: the discovery service and the network watcher alone, for the tests that
// run them in private network namespaces. The log goes to standard output; lines on standard
// input drive it: "goodbye" says goodbye as the program does at exit, "drop" releases the service,
// "exit" ends the process.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "core/app_config.h"
#include "core/runtime.h"
#include "lan/discovery.h"
#include "lan/network_watcher.h"

int main(int argc, char** argv) {
  using namespace orvanto;
  AppConfig config;
  config.device_name = "Test-PC";
  config.device_id = "3f2a9c4e-8b1d-4e6f-9a27-5c0d1e8b7f64";
  config.server_port = 8765;
  DiscoveryOptions options;
  bool watcher = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--name") {
      config.device_name = value();
    } else if (arg == "--port") {
      config.server_port = static_cast<std::uint16_t>(std::stoi(value()));
    } else if (arg == "--period-ms") {
      options.announce_period = std::chrono::milliseconds(std::stoi(value()));
    } else if (arg == "--watcher") {
      watcher = true;
    } else {
      std::fprintf(
          stderr,
          "usage: lan_discovery_driver [--name N] [--port P] [--period-ms MS] [--watcher]\n");
      return 2;
    }
  }

  Runtime runtime(2);
  auto shared = std::make_shared<SharedConfig>(config);
  auto discovery = discovery_start(runtime, shared, options);
  if (watcher) runtime.spawn_detached(network_watcher_task(shared, discovery));
  std::fprintf(stderr, "ready\n");

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "goodbye") {
      send_goodbye(*discovery);
      std::fprintf(stderr, "goodbye-sent\n");
    } else if (line == "drop") {
      // What releasing the service does: the goodbye, then the run loop is cancelled.
      discovery.reset();
      std::fprintf(stderr, "dropped\n");
    } else if (line == "exit") {
      break;
    }
  }
  std::fflush(stdout);
  // As the program does: end without tearing down live tasks.
  std::_Exit(0);
}
