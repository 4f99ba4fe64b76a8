// Linux: recv into a buffer of a piece, write it whole. splice(2) through a pipe copies the
// bytes once instead of twice, but a pipe keeps each arriving frame as a buffer of its own:
// with the 1500-byte frames of Wi-Fi the file then takes its bytes 1448 at a time, which cost
// more than the second copy (measured: bench/README.md).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/socket_to_file.h"

namespace orvanto::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::size_t kPieceBytes = 1024 * 1024;

std::error_code last_error() { return {errno, std::system_category()}; }

// Waits for the socket's next bytes. With a batch size above one byte, the socket's low-water
// mark is set to it, so the kernel wakes the thread only once that much has arrived (or the
// stream ended or failed), not for every frame; the mark never exceeds what is still to come, so
// the last bytes wake it too. A shorter wait than the whole silence allowed ends every
// `batch_wait`, after which the caller takes whatever came: a sender that pauses or trickles is
// neither held back nor taken for silent. The mark is put back when the move ends, before the
// connection reads its next request.
class Arrivals {
 public:
  Arrivals(const SocketToFile& move, std::uint64_t left)
      : socket_(move.socket),
        batch_(std::max<std::size_t>(move.wake_bytes, 1)),
        batch_wait_(move.batch_wait),
        idle_timeout_(move.idle_timeout),
        last_bytes_(steady_clock::now()) {
    expect(left);
  }
  ~Arrivals() { set_mark(1); }
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  // Some bytes were taken; `left` are still to come.
  void took(std::uint64_t left) {
    last_bytes_ = steady_clock::now();
    expect(left);
  }

  // True when there may be bytes to take; false when the socket stayed silent for the whole
  // time-out or poll itself failed (the outcome says which).
  bool wait(SocketToFileOutcome& outcome) {
    for (;;) {
      auto idle_left = std::chrono::duration_cast<milliseconds>(last_bytes_ + idle_timeout_ -
                                                                steady_clock::now());
      if (idle_left.count() <= 0) {
        outcome.timed_out = true;
        return false;
      }
      const bool batching = mark_ > 1;
      auto slice = batching ? std::min(idle_left, batch_wait_) : idle_left;
      pollfd wanted{socket_, POLLIN, 0};
      int ready = ::poll(&wanted, 1, static_cast<int>(std::max<milliseconds::rep>(slice.count(), 1)));
      if (ready > 0 || (ready == 0 && batching)) return true;
      if (ready < 0 && errno != EINTR) {
        outcome.read_error = last_error();
        return false;
      }
    }
  }

 private:
  void expect(std::uint64_t left) {
    set_mark(static_cast<std::size_t>(std::clamp<std::uint64_t>(left, 1, batch_)));
  }
  void set_mark(std::size_t bytes) {
    if (bytes == mark_) return;
    int value = static_cast<int>(std::min<std::size_t>(bytes, 1 << 30));
    // Where the mark cannot be set, the thread wakes for every arrival as before.
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
      mark_ = bytes;
    } else if (bytes > 1) {
      batch_ = 1;
    }
  }

  int socket_;
  std::size_t batch_;
  milliseconds batch_wait_;
  milliseconds idle_timeout_;
  steady_clock::time_point last_bytes_;
  std::size_t mark_ = 1;  // the socket's low-water mark as this move left it
};

}  // namespace

std::error_code write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);  // accepted nothing
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// recv what the socket holds (up to a piece), write it when the piece is full or the socket
// is empty, and wait when it is empty.
SocketToFileOutcome move_socket_to_file(const SocketToFile& move) {
  SocketToFileOutcome outcome;
  auto buffer = std::make_unique_for_overwrite<char[]>(kPieceBytes);
  std::size_t held = 0;
  Arrivals arrivals(move, move.length);
  auto flush = [&] {
    if (held == 0) return true;
    outcome.write_error = write_all(move.file, buffer.get(), held);
    if (outcome.write_error) return false;
    outcome.moved += held;
    held = 0;
    if (move.on_written) move.on_written(outcome.moved);
    return true;
  };
  while (outcome.moved + held < move.length) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kPieceBytes - held, move.length - outcome.moved - held));
    ssize_t n = ::recv(move.socket, buffer.get() + held, want, MSG_DONTWAIT);
    if (n > 0) {
      held += static_cast<std::size_t>(n);
      arrivals.took(move.length - outcome.moved - held);
      if (held == kPieceBytes && !flush()) return outcome;
      continue;
    }
    if (n == 0) {
      outcome.peer_closed = true;
      flush();  // what came before the end still reaches the file
      return outcome;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      outcome.read_error = last_error();
      return outcome;
    }
    // Nothing more for now: write what came, then wait for the next bytes.
    if (!flush()) return outcome;
    if (!arrivals.wait(outcome)) return outcome;
  }
  flush();
  return outcome;
}

}  // namespace orvanto::platform
