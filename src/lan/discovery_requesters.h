// Who may get an answer to a discovery request, and which phones the goodbye goes to: the
// source checks, the reply rate limits and the bounded table of remembered requesters.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace orvanto {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// A request can only be answered to a real unicast sender: not 0.0.0.0, not a multicast or
// broadcast address (limited, or the directed broadcast of a local subnet), not port 0.
bool is_answerable_sender(const UdpEndpoint& sender,
                          const std::vector<boost::asio::ip::address_v4>& local_broadcasts);

// The senders of accepted requests, each once; at most `capacity`, the least recently seen
// dropped first. Guarded by its own mutex, held only for one change or one copy.
class KnownClients {
 public:
  explicit KnownClients(std::size_t capacity = 64) : capacity_(capacity) {}
  // Adds the sender, or marks it as just seen when it is already there.
  void remember(const UdpEndpoint& sender);
  // A copy, least recently seen first.
  std::vector<UdpEndpoint> snapshot() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<UdpEndpoint> order_;  // least recently seen first
  std::map<UdpEndpoint, std::list<UdpEndpoint>::iterator> index_;
};

struct RateLimit {
  double burst = 1;       // replies allowed at once
  double per_second = 1;  // refill
};

// Token buckets for the replies: one per source address (port ignored) and one for all sources.
// A reply takes a token from both or from neither.
class ReplyRateLimiter {
 public:
  ReplyRateLimiter(RateLimit per_source, RateLimit total, std::size_t max_sources,
                   const Clock& clock);
  bool allow(const boost::asio::ip::address& source);

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point updated;
  };
  void refill(Bucket& bucket, const RateLimit& limit,
              std::chrono::steady_clock::time_point now) const;

  RateLimit per_source_;
  RateLimit total_limit_;
  std::size_t max_sources_;
  const Clock& clock_;
  Bucket total_;
  std::map<boost::asio::ip::address, Bucket> sources_;
};

}  // namespace orvanto
