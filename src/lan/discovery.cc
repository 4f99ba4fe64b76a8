/*
 * Runs LAN discovery over UDP. run_loop runs on a strand. It opens a listener on the discovery
 * port, joined to the multicast group, and sends a startup burst of announcements. It then races a
 * periodic tick, a readable socket and the stop signal. Announcements leave from one socket per
 * usable IPv4 interface, to the group, to the limited broadcast address and to the subnet
 * broadcast. Requests are answered by unicast from the listener, after checks on the sender and a
 * rate limit. LoopState, the StopSignal, the KnownClients list and the config lock are the state
 * shared between the loop and the service. discovery_stop first sends goodbyes synchronously and
 * sets the stop signal, then posts a terminal cancellation to the strand.
 */
#include "lan/discovery.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/log_forwarding.h"
#include "core/logger.h"
#include "lan/discovery_packet.h"

namespace orvanto {
namespace {

namespace ip = asio::ip;
using udp = ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Each delay is slept before its announcement and counts from the previous one, so the burst goes
// out about 200 ms, 900 ms and 2900 ms after start.
constexpr std::array<std::chrono::milliseconds, 3> kBurstDelays = {200ms, 700ms, 2000ms};
// A datagram longer than this is rejected by receive_one as EMSGSIZE.
constexpr std::size_t kReceiveBufferSize = 2048;
// The goodbye is sent three times with a pause only between passes, so send_goodbye blocks its
// caller for about 100 ms.
constexpr int kGoodbyePasses = 3;
constexpr auto kGoodbyePause = 50ms;

const auto kTarget = log_target::discovery;

ip::address_v4 group_address() { return ip::make_address_v4(MULTICAST_GROUP); }
udp::endpoint group_endpoint() { return {group_address(), DISCOVERY_PORT}; }
udp::endpoint limited_broadcast_endpoint() { return {ip::address_v4::broadcast(), DISCOVERY_PORT}; }

// Codes in the system or generic categories are formatted by io_error_text. Codes from any other
// category use their own message.
std::string system_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return io_error_text(std::error_code(error.value(), std::system_category()));
  }
  return error.message();
}

AppError io_error(const boost::system::error_code& error) {
  return AppError::io(system_text(error));
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string address_list(const std::vector<ip::address_v4>& addresses) {
  std::string text = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) text += ", ";
    text += addresses[i].to_string();
  }
  return text + "]";
}

void log_trace(std::string_view message) { write_log(LogLevel::Trace, kTarget, message); }

// The announcement or goodbye of the moment: the configuration is read under its lock, which is
// released before the packet is encoded.
Task<Result<std::string, AppError>> encode_announce(SharedConfig& config) {
  AnnouncePacket packet;
  {
    auto guard = co_await config.read();
    packet = make_announce(*guard);
  }
  auto payload = serialize_discovery_packet(packet);
  if (!payload) co_return fail(AppError::discovery_encode(payload.error()));
  co_return std::move(*payload);
}

// True only when the send completes without error; the byte count is discarded.
Task<bool> send_ignoring_result(udp::socket& socket, const std::string& payload, udp::endpoint to) {
  auto [error, sent] =
      co_await socket.async_send_to(asio::buffer(payload), to, asio::as_tuple(asio::use_awaitable));
  (void)sent;
  co_return !error;
}

