#include "core/runtime.h"

namespace orvanto {

asio::thread_pool& blocking_pool() {
  // Never destroyed: the process ends with _exit while jobs may still run.
  static auto* pool = new asio::thread_pool(8);
  return *pool;
}

Runtime::Runtime(unsigned worker_threads) : work_(io_.get_executor()) {
  if (worker_threads == 0) worker_threads = 1;
  for (unsigned i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
}

}  // namespace orvanto
