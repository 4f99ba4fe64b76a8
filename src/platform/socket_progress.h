// How much a connected TCP socket has received, counted by the system: it goes on counting
// while another thread moves the bytes, so a server can see how far a sender has come.
#pragma once

#include <cstdint>
#include <optional>

namespace orvanto::platform {

// The bytes received on the connection since it was opened; nothing when the system does not
// tell.
[[nodiscard]] std::optional<std::uint64_t> socket_bytes_received(int socket);

}  // namespace orvanto::platform