// One announcement from a socket per usable IPv4 interface. Gives the directed broadcast
// addresses of the machine's IPv4 subnets (requests from them are never answered).
Task<std::vector<ip::address_v4>> announce_on_interfaces(const std::string& payload,
                                                         const NetworkInterfaces& network) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<ip::address_v4> broadcasts;
  auto interfaces = network.addresses();
  // Without an interface list, one socket on any address sends to the group and the limited
  // broadcast address. No subnet broadcasts are known, so the list comes back empty. If open or
  // bind fails, nothing is sent at all.
  if (!interfaces) {
    log_warn(kTarget, "枚举接口失败 fallback 临时 socket: {}", io_error_text(interfaces.error()));
    udp::socket socket(executor);
    boost::system::error_code error;
    socket.open(udp::v4(), error);
    if (!error) socket.bind({ip::address_v4::any(), 0}, error);
    if (error) co_return broadcasts;
    socket.set_option(asio::socket_base::broadcast(true), error);
    co_await send_ignoring_result(socket, payload, group_endpoint());
    co_await send_ignoring_result(socket, payload, limited_broadcast_endpoint());
    co_return broadcasts;
  }

  // Subnet broadcasts come from every IPv4 entry, including interfaces that are not announced on.
  for (const auto& entry : *interfaces) {
    if (!entry.address.is_v4()) continue;
    if (auto subnet = subnet_broadcast(entry.address.to_v4(), entry.prefix_length)) {
      broadcasts.push_back(*subnet);
    }
  }

  // This list only feeds the log line below.
  std::vector<ip::address_v4> announced;
  for (const auto& entry : *interfaces) {
    if (!is_announce_address(entry)) continue;
    auto address = entry.address.to_v4();
    udp::socket socket(executor);
    boost::system::error_code error;
    socket.open(udp::v4(), error);
    // Binding each socket to its interface address gives every announcement that interface's
    // source address.
    if (!error) socket.bind({address, 0}, error);
    if (error) {
      log_debug(kTarget, "bind tx socket failed on {} ({}): {}", entry.name, address.to_string(),
                system_text(error));
      continue;
    }
    socket.set_option(asio::socket_base::broadcast(true), error);
    bool any_sent = co_await send_ignoring_result(socket, payload, group_endpoint());
    // The send sits left of || so it always runs. With any_sent on the left, the remaining sends
    // would be skipped after the first success.
    any_sent =
        co_await send_ignoring_result(socket, payload, limited_broadcast_endpoint()) || any_sent;
    // The interface's real directed broadcast (a.b.c.255 on a /24); a /31 or /32 has none.
    if (auto subnet = subnet_broadcast(address, entry.prefix_length)) {
      any_sent =
          co_await send_ignoring_result(socket, payload, {*subnet, DISCOVERY_PORT}) || any_sent;
    }
    if (any_sent) announced.push_back(address);
  }
  if (announced.empty()) {
    log_warn(kTarget, "📡 announce: 无可用 LAN 接口 (或全部 send 失败) - 手机将无法自动发现本机");
  } else {
    log_info(kTarget, "📡 已多接口广播设备公告: {} 个接口 {}", announced.size(),
             address_list(announced));
  }
  co_return broadcasts;
}

// The broadcast form for the run loop, which also keeps the subnet broadcasts it learned.
Task<Result<void, AppError>> announce_everywhere(SharedConfig& config,
                                                 const NetworkInterfaces& network,
                                                 std::vector<ip::address_v4>& local_broadcasts) {
  auto payload = co_await encode_announce(config);
  if (!payload) co_return fail(std::move(payload.error()));
  // The list is replaced on every announcement, so it follows interface changes, and it becomes
  // empty when enumeration fails.
  local_broadcasts = co_await announce_on_interfaces(*payload, network);
  co_return Result<void, AppError>{};
}

struct Listener {
  udp::socket socket;
  // run_loop_goodbye leaves the group on exactly these addresses.
  std::vector<ip::address_v4> joined_on;  // interface addresses; 0.0.0.0 is the default interface
};

// The listener: bound without address reuse, broadcast on, in the group. When the group cannot
// be joined on the default interface (no route for it), it is joined on every usable interface
// instead, and one successful join is enough.
Result<void, boost::system::error_code> open_listener(Listener& listener, std::uint16_t port,
                                                      const NetworkInterfaces& network) {
  boost::system::error_code error;
  auto& socket = listener.socket;
  socket.open(udp::v4(), error);
  // No reuse option is set, so the bind fails while another socket holds the port, and run_loop
  // then runs with no listener.
  if (!error) socket.bind({ip::address_v4::any(), port}, error);
  if (!error) socket.set_option(asio::socket_base::broadcast(true), error);
  if (error) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return fail(error);
  }
  socket.set_option(ip::multicast::join_group(group_address(), ip::address_v4::any()), error);
  if (!error) {
    listener.joined_on.push_back(ip::address_v4::any());
    return {};
  }
  // The default interface's error is kept so that, when no per-interface join works either, it is
  // the error returned.
  auto default_error = error;
  // If enumeration fails, there is nothing to join on, joined_on stays empty and the listener
  // fails.
  if (auto interfaces = network.addresses()) {
    for (const auto& entry : *interfaces) {
      if (!is_announce_address(entry)) continue;
      boost::system::error_code join_error;
      socket.set_option(ip::multicast::join_group(group_address(), entry.address.to_v4()),
                        join_error);
      if (!join_error) listener.joined_on.push_back(entry.address.to_v4());
    }
  }
  if (listener.joined_on.empty()) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return fail(default_error);
  }
  log_info(kTarget, "组播组默认接口加入失败 ({}), 已在 {} 个接口上加入: {}",
           system_text(default_error), listener.joined_on.size(), address_list(listener.joined_on));
  return {};
}

