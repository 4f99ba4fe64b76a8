// The asynchronous runtime: Asio with C++20 coroutines on a few worker threads, plus a separate
// pool for blocking jobs (file system, folder walks, child processes, thumbnails).
#pragma once

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace orvanto {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

// The pool for blocking jobs; created on first use and kept for the life of the process.
asio::thread_pool& blocking_pool();

// Runs a blocking function on the blocking pool and resumes the caller on its own executor
// with the result (or the exception the function threw): one hop there and one straight back,
// with no coroutine frame on the pool.
//
// GCC 12 destroys temporaries with captures inside a co_await expression twice, so callers (and
// this function) keep lambdas in named variables before awaiting on them.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F function) {
  using R = std::invoke_result_t<F&>;
  using Carried = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto initiate = [&function](auto handler) {
    // The caller's context keeps running while the job is away.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking_pool(), [function = std::move(function), handler = std::move(handler),
                                 work = std::move(work)]() mutable {
      std::exception_ptr failure;
      std::optional<Carried> result;
      try {
        if constexpr (std::is_void_v<R>) {
          function();
          result.emplace();
        } else {
          result.emplace(function());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), failure,
                            result = std::move(result)]() mutable {
        std::move(handler)(failure, std::move(result));
      });
      work.reset();
    });
  };
  std::optional<Carried> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::optional<Carried>)>(
          initiate, asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The multi-threaded runtime that runs the program's tasks.
class Runtime {
 public:
  explicit Runtime(unsigned worker_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }

  // Starts a task that nobody waits for.
  template <class T>
  void spawn_detached(Task<T> task) {
    asio::co_spawn(io_, std::move(task), asio::detached);
  }

  // Runs a task to completion from a thread that is not one of the runtime's workers (the UI
  // thread during start-up) and returns its result.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace orvanto
