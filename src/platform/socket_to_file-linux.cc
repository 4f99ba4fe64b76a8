// Linux: splice(2) from the socket through a pipe into the file, so the bytes are copied once
// (into the page cache) instead of twice; recv/write where splice is refused.
#include <fcntl.h>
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

// Waits until the socket has bytes, its end or an error to report; the read that follows says
// which. False when it stayed silent for the whole time-out (or poll itself failed).
bool wait_readable(int socket, milliseconds timeout, SocketToFileOutcome& outcome) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    pollfd wanted{socket, POLLIN, 0};
    int ready = ::poll(&wanted, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) {
      outcome.timed_out = true;
      return false;
    }
    if (errno == EINTR) continue;
    outcome.read_error = last_error();
    return false;
  }
}

// recv what the socket holds (up to a buffer), write it, and wait when it is empty.
SocketToFileOutcome move_by_copy(const SocketToFile& move, SocketToFileOutcome outcome) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kPieceBytes);
  std::size_t held = 0;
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
      if (held == kPieceBytes && !flush()) return outcome;
      continue;
    }
    if (n == 0) {
      outcome.peer_closed = true;
      return outcome;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      outcome.read_error = last_error();
      return outcome;
    }
    // Nothing more for now: write what came, then wait for the next bytes.
    if (!flush()) return outcome;
    if (!wait_readable(move.socket, move.idle_timeout, outcome)) return outcome;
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
      continue;
    }
    if (n == 0) {
      outcome.peer_closed = true;
      return outcome;
    }
    if (errno == EINTR) continue;
    if (!spliced && (errno == EINVAL || errno == ENOSYS)) return move_by_copy(move, outcome);
    if (errno != EAGAIN) {
      outcome.read_error = last_error();
      return outcome;
    }
    // The socket is empty for now or the pipe is full: write what came, then wait for more.
    if (in_pipe > 0) {
      if (!flush()) return outcome;
      continue;
    }
    if (!wait_readable(move.socket, move.idle_timeout, outcome)) return outcome;
  }
  flush();
  return outcome;
}

}  // namespace orvanto::platform
