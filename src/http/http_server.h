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

// Connection limits.
struct HttpServerLimits {
  std::chrono::milliseconds header_timeout{
      30'000};  // from the first byte of a request to its blank line
  std::chrono::milliseconds idle_timeout{75'000};  // keep-alive wait for the next request
  std::chrono::milliseconds io_timeout{60'000};    // one body read making no progress
  std::size_t header_limit = 16 * 1024;            // request line and headers, bytes
  // Every request must have arrived whole (head and body) by a deadline that grows with its
  // declared length: `floor_grace`, then `floor_rate` bytes a second. A phone on a slow Wi-Fi
  // sends hundreds of times faster, so only a sender that holds a connection on purpose falls
  // behind; its connection is closed. A request without a declared length must keep that pace
  // for what it has sent. Once the whole request is in (its body read to its end, or all of it
  // received), the deadline no longer applies, however long its route works. Every response
  // must likewise be out by `floor_grace` and its length at `floor_rate`, or its connection ends.
  std::chrono::milliseconds floor_grace{10'000};
  std::uint64_t floor_rate = 16 * 1024;           // bytes a second
  std::chrono::milliseconds deadline_check{250};  // how often, while connections are open
  // Open at once. At the cap a newcomer takes the place of a connection of the address that
  // holds the most, so one busy host cannot starve the others: the one furthest behind its
  // pace (a silent or kept-alive one counts from when it began to wait), whatever it has sent,
  // else the longest open. A newcomer from an address that already holds as many takes only the
  // place of one still sending or waiting, or of a response behind its pace.
  std::size_t max_connections = 256;
  // Open at once from one address, counted at accept; more from it are closed at once, so one
  // host cannot lock every phone out.
  std::size_t max_per_address = 32;
  // The bodies read whole into memory before their route runs (register, prepare-upload), of
  // all connections together, counted as they arrive, and what their routes make of them (an
  // offer's records, the copies its lookup and its session need, its reply until it is sent):
  // a body that would take them past this is refused with 413 (at once when its declared
  // length does not fit). It holds an offer of the largest size with all it makes (about 280
  // MB for 560 000 files), or several of the largest a phone makes. Such a body is held to the
  // floor's pace from its first byte (a phone sends it in one go), so a sender cannot keep its
  // share for long without sending.
  std::uint64_t body_budget = 384ULL * 1024 * 1024;
  // A body, or its route's work, that does not fit makes room by closing the bodies that have
  // held theirs longest, of those not read to their end that have gone this long without
  // keeping the floor's pace: bytes sent early buy no lasting claim on the budget, while a body
  // arriving at that pace keeps its room.
  std::chrono::milliseconds body_hold{10'000};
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

// How many servers started with `control` have not ended yet: the serving one and those still
// draining.
std::size_t live_server_count(const std::shared_ptr<HttpServerControl>& control);

// The status record: (port, running).
ServerStatus read_server_status(const std::shared_ptr<HttpServerControl>& control);

// Tells the running server to stop, if there is one: empties the shutdown slot. Stopping twice,
// or with nothing running, changes nothing.
void http_server_stop(const std::shared_ptr<HttpServerControl>& control);

}  // namespace orvanto
