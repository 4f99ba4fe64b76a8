// The HTTP/1.1 server on Beast: the listening socket, one coroutine per connection, the
// request body as a stream, responses, time-outs, and the graceful drain. This is the only
// file that includes Beast; everything the routes do lives behind the Router.
#include "http/http_server.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/memory_return.h"
#include "http/http_router.h"
#include "http/http_texts.h"
#include "platform/socket_progress.h"

namespace orvanto {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadReserve = 64 * 1024;
constexpr std::size_t kDownloadPiece = 4096;
constexpr std::uint64_t kSkippableBody = 64 * 1024;
// Bytes a body read may take straight from the socket before it lets other connections run.
constexpr std::size_t kFairShare = 256 * 1024;
// After a response that ends the connection while the peer may still be sending, its bytes
// are read and dropped for a moment so the close does not reset the connection before the
// peer has read the response.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// How old a connection's counts may be when a newcomer at the cap compares the connections.
constexpr std::chrono::milliseconds kFreshCount{5};
// The longest a body, or its route's work, waits for the room of the bodies closed to make room
// for it: it comes back as their coroutines end, at once unless one's route still holds it.
constexpr std::chrono::milliseconds kClosedRoomWait{2000};
// How long the oldest body read whole may wait for the room that younger ones give up when
// their routes' work finds the budget full (their parse steps on the blocking pool take longer).
constexpr std::chrono::milliseconds kOldestRoomWait{3000};

// One thread runs every connection: a single stream is fastest without thread hopping, and
// file calls go to the blocking pool.
asio::io_context& http_io() {
  static auto* io = [] {
    auto* context = new asio::io_context(1);
    std::thread([context] {
      auto guard = asio::make_work_guard(*context);
      context->run();
    }).detach();
    return context;
  }();
  return *io;
}

std::error_code to_std_error(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return {error.value(), std::system_category()};
  }
  return error;
}

// Which started server the status record follows: only the newest one clears `running`.
// Never destroyed, like the connection thread that reads them: a server may still be ending
// on that thread while the process exits.
std::mutex& g_newest_mutex = *new std::mutex;
std::map<const HttpServerControl*, std::uint64_t>& g_newest =
    *new std::map<const HttpServerControl*, std::uint64_t>;
std::atomic<std::uint64_t> g_next_generation{1};
// Servers of each control that have not ended (guarded by g_newest_mutex).
std::map<const HttpServerControl*, std::size_t>& g_live =
    *new std::map<const HttpServerControl*, std::size_t>;

using SteadyTime = std::chrono::steady_clock::time_point;

// Where a connection stands, for its deadline and for the choice of whom to close at the cap.
enum class Phase {
  Waiting,    // for the first byte of a request (kept alive, or fresh)
  Receiving,  // a request has begun and has not all arrived (or has, while its route runs)
  Answering,  // the route has answered; the response is going out
};

struct Connection {
  beast::tcp_stream* stream = nullptr;
  std::string address;  // the peer's address, for the per-address cap
  SteadyTime opened = std::chrono::steady_clock::now();
  bool busy = false;  // handling a request: a stop lets it finish
  bool evicted = false;
  Phase phase = Phase::Waiting;
  SteadyTime since = opened;  // the wait, the request or the response began
  // What the request has received since it began, counted by the system (the count goes on
  // while a route moves the body itself) as last measured, and the system's count at its start.
  std::uint64_t base = 0;
  std::uint64_t received = 0;
  SteadyTime measured_at{};
  // Head and declared body, once the head has been read; nothing for a chunked body.
  std::optional<std::uint64_t> expected;
  std::optional<std::uint64_t> head_bytes;  // once the head has been read
  bool body_read = false;                   // the body has been read to its end
  // Held to the floor's pace all along, not only to its whole deadline: a body read whole into
  // memory, which a phone sends in one go.
  bool paced = false;
  // Of such a body: the bytes read so far (what it holds of the body budget), when the first
  // of them was read, and when it last kept the floor's pace (the bytes `body_hold` allows at
  // the floor rate came since the time before).
  std::uint64_t body_taken = 0;
  SteadyTime body_started{};
  std::uint64_t paced_bytes = 0;
  SteadyTime paced_at{};
  // The room in the budget that its body and its route's work hold, while it has a body read
  // whole (routes change it from the blocking pool).
  const std::atomic<std::uint64_t>* room = nullptr;
  // While answering: the bytes the peer has taken in since the response began, as last
  // measured, and the system's count at its start.
  std::uint64_t acked_base = 0;
  std::uint64_t acked = 0;
};

// How long `bytes` take at the floor rate.
std::chrono::nanoseconds at_floor(std::uint64_t bytes, const HttpServerLimits& limits) {
  double seconds = static_cast<double>(bytes) / static_cast<double>(limits.floor_rate);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(seconds, 1e9)));
}

// How far a connection is behind the pace of the floor rate: positive once it is late. Only
// body bytes earn time while a request arrives (a head is a few hundred bytes, and a connection
// that has sent nothing else ranks by how long it has been at it, like one that waits), and
// only what the peer has taken in while a response goes out.
std::chrono::nanoseconds lag(const Connection& connection, const HttpServerLimits& limits,
                             SteadyTime now) {
  std::uint64_t earned = 0;
  if (connection.phase == Phase::Receiving && connection.head_bytes &&
      connection.received > *connection.head_bytes) {
    earned = connection.received - *connection.head_bytes;
  } else if (connection.phase == Phase::Answering) {
    earned = connection.acked;
  }
  return (now - connection.since) - limits.floor_grace - at_floor(earned, limits);
}

