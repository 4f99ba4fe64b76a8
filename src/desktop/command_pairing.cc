/*
 * Builds what a phone needs to reach this PC. get_local_info reads the port under the config lock,
 * gathers the host name and addresses on the blocking pool, and probes the Wi-Fi name
 * asynchronously. get_pairing_qr copies the port, name, device id and token under the lock, then
 * builds a compact JSON payload with at most three addresses. It encodes that payload with
 * qrcodegen through encode_qr and draws it with qr_svg. The reply carries the payload text beside
 * the SVG.
 */
#include "desktop/command_pairing.h"

#include <fmt/format.h>

#include <qrcodegen.hpp>

#include "core/logger.h"
#include "core/utf8.h"
#include "lan/discovery_packet.h"
#include "lan/local_addresses.h"
#include "lan/wifi_name.h"
#include "platform/host_name.h"

namespace orvanto {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinimumImagePixels = 220;
constexpr std::size_t kPairingAddresses = 3;
constexpr const char* kPairingProtocol = "v2";

Json ip_entry_to_json(const IpEntry& entry) {
  Json json = Json::object();
  json["ip"] = entry.ip;
  json["adapter"] = entry.adapter;
  return json;
}

}  // namespace

int qr_module_pixels(int size) {
  // Rounds up so the image is never narrower than 220 pixels. Example: 21 modules give a span of
  // 29 and (220 + 28) / 29 = 8, so the image is 232 pixels wide, whereas 7 would give only 203.
  int span = size + 2 * kQuietZone;
  return std::max(1, (kMinimumImagePixels + span - 1) / span);
}

std::string qr_svg(const QrModules& symbol) {
  const int m = qr_module_pixels(symbol.size);
  const int pixels = (symbol.size + 2 * kQuietZone) * m;
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" "
      "height=\"{0}\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path d=\"",
      pixels);
  // Every dark module becomes one square subpath inside a single black path element; subpaths are
  // separated by one space, with none before the first.
  bool first = true;
  for (int y = 0; y < symbol.size; ++y) {
    for (int x = 0; x < symbol.size; ++x) {
      if (!symbol.at(x, y)) continue;
      if (!first) svg += ' ';
      first = false;
      // Offset by the quiet zone. With 8-pixel modules, module (0,0) becomes "M32,32h8v8h-8z".
      svg += fmt::format("M{},{}h{}v{}h-{}z", (x + kQuietZone) * m, (y + kQuietZone) * m, m, m, m);
    }
  }
  svg += "\" fill=\"#000\"/></svg>";
  return svg;
}

Result<QrModules, std::string> encode_qr(const std::string& payload) {
  try {
    // The encoder picks the data modes; the level stays L (no raising it when it would fit).
    std::vector<qrcodegen::QrSegment> segments =
        qrcodegen::QrSegment::makeSegments(payload.c_str());
    qrcodegen::QrCode code = qrcodegen::QrCode::encodeSegments(
        segments, qrcodegen::QrCode::Ecc::LOW, qrcodegen::QrCode::MIN_VERSION,
        qrcodegen::QrCode::MAX_VERSION, -1, false);
    QrModules symbol;
    symbol.size = code.getSize();
    // Stored row by row at y * size + x, the same order QrModules::at reads.
    symbol.dark.resize(static_cast<std::size_t>(symbol.size) * symbol.size);
    for (int y = 0; y < symbol.size; ++y) {
      for (int x = 0; x < symbol.size; ++x) {
        symbol.dark[static_cast<std::size_t>(y) * symbol.size + x] = code.getModule(x, y);
      }
    }
    return symbol;
  } catch (const std::exception& error) {
    return fail(std::string(error.what()));
  }
}

Task<CommandReply> get_local_info_command(App&, CommandArgs args) {
  std::uint16_t port = 0;
  {
    auto guard = co_await args.state().config->read();
    port = guard->server_port;
  }
  auto probe = []() {
    std::optional<std::string> host = platform::physical_dns_host_name();
    // A host name that is not valid UTF-8 is dropped and later sent as null instead of failing the
    // command.
    if (host && !utf8::is_valid(*host)) host.reset();
    return std::make_pair(host, collect_ip_entries());
  };
  auto [hostname, collected] = co_await run_blocking(std::move(probe));
  // Only address collection can fail this command; a missing host name or Wi-Fi name becomes null.
  if (!collected) co_return CommandReply::failure(fmt_app_error(collected.error()));
  std::optional<std::string> wifi = co_await probe_wifi_ssid_async();
  Json info = Json::object();
  info["port"] = port;
  info["ips"] = collected->first;
  info["hostname"] = json_or_null(hostname);
  info["wifiSSID"] = json_or_null(wifi);
  Json entries = Json::array();
  for (const auto& entry : collected->second) entries.push_back(ip_entry_to_json(entry));
  info["ipEntries"] = std::move(entries);
  co_return CommandReply::success(std::move(info));
}

Task<CommandReply> get_pairing_qr_command(App&, CommandArgs args) {
  std::uint16_t port = 0;
  std::string name;
  std::string device_id;
  std::string token;
  {
    auto guard = co_await args.state().config->read();
    port = guard->server_port;
    name = guard->device_name;
    // A missing device id or token goes into the payload as an empty string.
    device_id = guard->device_id.value_or("");
    token = guard->auth_token.value_or("");
  }
  auto collect = []() { return collect_ip_entries(); };
  auto collected = co_await run_blocking(std::move(collect));
  if (!collected) {
    std::string text = fmt_app_error(collected.error());
    log_error(log_target::app, "get_pairing_qr: collect_ip_entries failed: {}", text);
    co_return CommandReply::failure(std::move(text));
  }
  std::vector<std::string> ips = collected->first;
  // Only the first three addresses, in collection order, are kept, which bounds the payload and so
  // the symbol's size.
  if (ips.size() > kPairingAddresses) ips.resize(kPairingAddresses);
  const std::size_t kept = ips.size();
  Json payload = sorted_object({{"app", std::string(DISCOVERY_APP)},
                                {"deviceId", device_id},
                                {"ips", std::move(ips)},
                                {"name", name},
                                {"port", port},
                                {"protocol", kPairingProtocol},
                                {"token", token}});
  std::string payload_text = to_compact_json(payload);
  // Counts and lengths only: the payload carries the pairing token.
  log_info(log_target::app, "get_pairing_qr: ips={} payload_len={}", kept, payload_text.size());
  auto symbol = encode_qr(payload_text);
  if (!symbol) {
    log_error(log_target::app, "get_pairing_qr: encode failed (payload_len={}): {}",
              payload_text.size(), symbol.error());
    // The encoder's own text is the reply, for instance when the payload exceeds the largest
    // version at level L.
    co_return CommandReply::failure(symbol.error());
  }
  std::string svg = qr_svg(*symbol);
  log_info(log_target::app, "get_pairing_qr: ok svg_len={}", svg.size());
  Json result = Json::object();
  result["svg"] = std::move(svg);
  result["payload"] = std::move(payload_text);
  co_return CommandReply::success(std::move(result));
}

}  // namespace orvanto
