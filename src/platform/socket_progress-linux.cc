// Linux: TCP_INFO's byte counts (kernel 4.1 and later) and the bytes waiting in the socket
// (SIOCINQ).
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include "platform/socket_progress.h"

namespace orvanto::platform {
namespace {

bool read_info(int socket, tcp_info& info) {
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
}

}  // namespace

std::optional<SocketProgress> socket_progress(int socket) {
  // The two calls are not one snapshot: bytes that arrive between them would count as both
  // waiting and not yet received. The pair is taken again when the count moved meanwhile.
  tcp_info before{};
  if (!read_info(socket, before)) return std::nullopt;
  for (int attempt = 0;; ++attempt) {
    int waiting = 0;
    if (::ioctl(socket, SIOCINQ, &waiting) != 0 || waiting < 0) return std::nullopt;
    tcp_info after{};
    if (!read_info(socket, after)) return std::nullopt;
    if (after.tcpi_bytes_received == before.tcpi_bytes_received || attempt == 3) {
      std::uint64_t received = before.tcpi_bytes_received;
      std::uint64_t queued = std::min<std::uint64_t>(static_cast<std::uint64_t>(waiting), received);
      return SocketProgress{received, received - queued, after.tcpi_bytes_acked};
    }
    before = after;
  }
}

}  // namespace orvanto::platform
