/*
 * Decides which senders get discovery replies and remembers them for the goodbye.
 * is_answerable_sender screens out addresses a reply cannot go to; KnownClients keeps a
 * capacity-bounded list, least recently seen first, paired with a map from endpoint to list node;
 * ReplyRateLimiter charges each reply to a per-address token bucket and a shared one, refilled
 * lazily from the clock on each call.
 */
#include "lan/discovery_requesters.h"

#include <algorithm>

namespace orvanto {

namespace ip = boost::asio::ip;

bool is_answerable_sender(const UdpEndpoint& sender,
                          const std::vector<ip::address_v4>& local_broadcasts) {
  // Port 0 and unspecified or multicast addresses are refused for either family; the broadcast
  // checks apply to IPv4 only, so an IPv6 unicast sender with a nonzero port passes.
  if (sender.port() == 0) return false;
  const auto& address = sender.address();
  if (address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_v4()) {
    auto v4 = address.to_v4();
    if (v4 == ip::address_v4::broadcast()) return false;
    if (std::find(local_broadcasts.begin(), local_broadcasts.end(), v4) != local_broadcasts.end()) {
      return false;
    }
  }
  return true;
}

void KnownClients::remember(const UdpEndpoint& sender) {
  std::lock_guard lock(mutex_);
  // A known sender is moved to the back in place; splice keeps the list node, so the iterator
  // stored in index_ stays valid.
  if (auto found = index_.find(sender); found != index_.end()) {
    order_.splice(order_.end(), order_, found->second);
    return;
  }
  // A capacity of 0 stores nothing; without this return the eviction loop below could never bring
  // the size under zero.
  if (capacity_ == 0) return;
  // Evicts from the front, the least recently seen, erasing the map entry before the node it
  // refers to.
  while (order_.size() >= capacity_) {
    index_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(sender);
  index_[sender] = std::prev(order_.end());
}

std::vector<UdpEndpoint> KnownClients::snapshot() const {
  std::lock_guard lock(mutex_);
  return {order_.begin(), order_.end()};
}

ReplyRateLimiter::ReplyRateLimiter(RateLimit per_source, RateLimit total, std::size_t max_sources,
                                   const Clock& clock)
    : per_source_(per_source), total_limit_(total), max_sources_(max_sources), clock_(clock) {
  // The shared bucket starts full, at 40 tokens with the default options.
  total_.tokens = total_limit_.burst;
  total_.updated = clock_.steady_now();
}

void ReplyRateLimiter::refill(Bucket& bucket, const RateLimit& limit,
                              std::chrono::steady_clock::time_point now) const {
  // Time only moves forward here; a now at or before updated leaves the bucket as it is. Example:
  // burst 5, 2 per second, 1 token left, 1.5 s later gives min(5, 1 + 3) = 4.
  if (now > bucket.updated) {
    double seconds = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.tokens = std::min(limit.burst, bucket.tokens + seconds * limit.per_second);
    bucket.updated = now;
  }
}

bool ReplyRateLimiter::allow(const ip::address& source) {
  auto now = clock_.steady_now();
  refill(total_, total_limit_, now);
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    // Forget full buckets first; a table still full drops its emptiest-looking oldest entry, so
    // spoofed senders cannot grow it without bound.
    if (sources_.size() >= max_sources_) {
      // Each bucket is topped up to now first, so a source idle long enough to be full again holds
      // nothing worth keeping and is dropped.
      for (auto it = sources_.begin(); it != sources_.end();) {
        refill(it->second, per_source_, now);
        it = it->second.tokens >= per_source_.burst ? sources_.erase(it) : std::next(it);
      }
      if (sources_.size() >= max_sources_) {
        auto oldest = std::min_element(
            sources_.begin(), sources_.end(),
            [](const auto& a, const auto& b) { return a.second.updated < b.second.updated; });
        sources_.erase(oldest);
      }
    }
    // A new source starts with its full burst.
    found = sources_.emplace(source, Bucket{per_source_.burst, now}).first;
  }
  Bucket& bucket = found->second;
  refill(bucket, per_source_, now);
  // Both buckets are checked before either is charged, so a refusal costs no tokens; tokens are
  // fractional, so 0.9 is still refused.
  if (bucket.tokens < 1 || total_.tokens < 1) return false;
  bucket.tokens -= 1;
  total_.tokens -= 1;
  return true;
}

}  // namespace orvanto
