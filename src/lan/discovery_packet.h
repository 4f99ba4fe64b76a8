// The discovery datagrams on UDP 58765: the PC's announcement and goodbye, a phone's request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_config.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace orvanto {

inline constexpr std::uint16_t DISCOVERY_PORT = 58765;
inline constexpr std::string_view DISCOVERY_APP = "kestrune";
inline constexpr std::uint32_t DISCOVERY_VERSION = 1;
inline constexpr std::string_view MULTICAST_GROUP = "224.0.0.168";

struct DeviceInfo {
  std::string name;
  std::string device_id;
  std::uint16_t port = 0;
  std::uint16_t ws_port = 0;

  bool operator==(const DeviceInfo&) const = default;
};

struct AnnouncePacket {
  std::string app;
  std::uint32_t version = 0;
  DeviceInfo device;
  bool announce = true;

  bool operator==(const AnnouncePacket&) const = default;
};

struct RequestPacket {
  std::string app;
  std::uint32_t version = 0;
  std::string request_id;

  bool operator==(const RequestPacket&) const = default;
};

struct GoodbyePacket {
  std::string app;
  std::uint32_t version = 0;
  DeviceInfo device;

  bool operator==(const GoodbyePacket&) const = default;
};

using DiscoveryPacket = std::variant<AnnouncePacket, RequestPacket, GoodbyePacket>;

// What this PC says about itself, from a snapshot of the configuration: the HTTP port and that
// port plus one (in 16 bits), the device id or "" when there is none.
DeviceInfo device_info_from_config(const AppConfig& config);
AnnouncePacket make_announce(const AppConfig& config);
GoodbyePacket make_goodbye(const AppConfig& config);

// Compact JSON, "type" first, then the fields in wire order; an error carries the writer's text.
Result<std::string, std::string> serialize_discovery_packet(const DiscoveryPacket& packet);

// Strict reading of one received payload (the received bytes only). An object or the positional
// array form; unknown keys are skipped, every field is required, types and ranges are exact.
Result<DiscoveryPacket, JsonError> deserialize_discovery_packet(std::string_view payload);

}  // namespace orvanto