bool arrived_whole(const Connection& connection) {
  return connection.body_read ||
         (connection.expected && connection.received >= *connection.expected);
}

// A connection whose request has all arrived and whose route works on it.
bool worked_on(const Connection& connection) {
  return connection.phase == Phase::Receiving && arrived_whole(connection);
}

// Ends a connection from outside its coroutine. Only shut down, not closed: a route may be
// moving the body from the socket on another thread, and the descriptor must stay valid until
// the coroutine is done with it. Every wait on the socket then ends at once.
void cut(Connection& connection) {
  connection.evicted = true;
  ::shutdown(connection.stream->socket().native_handle(), SHUT_RDWR);
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(tcp::acceptor acceptor, Router router, HttpServerLimits limits,
         std::shared_ptr<HttpServerControl> control, std::uint64_t generation)
      : acceptor_(std::move(acceptor)),
        router_(std::move(router)),
        limits_(limits),
        control_(std::move(control)),
        generation_(generation),
        drained_(http_io()) {}

  // The coroutines take the server by shared pointer: a coroutine frame keeps only `this`.
  static Task<void> serve(std::shared_ptr<Server> self);
  void begin_stop();  // on the I/O thread
  // Takes room for bytes of a body read whole, or of what its route makes of it; false when
  // the budget cannot hold them. Routes take room from the blocking pool's threads too.
  bool reserve_body(std::uint64_t bytes);
  // Gives room back, from any thread, and wakes whoever waits for it.
  void release_body(std::uint64_t bytes);
  // Room for what a route makes of the body of the given age (see BudgetedBody) on `owner`.
  // When the budget is full, bodies that hold their room without keeping the floor's pace make
  // room for it first (make_room, on the I/O thread); then the oldest body read whole waits a
  // moment for room, while younger ones are refused at once and give theirs up: of offers that
  // outgrow the budget together, the first still gets its answer. Only on a blocking pool's
  // thread: it waits for the I/O thread.
  bool reserve_for_route(std::uint64_t bytes, std::uint64_t age, const Connection& owner);
  // Registers a body read whole by its age (the order it began in), until it is done.
  std::uint64_t enter_budget();
  void leave_budget(std::uint64_t age);
  bool body_fits(std::uint64_t bytes) const {
    return bytes <= limits_.body_budget && buffered_.load() <= limits_.body_budget - bytes;
  }
  // Makes the budget hold `bytes` more, when it cannot yet, by closing bodies read whole that
  // have held their room longest, of those that have gone `body_hold` without keeping the
  // floor's pace (`keep` is never one of them), and waits for their room to come back; false
  // when that cannot make enough.
  Task<bool> make_room(std::uint64_t bytes, const Connection& keep);

 private:
  friend class ConnectionScope;
  Task<void> accept_loop();
  static Task<void> watch_deadlines(std::shared_ptr<Server> self);
  void measure(Connection& connection, SteadyTime now, std::chrono::milliseconds max_age);
  void cut_late(SteadyTime now);
  bool make_room_for(const std::string& address);
  void wake_room_waiters();
  static Task<void> serve_connection(std::shared_ptr<Server> self, tcp::socket socket,
                                     std::string address);
  void finish_running();

  tcp::acceptor acceptor_;
  Router router_;
  HttpServerLimits limits_;
  std::shared_ptr<HttpServerControl> control_;
  std::uint64_t generation_;
  bool stopping_ = false;
  bool warned_full_ = false;
  bool ended_ = false;
  bool sweeping_ = false;  // the deadline sweep runs (only while a connection is open)
  std::list<Connection> connections_;
  std::atomic<std::uint64_t> buffered_{0};  // room taken by bodies read whole
  std::mutex budget_mutex_;                 // guards the two below
  std::condition_variable room_freed_;      // wakes routes waiting for room
  std::set<std::uint64_t> budget_ages_;     // of the bodies read whole that are not done
  std::uint64_t next_age_ = 0;
  // Bodies waiting on the I/O thread for the room of those closed for them, woken there when
  // room comes back (only that thread touches them).
  std::list<asio::steady_timer*> room_waiters_;
  asio::steady_timer drained_;
  asio::steady_timer deadlines_{http_io()};
};

