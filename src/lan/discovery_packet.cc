/*
 * Builds and reads the discovery datagrams. Outgoing packets are made from a configuration
 * snapshot and written as one JSON object whose "type" key names the kind. Incoming payloads are
 * parsed strictly; read_tag turns the tag into a variant index, then read_kind fills the matching
 * packet through a table of named field readers. read_fields applies that table either to an
 * object's members or to the array elements after the tag. A packet is assigned only once every
 * field of its kind has been read, and each failure comes back as a JsonError positioned in the
 * payload.
 */
#include "lan/discovery_packet.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "core/json.h"

namespace orvanto {
namespace {

// Used as the expected type in the errors for an empty array and for a root that is neither an
// object nor an array.
constexpr std::string_view kEnumDescription = "internally tagged enum DiscoveryPacket";
// A name's position here is the variant index read_kind switches on: 0 is announce, 1 is discover
// (read as a RequestPacket), 2 is goodbye.
constexpr std::array<std::string_view, 3> kVariantNames = {"announce", "discover", "goodbye"};

// Writes the four device fields under their wire keys; serialize_discovery_packet nests the result
// under "device" for announce and goodbye.
Json device_to_json(const DeviceInfo& device) {
  Json json = Json::object();
  json["name"] = device.name;
  json["deviceId"] = device.device_id;
  json["port"] = device.port;
  json["wsPort"] = device.ws_port;
  return json;
}

// Fills out from the nested device object through the generic struct decoder; all four fields are
// required, and both ports are read as 16-bit values.
std::optional<JsonError> read_device(JsonDecodeContext& ctx, const JsonNode& node,
                                     DeviceInfo& out) {
  const JsonField fields[] = {
      {"name", true,
       [&](JsonDecodeContext& c, const JsonNode& v) { return read_string(c, v, out.name); }},
      {"deviceId", true,
       [&](JsonDecodeContext& c, const JsonNode& v) { return read_string(c, v, out.device_id); }},
      {"port", true,
       [&](JsonDecodeContext& c, const JsonNode& v) { return read_u16(c, v, out.port); }},
      {"wsPort", true,
       [&](JsonDecodeContext& c, const JsonNode& v) { return read_u16(c, v, out.ws_port); }},
  };
  return decode_struct(ctx, node, StructForm{"struct DeviceInfo", true}, fields);
}

// The fields of one kind, read from the members of an object (the "type" key is skipped like any
// key that is not a field) or from the elements that follow the tag in the positional form.
std::optional<JsonError> read_fields(JsonDecodeContext& ctx, const JsonNode& body,
                                     std::string_view description,
                                     std::span<const JsonField> fields) {
  if (body.is_object()) return decode_struct(ctx, body, StructForm{description, false}, fields);
  // Positional: body holds the elements after the tag.
  if (body.items.size() != fields.size()) {
    // The error points at the end of the array. Example: ["discover", "x", 1] leaves two elements
    // for the three request fields and reports invalid length 2, expected ... with 3 elements.
    return ctx.error_at(body.end, fmt::format("invalid length {}, expected {} with {} elements",
                                              body.items.size(), description, fields.size()));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Path segments count from 1 because the tag held index 0 of the received array, so element i
    // of body is element i + 1 on the wire.
    ctx.push(fmt::format("[{}]", i + 1));
    auto error = fields[i].read(ctx, body.items[i]);
    // Popped before the early return, so the context's path stays balanced whether or not the read
    // failed.
    ctx.pop();
    if (error) return error;
  }
  return std::nullopt;
}

std::optional<JsonError> read_kind(JsonDecodeContext& ctx, std::size_t variant,
                                   const JsonNode& body, DiscoveryPacket& out) {
  // Reader factories shared by several kinds; each captures a reference to a field of the local
  // packet being built, which lives until the end of its case, as long as the fields array that
  // uses it.
  auto app = [](std::string& s) {
    return [&s](JsonDecodeContext& c, const JsonNode& v) { return read_string(c, v, s); };
  };
  auto version = [](std::uint32_t& n) {
    return [&n](JsonDecodeContext& c, const JsonNode& v) { return read_u32(c, v, n); };
  };
  auto device = [](DeviceInfo& d) {
    return [&d](JsonDecodeContext& c, const JsonNode& v) { return read_device(c, v, d); };
  };
  switch (variant) {
    case 0: {
      // Fields are read into a local packet and moved into out only on success, so a failed read
      // leaves out untouched. The array order is the positional wire order: app, version, device,
      // announce.
      AnnouncePacket packet;
      const JsonField fields[] = {
          {"app", true, app(packet.app)},
          {"version", true, version(packet.version)},
          {"device", true, device(packet.device)},
          {"announce", true,
           [&](JsonDecodeContext& c, const JsonNode& v) {
             return read_bool(c, v, packet.announce);
           }},
      };
      if (auto error = read_fields(ctx, body, "struct variant DiscoveryPacket::Announce", fields)) {
        return error;
      }
      out = std::move(packet);
      return std::nullopt;
    }
    case 1: {
      RequestPacket packet;
      const JsonField fields[] = {
          {"app", true, app(packet.app)},
          {"version", true, version(packet.version)},
          {"requestId", true,
           [&](JsonDecodeContext& c, const JsonNode& v) {
             return read_string(c, v, packet.request_id);
           }},
      };
      if (auto error = read_fields(ctx, body, "struct variant DiscoveryPacket::Request", fields)) {
        return error;
      }
      out = std::move(packet);
      return std::nullopt;
    }
    // Index 2, goodbye; read_tag only yields 0, 1 or 2, so default covers just that case.
    default: {
      GoodbyePacket packet;
      const JsonField fields[] = {
          {"app", true, app(packet.app)},
          {"version", true, version(packet.version)},
          {"device", true, device(packet.device)},
      };
      if (auto error = read_fields(ctx, body, "struct variant DiscoveryPacket::Goodbye", fields)) {
        return error;
      }
      out = std::move(packet);
      return std::nullopt;
    }
  }
}

// The tag's value: one of the three names, compared exactly.
std::optional<JsonError> read_tag(const JsonDecodeContext& ctx, const JsonNode& tag,
                                  std::size_t& variant) {
  // A tag that is not a string, such as a number, fails as an invalid type before any name is
  // compared.
  if (!tag.is_string()) return invalid_type(ctx, tag, "variant identifier");
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (tag.text == kVariantNames[i]) {
      variant = i;
      return std::nullopt;
    }
  }
  // The comparison is exact and case-sensitive, so "Announce" ends here, with the error placed at
  // the tag's end.
  return ctx.error_at(tag.end, fmt::format("unknown variant `{}`, expected one of `announce`, "
                                           "`discover`, `goodbye`",
                                           tag.text));
}

}  // namespace

