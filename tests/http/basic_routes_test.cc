// Health, info, register and the refused v1 paths.
#include <gtest/gtest.h>

#include "http_test_support.h"

namespace orvanto::testing {
namespace {

// The register reply names 1.0.2 as the minimum. "1.0.10" is newer, so parts are compared as
// numbers (10 > 2), not as text. Text around the digits is tolerated, while a first part of 2^32
// counts as outdated.
TEST(PeerVersion, OutdatedWhenOlderThanTheMinimumOrAbsent) {
  struct Case {
    std::optional<std::string> version;
    bool outdated;
  };
  const Case cases[] = {
      {std::nullopt, true},   {"", true},       {"1.0.1", true},
      {"1.0", true},          {"0.9.9", true},  {"build 1.0.1 (7)", true},
      {"4294967296.5", true}, {"1.0.2", false}, {"1.0.10", false},
      {"1.1", false},         {"2", false},     {"v1.0.2-beta3", false},
      {" 1.0.2 ", false},
  };
  for (const auto& c : cases) {
    // Names the version under test, so a failure shows which case broke.
    SCOPED_TRACE(c.version.value_or("(none)"));
    EXPECT_EQ(peer_version_outdated(c.version), c.outdated);
  }
}

TEST(Identity, HealthInfoAndLegacyReplies) {
  HttpWorld world;
  // The configured port is reported, whatever port the server runs on.
  const std::string info =
      R"({"deviceId":"pc-device-id","name":"Studio PC","port":8765,"version":"1.0.3"})";
  // Both info paths give the same body, including the configured port 8765.
  for (const char* path : {"/api/info", "/api/orvanto/v2/info"}) {
    HttpResponse reply = route(world.state, make_request("GET", path));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, info);
    EXPECT_EQ(*reply.header("Content-Type"), "application/json");
  }
  const std::string health =
      R"({"deviceId":"pc-device-id","name":"Studio PC","ok":true,"version":"1.0.3"})";
  // The health body ignores the query entirely, even a repeated key or a malformed escape like
  // "%zz".
  for (const char* target : {"/health", "/health?src=bgprobe", "/health?src=BGPROBE",
                             "/health?src=bgprobe&src=x", "/health?anything=1&%zz"}) {
    EXPECT_EQ(route(world.state, make_request("GET", target)).body, health) << target;
  }
  // Old v1 paths are refused with 426 and the same upgrade body, whatever the method or request
  // body.
  for (auto [method, path] : {std::pair{"POST", "/sync/check"}, std::pair{"PUT", "/upload/123"},
                              std::pair{"GET", "/upload/123/offset"}}) {
    HttpResponse reply = route(world.state, make_request(method, path), "anything");
    EXPECT_EQ(reply.status, 426);
    EXPECT_EQ(
        reply.body,
        R"({"error":"PROTOCOL_TOO_OLD","message":"This PC runs protocol v2. Please update the Orvanto mobile app.","protocol":"v2","version":"1.0.3"})");
  }
}

TEST(Register, RepliesAndKeepsThePairedPhoneTable) {
  HttpWorld world;
  // appVersion 1.0.1 is below the minimum 1.0.2, so the reply sets peerOutdated to true.
  HttpResponse reply = post_json(world.state, "/api/orvanto/v2/register",
                                 R"({"alias":"Pixel","deviceId":"ab","appVersion":"1.0.1"})");
  EXPECT_EQ(
      reply.body,
      R"({"deviceId":"pc-device-id","minPeerVersion":"1.0.2","name":"Studio PC","peerOutdated":true,"port":8765,"protocol":"v2","version":"1.0.3"})");
  // A blank alias and no version keep what the first call stored.
  reply = post_json(world.state, "/api/orvanto/v2/register", R"({"alias":"  ","deviceId":"ab"})");
  // Still outdated, because the blank call kept the stored 1.0.1.
  EXPECT_EQ(body_json(reply)["peerOutdated"], true);
  // The same letters between blanks are another phone; blank ids touch nothing.
  post_json(world.state, "/api/orvanto/v2/register", R"({"alias":"Other","deviceId":" ab "})");
  for (const char* blank : {R"({"alias":"X"})", R"({"alias":"X","deviceId":""})",
                            R"({"alias":"X","deviceId":" \t"})"}) {
    // A missing or blank deviceId is still answered with 200, but the phone count below shows
    // nothing was added.
    EXPECT_EQ(post_json(world.state, "/api/orvanto/v2/register", blank).status, 200);
  }
  auto phones = run_task(world.state.paired_phones->list_phones());
  // Two phones: "ab" and " ab ". The blank-id calls added none.
  ASSERT_EQ(phones.size(), 2u);
  std::map<std::string, PairedPhone> by_id;
  for (auto& phone : phones) by_id[phone.device_id] = phone;
  EXPECT_EQ(by_id["ab"].name, "Pixel");
  EXPECT_EQ(by_id["ab"].app_version, "1.0.1");
  EXPECT_EQ(by_id[" ab "].name, "Other");
  // Register writes the table to its file.
  EXPECT_TRUE(std::filesystem::exists(world.state.paired_phones->file_path()));
}

// Register needs no token, so what one request may add to the table is bounded: texts longer
// than the table keeps are refused with a text naming the field, and the body itself is small.
TEST(Register, RefusesTextsAndBodiesLargerThanAPhoneSends) {
  HttpWorld world;
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // 512 bytes is the largest alias accepted, checked at the end of the test.
  const std::string at_limit_alias(512, 'a');
  const Case cases[] = {
      {R"({"alias":")" + std::string(513, 'a') + R"(","deviceId":"x"})", 400,
       "alias too long: at most 512 bytes"},
      // 171 characters of three bytes each: 513 bytes.
      {R"({"alias":")" + [] {
         std::string text;
         // Byte length, not character count, decides the limit: 171 x 3 = 513 bytes, one over.
         for (int i = 0; i < 171; ++i) text += "\u624b";
         return text;
       }() + R"(","deviceId":"x"})",
       400, "alias too long: at most 512 bytes"},
      {R"({"alias":"A","deviceId":")" + std::string(257, 'd') + R"("})", 400,
       "deviceId too long: at most 256 bytes"},
      {R"({"alias":"A","deviceId":"x","appVersion":")" + std::string(65, '1') + R"("})", 400,
       "appVersion too long: at most 64 bytes"},
      {R"({"alias":"A","deviceId":")" + std::string(9000, 'd') + R"("})", 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  // Field limits give 400 with a message naming the field. The 9000-byte body is refused at 413
  // before its fields are read.
  for (const auto& c : cases) {
    HttpResponse reply = post_json(world.state, "/api/orvanto/v2/register", c.body);
    EXPECT_EQ(reply.status, c.status) << c.reply;
    EXPECT_EQ(reply.body, c.reply);
  }
  // No refused request stores a phone or creates the table's file.
  EXPECT_TRUE(run_task(world.state.paired_phones->list_phones()).empty());
  EXPECT_FALSE(std::filesystem::exists(world.state.paired_phones->file_path()));

  // Texts at the limits are kept whole.
  HttpResponse reply = post_json(
      world.state, "/api/orvanto/v2/register",
      R"({"alias":")" + at_limit_alias + R"(","deviceId":")" + std::string(256, 'd') +
          R"(","appVersion":")" + std::string(64, '1') + R"("})");
  // Texts exactly at each limit (512, 256, 64 bytes) are accepted and stored whole.
  EXPECT_EQ(reply.status, 200);
  auto phones = run_task(world.state.paired_phones->list_phones());
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].name, at_limit_alias);
  EXPECT_EQ(phones[0].device_id.size(), 256u);
}

}  // namespace
}  // namespace orvanto::testing
