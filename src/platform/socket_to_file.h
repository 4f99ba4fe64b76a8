// Moving the rest of a request body from a connected socket into a file, in bulk on the
// calling thread, waking for batches of bytes rather than for every frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <system_error>

namespace orvanto::platform {

struct SocketToFile {
  int socket = -1;           // connected; may be non-blocking
  int file = -1;             // written at its current position
  std::uint64_t length = 0;  // bytes to move
  // The longest the socket may stay silent before the move gives up.
  std::chrono::milliseconds idle_timeout{30000};
  // The thread sleeps until this many bytes wait in the socket (or the rest of the body, when
  // less is to come), so a fast sender in small frames costs one wake-up per batch, not one per
  // frame. Bytes that stay below it are still taken after `batch_wait`: a pause never holds
  // what came, and a slow sender is not silent. 1 wakes on every arrival.
  std::size_t wake_bytes = 1;
  std::chrono::milliseconds batch_wait{50};
  // Called after each piece reached the file, with the count moved so far.
  std::function<void(std::uint64_t moved)> on_written;
};

// How a move ended. Exactly one of the failures is set when `moved` is short of the length.
struct SocketToFileOutcome {
  std::uint64_t moved = 0;
  std::error_code read_error;   // the socket failed
  bool peer_closed = false;     // the peer ended the stream early
  bool timed_out = false;       // the peer stayed silent too long
  std::error_code write_error;  // the file refused bytes (they were read from the socket)
};

// Writes all of the bytes at the file's position, going on after short writes and signals.
[[nodiscard]] std::error_code write_all(int fd, const char* data, std::size_t size);

// Blocks until `length` bytes were moved or the move failed.
[[nodiscard]] SocketToFileOutcome move_socket_to_file(const SocketToFile& move);

}  // namespace orvanto::platform
