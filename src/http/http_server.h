// The phone's HTTP API server: start, graceful stop, status.
//
// Every start binds a fresh listening socket and replaces the shutdown sender kept in the
// control record; the previous server, if any, then stops accepting, lets its busy connections
// finish their current request (answered with "Connection: close") and ends. There is no time
// limit on that drain: a long upload keeps its old server alive until it has finished.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/app_error.h"
#include "core/app_state.h"
#include "core/result.h"
#include "core/runtime.h"

namespace orvanto {

// Connection limits. None of them bounds a whole upload: only silence ends a connection.
struct HttpServerLimits {
  std::chrono::milliseconds header_timeout{
      30'000};  // from the first byte of a request to its blank line
  std::chrono::milliseconds idle_timeout{75'000};  // keep-alive wait for the next request
  std::chrono::milliseconds io_timeout{
      60'000};                           // one body read or response write making no progress
  std::size_t header_limit = 16 * 1024;  // request line and headers, bytes
  // Open at once. At the cap a newcomer takes the place of the connection that has waited
  // longest without sending a complete request; when every connection is busy it is closed.
  std::size_t max_connections = 256;
  // Open at once from one address, counted at accept; more from it are closed at once, so one
  // host cannot lock every phone out.
  std::size_t max_per_address = 32;
};

struct HttpServerOptions {
  std::string address = "0.0.0.0";  // all IPv4 addresses
  std::uint16_t port = 0;
  HttpServerLimits limits;
};

// Binds, replaces the shutdown sender (the previous server begins to drain), marks the status
// running with `port`, and spawns the serve task. A bind failure is the I/O error and changes
// nothing else.
Task<Result<void, AppError>> http_server_start(std::shared_ptr<HttpServerControl> control,
                                               std::uint16_t port);

// The same with explicit options; gives the port actually bound (useful with port 0). The
// status records options.port, as asked.
Task<Result<std::uint16_t, AppError>> http_server_start_with(
    std::shared_ptr<HttpServerControl> control, HttpServerOptions options);

// The status record: (port, running).
ServerStatus read_server_status(const std::shared_ptr<HttpServerControl>& control);

// Tells the running server to stop, if there is one: empties the shutdown slot. Stopping twice,
// or with nothing running, changes nothing.
void http_server_stop(const std::shared_ptr<HttpServerControl>& control);

}  // namespace orvanto
