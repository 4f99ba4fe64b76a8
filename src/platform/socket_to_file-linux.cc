// Linux: splice(2) from the socket through a pipe into the file, so the bytes are copied once
// (into the page cache) instead of twice; recv/write where splice is refused.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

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

// recv what the socket holds (up to a buffer), write it, and wait when it is empty.
SocketToFileOutcome move_by_copy(const SocketToFile& move, SocketToFileOutcome outcome) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kPieceBytes);
  std::size_t held = 0;
  Arrivals arrivals(move, move.length - outcome.moved);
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

class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
  }
  ~Pipe() {
    if (ends_[0] >= 0) ::close(ends_[0]);
    if (ends_[1] >= 0) ::close(ends_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return ends_[0] >= 0; }
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }

 private:
  int ends_[2];
};

// Empties the pipe into the file; read/write when the file system takes no splice.
std::error_code drain(const Pipe& pipe, int file, std::size_t& in_pipe) {
  while (in_pipe > 0) {
    ssize_t n = ::splice(pipe.read_end(), nullptr, file, nullptr, in_pipe, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL) {
      char piece[64 * 1024];
      ssize_t got = ::read(pipe.read_end(), piece, std::min(in_pipe, sizeof piece));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      if (auto failed = write_all(file, piece, static_cast<std::size_t>(got))) return failed;
      n = got;
    }
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);  // accepted nothing
    in_pipe -= static_cast<std::size_t>(n);
  }
  return {};
}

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

SocketToFileOutcome move_socket_to_file(const SocketToFile& move) {
  SocketToFileOutcome outcome;
  Pipe pipe;
  if (!pipe.ok()) return move_by_copy(move, outcome);
  // A pipe as large as a piece, so each file write moves up to a piece; the default size
  // where the system allows no more.
  int grown = ::fcntl(pipe.write_end(), F_SETPIPE_SZ, static_cast<int>(kPieceBytes));
  const std::size_t pipe_size = grown > 0 ? static_cast<std::size_t>(grown) : 64 * 1024;
  std::size_t in_pipe = 0;
  bool spliced = false;
  std::optional<Arrivals> arrivals;
  arrivals.emplace(move, move.length);
  auto flush = [&] {
    if (in_pipe == 0) return true;
    std::size_t before = in_pipe;
    outcome.write_error = drain(pipe, move.file, in_pipe);
    outcome.moved += before - in_pipe;
    if (outcome.write_error) return false;
    if (move.on_written) move.on_written(outcome.moved);
    return true;
  };
  while (outcome.moved + in_pipe < move.length) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(pipe_size - in_pipe, move.length - outcome.moved - in_pipe));
    if (want == 0) {
      if (!flush()) return outcome;
      continue;
    }
    ssize_t n = ::splice(move.socket, nullptr, pipe.write_end(), nullptr, want,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      spliced = true;
      in_pipe += static_cast<std::size_t>(n);
      arrivals->took(move.length - outcome.moved - in_pipe);
      continue;
    }
    if (n == 0) {
      outcome.peer_closed = true;
      flush();  // what came before the end still reaches the file
      return outcome;
    }
    if (errno == EINTR) continue;
    if (!spliced && (errno == EINVAL || errno == ENOSYS)) {
      arrivals.reset();
      return move_by_copy(move, outcome);
    }
    if (errno != EAGAIN) {
      outcome.read_error = last_error();
      return outcome;
    }
    // The socket is empty for now or the pipe is full: write what came, then wait for more.
    if (in_pipe > 0) {
      if (!flush()) return outcome;
      continue;
    }
    if (!arrivals->wait(outcome)) return outcome;
  }
  flush();
  return outcome;
}

}  // namespace orvanto::platform