// Waits until a datagram can be read without taking it, so a turn that ends on another branch
// leaves the datagram queued for the next one.
Task<boost::system::error_code> wait_readable(udp::socket& socket) {
  auto [error] =
      co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return error;
}

struct Datagram {
  std::size_t size = 0;
  udp::endpoint sender;
};

// Takes one datagram. One that did not fit the buffer is an error (EMSGSIZE), never a cut packet.
// Nothing when no datagram is queued after all.
std::optional<Result<Datagram, boost::system::error_code>> receive_one(udp::socket& socket,
                                                                       std::vector<char>& buffer) {
  // recvmsg is used here rather than the socket's receive call because it reports MSG_TRUNC in
  // msg_flags.
  sockaddr_in from{};
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // MSG_DONTWAIT keeps the read from blocking the strand when nothing is queued after the wait.
  ssize_t got = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
  if (got < 0) {
    // These codes mean nothing is queued yet, and the loop just waits again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return Result<Datagram, boost::system::error_code>(
        fail(boost::system::error_code(errno, boost::system::system_category())));
  }
  // The kernel drops the part of a datagram that did not fit, so an oversized packet is reported
  // rather than parsed.
  if (message.msg_flags & MSG_TRUNC) {
    return Result<Datagram, boost::system::error_code>(
        fail(boost::system::error_code(EMSGSIZE, boost::system::system_category())));
  }
  Datagram datagram;
  datagram.size = static_cast<std::size_t>(got);
  // sockaddr_in holds the address and port in network byte order.
  datagram.sender =
      udp::endpoint(ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
  return Result<Datagram, boost::system::error_code>(datagram);
}

struct LoopState {
  std::shared_ptr<StopSignal> stop;
  SharedConfigHandle config;
  std::shared_ptr<KnownClients> known_clients;
  DiscoveryOptions options;
  std::shared_ptr<asio::cancellation_signal> cancellation;  // kept alive while the loop runs
};

Task<void> handle_datagram(LoopState& state, udp::socket& listener, std::string_view payload,
                           const udp::endpoint& sender, ReplyRateLimiter& limiter,
                           const std::vector<ip::address_v4>& local_broadcasts) {
  auto packet = deserialize_discovery_packet(payload);
  if (!packet) {
    log_trace(fmt::format("忽略无效的发现数据包: {}", packet.error().text()));
    co_return;
  }
  const auto* request = std::get_if<RequestPacket>(&*packet);
  // An answer goes to requests only.
  if (request == nullptr) co_return;  // announcements and goodbyes, this PC's own included
  if (request->app != DISCOVERY_APP || request->version != DISCOVERY_VERSION) {
    log_trace(
        fmt::format("忽略不兼容的发现请求: app={}, version={}", request->app, request->version));
    co_return;
  }
  // Only a real unicast sender gets an answer, and only at a bounded rate, so the port cannot be
  // used to reflect traffic at others.
  if (!is_answerable_sender(sender, local_broadcasts)) {
    log_debug(kTarget, "忽略来源不可应答的发现请求: {}", endpoint_text(sender));
    co_return;
  }
  if (!limiter.allow(sender.address())) {
    log_debug(kTarget, "发现请求过于频繁, 暂不应答: {}", endpoint_text(sender));
    co_return;
  }
  log_debug(kTarget, "收到来自 {} 的发现请求", endpoint_text(sender));
  // The sender is remembered so that the goodbyes also reach it by unicast.
  state.known_clients->remember(sender);
  // Replying from the listener makes the answer's source port DISCOVERY_PORT.
  auto answered =
      co_await discovery_announce(state.config, sender, &listener, *state.options.network);
  if (!answered)
    log_debug(kTarget, "Failed to handle discovery packet: {}", fmt_app_error(answered.error()));
}

