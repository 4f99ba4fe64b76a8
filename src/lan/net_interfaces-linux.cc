// Interfaces from getifaddrs; gateways from the kernel's route tables (all of them, over
// rtnetlink), both of the calling thread's network namespace.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <set>

#include "lan/net_interfaces.h"

namespace orvanto {
namespace {

namespace ip = boost::asio::ip;

unsigned prefix_of(const sockaddr* mask, unsigned full) {
  if (mask == nullptr) return full;
  unsigned bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = static_cast<unsigned>(
        std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    for (auto byte : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) {
      bits += static_cast<unsigned>(std::popcount(static_cast<unsigned>(byte)));
    }
  } else {
    return full;
  }
  return bits;
}

// Must be called right after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the socket on every return path of gateway_interfaces, including the early failures.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Adds to `out` the index of every interface that some route (any table, any family) leaves
// through via a gateway, including the next hops of multipath routes.
Result<void, std::error_code> gateway_interfaces(int family, std::set<int>& out) {
  Fd sock;
  // A NETLINK_ROUTE socket talks to the kernel's routing subsystem; SOCK_CLOEXEC keeps it from
  // being inherited by programs started with exec.
  sock.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock.fd < 0) return fail(last_error());
  // A zero nl_pid lets the kernel assign this socket's port id at bind.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail(last_error());

  struct {
    nlmsghdr header;
    rtmsg message;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  // NLM_F_DUMP asks for every route rather than a single lookup; the answer comes back as a
  // multipart stream ending with NLMSG_DONE.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  // The family limits the dump to IPv4 or IPv6 routes; the other rtmsg fields stay zero from the
  // value-initialization.
  request.message.rtm_family = static_cast<unsigned char>(family);
  // A zeroed destination (nl_pid 0) addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return fail(last_error());
  }

  // One recv returns a batch of whole netlink messages, and a large dump can span several batches,
  // so reading continues until NLMSG_DONE.
  std::vector<char> buffer(32768);
  while (true) {
    ssize_t got = ::recv(sock.fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      // An interrupted recv is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    // A closed stream without NLMSG_DONE still ends the dump as a success, keeping what was
    // gathered.
    if (got == 0) return {};
    auto length = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
        // The kernel reports a failure as a negative errno in nlmsgerr, so it is negated into a
        // positive error code.
        return fail(std::error_code(-error->error, std::system_category()));
      }
      // Only route messages carry route attributes; any other message type in the stream is
      // skipped.
      if (header->nlmsg_type != RTM_NEWROUTE) continue;
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
      int attributes_length = static_cast<int>(RTM_PAYLOAD(header));
      // oif stays 0 when the route has no RTA_OIF, and the check below never inserts 0.
      int oif = 0;
      bool gateway = false;
      for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributes_length);
           attribute = RTA_NEXT(attribute, attributes_length)) {
        if (attribute->rta_type == RTA_OIF) {
          std::memcpy(&oif, RTA_DATA(attribute), sizeof oif);
        } else if (attribute->rta_type == RTA_GATEWAY || attribute->rta_type == RTA_VIA) {
          gateway = true;
        } else if (attribute->rta_type == RTA_MULTIPATH) {
          // A multipath route has one rtnexthop per path, each with its own interface index and
          // nested attributes, so each hop that has a gateway is recorded directly.
          auto* hop = static_cast<rtnexthop*>(RTA_DATA(attribute));
          int left = static_cast<int>(RTA_PAYLOAD(attribute));
          while (RTNH_OK(hop, left)) {
            // rtnh_len covers the hop header plus its attributes, so subtracting the header size
            // leaves the length of the nested attribute block.
            int hop_attributes_length = hop->rtnh_len - static_cast<int>(sizeof(rtnexthop));
            for (auto* hop_attribute = RTNH_DATA(hop); RTA_OK(hop_attribute, hop_attributes_length);
                 hop_attribute = RTA_NEXT(hop_attribute, hop_attributes_length)) {
              if (hop_attribute->rta_type == RTA_GATEWAY || hop_attribute->rta_type == RTA_VIA) {
                out.insert(hop->rtnh_ifindex);
              }
            }
            left -= hop->rtnh_len;
            hop = RTNH_NEXT(hop);
          }
        }
      }
      // A single-path route counts only when it has both an outgoing interface and a gateway;
      // directly connected routes have no gateway and are ignored.
      if (gateway && oif > 0) out.insert(oif);
    }
  }
}

class LinuxNetworkInterfaces final : public NetworkInterfaces {
 public:
  // Each getifaddrs entry carries one address; entries without an address, or of a family other
  // than IPv4 and IPv6, are skipped.
  Result<std::vector<InterfaceAddress>, std::error_code> addresses() const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail(last_error());
    std::vector<InterfaceAddress> out;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr) continue;
      InterfaceAddress item;
      item.name = entry->ifa_name ? entry->ifa_name : "";
      if (entry->ifa_addr->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // s_addr is in network byte order, and ntohl turns it into the host-order integer that
        // address_v4 expects.
        item.address = ip::address_v4(ntohl(v4->sin_addr.s_addr));
        item.prefix_length = prefix_of(entry->ifa_netmask, 32);
      } else if (entry->ifa_addr->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
        item.address = ip::address_v6(bytes);
        item.prefix_length = prefix_of(entry->ifa_netmask, 128);
      } else {
        continue;
      }
      out.push_back(std::move(item));
    }
    ::freeifaddrs(list);
    return out;
  }

  Result<std::vector<AdapterInfo>, std::error_code> adapters() const override {
    std::set<int> with_gateway;
    // Both families add to the same set, so an interface has a gateway when a route of either
    // family leaves through it.
    for (int family : {AF_INET, AF_INET6}) {
      auto routes = gateway_interfaces(family, with_gateway);
      // A kernel without IPv6 has no IPv6 routes to report; only an IPv4 failure is a failure.
      if (!routes && family == AF_INET) return fail(routes.error());
    }
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return fail(last_error());
    std::vector<AdapterInfo> out;
    // if_nameindex ends its array with an entry of index 0 and a null name, and that entry stops
    // the walk.
    for (struct if_nameindex* entry = names; entry->if_index != 0 || entry->if_name != nullptr;
         ++entry) {
      if (entry->if_name == nullptr) break;
      // The interface name serves as both name and friendly_name, so it matches
      // InterfaceAddress::name in ip_candidates' lookup.
      out.push_back(AdapterInfo{entry->if_name, entry->if_name,
                                with_gateway.count(static_cast<int>(entry->if_index)) > 0});
    }
    ::if_freenameindex(names);
    return out;
  }
};

}  // namespace

// The class has no state, so one instance, created on first use, serves every caller.
const NetworkInterfaces& system_network_interfaces() {
  static const LinuxNetworkInterfaces instance;
  return instance;
}

}  // namespace orvanto