// Registers a connection for the drain and the deadline sweep, and removes it when the
// coroutine ends.
class ConnectionScope {
 public:
  ConnectionScope(Server& server, beast::tcp_stream& stream, std::string address)
      : server_(server) {
    Connection connection;
    connection.stream = &stream;
    connection.address = std::move(address);
    it_ = server_.connections_.insert(server_.connections_.end(), std::move(connection));
    if (!server_.sweeping_) {
      server_.sweeping_ = true;
      asio::co_spawn(http_io(), Server::watch_deadlines(server_.shared_from_this()),
                     asio::detached);
    }
  }
  ~ConnectionScope() {
    server_.connections_.erase(it_);
    if (server_.connections_.size() < server_.limits_.max_connections) server_.warned_full_ = false;
    if (server_.connections_.empty()) {
      server_.drained_.cancel();
      server_.deadlines_.cancel();  // the sweep ends with the last connection
    }
  }
  const Connection& connection() const { return *it_; }
  Server& server() { return server_; }
  void set_busy(bool busy) { it_->busy = busy; }
  void wait_for_request() {
    if (it_->phase != Phase::Waiting) it_->since = std::chrono::steady_clock::now();
    it_->phase = Phase::Waiting;
    it_->expected.reset();
    it_->head_bytes.reset();
    it_->body_read = false;
    it_->paced = false;
  }
  // The first bytes of a request are here; `buffered` of them (and perhaps of later ones) were
  // already read from the socket, and more may wait in it.
  void begin_request(std::size_t buffered) {
    Connection& connection = *it_;
    connection.phase = Phase::Receiving;
    connection.since = std::chrono::steady_clock::now();
    auto progress = platform::socket_progress(connection.stream->socket().native_handle());
    if (progress) {
      connection.base = progress->taken - std::min<std::uint64_t>(progress->taken, buffered);
      connection.received = progress->received - connection.base;
    } else {
      connection.base = 0;
      connection.received = buffered;
    }
    connection.measured_at = connection.since;
    connection.expected.reset();
    connection.head_bytes.reset();
    connection.body_read = false;
    connection.paced = false;
    connection.body_taken = 0;
  }
  void set_head(std::uint64_t head_bytes, std::optional<std::uint64_t> expected) {
    it_->head_bytes = head_bytes;
    it_->expected = expected;
  }
  void set_paced() { it_->paced = true; }
  void hold_room(const std::atomic<std::uint64_t>* room) { it_->room = room; }
  // The request's clock stops: its body is in, whatever the system's counts say.
  void set_body_read() { it_->body_read = true; }
  void took_body(std::size_t bytes) {
    Connection& connection = *it_;
    auto now = std::chrono::steady_clock::now();
    if (connection.body_taken == 0) {
      connection.body_started = now;
      connection.paced_at = now;
      connection.paced_bytes = 0;
    }
    connection.body_taken += bytes;
    const auto& limits = server_.limits_;
    double owed = std::chrono::duration<double>(limits.body_hold).count() *
                  static_cast<double>(limits.floor_rate);
    if (static_cast<double>(connection.body_taken - connection.paced_bytes) >= owed) {
      connection.paced_at = now;
      connection.paced_bytes = connection.body_taken;
    }
  }
  // The response of `length` bytes begins to go out; gives the time by which it must be out:
  // the grace, and its length at the floor rate.
  SteadyTime set_answering(std::uint64_t length) {
    Connection& connection = *it_;
    connection.phase = Phase::Answering;
    connection.since = std::chrono::steady_clock::now();
    auto progress = platform::socket_progress(connection.stream->socket().native_handle());
    connection.acked_base = progress ? progress->acknowledged : 0;
    connection.acked = 0;
    connection.measured_at = connection.since;
    return connection.since + server_.limits_.floor_grace + at_floor(length, server_.limits_);
  }
  bool evicted() const { return it_->evicted; }

 private:
  Server& server_;
  std::list<Connection>::iterator it_;
};

// Sends a whole message, as much as the socket takes at once straight away: a small answer
// (nearly all of them) then costs one send, with no timer armed and no trip through the
// reactor. Whatever the socket does not take goes out asynchronously, by the deadline.
template <class Message>
Task<beast::error_code> send_message(beast::tcp_stream& stream, Message& message,
                                     SteadyTime deadline) {
  http::serializer<false, typename Message::body_type> serializer{message};
  boost::system::error_code error;
  while (!error && !serializer.is_done()) http::write_some(stream.socket(), serializer, error);
  if (error != asio::error::would_block) co_return error;
  stream.expires_at(deadline);
  auto [failed, written] = co_await http::async_write(stream, serializer, nothrow);
  co_return failed;
}

