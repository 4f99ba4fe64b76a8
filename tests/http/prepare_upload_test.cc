// Prepare-upload: which offered files are needed, the session it opens, and the bubble.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_support.h"

namespace orvanto::testing {
namespace {

const char* kPrepare = "/api/orvanto/v2/prepare-upload";

std::string offer(const std::string& device, const std::string& alias, const std::string& files) {
  return R"({"info":{"alias":")" + alias + R"(","deviceId":")" + device + R"("},"files":{)" +
         files + "}}";
}

BubbleStatus bubble(HttpWorld& world) {
  return run_task(bubble_snapshot(world.state.progress_bubble));
}

TEST(PrepareUpload, NeedsOnlyWhatThePcDoesNotHold) {
  HttpWorld world;
  write_file(world.storage / "Pixel/Album/H1__held.jpg", "x");
  // Stored under an id the walk reads differently ("a__b" is read as "a") and under an id that
  // the stored name changes: both count as held by their exact stored name.
  write_file(world.storage / "Pixel/Album/a__b__c.jpg", "x");
  write_file(world.storage / "Pixel/Album/id1__d.jpg", "x");
  HttpResponse reply =
      post_json(world.state, kPrepare,
                offer("phone-a", "Pixel",
                      R"("k1":{"id":"H1","fileName":"other-name.jpg","size":1},)"
                      R"("k2":{"id":"a__b","fileName":"c.jpg","size":1},)"
                      R"("k3":{"id":"id1:","fileName":"d.jpg","size":1},)"
                      R"("k4":{"id":"N1","fileName":"n.jpg","size":18446744073709551615},)"
                      R"("k5":{"id":"N1","fileName":"n.jpg","size":10})"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json body = body_json(reply);
  EXPECT_EQ(body["totalOnPc"], 3);
  ASSERT_EQ(body["files"].size(), 2u);  // the same missing id under two keys: both needed
  for (const char* key : {"k4", "k5"}) {
    std::string token = body["files"][key];
    EXPECT_EQ(token.size(), 24u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(std::string(body["sessionId"]).size(), 16u);
  BubbleStatus status = bubble(world);
  EXPECT_EQ(status.state, BubblePhase::Receiving);
  EXPECT_EQ(status.total, 2u);
  EXPECT_EQ(status.session_total_bytes, 18446744073709551615ULL);  // the sum saturates
}

TEST(PrepareUpload, TheReplyIsTheSortedJsonObject) {
  const TokenMap tokens = {{"b", "2"}, {"a\"q", "1"}, {"\x01", "0"}, {"é", "3"}, {"", "4"}};
  Json files = Json::object();
  for (const auto& [key, token] : tokens) files[key] = token;
  EXPECT_EQ(
      prepare_upload_reply(tokens, "00ff", 7),
      to_compact_json(sorted_object({{"files", files}, {"sessionId", "00ff"}, {"totalOnPc", 7}})));
  EXPECT_EQ(prepare_upload_reply({}, "s", 0), R"({"files":{},"sessionId":"s","totalOnPc":0})");
}

// The work on an offer takes its room from the budget before it opens the session: a budget
// that cannot hold it refuses the offer with the usual 413 and leaves no session behind; else
// all the room goes back except the reply's, held until the reply has been sent.
TEST(PrepareUpload, TheWorkOnAnOfferTakesItsRoomFromTheBudget) {
  std::string files;
  for (int i = 0; i < 3000; ++i) {
    files += fmt::format(R"({}"key-{}":{{"id":"an-id-long-enough-{}","fileName":"f{}.jpg","size":1}})",
                         i ? "," : "", i, i, i);
  }
  const std::string text = offer("phone-a", "Pixel", files);

  HttpWorld served;
  TestBudget roomy(1ULL << 30);
  auto dto = read_prepare_upload_body(text, roomy);
  ASSERT_TRUE(dto);
  const std::uint64_t records = roomy.held;
  HttpResponse reply = run_task(handle_v2_prepare_upload(served.state, std::move(*dto), roomy));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(roomy.held, allocated_bytes(reply.body.size()));

  HttpWorld refused;
  TestBudget tight(records + records / 4);
  dto = read_prepare_upload_body(text, tight);
  ASSERT_TRUE(dto);
  reply = run_task(handle_v2_prepare_upload(refused.state, std::move(*dto), tight));
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(tight.held, 0u);
  EXPECT_FALSE(refused.state.sessions->active_session_snapshot());
}

TEST(PrepareUpload, NothingNeeded) {
  HttpWorld world;
  write_file(world.storage / "P/A1__a.jpg", "x");
  for (const char* files : {"", R"("k":{"id":"A1","fileName":"a.jpg","size":1})"}) {
    HttpResponse reply = post_json(world.state, kPrepare, offer("phone-a", "P", files));
    EXPECT_EQ(reply.body, R"({"files":{},"sessionId":"","totalOnPc":1})");
    EXPECT_EQ(bubble(world).state, BubblePhase::Done);
  }
}

TEST(PrepareUpload, AnotherPhonesSessionIsLeftAlone) {
  HttpWorld world;
  write_file(world.storage / "P/A1__a.jpg", "x");
  HttpResponse first = post_json(
      world.state, kPrepare, offer("phone-a", "Anna", R"("k":{"id":"N","fileName":"n","size":4})"));
  ASSERT_EQ(first.status, 200);
  std::string session_a = body_json(first)["sessionId"];

  // Phone B wants a file: busy with A's name.
  HttpResponse busy = post_json(
      world.state, kPrepare, offer("phone-b", "Ben", R"("k":{"id":"M","fileName":"m","size":1})"));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"busy":true,"owner":"Anna"})");
  // Phone B needs nothing: A's running progress stays as it is.
  HttpResponse idle =
      post_json(world.state, kPrepare,
                offer("phone-b", "Ben", R"("k":{"id":"A1","fileName":"a.jpg","size":1})"));
  EXPECT_EQ(body_json(idle)["sessionId"], "");
  BubbleStatus status = bubble(world);
  EXPECT_EQ(status.state, BubblePhase::Receiving);
  EXPECT_EQ(status.device_name, "Anna");
  EXPECT_EQ(world.state.sessions->active_session_snapshot()->session_id, session_a);

  // Phone A again: a fresh session replaces its first one.
  HttpResponse again = post_json(
      world.state, kPrepare, offer("phone-a", "Anna", R"("k":{"id":"N","fileName":"n","size":4})"));
  EXPECT_NE(body_json(again)["sessionId"], session_a);
  EXPECT_EQ(world.state.sessions->authorize_upload(session_a, "k", "x").error(),
            UploadAuthError::SessionNotFound);
}

TEST(PrepareUpload, StorageFolderStates) {
  HttpWorld world;
  world.edit_config([](AppConfig& c) { c.storage_path = " \t "; });
  HttpResponse reply = post_json(world.state, kPrepare, offer("p", "P", ""));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"error":"storage_not_configured"})");

  // A folder that does not exist yet: everything is needed.
  world.edit_config([&](AppConfig& c) { c.storage_path = (world.dir / "absent").string(); });
  reply = post_json(world.state, kPrepare,
                    offer("p", "P", R"("k":{"id":"A","fileName":"a","size":1})"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(body_json(reply)["totalOnPc"], 0);
  EXPECT_EQ(body_json(reply)["files"].size(), 1u);
}

}  // namespace
}  // namespace orvanto::testing
