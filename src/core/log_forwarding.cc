/*
 * Sends each log record as one compact JSON datagram over UDP to a collector named in a
 * log_collector.json file. log_sink_init looks for that file in the executable's folders and then
 * the working folder's, takes the first one that is owned and not writable by others, builds a
 * LogSink from it and installs it. Only the first installed sink stays. log_sink_send_record reads
 * the installed pointer without a lock, formats the record with the host name and local time, and
 * sends it without blocking. When nothing is installed, or the sink is disabled, records are
 * dropped.
 */
#include "core/log_forwarding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/json.h"
#include "core/logger.h"
#include "core/utf8.h"
#include "platform/app_folders.h"
#include "platform/host_name.h"

namespace orvanto {
namespace {
namespace fs = std::filesystem;

// The sink is enabled only when its socket opened and was bound. `dev` is the host name sent in
// every record.
struct LogSink {
  std::string dev;
  sockaddr_storage target{};
  socklen_t target_length = 0;
  int socket = -1;
  bool enabled = false;
};

// Set once by install and read by every sender afterwards.
std::atomic<LogSink*> installed_sink{nullptr};

// Parses "a.b.c.d:port" or "[v6]:port"; host names are not resolved.
bool parse_socket_address(const std::string& text, sockaddr_storage& out, socklen_t& length) {
  std::memset(&out, 0, sizeof out);
  // At most five digits, so `value` cannot overflow. The range check then rejects values from
  // 65536 to 99999.
  auto parse_port = [](std::string_view digits, std::uint16_t& port) {
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
  };
  std::uint16_t port = 0;
  // The host is what lies between the bracket and the first "]:", and the port is what follows
  // that.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) return false;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    std::string host = text.substr(1, close - 1);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return false;
    if (!parse_port(std::string_view(text).substr(close + 2), port)) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  // The last colon splits off the port. An unbracketed IPv6 host leaves colons in the host and
  // fails the IPv4 parse.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  std::string host = text.substr(0, colon);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return false;
  if (!parse_port(std::string_view(text).substr(colon + 1), port)) return false;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  length = sizeof(sockaddr_in);
  return true;
}

std::string address_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(v4->sin_port));
}

// Local wall-clock time with milliseconds and no zone suffix. The seconds and the millisecond
// remainder both come from one clock reading, so they agree.
std::string local_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     ms % 1000);
}

// compare_exchange lets only the first sink in. A sink that loses the race has its socket closed
// and is freed.
void install(LogSink* sink) {
  LogSink* expected = nullptr;
  if (!installed_sink.compare_exchange_strong(expected, sink)) {
    if (sink->socket >= 0) ::close(sink->socket);
    delete sink;
  }
}

// The first trusted file found decides. A file that exists but is untrusted is skipped, and a read
// error ends the search with no settings. symlink_status counts a dangling link as present, but
// the trust check then fails on it.
std::optional<LogCollectorSettings> find_settings() {
  std::optional<fs::path> working;
  std::error_code error;
  auto cwd = fs::current_path(error);
  if (!error) working = cwd;
  for (const auto& folder : log_collector_search_folders(platform::executable_path(), working)) {
    fs::path candidate = folder / "log_collector.json";
    if (!fs::exists(fs::symlink_status(candidate, error))) continue;
    if (!log_collector_file_is_trusted(candidate)) continue;
    std::ifstream in(candidate, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    return parse_log_collector_settings(text);
  }
  return std::nullopt;
}

}  // namespace

// Any parse or field error rejects the whole file. Fields that are absent keep the defaults of
// LogCollectorSettings.
std::optional<LogCollectorSettings> parse_log_collector_settings(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  LogCollectorSettings settings;
  const JsonField fields[] = {
      {"ip", false, [&](auto& c, const JsonNode& n) { return read_string(c, n, settings.ip); }},
      {"port", false, [&](auto& c, const JsonNode& n) { return read_u16(c, n, settings.port); }},
      {"enabled", false, [&](auto& c, const JsonNode& n) { return read_bool(c, n, settings.enabled); }},
  };
  JsonDecodeContext ctx(text);
  // The default StructForm also accepts a positional array of ip, port and enabled.
  if (decode_struct(ctx, *parsed, {"struct Config"}, fields)) return std::nullopt;
  return settings;
}