// The request body as the route reads it. A Content-Length body is read straight into the
// caller's buffer (after what the header read already buffered); a chunked one goes through
// the parser. "Expect: 100-continue" is answered when the body is first asked for. The
// connection's record learns what has been read: a body read to its end stops the request's
// clock, and a body read whole into memory holds room in the budget from its first byte.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                 http::request_parser<http::buffer_body>& parser, ConnectionScope& scope,
                 std::chrono::milliseconds timeout)
      : stream_(stream), buffer_(buffer), parser_(parser), scope_(scope), timeout_(timeout) {
    auto length = parser_.content_length();
    chunked_ = parser_.chunked();
    remaining_ = length.value_or(0);
    done_ = parser_.is_done() || (!chunked_ && remaining_ == 0);
    if (done_) scope_.set_body_read();
    auto expect = parser_.get()[http::field::expect];
    expect_continue_ = beast::iequals(expect, "100-continue");
  }

  bool finished() const { return done_; }

  std::optional<std::uint64_t> remaining_length() const override {
    if (chunked_) return std::nullopt;
    return remaining_;
  }

  Task<Result<std::size_t, std::string>> read(std::span<char> out) override {
    auto got = co_await read_next(out);
    if (got && *got > 0 && scope_.connection().paced) {
      scope_.took_body(*got);
      // Bytes that do not fit beside the other bodies may take the room of bodies that have
      // held theirs too long.
      Server& server = scope_.server();
      if (!server.body_fits(*got)) co_await server.make_room(*got, scope_.connection());
    }
    if (done_) scope_.set_body_read();
    co_return got;
  }

  std::optional<DirectBody> take_direct() override {
    if (chunked_ || done_ || expect_continue_ || buffer_.size() > 0) return std::nullopt;
    return DirectBody{stream_.socket().native_handle(), remaining_, timeout_};
  }

  std::string end_direct(std::uint64_t moved, const DirectFailure& failure) override {
    remaining_ -= std::min(moved, remaining_);
    if (remaining_ == 0) {
      done_ = true;
      scope_.set_body_read();
    }
    // The texts a read through the stream would have given.
    if (failure.timed_out) return beast::error_code(beast::error::timeout).message();
    if (failure.closed) return beast::error_code(asio::error::eof).message();
    if (failure.error) {
      return beast::error_code(failure.error.value(), boost::system::system_category()).message();
    }
    return {};
  }

 private:
  Task<Result<std::size_t, std::string>> read_next(std::span<char> out) {
    if (done_ || out.empty()) co_return std::size_t{0};
    if (expect_continue_) {
      expect_continue_ = false;
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      if (auto error =
              co_await send_message(stream_, go_on, std::chrono::steady_clock::now() + timeout_)) {
        co_return fail(error.message());
      }
    }
    if (chunked_) co_return co_await read_chunked(out);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    std::size_t got = 0;
    if (buffer_.size() > 0) {
      got = std::min(want, buffer_.size());
      asio::buffer_copy(asio::buffer(out.data(), got), buffer_.data(), got);
      buffer_.consume(got);
    } else {
      // Bytes already waiting are taken at once: no timer is armed and no trip is made
      // through the reactor for them.
      boost::system::error_code error;
      got = stream_.socket().read_some(asio::buffer(out.data(), want), error);
      if (error && error != asio::error::would_block) co_return fail(error.message());
      if (got == 0) {
        stream_.expires_after(timeout_);
        auto [failed, n] =
            co_await stream_.async_read_some(asio::buffer(out.data(), want), nothrow);
        if (failed) co_return fail(failed.message());
        got = n;
        taken_at_once_ = 0;
      } else if ((taken_at_once_ += got) >= kFairShare) {
        // A sender that keeps the socket full would otherwise hold the one connection thread
        // for its whole body: every other connection waits until it ends.
        taken_at_once_ = 0;
        co_await asio::post(stream_.get_executor(), asio::use_awaitable);
      }
    }
    remaining_ -= got;
    if (remaining_ == 0) done_ = true;
    co_return got;
  }

  Task<Result<std::size_t, std::string>> read_chunked(std::span<char> out) {
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      stream_.expires_after(timeout_);
      auto [error, n] = co_await http::async_read_some(stream_, buffer_, parser_, nothrow);
      if (error == http::error::need_buffer) error = {};
      if (error) co_return fail(error.message());
      std::size_t got = out.size() - body.size;
      if (parser_.is_done()) done_ = true;
      if (got > 0 || done_) co_return got;
    }
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  ConnectionScope& scope_;
  std::chrono::milliseconds timeout_;
  bool chunked_ = false;
  bool done_ = false;
  bool expect_continue_ = false;
  std::uint64_t remaining_ = 0;
  std::size_t taken_at_once_ = 0;  // bytes read without a trip through the reactor
};

// A body read whole, counted against the server's budget as its bytes arrive (what has come
// is what takes memory: a length that is only declared holds nothing), and with it what its
// route makes of it (the records read from it, the reply), until the reply has been written or
// the connection has ended. A read that would take the budget past its size fails, and the
// request is refused with 413. After a large one, whatever its answer, the allocator's free
// memory is handed back to the system.
class BudgetedBody final : public BodySource, public MemoryHold {
 public:
  BudgetedBody(BodySource& inner, Server& server, ConnectionScope& scope)
      : inner_(inner), server_(server), scope_(scope), age_(server.enter_budget()) {
    scope_.hold_room(&charged_);
  }
  ~BudgetedBody() override {
    scope_.hold_room(nullptr);
    server_.release_body(charged_.load());
    server_.leave_budget(age_);
    if (peak_.load() >= kLargeHold) return_memory_soon();
  }
  BudgetedBody(const BudgetedBody&) = delete;
  BudgetedBody& operator=(const BudgetedBody&) = delete;

  bool over_budget() const { return over_; }

  Task<Result<std::size_t, std::string>> read(std::span<char> buffer) override {
    auto got = co_await inner_.read(buffer);
    if (got && *got > 0) {
      if (!server_.reserve_body(*got)) {
        over_ = true;
        co_return fail(std::string(http_text::kBodyTooLong));
      }
      charge(*got);
    }
    co_return got;
  }
  std::optional<std::uint64_t> remaining_length() const override {
    return inner_.remaining_length();
  }
  MemoryHold& memory() override { return *this; }

  // The route takes and gives back room from the blocking pool; never two threads at once.
  bool take(std::uint64_t bytes) override {
    if (!server_.reserve_for_route(bytes, age_, scope_.connection())) return false;
    charge(bytes);
    return true;
  }
  void give_back(std::uint64_t bytes) override {
    bytes = std::min(bytes, charged_.load());
    charged_.fetch_sub(bytes);
    server_.release_body(bytes);
  }

 private:
  // A hold this large is worth handing free memory back for, once it is over.
  static constexpr std::uint64_t kLargeHold = 4 * 1024 * 1024;

  void charge(std::uint64_t bytes) {
    std::uint64_t now = charged_.fetch_add(bytes) + bytes;
    if (now > peak_.load()) peak_.store(now);
  }