Task<void> run_loop_goodbye(LoopState& state, Listener& listener) {
  GoodbyePacket packet;
  {
    auto guard = co_await state.config->read();
    packet = make_goodbye(*guard);
  }
  auto payload = serialize_discovery_packet(packet);
  if (!payload) {
    log_warn(kTarget, "run_loop goodbye 发送失败: {}",
             fmt_app_error(AppError::discovery_encode(payload.error())));
  } else {
    // The goodbye goes from the listener socket to the group, the limited broadcast address and
    // each known client. Send results are ignored.
    co_await send_ignoring_result(listener.socket, *payload, group_endpoint());
    co_await send_ignoring_result(listener.socket, *payload, limited_broadcast_endpoint());
    auto clients = state.known_clients->snapshot();
    for (const auto& client : clients)
      co_await send_ignoring_result(listener.socket, *payload, client);
    log_info(kTarget, "已通过 run_loop 发送 goodbye (含 {} 个已知客户端)", clients.size());
  }
  for (const auto& interface_address : listener.joined_on) {
    boost::system::error_code error;
    listener.socket.set_option(ip::multicast::leave_group(group_address(), interface_address),
                               error);
    if (error) log_debug(kTarget, "Failed leaving multicast group: {}", system_text(error));
  }
}

Task<void> run_loop(LoopState state) {
  auto executor = co_await asio::this_coro::executor;
  const TaskClock& clock = *state.options.clock;
  const NetworkInterfaces& network = *state.options.network;

  // The listener is optional so the loop can go on in broadcast-only mode when it cannot be
  // opened.
  std::optional<Listener> listener(Listener{udp::socket(executor), {}});
  if (auto opened = open_listener(*listener, DISCOVERY_PORT, network); !opened) {
    std::string text = fmt_app_error(io_error(opened.error()));
    log_warn(kTarget, "发现监听 socket 绑定失败 ({}), 降级纯广播模式", text);
    log_sink_send_record(
        "warn", "discovery",
        fmt::format("监听绑定失败 ({}), 降级纯广播 (端口 58765 可能被 Hyper-V/其它进程占用)",
                    text));
    listener.reset();
  }
  log_sink_send_record(
      "info", "discovery",
      listener ? "run_loop 启动, 监听 + 周期广播" : "run_loop 启动, 纯广播模式 (无监听)");

  std::vector<ip::address_v4> local_broadcasts;
  for (auto delay : kBurstDelays) {
    co_await clock.sleep_for(delay);
    auto announced = co_await announce_everywhere(*state.config, network, local_broadcasts);
    if (!announced) {
      log_warn(kTarget, "启动 burst announce 失败 (delay={}ms): {}", delay.count(),
               fmt_app_error(announced.error()));
    }
  }

  const auto period = state.options.announce_period;
  // The first tick is one period after the burst. Later deadlines advance by the period rather
  // than from the current time, so a slow announcement does not shift the schedule.
  auto next_tick = clock.steady_now() + period;
  std::vector<char> buffer(kReceiveBufferSize, 0);
  ReplyRateLimiter limiter(state.options.per_source_replies, state.options.total_replies,
                           state.options.max_rate_sources, clock);

  while (true) {
    std::size_t branch = 0;
    boost::system::error_code readable_error;
    if (listener) {
      auto tick = clock.sleep_until(next_tick);
      auto readable = wait_readable(listener->socket);
      auto stopped = state.stop->wait();
      // The first operand to finish wins and the others are cancelled. Index 0 is the tick, 1 is a
      // readable socket and 2 is the stop signal.
      auto fired = co_await (std::move(tick) || std::move(readable) || std::move(stopped));
      branch = fired.index();
      if (branch == 1) readable_error = std::get<1>(fired);
    } else {
      auto tick = clock.sleep_until(next_tick);
      auto stopped = state.stop->wait();
      auto fired = co_await (std::move(tick) || std::move(stopped));
      // Without a listener, the stop result is moved to index 2 so one branch handles stopping in
      // both modes.
      branch = fired.index() == 0 ? 0 : 2;
    }

    if (branch == 0) {
      next_tick += period;
      auto announced = co_await announce_everywhere(*state.config, network, local_broadcasts);
      if (!announced) {
        std::string text = fmt_app_error(announced.error());
        log_warn(kTarget, "Failed to broadcast announce: {}", text);
        if (listener) {
          log_sink_send_record("warn", "discovery",
                               fmt::format("broadcast announce failed: {}", text));
        }
      }
    } else if (branch == 1) {
      // The wait is aborted when it loses the race or when the loop gets its terminal
      // cancellation.
      if (readable_error == asio::error::operation_aborted)
        continue;  // the loop is being cancelled
      if (readable_error) {
        log_warn(kTarget, "UDP receive error: {}", system_text(readable_error));
        continue;
      }
      auto received = receive_one(listener->socket, buffer);
      if (!received) continue;
      if (!*received) {
        log_warn(kTarget, "UDP receive error: {}", system_text(received->error()));
        continue;
      }
      const Datagram& datagram = received->value();
      // Handling is awaited inline, so datagrams are processed one at a time. The buffer is
      // reused, so the payload view is valid only during this call.
      co_await handle_datagram(state, listener->socket,
                               std::string_view(buffer.data(), datagram.size), datagram.sender,
                               limiter, local_broadcasts);
    } else {
      // wait() can also finish when its timer is cancelled, so only a set value ends the loop.
      if (!state.stop->value()) continue;
      if (listener) co_await run_loop_goodbye(state, *listener);
      co_return;
    }
  }
}

}  // namespace

