/*
 * Checks how discovery packets are written and read. Writing is checked against exact expected
 * bytes and against values taken from the configuration. Each written packet is then read back and
 * compared. Valid input in object form, positional array form and loosely spaced form is read, and
 * every refused input must give an error that starts with a fixed text and gives a position. The
 * `study_pc` helper supplies the configuration that every written example uses.
 */
#include "lan/discovery_packet.h"

#include <gtest/gtest.h>

namespace orvanto {
namespace {

// The port defaults to 8765, so the expected texts below carry a "port" of 8765 and a "wsPort" of
// 8766. A test that needs another port passes it in.
AppConfig study_pc(std::uint16_t port = 8765) {
  AppConfig config;
  config.server_port = port;
  config.device_name = "Study-PC";
  config.device_id = "3f2a9c4e-8b1d-4e6f-9a27-5c0d1e8b7f64";
  return config;
}

// Uses EXPECT rather than ASSERT so that a failed write still returns. The empty string it returns
// then fails the caller's comparison and shows which packet broke.
std::string encode(const DiscoveryPacket& packet) {
  auto payload = serialize_discovery_packet(packet);
  EXPECT_TRUE(payload.ok());
  return payload.ok() ? *payload : std::string();
}

// The expected strings pin key order and spacing, so any change to field order or formatting in
// the writer fails here.
TEST(DiscoveryPacket, EncodesTheWorkedExamplesByteForByte) {
  EXPECT_EQ(
      encode(make_announce(study_pc())),
      R"({"type":"announce","app":"kestrune","version":1,"device":{"name":"Study-PC",)"
      R"("deviceId":"3f2a9c4e-8b1d-4e6f-9a27-5c0d1e8b7f64","port":8765,"wsPort":8766},"announce":true})");
  EXPECT_EQ(encode(make_goodbye(study_pc())),
            R"({"type":"goodbye","app":"kestrune","version":1,"device":{"name":"Study-PC",)"
            R"("deviceId":"3f2a9c4e-8b1d-4e6f-9a27-5c0d1e8b7f64","port":8765,"wsPort":8766}})");
  EXPECT_EQ(encode(RequestPacket{"kestrune", 1, "r-1"}),
            R"({"type":"discover","app":"kestrune","version":1,"requestId":"r-1"})");
}

// With no device id the packet writes an empty "deviceId" rather than dropping the key. The quotes
// inside the name come out escaped, while the non-ASCII characters pass through unescaped. At port
// 65535 the written "wsPort" is 0.
TEST(DiscoveryPacket, DeviceValuesFromTheConfiguration) {
  AppConfig config = study_pc(65535);
  config.device_id.reset();
  config.device_name = "书房\"电脑\"";
  EXPECT_EQ(encode(make_goodbye(config)),
            R"({"type":"goodbye","app":"kestrune","version":1,"device":{"name":"书房\"电脑\"",)"
            R"("deviceId":"","port":65535,"wsPort":0}})");
}

// A written packet must read back equal to the packet it came from, for each of the three packet
// kinds.
TEST(DiscoveryPacket, EncodedPacketsReadBack) {
  for (const DiscoveryPacket& packet :
       {DiscoveryPacket(make_announce(study_pc())), DiscoveryPacket(make_goodbye(study_pc())),
        DiscoveryPacket(RequestPacket{"kestrune", 1, "x"})}) {
    auto read = deserialize_discovery_packet(encode(packet));
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, packet);
  }
}