  BodySource& inner_;
  Server& server_;
  ConnectionScope& scope_;
  const std::uint64_t age_;
  std::atomic<std::uint64_t> charged_{0};
  std::atomic<std::uint64_t> peak_{0};
  bool over_ = false;
};

template <class Message>
void copy_headers(const HttpResponse& response, Message& message) {
  for (const auto& header : response.headers) message.insert(header.name, header.value);
}

// How long a response's deadline allows for its body.
std::uint64_t response_length(const HttpResponse& response, bool head) {
  if (head) return 0;
  return response.file ? response.file->length() : response.body.size();
}

// Writes the response by the deadline; false when the connection failed on the way or the
// deadline passed. The response is taken by value so its body moves into the message: a
// prepare-upload reply is megabytes.
Task<bool> write_response(beast::tcp_stream& stream, HttpResponse response, bool head,
                          bool keep_alive, SteadyTime deadline) {
  auto status = static_cast<unsigned>(response.status);
  if (response.file || head) {
    http::response<http::empty_body> message{http::int_to_status(status), 11};
    message.result(status);
    copy_headers(response, message);
    std::uint64_t length = response.file ? response.file->length() : response.body.size();
    if (response.header("content-length") == nullptr) message.content_length(length);
    message.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{message};
    stream.expires_at(deadline);
    auto [error, n] = co_await http::async_write_header(stream, serializer, nothrow);
    if (error) co_return false;
    if (head || !response.file) co_return true;
    // The file goes out as it is read, one small piece at a time.
    std::array<char, kDownloadPiece> piece;
    std::uint64_t sent = 0;
    int fd = response.file->fd();
    while (sent < length) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - sent));
      auto read_piece = [fd, &piece, want, sent] {
        return ::pread(fd, piece.data(), want, static_cast<off_t>(sent));
      };
      ssize_t got = co_await run_blocking(read_piece);
      if (got <= 0) co_return false;  // a read error or a file cut short ends the response
      stream.expires_at(deadline);
      auto [write_error, written] = co_await asio::async_write(
          stream, asio::buffer(piece.data(), static_cast<std::size_t>(got)), nothrow);
      if (write_error) co_return false;
      sent += static_cast<std::uint64_t>(got);
    }
    co_return true;
  }
  http::response<http::string_body> message{http::int_to_status(status), 11};
  message.result(status);
  copy_headers(response, message);
  message.body() = std::move(response.body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  auto error = co_await send_message(stream, message, deadline);
  co_return !error;
}

// Half-closes, lets the peer's remaining bytes drain for a moment, then closes.
Task<void> close_gracefully(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 64 * 1024> sink;
  std::size_t dropped = 0;
  stream.expires_after(kLingerTime);
  while (dropped < kLingerBytes) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), nothrow);
    if (error) break;
    dropped += n;
  }
  stream.close();
}

HttpRequest request_head(const http::request_parser<http::buffer_body>& parser) {
  const auto& message = parser.get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  std::string_view target = message.target();
  // An absolute-form target ("http://host/path") is routed by its path.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    std::size_t authority = target.find("//") + 2;
    std::size_t slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return request;
}