// The waker expires at the largest time point, so in practice its wait ends only when it is
// cancelled.
StopSignal::StopSignal(asio::strand<asio::any_io_executor> strand)
    : strand_(strand), waker_(strand_, asio::steady_timer::time_point::max()) {}

void StopSignal::set() {
  // value_ is stored before the cancel is posted. wait() checks value_ on the strand before it
  // waits, so a set() cannot fall between the check and the wait.
  value_.store(true);
  // The waker is touched only on the strand, where wait() checks the value before it waits.
  asio::post(strand_, [self = shared_from_this()] { self->waker_.cancel(); });
}

Task<void> StopSignal::wait() {
  if (value_.load()) co_return;
  // Re-arms the timer at the largest time point before each wait.
  waker_.expires_at(asio::steady_timer::time_point::max());
  auto [error] = co_await waker_.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)error;
}

DiscoveryService::DiscoveryService(SharedConfigHandle config, DiscoveryOptions options,
                                   asio::strand<asio::any_io_executor> strand)
    : config_(std::move(config)),
      options_(options),
      strand_(strand),
      stop_(std::make_shared<StopSignal>(strand)),
      known_clients_(std::make_shared<KnownClients>(options.max_known_clients)) {}

// Destroying the service also sends goodbyes and cancels the loop. task_ is moved out under the
// mutex, so the cancellation is emitted at most once.
DiscoveryService::~DiscoveryService() { discovery_stop(*this); }

std::shared_ptr<DiscoveryService> discovery_start(Runtime& runtime, SharedConfigHandle config,
                                                  DiscoveryOptions options) {
  log_info(kTarget, "UDP Discovery 服务启动中...");
  auto strand = asio::make_strand(runtime.executor());
  auto service = std::make_shared<DiscoveryService>(config, options, strand);
  auto cancellation = std::make_shared<asio::cancellation_signal>();
  // The signal is kept in the service so that discovery_stop can cancel the loop.
  service->task_ = cancellation;
  // The loop receives its own LoopState built from these handles and the options.
  LoopState state{service->stop_, config, service->known_clients_, options, cancellation};
  // The completion handler keeps the cancellation signal alive as long as the loop can use it.
  asio::co_spawn(
      strand, run_loop(std::move(state)),
      asio::bind_cancellation_slot(cancellation->slot(), [cancellation](std::exception_ptr) {}));
  log_info(kTarget, "UDP Discovery 服务已启动，监听端口: {}", DISCOVERY_PORT);
  return service;
}