TEST(DiscoveryPacket, ReadsValidForms) {
  struct Case {
    const char* payload;
    DiscoveryPacket expected;
  };
  // The cases show that keys may come in any order, that unknown keys are skipped at the top level
  // and inside "device", and that the app name keeps its case. The array form is positional, in
  // the order type, app, version, then the remaining fields. The version accepts the full u32
  // range, up to 4294967295.
  const Case cases[] = {
      {R"({"type":"discover","app":"kestrune","version":1,"requestId":"r-1"})",
       RequestPacket{"kestrune", 1, "r-1"}},
      // Keys in any order, unknown keys skipped, white space around the value.
      {" \t\r\n{\"requestId\":\"a\",\"x\":[1,{}],\"version\":2,\"type\":\"discover\",\"app\":"
       "\"KESTRUNE\"}\n",
       RequestPacket{"KESTRUNE", 2, "a"}},
      {R"(["discover","kestrune",1,"r-1"])", RequestPacket{"kestrune", 1, "r-1"}},
      {R"(["goodbye","k",4294967295,["n","",0,65535]])",
       GoodbyePacket{"k", 4294967295u, {"n", "", 0, 65535}}},
      {R"({"type":"announce","app":"a","version":0,"device":{"name":"n","deviceId":"d","port":1,"wsPort":2,"requestId":"q"},"announce":false,"requestId":"r"})",
       AnnouncePacket{"a", 0, {"n", "d", 1, 2}, false}},
  };
  // ASSERT stops at the first unreadable case, so the dereference on the next line never runs on a
  // failed read.
  for (const auto& c : cases) {
    auto read = deserialize_discovery_packet(c.payload);
    ASSERT_TRUE(read.ok()) << c.payload << ": " << read.error().text();
    EXPECT_EQ(*read, c.expected) << c.payload;
  }
}

TEST(DiscoveryPacket, RefusesWithTheReadersErrorKinds) {
  struct Case {
    std::string payload;
    std::string error_starts;
  };
  // Wrong JSON types, duplicate keys, unknown variants, missing fields, out-of-range integers,
  // wrong array lengths, trailing text and nesting too deep are all refused. The last case opens
  // 129 brackets to pass the nesting limit.
  const Case cases[] = {
      {R"("discover")",
       "invalid type: string \"discover\", expected internally tagged enum DiscoveryPacket"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum DiscoveryPacket"},
      {R"({"app":"kestrune","version":1,"requestId":"r"})", "missing field `type`"},
      {R"({"type":"discover","type":"discover","app":"kestrune","version":1,"requestId":"r"})",
       "duplicate field `type`"},
      {R"({"type":"Discover","app":"kestrune","version":1,"requestId":"r"})",
       "unknown variant `Discover`, expected one of `announce`, `discover`, `goodbye`"},
      {R"({"type":1,"app":"kestrune","version":1,"requestId":"r"})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"discover","app":"kestrune","version":1})", "missing field `requestId`"},
      {R"({"type":"discover","app":"kestrune","version":1,"version":1,"requestId":"r"})",
       "duplicate field `version`"},
      {R"({"type":"discover","app":"kestrune","version":-1,"requestId":"r"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"discover","app":"kestrune","version":1.0,"requestId":"r"})",
       "invalid type: floating point `1`, expected u32"},
      {R"({"type":"discover","app":null,"version":1,"requestId":"r"})",
       "invalid type: null, expected a string"},
      {R"({"type":"announce","app":"k","version":1,"device":{"name":"n","deviceId":"d","port":70000,"wsPort":1},"announce":true})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"type":"announce","app":"k","version":1,"device":{"name":"n","deviceId":"d","port":1},"announce":true})",
       "missing field `wsPort`"},
      {R"({"type":"announce","app":"k","version":1,"device":"x","announce":true})",
       "invalid type: string \"x\", expected struct DeviceInfo"},
      {R"({"type":"announce","app":"k","version":1,"device":{"name":"n","deviceId":"d","port":1,"wsPort":2}})",
       "missing field `announce`"},
      {R"({"type":"announce","app":"k","version":1,"device":{"name":"n","deviceId":"d","port":1,"wsPort":2},"announce":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["discover","kestrune",1])",
       "invalid length 2, expected struct variant DiscoveryPacket::Request with 3 elements"},
      {R"(["discover","kestrune",1,"r",5])",
       "invalid length 4, expected struct variant DiscoveryPacket::Request"},
      {R"([])", "invalid length 0, expected internally tagged enum DiscoveryPacket"},
      {"{\"type\":\"discover\",\"app\":\"kestrune\",\"version\":1,\"requestId\":\"r\"}x",
       "trailing characters"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_discovery_packet(c.payload);
    ASSERT_FALSE(read.ok()) << c.payload;
    std::string text = read.error().text();
    // `rfind` with a start position of 0 only matches at the front, so this checks that the text
    // starts with the expected prefix while allowing the position suffix that follows it.
    EXPECT_EQ(text.rfind(c.error_starts, 0), 0u) << c.payload << " gave: " << text;
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orvanto
