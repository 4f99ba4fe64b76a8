// How far a connected TCP socket has come, counted by the system: the counts go on while
// another thread moves the bytes, so a server can see how far a peer has come either way.
#pragma once

#include <cstdint>
#include <optional>

namespace orvanto::platform {

struct SocketProgress {
  std::uint64_t received = 0;      // bytes received since the connection opened
  std::uint64_t taken = 0;         // of those, read by the program; the rest wait in the socket
  std::uint64_t acknowledged = 0;  // bytes sent that the peer has taken in
};

// The counts of the connection; nothing when the system does not tell.
[[nodiscard]] std::optional<SocketProgress> socket_progress(int socket);

}  // namespace orvanto::platform