Task<Result<void, AppError>> discovery_announce(SharedConfigHandle config,
                                                std::optional<UdpEndpoint> reply_to,
                                                asio::ip::udp::socket* listener,
                                                const NetworkInterfaces& network) {
  auto payload = co_await encode_announce(*config);
  if (!payload) co_return fail(std::move(payload.error()));
  if (reply_to) {
    // Without a listener, a reply is not sent and success is returned.
    if (listener == nullptr) co_return Result<void, AppError>{};
    auto [error, sent] = co_await listener->async_send_to(asio::buffer(*payload), *reply_to,
                                                          asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (error) co_return fail(io_error(error));
    std::string to = endpoint_text(*reply_to);
    // Any host may ask as often as it likes: the line is folded into a count per second.
    write_log_folded(LogLevel::Info, kTarget, "discovery_answer",
                     fmt::format("📤 已向 {} 发送广播响应", to));
    log_sink_send_record("info", "discovery",
                         fmt::format("已向 {} 发送广播响应 (查询到达且应答出去)", to));
    co_return Result<void, AppError>{};
  }
  // With no reply target, the announcement is broadcast on every interface. The learned subnet
  // broadcasts are discarded.
  co_await announce_on_interfaces(*payload, network);
  co_return Result<void, AppError>{};
}

void send_goodbye(DiscoveryService& service) {
  // finish runs on every path, so the loop always learns of the stop.
  auto finish = [&service] { service.stop_signal()->set(); };
  std::optional<GoodbyePacket> packet;
  // try_read does not wait: while the config lock is held, no goodbye is sent.
  if (auto guard = service.config()->try_read()) {
    packet = make_goodbye(**guard);
  }
  if (!packet) {
    log_warn(kTarget, "无法获取 config 锁，跳过 goodbye 发送");
    finish();
    return;
  }
  auto payload = serialize_discovery_packet(*packet);
  if (!payload) {
    log_warn(kTarget, "序列化 goodbye 包失败: {}", payload.error());
    finish();
    return;
  }
  // A private io_context with blocking sends, so this also works while the caller waits on the
  // runtime. The error code is overwritten by each send, so a failed send does not stop the rest.
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  if (!error) socket.bind({ip::address_v4::any(), 0}, error);
  if (error) {
    log_warn(kTarget, "创建 goodbye UDP socket 失败: {}", system_text(error));
    finish();
    return;
  }
  socket.set_option(asio::socket_base::broadcast(true), error);
  auto clients = service.known_clients()->snapshot();
  for (int pass = 0; pass < kGoodbyePasses; ++pass) {
    socket.send_to(asio::buffer(*payload), group_endpoint(), 0, error);
    socket.send_to(asio::buffer(*payload), limited_broadcast_endpoint(), 0, error);
    for (const auto& client : clients) socket.send_to(asio::buffer(*payload), client, 0, error);
    // The pause happens only between passes, so there are two pauses of 50 ms.
    if (pass + 1 < kGoodbyePasses) std::this_thread::sleep_for(kGoodbyePause);
  }
  log_info(kTarget, "已发送 goodbye (3 次, 含 {} 个已知客户端)", clients.size());
  socket.close(error);
  finish();
}

void discovery_stop(DiscoveryService& service) {
  // The goodbye, which also sets the stop signal, is sent before the cancellation.
  send_goodbye(service);
  std::shared_ptr<asio::cancellation_signal> task;
  {
    std::lock_guard lock(service.task_mutex_);
    task = std::move(service.task_);
  }
  if (task) {
    // The cancellation is emitted on the strand because the loop's cancellation slot is used
    // there.
    asio::post(service.strand_, [task] { task->emit(asio::cancellation_type::terminal); });
  }
}

}  // namespace orvanto