Task<void> Server::serve_connection(std::shared_ptr<Server> self, tcp::socket socket,
                                    std::string address) {
  Server& server = *self;
  const HttpServerLimits& limits_ = server.limits_;
  // Reads and writes that find the socket ready are made at once, without the reactor, and a
  // body's mover waits with its own time-out: none of them may ever block the thread.
  boost::system::error_code blocking;
  socket.non_blocking(true, blocking);
  if (blocking) co_return;
  beast::tcp_stream stream(std::move(socket));
  ConnectionScope scope(server, stream, std::move(address));
  beast::flat_buffer buffer;
  buffer.reserve(kReadReserve);  // or Beast reads 512 bytes at a time
  for (;;) {
    if (buffer.size() == 0) {
      // Waiting for the next request: idle, so a stop closes the connection at once.
      if (server.stopping_ || scope.evicted()) break;
      scope.set_busy(false);
      scope.wait_for_request();
      stream.expires_after(limits_.idle_timeout);
      auto [error, n] = co_await stream.async_read_some(buffer.prepare(kReadReserve), nothrow);
      if (error || scope.evicted()) break;
      buffer.commit(n);
    }
    scope.set_busy(true);
    scope.begin_request(buffer.size());

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    parser.body_limit(boost::none);  // the routes judge the length themselves (413)
    stream.expires_after(limits_.header_timeout);
    auto [error, n] = co_await http::async_read_header(stream, buffer, parser, nothrow);
    if (scope.evicted()) break;
    if (error) {
      std::optional<HttpResponse> refusal;
      if (error == http::error::header_limit) {
        refusal = text_response(431, std::string(http_text::kHeaderTooLarge));
      } else if (error.category() == http::make_error_code(http::error::bad_target).category() &&
                 error != http::error::end_of_stream && error != http::error::partial_message) {
        refusal = text_response(400, std::string(http_text::kBadTarget));
      }
      if (refusal) {
        SteadyTime deadline = scope.set_answering(response_length(*refusal, false));
        co_await write_response(stream, std::move(*refusal), false, false, deadline);
        co_await close_gracefully(stream);
      }
      break;
    }

    HttpRequest request = request_head(parser);
    std::optional<std::uint64_t> length;
    if (auto declared = parser.content_length()) length = *declared;
    scope.set_head(n, parser.chunked() ? std::nullopt
                                       : std::optional<std::uint64_t>(n + length.value_or(0)));
    ConnectionBody body(stream, buffer, parser, scope, limits_.io_timeout);
    // The budget's room for a body read whole, kept until its reply has been written.
    std::optional<BudgetedBody> budgeted;
    bool head = false;
    HttpResponse response;
    if (!request.path.starts_with("/")) {
      response = text_response(400, std::string(http_text::kBadTarget));
    } else {
      auto planned = server.router_.plan(request, length);
      if (auto* refusal = std::get_if<HttpResponse>(&planned)) {
        response = std::move(*refusal);
      } else {
        const RoutePlan& plan = std::get<RoutePlan>(planned);
        head = plan.head;
        // A body read whole is held in memory until the route is done; one that cannot fit
        // in what the budget has left, even once bodies that have held their room too long
        // are closed, is refused before it is read.
        const bool whole = plan.body == BodyUse::Whole;
        bool room = !whole || !length || server.body_fits(*length);
        if (!room) room = co_await server.make_room(*length, scope.connection());
        if (scope.evicted()) break;
        if (whole) scope.set_paced();
        // A small body that the route ignores is skipped, so the connection can stay open.
        if (plan.body == BodyUse::Ignored && length && *length <= kSkippableBody) {
          std::array<char, 4096> sink;
          while (!body.finished()) {
            auto skipped = co_await body.read(sink);
            if (!skipped || *skipped == 0) break;
          }
        }
        if (!room) {
          response = text_response(413, std::string(http_text::kBodyTooLong));
        } else {
          if (whole) budgeted.emplace(body, server, scope);
          try {
            response = co_await server.router_.run(
                plan, request, whole ? static_cast<BodySource&>(*budgeted) : body);
          } catch (const std::exception& failure) {
            log_error(log_target::http_server, "{} {}: {}", request.method, request.path,
                      failure.what());
            response = text_response(500, std::string(http_text::kInternalError));
          }
          if (budgeted && budgeted->over_budget()) {
            response = text_response(413, std::string(http_text::kBodyTooLong));
          }
        }
      }
    }
    if (scope.evicted()) break;
    // A reply that its reader takes too slowly for its deadline ends the connection.
    SteadyTime deadline = scope.set_answering(response_length(response, head));
    // A body the route left unread is not skipped: the connection ends after this response.
    bool keep_alive = parser.get().keep_alive() && body.finished() && !server.stopping_;
    bool written = co_await write_response(stream, std::move(response), head, keep_alive, deadline);
    budgeted.reset();
    if (!written) break;
    if (!keep_alive) {
      co_await close_gracefully(stream);
      break;
    }
  }
}