// The device id falls back to ""; the second port is server_port + 1 cast to 16 bits, so a server
// port of 65535 wraps to 0.
DeviceInfo device_info_from_config(const AppConfig& config) {
  return DeviceInfo{config.device_name, config.device_id.value_or(""), config.server_port,
                    static_cast<std::uint16_t>(config.server_port + 1)};
}

AnnouncePacket make_announce(const AppConfig& config) {
  // Always the current protocol name and version, with the announce flag set to true.
  return AnnouncePacket{std::string(DISCOVERY_APP), DISCOVERY_VERSION,
                        device_info_from_config(config), true};
}

GoodbyePacket make_goodbye(const AppConfig& config) {
  return GoodbyePacket{std::string(DISCOVERY_APP), DISCOVERY_VERSION,
                       device_info_from_config(config)};
}

// The kinds are tested in turn; anything that is neither an announcement nor a request is read as
// a goodbye with std::get.
Result<std::string, std::string> serialize_discovery_packet(const DiscoveryPacket& packet) {
  Json json = Json::object();
  if (const auto* announce = std::get_if<AnnouncePacket>(&packet)) {
    json["type"] = "announce";
    json["app"] = announce->app;
    json["version"] = announce->version;
    json["device"] = device_to_json(announce->device);
    json["announce"] = announce->announce;
  } else if (const auto* request = std::get_if<RequestPacket>(&packet)) {
    json["type"] = "discover";
    json["app"] = request->app;
    json["version"] = request->version;
    json["requestId"] = request->request_id;
  } else {
    const auto& goodbye = std::get<GoodbyePacket>(packet);
    json["type"] = "goodbye";
    json["app"] = goodbye.app;
    json["version"] = goodbye.version;
    json["device"] = device_to_json(goodbye.device);
  }
  // Only the writing is guarded: an exception from to_compact_json becomes the error result with
  // its message text instead of propagating.
  try {
    std::string payload;
    payload.reserve(128);
    payload += to_compact_json(json);
    return payload;
  } catch (const std::exception& error) {
    return fail(std::string(error.what()));
  }
}

Result<DiscoveryPacket, JsonError> deserialize_discovery_packet(std::string_view payload) {
  auto parsed = parse_json_strict(payload);
  // A syntax error from the strict parser is returned as is, before any field is looked at.
  if (!parsed) return fail(std::move(parsed.error()));
  const JsonNode& root = *parsed;
  JsonDecodeContext ctx(payload);
  std::size_t variant = 0;
  DiscoveryPacket packet;

  if (root.is_object()) {
    // The whole object is read before the kind is chosen: the tag first, exactly once.
    const JsonNode* tag = nullptr;
    // Every member is scanned even after a tag is found, so a second "type" key is rejected at
    // that key's position instead of one of them winning.
    for (std::size_t m = 0; m < root.members.size(); ++m) {
      if (root.members[m].first != "type") continue;
      if (tag != nullptr) return fail(ctx.error_at(root.key_ends[m], "duplicate field `type`"));
      tag = &root.members[m].second;
    }
    if (tag == nullptr) return fail(ctx.error_at(root.end, "missing field `type`"));
    if (auto error = read_tag(ctx, *tag, variant)) return fail(std::move(*error));
    // The whole root object is passed on, so the fields are read from it and the "type" key is
    // skipped with any other unknown key.
    if (auto error = read_kind(ctx, variant, root, packet)) return fail(std::move(*error));
    return packet;
  }

  if (root.is_array()) {
    // An empty array has no tag and is reported as length 0.
    if (root.items.empty()) {
      return fail(
          ctx.error_at(root.end, fmt::format("invalid length 0, expected {}", kEnumDescription)));
    }
    if (auto error = read_tag(ctx, root.items.front(), variant)) return fail(std::move(*error));
    // A new array node holding copies of the elements after the tag, keeping the received array's
    // span so that length errors point at its end. Example: ["goodbye", a, v, d] gives three items
    // for the three goodbye fields.
    JsonNode rest;
    rest.type = JsonNode::Type::Array;
    rest.items.assign(root.items.begin() + 1, root.items.end());
    rest.begin = root.begin;
    rest.end = root.end;
    if (auto error = read_kind(ctx, variant, rest, packet)) return fail(std::move(*error));
    return packet;
  }

  // Any other root, such as a string or a number, fails as the wrong type for the enum.
  return fail(invalid_type(ctx, root, kEnumDescription));
}

}  // namespace orvanto