// Each start folder is listed first, then each of its parents up to the root. Example:
// /opt/app/bin gives /opt/app/bin, /opt/app, /opt and /. The executable's folders come before the
// working folder's, and duplicates are kept.
std::vector<fs::path> log_collector_search_folders(const std::optional<fs::path>& executable,
                                                   const std::optional<fs::path>& working_folder) {
  std::vector<fs::path> folders;
  auto climb = [&](fs::path folder) {
    while (true) {
      folders.push_back(folder);
      if (!folder.has_relative_path()) break;
      folder = folder.parent_path();
    }
  };
  if (executable && executable->has_parent_path()) climb(executable->parent_path());
  if (working_folder) climb(*working_folder);
  return folders;
}

// stat follows symlinks, so it is the target's owner and mode that are checked. The owner must be
// the current user or root, with no group or other write bit.
bool log_collector_file_is_trusted(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  if (info.st_uid != ::getuid() && info.st_uid != 0) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Messages up to kLogMessageMax bytes pass unchanged. Longer ones keep their first kLogMessageMax
// code points, followed by "...".
std::string cut_log_message(std::string_view message) {
  if (message.size() <= kLogMessageMax) return std::string(message);
  return std::string(utf8::first_code_points(message, kLogMessageMax)) + "...";
}

std::string format_log_record(std::string_view dev, std::string_view level, std::string_view tag,
                              std::string_view message, std::string_view timestamp) {
  // Text from anywhere may carry invalid UTF-8: repair it rather than lose the record.
  Json record = Json::object();
  // Keys are inserted in sorted order, so the order-keeping Json writes them sorted.
  record["dev"] = utf8::lossy(dev);
  record["lvl"] = utf8::lossy(level);
  record["msg"] = utf8::lossy(cut_log_message(message));
  record["src"] = "pc";
  record["tag"] = utf8::lossy(tag);
  record["ts"] = std::string(timestamp);
  return to_compact_json(record);
}

// A sink is always installed, even a disabled one, so the first call fixes the outcome for the
// whole process.
void log_sink_init() {
  auto settings = find_settings().value_or(LogCollectorSettings{});
  auto* sink = new LogSink();
  if (!settings.enabled) {
    log_debug(log_target::log_sink, "log_sink disabled (config.enabled=false or missing)");
    install(sink);
    return;
  }
  // "auto" stands for the IPv4 loopback address.
  std::string host = settings.ip == "auto" ? "127.0.0.1" : settings.ip;
  if (!parse_socket_address(fmt::format("{}:{}", host, settings.port), sink->target,
                            sink->target_length)) {
    log_debug(log_target::log_sink, "log_sink: 目标地址解析失败 {}:{} -> {}, 禁用", host,
              settings.port, "invalid socket address syntax");
    sink->target = {};
    install(sink);
    return;
  }
  // An IPv6 collector needs an IPv6 socket; binding the wildcard of the same family.
  int family = sink->target.ss_family;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_storage local{};
    socklen_t local_length;
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_any;
      local_length = sizeof(sockaddr_in6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      local_length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_length) != 0) {
      log_debug(log_target::log_sink, "log_sink: UdpSocket bind 失败: {}, 禁用", std::strerror(errno));
      ::close(fd);
      fd = -1;
    }
  } else {
    log_debug(log_target::log_sink, "log_sink: UdpSocket bind 失败: {}, 禁用", std::strerror(errno));
  }
  auto host_name = platform::physical_dns_host_name();
  // The host name falls back to "pc" when it is missing or is not valid UTF-8.
  sink->dev = host_name && utf8::is_valid(*host_name) ? *host_name : "pc";
  sink->socket = fd;
  sink->enabled = fd >= 0;
  // The target text and the enabled flag are copied first, because install frees the sink when
  // another one was installed before it.
  std::string target = address_text(sink->target);
  bool enabled = sink->enabled;
  install(sink);
  if (enabled) log_info(log_target::log_sink, "log_sink initialized: target={}, enabled=true", target);
}

void log_sink_send_record(std::string_view level, std::string_view tag, std::string_view message) {
  LogSink* sink = installed_sink.load();
  if (sink == nullptr || !sink->enabled || sink->socket < 0) return;
  std::string datagram = format_log_record(sink->dev, level, tag, message, local_timestamp());
  // MSG_DONTWAIT keeps logging from blocking. A failed send loses the record and is only logged at
  // debug level.
  if (::sendto(sink->socket, datagram.data(), datagram.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&sink->target), sink->target_length) < 0) {
    log_debug(log_target::log_sink, "log_sink: send_to 失败: {}", std::strerror(errno));
  }
}

}  // namespace orvanto