Task<void> Server::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(nothrow);
    if (stopping_ || error == asio::error::operation_aborted) break;
    if (error) {
      // Out of descriptors and the like: wait a moment and accept again.
      asio::steady_timer pause(http_io(), std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    boost::system::error_code peer_error;
    auto peer = socket.remote_endpoint(peer_error);
    std::string address = peer_error ? std::string() : peer.address().to_string();
    std::size_t open = 0;
    std::size_t from_address = 0;
    for (const auto& connection : connections_) {
      if (connection.evicted) continue;  // closed to make room: no longer counts
      ++open;
      if (connection.address == address) ++from_address;
    }
    bool refused = from_address >= limits_.max_per_address;
    if (!refused && open >= limits_.max_connections) refused = !make_room_for(address);
    if (refused) {
      if (open >= limits_.max_connections && !warned_full_) {
        warned_full_ = true;
        // A peer that fills the cap over and over could otherwise write this at will.
        write_log_folded(
            LogLevel::Warn, log_target::http_server, "too_many_connections",
            fmt::format(fmt::runtime(http_text::kLogTooManyConnections), limits_.max_connections));
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(http_io(),
                   serve_connection(shared_from_this(), std::move(socket), std::move(address)),
                   asio::detached);
  }
}

// Brings a connection's counts up to date, unless they are younger than `max_age` (a newcomer
// at the cap looks at every connection: counts a few milliseconds old spare most of those
// calls).
void Server::measure(Connection& connection, SteadyTime now, std::chrono::milliseconds max_age) {
  if (connection.phase == Phase::Waiting) return;
  if (now - connection.measured_at < max_age) return;
  auto progress = platform::socket_progress(connection.stream->socket().native_handle());
  if (progress && connection.phase == Phase::Receiving && progress->received >= connection.base) {
    connection.received = progress->received - connection.base;
  }
  if (progress && connection.phase == Phase::Answering &&
      progress->acknowledged >= connection.acked_base) {
    connection.acked = progress->acknowledged - connection.acked_base;
  }
  connection.measured_at = now;
}

// At the cap, closes one connection to let a newcomer from `address` in; false when none may
// go. The one closed belongs to the address that holds the most connections, so one busy
// address never starves another; a phone's connection goes only when no other address holds
// more. Of that address's connections, the one furthest behind its pace goes first (one that
// waits, still sends its request or has its response going out), then the longest open of
// those whose route works on a request that has arrived whole. A newcomer whose own address already
// holds as many as any other only takes the place of one that is still sending or waiting, or
// whose response is behind its pace.
bool Server::make_room_for(const std::string& address) {
  auto now = std::chrono::steady_clock::now();
  std::map<std::string_view, std::size_t> held;
  for (auto& connection : connections_) {
    if (connection.evicted) continue;
    measure(connection, now, kFreshCount);
    ++held[connection.address];
  }
  std::size_t most = 0;
  for (const auto& [from, count] : held) most = std::max(most, count);
  auto own = held.find(address);
  const bool fewer = own == held.end() || own->second < most;

  Connection* chosen = nullptr;
  std::chrono::nanoseconds chosen_lag{};
  for (auto& connection : connections_) {
    if (connection.evicted || held[connection.address] != most) continue;
    const bool working = worked_on(connection);
    auto behind = lag(connection, limits_, now);
    if (!fewer && (working || (connection.phase == Phase::Answering && behind <= behind.zero()))) {
      continue;
    }
    bool better;
    if (chosen == nullptr) {
      better = true;
    } else if (worked_on(*chosen) != working) {
      better = !working;
    } else {
      better = working ? connection.opened < chosen->opened : behind > chosen_lag;
    }
    if (better) {
      chosen = &connection;
      chosen_lag = behind;
    }
  }
  if (chosen == nullptr) return false;
  cut(*chosen);
  return true;
}

Task<bool> Server::make_room(std::uint64_t bytes, const Connection& keep) {
  if (bytes > limits_.body_budget) co_return false;
  const std::uint64_t held = buffered_.load();
  if (held <= limits_.body_budget - bytes) co_return true;
  // The bodies that may go, longest held first, until what they hold makes enough room; the
  // room of those closed already is on its way back, unless their route works on it.
  auto now = std::chrono::steady_clock::now();
  std::vector<Connection*> holders;
  std::uint64_t coming_back = 0;
  for (auto& connection : connections_) {
    if (&connection == &keep || connection.room == nullptr) continue;
    if (connection.evicted) {
      if (!worked_on(connection)) coming_back += connection.room->load();
      continue;
    }
    if (!connection.paced || connection.phase != Phase::Receiving || connection.body_taken == 0) {
      continue;
    }
    measure(connection, now, kFreshCount);
    if (arrived_whole(connection) || now - connection.paced_at < limits_.body_hold) continue;
    holders.push_back(&connection);
  }
  std::sort(holders.begin(), holders.end(), [](const Connection* a, const Connection* b) {
    return a->body_started < b->body_started;
  });
  const std::uint64_t missing = bytes - (limits_.body_budget - held);
  std::uint64_t freed = coming_back;
  std::size_t closing = 0;
  while (closing < holders.size() && freed < missing) freed += holders[closing++]->room->load();
  if (freed < missing) co_return false;
  for (std::size_t i = 0; i < closing; ++i) cut(*holders[i]);

  // Their room comes back as their coroutines end, at once on this thread; the wait is bounded
  // in case a closed body had already arrived and its route holds the room a while.
  asio::steady_timer waiter(http_io());
  auto entry = room_waiters_.insert(room_waiters_.end(), &waiter);
  const auto give_up = now + kClosedRoomWait;
  while (!body_fits(bytes) && std::chrono::steady_clock::now() < give_up) {
    waiter.expires_at(give_up);
    co_await waiter.async_wait(nothrow);
  }
  room_waiters_.erase(entry);
  co_return body_fits(bytes);
}

// Closes every request that is past its deadline: the grace and its declared length at the
// floor rate (what it has sent so far, when it declared nothing or its body is read whole into
// memory). A request that has all arrived has no deadline left, however long its route works.
void Server::cut_late(SteadyTime now) {
  for (auto& connection : connections_) {
    if (connection.phase != Phase::Receiving || connection.evicted) continue;
    measure(connection, now, std::chrono::milliseconds(0));
    if (arrived_whole(connection)) continue;
    std::uint64_t owed = connection.paced ? connection.received
                                          : connection.expected.value_or(connection.received);
    if (now - connection.since > limits_.floor_grace + at_floor(owed, limits_)) cut(connection);
  }
}

// Runs while connections are open: the first to open starts it, and it ends with the last.
Task<void> Server::watch_deadlines(std::shared_ptr<Server> self) {
  while (!self->ended_ && !self->connections_.empty()) {
    self->deadlines_.expires_after(self->limits_.deadline_check);
    co_await self->deadlines_.async_wait(nothrow);
    if (self->ended_) break;
    self->cut_late(std::chrono::steady_clock::now());
  }
  self->sweeping_ = false;
}

bool Server::reserve_body(std::uint64_t bytes) {
  std::uint64_t held = buffered_.load();
  do {
    if (bytes > limits_.body_budget || held > limits_.body_budget - bytes) return false;
  } while (!buffered_.compare_exchange_weak(held, held + bytes));
  return true;
}

void Server::release_body(std::uint64_t bytes) {
  if (bytes == 0) return;
  {
    // Under the lock, so a route about to wait for room cannot miss it.
    std::lock_guard lock(budget_mutex_);
    buffered_.fetch_sub(bytes);
  }
  room_freed_.notify_all();
  wake_room_waiters();
}

void Server::wake_room_waiters() {
  // The waiters' timers are the I/O thread's: a route's thread hands the wake-up to it.
  if (!http_io().get_executor().running_in_this_thread()) {
    asio::post(http_io(), [self = shared_from_this()] { self->wake_room_waiters(); });
    return;
  }
  for (auto* waiter : room_waiters_) waiter->cancel();
}

bool Server::reserve_for_route(std::uint64_t bytes, std::uint64_t age, const Connection& owner) {
  if (reserve_body(bytes)) return true;
  // Bodies that hold their room without keeping the floor's pace give it up for a route's work
  // as for a body: the I/O thread closes them and waits for their room, this thread for it.
  // Bounded, in case the I/O thread is already stopping and never runs it.
  asio::co_spawn(http_io(), make_room(bytes, owner), asio::use_future)
      .wait_for(kClosedRoomWait + std::chrono::seconds(1));
  if (reserve_body(bytes)) return true;
  std::unique_lock lock(budget_mutex_);
  if (!budget_ages_.empty() && *budget_ages_.begin() < age) return false;
  return room_freed_.wait_for(lock, kOldestRoomWait, [&] { return reserve_body(bytes); });
}

std::uint64_t Server::enter_budget() {
  std::lock_guard lock(budget_mutex_);
  budget_ages_.insert(next_age_);
  return next_age_++;
}

void Server::leave_budget(std::uint64_t age) {
  {
    std::lock_guard lock(budget_mutex_);
    budget_ages_.erase(age);
  }
  // The next oldest may now wait for room where it would have given up.
  room_freed_.notify_all();
}

void Server::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& connection : connections_) {
    if (!connection.busy) connection.stream->cancel();
  }
}

