/*
 * Keeps page-event listeners in a mutex-guarded multimap, where one event may have several
 * listeners, and passes each event's payload to them.
 */
#include "core/shell.h"

namespace orvanto {

void Shell::listen(const std::string& event, PageEventListener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(event, std::move(listener));
}

void Shell::deliver_page_event(const std::string& event, const std::string& payload_json) {
  std::vector<PageEventListener> matching;
  {
    std::lock_guard lock(listeners_mutex_);
    auto [first, last] = listeners_.equal_range(event);
    // Listeners are copied and called after the lock is released, so a listener may call listen
    // without deadlocking on the mutex.
    for (auto it = first; it != last; ++it) matching.push_back(it->second);
  }
  for (auto& listener : matching) listener(payload_json);
}

}  // namespace orvanto
