// LAN discovery: announcements, answers to discovery requests, and the goodbye at exit.
#pragma once

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app_config.h"
#include "core/app_error.h"
#include "core/result.h"
#include "core/runtime.h"
#include "lan/discovery_requesters.h"
#include "lan/net_interfaces.h"
#include "lan/task_clock.h"

namespace orvanto {

// What the service depends on; tests change the clock, the interfaces and the limits.
struct DiscoveryOptions {
  const NetworkInterfaces* network = &system_network_interfaces();
  const TaskClock* clock = &steady_task_clock();
  // Replies to discovery requests: per source address, and for all sources together.
  RateLimit per_source_replies{5, 2};
  RateLimit total_replies{40, 20};
  std::size_t max_rate_sources = 1024;
  std::size_t max_known_clients = 64;
  std::chrono::steady_clock::duration announce_period = std::chrono::seconds(1);
};

// The run loop's stop signal: set once to true from any thread; the loop waits on it on its strand.
class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  explicit StopSignal(asio::strand<asio::any_io_executor> strand);
  void set();
  bool value() const { return value_.load(); }
  // Returns when the value is true or the wait is cancelled (the caller looks at value()).
  Task<void> wait();

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::atomic<bool> value_{false};
  asio::steady_timer waker_;
};

class DiscoveryService {
 public:
  DiscoveryService(SharedConfigHandle config, DiscoveryOptions options,
                   asio::strand<asio::any_io_executor> strand);
  // Dropping the service stops it: the goodbye, then the run loop is cancelled.
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  const SharedConfigHandle& config() const { return config_; }
  const DiscoveryOptions& options() const { return options_; }
  const std::shared_ptr<KnownClients>& known_clients() const { return known_clients_; }
  const std::shared_ptr<StopSignal>& stop_signal() const { return stop_; }

 private:
  friend std::shared_ptr<DiscoveryService> discovery_start(Runtime&, SharedConfigHandle,
                                                           DiscoveryOptions);
  friend void discovery_stop(DiscoveryService&);

  SharedConfigHandle config_;
  DiscoveryOptions options_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<KnownClients> known_clients_;
  std::mutex task_mutex_;
  std::shared_ptr<asio::cancellation_signal> task_;  // the run loop's cancellation, until taken
};

// Starts the discovery run loop on the runtime; cannot fail (the socket work happens inside it).
std::shared_ptr<DiscoveryService> discovery_start(Runtime& runtime, SharedConfigHandle config,
                                                  DiscoveryOptions options = {});

// With reply_to: one announcement to that requester through the listener (nothing without one).
// Without: one announcement from a socket per usable IPv4 interface, to the group, the limited
// broadcast and the interface's subnet broadcast; network failures are logged, never returned.
Task<Result<void, AppError>> discovery_announce(
    SharedConfigHandle config, std::optional<UdpEndpoint> reply_to, asio::ip::udp::socket* listener,
    const NetworkInterfaces& network = system_network_interfaces());

// Says goodbye on the LAN (three passes 50 ms apart from a temporary socket, to the group, the
// limited broadcast and the remembered requesters), then sets the stop signal. Synchronous, on
// the calling thread; never waits for the configuration lock.
void send_goodbye(DiscoveryService& service);

// The goodbye, then the run loop is cancelled.
void discovery_stop(DiscoveryService& service);

}  // namespace orvanto