void Server::finish_running() {
  std::lock_guard status_lock(control_->status_mutex);
  std::lock_guard newest_lock(g_newest_mutex);
  if (auto live = g_live.find(control_.get()); live != g_live.end() && --live->second == 0) {
    g_live.erase(live);
  }
  auto newest = g_newest.find(control_.get());
  if (newest != g_newest.end() && newest->second == generation_) {
    control_->status.running = false;
    g_newest.erase(newest);
  }
}

Task<void> Server::serve(std::shared_ptr<Server> self) {
  try {
    co_await self->accept_loop();
    if (!self->connections_.empty()) {
      self->drained_.expires_at(asio::steady_timer::time_point::max());
      co_await self->drained_.async_wait(nothrow);
    }
  } catch (const std::exception& failure) {
    log_error(log_target::http_server, "{}",
              fmt::format(fmt::runtime(http_text::kLogServeLoopExited), failure.what()));
  }
  self->ended_ = true;
  self->deadlines_.cancel();
  self->finish_running();
}

// The sending side of one server's shutdown channel: sending, or dropping the last copy,
// starts that server's drain.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(std::weak_ptr<Server> server) : server_(std::move(server)) {}
  ~ShutdownSignal() { send(); }
  void send() {
    if (sent_.exchange(true)) return;
    asio::post(http_io(), [server = server_] {
      if (auto live = server.lock()) live->begin_stop();
    });
  }

 private:
  std::weak_ptr<Server> server_;
  std::atomic<bool> sent_{false};
};

}  // namespace

Task<Result<std::uint16_t, AppError>> http_server_start_with(
    std::shared_ptr<HttpServerControl> control, HttpServerOptions options) {
  Router router = build_router(http_state_from(*control));

  boost::system::error_code error;
  auto address = asio::ip::make_address(options.address, error);
  if (error) co_return fail(AppError::io(to_std_error(error)));
  tcp::acceptor acceptor(http_io());
  tcp::endpoint endpoint(address, options.port);
  acceptor.open(endpoint.protocol(), error);
  // On Linux this only lets a port in TIME_WAIT be bound again after a restart; a port on
  // which any socket listens still cannot be bound.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return fail(AppError::io(to_std_error(error)));
  std::uint16_t bound_port = acceptor.local_endpoint(error).port();

  std::uint64_t generation = g_next_generation.fetch_add(1);
  auto server = std::make_shared<Server>(std::move(acceptor), std::move(router), options.limits,
                                         control, generation);
  auto signal = std::make_shared<ShutdownSignal>(server);

  std::optional<std::function<void()>> previous;
  {
    std::lock_guard lock(control->shutdown_mutex);
    previous = std::exchange(control->shutdown_sender, [signal] { signal->send(); });
  }
  previous.reset();  // the previous server's channel closes: it begins to drain
  {
    std::lock_guard status_lock(control->status_mutex);
    control->status.port = options.port;
    control->status.running = true;
    std::lock_guard newest_lock(g_newest_mutex);
    g_newest[control.get()] = generation;
    ++g_live[control.get()];
  }
  asio::co_spawn(http_io(), Server::serve(server), asio::detached);
  co_return bound_port;
}

Task<Result<void, AppError>> http_server_start(std::shared_ptr<HttpServerControl> control,
                                               std::uint16_t port) {
  HttpServerOptions options;
  options.port = port;
  auto started = co_await http_server_start_with(std::move(control), std::move(options));
  if (!started) co_return fail(std::move(started).error());
  co_return Result<void, AppError>{};
}

std::size_t live_server_count(const std::shared_ptr<HttpServerControl>& control) {
  std::lock_guard lock(g_newest_mutex);
  auto live = g_live.find(control.get());
  return live == g_live.end() ? 0 : live->second;
}

ServerStatus read_server_status(const std::shared_ptr<HttpServerControl>& control) {
  return control->read_status();
}

void http_server_stop(const std::shared_ptr<HttpServerControl>& control) {
  std::optional<std::function<void()>> sender;
  {
    std::lock_guard lock(control->shutdown_mutex);
    sender = std::exchange(control->shutdown_sender, std::nullopt);
  }
  if (sender) (*sender)();
}

}  // namespace orvanto
