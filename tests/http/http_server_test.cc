// The server on a real socket: start, restart, stop with a drain, and the connection's
// protocol handling (keep-alive, 100-continue, early refusals, chunked bodies, limits).
#include "http/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "http_test_support.h"

namespace orvanto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t start(HttpWorld& world, HttpServerLimits limits = {}, std::uint16_t port = 0) {
  HttpServerOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  options.limits = limits;
  auto started = run_task(http_server_start_with(world.control, options));
  if (!started) throw std::runtime_error(fmt_app_error(started.error()));
  return *started;
}

// Waits (up to a generous bound) for a condition that another thread brings about.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

bool refuses_connections(std::uint16_t port) { return !WireClient(port).connected(); }

bool served(WireClient& client) {
  auto reply = client.exchange(http_get("/health"));
  return reply && reply->status == 200;
}

std::string upload_head(const SessionCreated& session, const std::string& key, std::size_t length,
                        std::string_view extra_headers = "") {
  return "POST /api/orvanto/v2/upload?sessionId=" + session.session_id + "&fileId=" + key +
         "&token=" + session.tokens.at(key) +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         std::string(extra_headers) + "\r\n";
}

// Sends an upload's head and waits until the server's route asks for the body (its "100
// Continue"): from then on the request is being handled.
bool begin_upload(WireClient& client, const SessionCreated& session, const std::string& key,
                  std::size_t length) {
  if (!client.send(upload_head(session, key, length, "Expect: 100-continue\r\n"))) return false;
  auto go_on = client.read_reply();
  return go_on && go_on->status == 100;
}

TEST(ServerLifecycle, StartOnPortZeroServesAndKeepsConnectionsAlive) {
  HttpWorld world;
  std::uint16_t port = start(world);
  EXPECT_NE(port, 0);
  ServerStatus status = read_server_status(world.control);
  EXPECT_EQ(status.port, 0);
  EXPECT_TRUE(status.running);

  WireClient client(port);
  for (int i = 0; i < 2; ++i) {
    auto reply = client.exchange(http_get("/health"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reply->closed);
  }
  auto head = client.exchange("HEAD /api/info HTTP/1.1\r\nHost: t\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_NE(*head->header("Content-Length"), "0");
  // The HEAD answer carried no body: the next answer on the connection reads cleanly.
  auto after = client.exchange(http_get("/nope"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
  http_server_stop(world.control);
  EXPECT_TRUE(eventually([&] { return !read_server_status(world.control).running; }));
}

TEST(ServerLifecycle, ATakenPortFailsAndTheRunningServerGoesOn) {
  HttpWorld world;
  std::uint16_t port = start(world);
  HttpServerOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  auto second = run_task(http_server_start_with(world.control, options));
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt_app_error(second.error()), "I/O error: Address already in use (os error 98)");
  EXPECT_TRUE(read_server_status(world.control).running);
  EXPECT_EQ(WireClient(port).exchange(http_get("/health"))->status, 200);
  http_server_stop(world.control);
}

TEST(ServerLifecycle, ARestartLetsTheOldServerFinishItsUploadAndKeepsTheNewOneRunning) {
  HttpWorld world;
  auto session = world.open_session("phone", "Pixel", {{"k", file_dto("A", "a.bin", 6)}});
  std::uint16_t old_port = start(world);
  WireClient idle(old_port);
  ASSERT_TRUE(idle.exchange(http_get("/health")));
  WireClient uploading(old_port);
  ASSERT_TRUE(begin_upload(uploading, session, "k", 6));
  ASSERT_TRUE(uploading.send("abc"));

  std::uint16_t new_port = start(world);
  EXPECT_EQ(WireClient(new_port).exchange(http_get("/health"))->status, 200);
  EXPECT_TRUE(eventually([&] { return refuses_connections(old_port); }));
  EXPECT_TRUE(idle.at_end());  // the idle keep-alive connection was closed

  ASSERT_TRUE(uploading.send("def"));
  auto reply = uploading.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"ok":true,"size":6})");
  EXPECT_TRUE(reply->closed);
  EXPECT_TRUE(uploading.at_end());
  // The old server's end must not clear the new one's flag.
  EXPECT_TRUE(eventually([&] { return live_server_count(world.control) == 1; }));
  EXPECT_TRUE(read_server_status(world.control).running);
  EXPECT_EQ(WireClient(new_port).exchange(http_get("/health"))->status, 200);

  http_server_stop(world.control);
  http_server_stop(world.control);  // a second stop changes nothing
  EXPECT_TRUE(eventually([&] { return !read_server_status(world.control).running; }));
  EXPECT_TRUE(refuses_connections(new_port));
}

TEST(ServerLifecycle, AStopWaitsForTheRunningUpload) {
  HttpWorld world;
  auto session = world.open_session("phone", "Pixel", {{"k", file_dto("A", "a.bin", 4)}});
  std::uint16_t port = start(world);
  WireClient idle(port);
  ASSERT_TRUE(idle.exchange(http_get("/health")));
  WireClient uploading(port);
  ASSERT_TRUE(begin_upload(uploading, session, "k", 4));
  ASSERT_TRUE(uploading.send("ab"));
  http_server_stop(world.control);
  EXPECT_TRUE(eventually([&] { return refuses_connections(port); }));
  // The stop closed the listening socket before the idle connection, on the server's one
  // thread: once that connection has ended, the server has seen its listening socket go and
  // would have ended already if it did not wait for the upload.
  EXPECT_TRUE(idle.at_end());
  EXPECT_TRUE(read_server_status(world.control).running);
  EXPECT_EQ(live_server_count(world.control), 1u);
  ASSERT_TRUE(uploading.send("cd"));
  auto reply = uploading.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(eventually([&] { return !read_server_status(world.control).running; }));
  EXPECT_EQ(live_server_count(world.control), 0u);
}

TEST(ServerProtocol, BodiesAsPhonesSendThem) {
  HttpWorld world;
  auto session = world.open_session("phone", "Pixel",
                                    {{"c", file_dto("C", "chunked.bin", 9, {}, "Al")},
                                     {"e", file_dto("E", "expect.bin", 5, {}, "Al")},
                                     {"r", file_dto("R", "refused.bin", 5, {}, "Al")}});
  std::uint16_t port = start(world);
  WireClient client(port);

  // Chunked body.
  std::string chunked = "POST /api/orvanto/v2/upload?sessionId=" + session.session_id +
                        "&fileId=c&token=" + session.tokens["c"] +
                        " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n";
  auto reply = client.exchange(chunked);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"ok":true,"size":9})");
  EXPECT_EQ(read_file(world.storage / "Pixel/Al/C__chunked.bin"), "abcdefghi");

  // Expect: 100-continue is answered before the body is sent.
  std::string head = upload_head(session, "e", 5);
  head.insert(head.size() - 2, "Expect: 100-continue\r\n");
  ASSERT_TRUE(client.send(head));
  auto go_on = client.read_reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  reply = client.exchange("12345");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->closed);

  // An over-long JSON body is refused from its header, without 100, and the connection ends.
  std::string too_long =
      "POST /api/orvanto/v2/register HTTP/1.1\r\nHost: t\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\n"
      "Content-Length: 70000\r\n\r\n";
  reply = client.exchange(too_long);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(reply->closed);
  EXPECT_TRUE(client.at_end());

  // A refused upload is answered before its body is read.
  WireClient refused(port);
  std::string wrong_token = upload_head(session, "r", 1 << 20);
  wrong_token.replace(wrong_token.find(session.tokens["r"]), 24, std::string(24, '0'));
  reply = refused.exchange(wrong_token);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_TRUE(reply->closed);
  http_server_stop(world.control);
}

// A body larger than the first buffer is taken from the socket in bulk: every byte lands in
// order whatever pieces it arrives in, the connection stays usable, and a body that stalls or
// is cut off leaves no partial file behind.
TEST(ServerProtocol, LargeBodiesArriveWholeAndBrokenOnesLeaveNothing) {
  HttpWorld world;
  HttpServerLimits limits;
  limits.io_timeout = 300ms;
  std::string content(5 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) % 253);
  auto session =
      world.open_session("phone", "Pixel",
                         {{"big", file_dto("B", "big.bin", content.size(), {}, "Al")},
                          {"stall", file_dto("S", "stall.bin", content.size(), {}, "Al")},
                          {"cut", file_dto("C", "cut.bin", content.size(), {}, "Al")}});
  std::uint16_t port = start(world, limits);

  WireClient client(port);
  ASSERT_TRUE(client.send(upload_head(session, "big", content.size())));
  for (std::size_t at = 0; at < content.size(); at += 700'001) {
    ASSERT_TRUE(client.send(std::string_view(content).substr(at, 700'001)));
  }
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, fmt::format(R"({{"ok":true,"size":{}}})", content.size()));
  EXPECT_FALSE(reply->closed);
  EXPECT_TRUE(read_file(world.storage / "Pixel/Al/B__big.bin") == content);
  reply = client.exchange(http_get("/health"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  auto partial_files = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(world.storage)) {
      if (entry.path().string().ends_with(".partial")) found.push_back(entry.path().string());
    }
    return found;
  };
  const std::string_view part = std::string_view(content).substr(0, 2'500'000);
  WireClient stalling(port);
  ASSERT_TRUE(stalling.send(upload_head(session, "stall", content.size())));
  ASSERT_TRUE(stalling.send(part));
  reply = stalling.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "read body: The socket was closed due to a timeout");
  EXPECT_EQ(partial_files(), std::vector<std::string>{});

  {
    WireClient cut(port);
    ASSERT_TRUE(cut.send(upload_head(session, "cut", content.size())));
    ASSERT_TRUE(cut.send(part));
  }
  // The session still takes the file once the cut upload has ended (409 until then).
  EXPECT_TRUE(eventually([&] {
    WireClient again(port);
    auto stored = again.exchange(upload_head(session, "cut", 2) + "ok");
    return stored && stored->status == 200;
  }));
  EXPECT_EQ(partial_files(), std::vector<std::string>{});
  EXPECT_EQ(read_file(world.storage / "Pixel/Al/C__cut.bin"), "ok");
  http_server_stop(world.control);
}

TEST(ServerProtocol, DownloadStreamsTheWholeFile) {
  HttpWorld world;
  std::string content;
  for (int i = 0; i < 20000; ++i) content += static_cast<char>(i * 7);
  write_file(world.storage / "P/D__big.bin", content);
  run_task(storage_insert_entry(world.state.storage_index,
                                AssetEntry{"D", "P", "P/D__big.bin", 1, 0, 0}));
  std::uint16_t port = start(world);
  WireClient client(port);
  auto reply = client.exchange(
      http_get("/api/orvanto/v2/download?assetId=D",
               "x-kestrune-token: " + std::string(kPairToken) + "\r\nRange: bytes=0-1\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, content);
  // And the connection goes on.
  EXPECT_EQ(client.exchange(http_get("/health"))->status, 200);
  http_server_stop(world.control);
}

// The offer of a whole library is long work: it is done off the connection thread, so other
// requests are answered while it runs. The test holds the offer's handler inside its work (at
// its progress event) and asks for /health meanwhile.
TEST(ServerProtocol, APrepareUploadIsWorkedOnOffTheConnectionThread) {
  HttpWorld world;
  std::mutex gate;
  gate.lock();
  std::atomic<bool> held{false};
  world.shell.before_emit = [&](std::string_view event) {
    if (event != "bubble-status") return;
    held = true;
    std::lock_guard wait(gate);
  };
  std::uint16_t port = start(world);
  const int offered = 20'000;
  std::string files;
  for (int i = 0; i < offered; ++i) {
    if (i > 0) files += ',';
    files += fmt::format(R"("k{0}":{{"id":"id{0}","fileName":"IMG_{0}.jpg","size":1}})", i);
  }
  std::string body = R"({"info":{"alias":"Pixel","deviceId":"phone-a"},"files":{)" + files + "}}";
  WireClient prepare(port);
  ASSERT_TRUE(prepare.send(
      http_post("/api/orvanto/v2/prepare-upload", body, "Content-Type: application/json\r\n")));
  bool reached = eventually([&] { return held.load(); });
  std::optional<WireReply> health;
  bool answered_first = false;
  if (reached) {
    health = WireClient(port).exchange(http_get("/health"));
    answered_first = !prepare.has_data();
  }
  gate.unlock();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(answered_first);
  auto reply = prepare.read_reply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  auto answer = nlohmann::json::parse(reply->body);  // a map: ordered JSON parses in n²
  EXPECT_EQ(answer["files"].size(), static_cast<std::size_t>(offered));
  EXPECT_EQ(std::string(answer["files"]["k19999"]).size(), 24u);
  http_server_stop(world.control);
}

// A sender that keeps its socket full does not keep the connection thread to itself: a health
// check asked early is answered while the large body is still on its way.
TEST(ServerProtocol, OtherRequestsAreAnsweredWhileALargeBodyStreamsIn) {
  HttpWorld world;
  std::uint16_t port = start(world);
  constexpr int kPieces = 16;
  const std::string piece(1024 * 1024, ' ');
  WireClient sender(port);
  ASSERT_TRUE(sender.send("POST /api/orvanto/v2/prepare-upload HTTP/1.1\r\nHost: t\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(kPieces * piece.size()) + "\r\n\r\n"));
  std::atomic<int> sent{0};
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    // Not JSON from its first byte, so judging the body costs nothing once it is read.
    std::string first = piece;
    first[0] = 'x';
    for (int i = 0; i < kPieces && sender.send(i == 0 ? first : piece); ++i) sent = i + 1;
    writer_done = true;
  });
  while (sent < 4 && !writer_done) std::this_thread::yield();
  WireClient other(port);
  auto health = other.exchange(http_get("/health"));
  int sent_when_answered = sent;
  writer.join();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(sent_when_answered, kPieces);
  // The body itself is still read to its end and judged.
  auto reply = sender.read_reply();
  http_server_stop(world.control);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
}

TEST(ServerLimits, HeadersIdleConnectionsAndConnectionCount) {
  HttpWorld world;
  HttpServerLimits limits;
  limits.header_limit = 1024;
  limits.idle_timeout = 200ms;
  limits.max_connections = 2;
  std::uint16_t port = start(world, limits);

  {
    WireClient first(port), second(port);
    ASSERT_TRUE(first.exchange(http_get("/health")));
    ASSERT_TRUE(second.exchange(http_get("/health")));
    // Silence past the idle limit ends a kept-alive connection.
    EXPECT_TRUE(first.at_end());
  }
  EXPECT_TRUE(eventually([&] {
    WireClient again(port);
    auto answer = again.exchange(http_get("/health"));
    return answer && answer->status == 200;
  }));

  WireClient big(port);
  auto reply = big.exchange(http_get("/health", "X-Big: " + std::string(2000, 'x') + "\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(big.at_end());

  http_server_stop(world.control);
}

// One host that opens connections and sends nothing cannot lock the other phones out: it gets
// its share, and at the global cap the connection furthest behind its pace (here the one that
// has waited longest) makes room for a newcomer.
TEST(ServerLimits, AFloodOfSilentConnectionsLeavesRoomForOtherPhones) {
  HttpWorld world;
  HttpServerLimits limits;
  limits.max_connections = 4;
  limits.max_per_address = 2;
  std::uint16_t port = start(world, limits);

  std::vector<std::unique_ptr<WireClient>> flood;
  for (int i = 0; i < 2; ++i) flood.push_back(std::make_unique<WireClient>(port, "127.0.0.1"));
  auto half_request = std::make_unique<WireClient>(port, "127.0.0.3");
  ASSERT_TRUE(half_request->send("GET /health HTTP/1.1\r\nHost:"));  // never finished
  WireClient busy(port, "127.0.0.4");
  ASSERT_TRUE(served(busy));
  // Mid-body, and well ahead of its pace: never the one to make room.
  const std::size_t upload_size = 400'000;
  ASSERT_TRUE(busy.send(upload_head(world.open_session("p", "P", {{"k", file_dto("A", "a")}}), "k",
                                    upload_size) +
                        std::string(upload_size / 2, 'x')));
  // Over the address's share: closed at once; another address is served at once, in place of
  // the connection that has waited longest.
  WireClient more(port, "127.0.0.1");
  EXPECT_TRUE(more.at_end());
  WireClient phone(port, "127.0.0.2");
  EXPECT_TRUE(served(phone));
  EXPECT_TRUE(flood[0]->at_end());
  // Each further newcomer closes the next furthest behind: silent, then unfinished, then
  // merely kept alive; the upload in progress is never closed.
  WireClient second_phone(port, "127.0.0.5");
  EXPECT_TRUE(served(second_phone));
  EXPECT_TRUE(flood[1]->at_end());
  WireClient third_phone(port, "127.0.0.6");
  EXPECT_TRUE(served(third_phone));
  EXPECT_TRUE(half_request->at_end());
  WireClient fourth_phone(port, "127.0.0.7");
  EXPECT_TRUE(served(fourth_phone));
  EXPECT_TRUE(phone.at_end());
  EXPECT_TRUE(busy.send(std::string(upload_size / 2, 'x')));
  auto stored = busy.read_reply();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  http_server_stop(world.control);
}

// Holds every offer's route inside its work (at its progress event) while the gate is locked.
struct RouteGate {
  std::mutex gate;
  std::atomic<int> held{0};  // routes that have reached the gate
  explicit RouteGate(HttpWorld& world) {
    world.shell.before_emit = [this](std::string_view event) {
      if (event != "bubble-status") return;
      ++held;
      std::lock_guard wait(gate);
    };
  }
};

// Stops the server when the test ends, however it ends, and lets it finish before the world
// it serves goes.
struct StopAtEnd {
  HttpWorld& world;
  ~StopAtEnd() {
    http_server_stop(world.control);
    eventually([&] { return live_server_count(world.control) == 0; });
  }
};

std::string offer_of(int files, std::string_view key_prefix = "k") {
  std::string entries;
  for (int i = 0; i < files; ++i) {
    entries += fmt::format(R"({}"{}{}":{{"id":"id{}","fileName":"IMG_{}.jpg","size":1}})",
                           i > 0 ? "," : "", key_prefix, i, i, i);
  }
  return R"({"info":{"alias":"Pixel","deviceId":"phone-a"},"files":{)" + entries + "}}";
}

const std::string kJsonHeader = "Content-Type: application/json\r\n";

std::string register_head(std::size_t length) {
  return "POST /api/orvanto/v2/register HTTP/1.1\r\nHost: t\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Senders that hold their requests open on purpose (a head, then a byte now and then; or a head
// that never ends) are closed once they are behind the deadline their length allows, while a
// phone's upload that pauses for longer than the grace, but stays far ahead of the floor, goes
// through.
TEST(ServerLimits, RequestsBehindTheirDeadlineAreClosed) {
  HttpWorld world;
  HttpServerLimits limits;
  limits.floor_grace = 300ms;
  limits.floor_rate = 1024;
  limits.deadline_check = 20ms;
  auto session = world.open_session("p", "Pixel", {{"k", file_dto("A", "a.bin", 0, {}, "Al")}});
  std::uint16_t port = start(world, limits);

  const std::size_t upload_size = 64 * 1024;
  WireClient phone(port, "127.0.0.9");
  ASSERT_TRUE(begin_upload(phone, session, "k", upload_size));
  ASSERT_TRUE(phone.send(std::string(upload_size / 4, 'x')));

  WireClient trickle(port, "127.0.0.2");
  ASSERT_TRUE(trickle.send(register_head(100) + "{"));
  WireClient endless_head(port, "127.0.0.3");
  ASSERT_TRUE(endless_head.send("GET /health HTTP/1.1\r\nHost: t\r\n"));
  // A body read whole into memory is held to the pace from its start, whatever length it
  // declares: declaring much buys no time to sit on the memory budget.
  WireClient declared_large(port, "127.0.0.4");
  ASSERT_TRUE(declared_large.send(
      "POST /api/orvanto/v2/prepare-upload HTTP/1.1\r\nHost: t\r\n"
      "Content-Type: application/json\r\nContent-Length: 60000\r\n\r\n{"));
  ASSERT_TRUE(trickle.send(" "));  // a byte now and then keeps no request alive
  EXPECT_TRUE(trickle.at_end());
  EXPECT_TRUE(endless_head.at_end());
  EXPECT_TRUE(declared_large.at_end());

  // The phone paused for all that time (longer than the grace) and goes on.
  ASSERT_TRUE(phone.send(std::string(upload_size - upload_size / 4, 'x')));
  auto stored = phone.read_reply();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(read_file(world.storage / "Pixel/Al/A__a.bin").size(), upload_size);
  http_server_stop(world.control);
}

// At the cap, a newcomer from another address is served in place of the connection furthest
// behind its pace, even when that one has sent a whole head and part of its body; an upload
// that keeps ahead of the pace is never the one to go.
TEST(ServerLimits, AtTheCapTheConnectionFurthestBehindMakesRoomWhateverItHasSent) {
  HttpWorld world;
  HttpServerLimits limits;
  limits.max_connections = 4;
  limits.max_per_address = 2;
  auto session = world.open_session("p", "Pixel", {{"k", file_dto("A", "a.bin", 0, {}, "Al")}});
  std::uint16_t port = start(world, limits);

  std::vector<std::unique_ptr<WireClient>> slow;
  for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.2"}) {
    slow.push_back(std::make_unique<WireClient>(port, from));
    ASSERT_TRUE(slow.back()->send(register_head(100) + "{"));
  }
  const std::size_t upload_size = 400'000;
  WireClient uploading(port, "127.0.0.4");
  ASSERT_TRUE(begin_upload(uploading, session, "k", upload_size));
  ASSERT_TRUE(uploading.send(std::string(upload_size / 2, 'x')));

  // Phones from other addresses keep coming and stay connected: each is served at once, and
  // the slow senders, the furthest behind, are the ones that go (a phone kept alive since
  // just after a slow sender began may go first).
  std::vector<std::unique_ptr<WireClient>> phones;
  EXPECT_TRUE(eventually([&] {
    phones.push_back(
        std::make_unique<WireClient>(port, fmt::format("127.0.1.{}", phones.size() + 1).c_str()));
    auto reply = phones.back()->exchange(http_get("/health"));
    EXPECT_TRUE(reply && reply->status == 200) << "phone " << phones.size();
    return std::all_of(slow.begin(), slow.end(), [](auto& sender) { return sender->has_data(); });
  }));
  EXPECT_LT(phones.size(), 100u);
  for (auto& sender : slow) EXPECT_TRUE(sender->at_end());
  ASSERT_TRUE(uploading.send(std::string(upload_size / 2, 'x')));
  auto stored = uploading.read_reply();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  http_server_stop(world.control);
}

// The bodies read whole into memory share one budget, counted as they arrive: an offer that
// would take them past it is refused with the usual 413 (without reading it), small ones still
// fit beside a large one, and the room comes back when a body is done with.
TEST(ServerLimits, BodiesReadWholeShareOneBudget) {
  HttpWorld world;
  HttpServerLimits limits;
  limits.body_budget = 100'000;
  std::uint16_t port = start(world, limits);
  auto offer = [](std::size_t length) {
    std::string body = R"({"info":{"alias":"Pixel","deviceId":"d"},"files":{}})";
    body.resize(length, ' ');
    return http_post("/api/orvanto/v2/prepare-upload", body, "Content-Type: application/json\r\n");
  };
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";

  WireClient large(port, "127.0.0.1");
  std::string large_offer = offer(80'000);
  std::size_t head_end = large_offer.find("\r\n\r\n") + 2;
  ASSERT_TRUE(large.send(large_offer.substr(0, head_end) + "Expect: 100-continue\r\n\r\n"));
  auto go_on = large.read_reply();
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100);
  std::string large_body = large_offer.substr(head_end + 2);
  ASSERT_TRUE(large.send(large_body.substr(0, large_body.size() - 1000)));
  // The server's one thread takes those bytes before it answers a request sent after them.
  ASSERT_TRUE(WireClient(port, "127.0.0.9").exchange(http_get("/health")));

  WireClient second(port, "127.0.0.2");
  auto reply = second.exchange(offer(30'000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, too_long);
  EXPECT_TRUE(reply->closed);

  WireClient small(port, "127.0.0.3");
  reply = small.exchange(
      http_post("/api/orvanto/v2/register", R"({"alias":"A","deviceId":"d"})",
                "Content-Type: application/json\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  ASSERT_TRUE(large.send(large_body.substr(large_body.size() - 1000)));
  reply = large.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  WireClient again(port, "127.0.0.2");
  reply = again.exchange(offer(30'000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // One body larger than the whole budget never fits.
  WireClient larger(port, "127.0.0.4");
  reply = larger.exchange(offer(100'001));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  http_server_stop(world.control);
}

// Resident memory of this process in bytes ("VmRSS"), or the most it held ("VmHWM") since
// reset_peak_memory.
std::uint64_t resident(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
constexpr std::uint64_t kMiB = 1024 * 1024;
// Under ThreadSanitizer memory is its allocator's and shadow's: only the answers are checked.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// A server with this body budget whose memory is measured: one allocator arena for every
// thread, so the process's peak is what the server held at once, not the sum of each thread's
// own peak. That holds in a process of the test's own (ctest runs each test alone), where no
// other test's threads have made arenas of their own yet.
std::uint16_t start_measured(HttpWorld& world, std::uint64_t body_budget) {
  ::mallopt(M_ARENA_MAX, 1);
  HttpServerLimits limits;
  limits.body_budget = body_budget;
  return start(world, limits);
}

// An offer of `count` files as a phone writes them (ids of 40 characters and more, the usual
// names), about 120 bytes a file.
std::string dense_offer(int count, std::string_view device = "phone-a") {
  std::string body =
      fmt::format(R"({{"info":{{"alias":"Pixel","deviceId":"{}"}},"files":{{)", device);
  for (int i = 0; i < count; ++i) {
    body += fmt::format(
        R"({}"k{:07}":{{"id":"{:07}-0000-4000-8000-asset-id-of-a-phone","fileName":"IMG_{:07}.JPG","size":{}}})",
        i ? "," : "", i, i, i, 1'000'000 + i);
  }
  return body + "}}";
}

// Sends each request at once on a connection of its own, from eight addresses in turn, with
// the clients' receive buffers of `receive_buffer` bytes (the system's own size for 0); the
// replies are left to read.
std::vector<std::unique_ptr<WireClient>> send_at_once(std::uint16_t port,
                                                      const std::vector<std::string>& requests,
                                                      int receive_buffer = 0) {
  std::vector<std::unique_ptr<WireClient>> clients;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    clients.push_back(
        std::make_unique<WireClient>(port, fmt::format("127.0.0.{}", 10 + i % 8).c_str()));
    if (receive_buffer > 0) clients.back()->set_receive_buffer(receive_buffer);
  }
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    senders.emplace_back([&, i] { clients[i]->send(requests[i]); });
  }
  for (auto& sender : senders) sender.join();
  return clients;
}

// Offers refused at their very end (a size given as a text, or the last brace missing) are read
// once, value by value: a few at once hold no more than their records in the body budget, the
// refusal texts are those of any other bad body, and the memory goes back to the system after.
TEST(ServerLimits, RefusedLargeOffersTakeLittleAndGiveItBack) {
  HttpWorld world;
  std::uint16_t port = start_measured(world, 16 * kMiB);
  const std::string valid = dense_offer(30'000);
  std::string wrong_type = valid;
  std::size_t last_size = wrong_type.rfind(R"("size":)") + 7;
  wrong_type.replace(last_size, wrong_type.size() - last_size, R"("big"}}})");
  const std::string no_brace = valid.substr(0, valid.size() - 1);
  const std::string wrong_type_text = fmt::format(
      "Failed to deserialize the JSON body into the target type: files.k0029999.size: invalid "
      "type: string \"big\", expected u64 at line 1 column {}",
      wrong_type.size() - 3);
  const std::string no_brace_text = fmt::format(
      "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column {}",
      no_brace.size());
  // Two of each, with their answers.
  const std::string prepare = "/api/orvanto/v2/prepare-upload";
  const std::string json = "Content-Type: application/json\r\n";
  std::vector<std::string> requests;
  std::vector<std::pair<int, std::string>> answers;
  for (int i = 0; i < 2; ++i) {
    requests.push_back(http_post(prepare, wrong_type, json));
    answers.push_back({422, wrong_type_text});
    requests.push_back(http_post(prepare, no_brace, json));
    answers.push_back({400, no_brace_text});
  }

  const std::uint64_t before = resident("VmRSS");
  reset_peak_memory();
  auto clients = send_at_once(port, requests);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto reply = clients[i]->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, answers[i].first);
    EXPECT_EQ(reply->body, answers[i].second);
  }
  const std::uint64_t peak = resident("VmHWM") - before;
  // Four bodies of 3.6 MB and the records read from them, within the budget; a tree of each
  // body takes ten times its size.
  clients.clear();
  if (kMemoryMeasured) {
    EXPECT_LT(peak, 32 * kMiB);
    EXPECT_TRUE(eventually([&] { return resident("VmRSS") < before + 8 * kMiB; }))
        << "still " << (resident("VmRSS") - before) / kMiB << " MiB more than before";
  }
  http_server_stop(world.control);
}

// Valid offers count their records, the work on them and their reply against the budget until
// the reply has been sent: many at once, from phones that do not read their replies, hold no
// more than the budget and the session the last one opened. Each is answered whole: 200 with
// its tokens, or the usual 413 when the budget is full.
TEST(ServerLimits, ManyLargeOffersWithRepliesLeftUnreadStayWithinTheBudget) {
  HttpWorld world;
  std::uint16_t port = start_measured(world, 16 * kMiB);
  const int files = 10'000;
  const std::string request = http_post("/api/orvanto/v2/prepare-upload", dense_offer(files),
                                        "Content-Type: application/json\r\n");

  const std::uint64_t before = resident("VmRSS");
  reset_peak_memory();
  // Small receive buffers: less of each reply waits in transit.
  auto clients = send_at_once(port, std::vector<std::string>(24, request), 64 * 1024);
  EXPECT_TRUE(eventually([&] {
    return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->has_data(); });
  }));
  const std::uint64_t peak = resident("VmHWM") - before;
  // 24 offers of 1.2 MB, whose records, lookup, tokens and reply take 6-8 MB each, within a
  // budget of 16 MiB.
  if (kMemoryMeasured) {
    EXPECT_LT(peak, 56 * kMiB);
  }

  int served = 0;
  for (auto& client : clients) {
    auto reply = client->read_reply();
    ASSERT_TRUE(reply);
    if (reply->status == 200) {
      ++served;
      EXPECT_EQ(nlohmann::json::parse(reply->body)["files"].size(),
                static_cast<std::size_t>(files));
    } else {
      EXPECT_EQ(reply->status, 413);
      EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
    }
  }
  EXPECT_GE(served, 1);
  clients.clear();
  // What stays is the session of the last offer served (its 10 000 files and their tokens).
  if (kMemoryMeasured) {
    EXPECT_TRUE(eventually([&] { return resident("VmRSS") < before + 24 * kMiB; }))
        << "still " << (resident("VmRSS") - before) / kMiB << " MiB more than before";
  }
  http_server_stop(world.control);
}

// Offers that outgrow the budget together do not all fail for want of room: the first to have
// begun waits a moment for the room the others give up, and gets its answer; the others get
// the usual 413.
TEST(ServerLimits, OfOffersThatOutgrowTheBudgetTogetherTheFirstIsServed) {
  HttpWorld world;
  HttpServerLimits limits;
  limits.body_budget = 16 * kMiB;
  std::uint16_t port = start(world, limits);
  // Four bodies of 3.6 MB fill most of the budget; the records of any one of them take 9 MB.
  const std::string request = http_post("/api/orvanto/v2/prepare-upload", dense_offer(30'000),
                                        "Content-Type: application/json\r\n");
  auto clients = send_at_once(port, std::vector<std::string>(4, request));
  std::map<int, int> answers;
  for (auto& client : clients) {
    auto reply = client->read_reply();
    ASSERT_TRUE(reply);
    ++answers[reply->status];
  }
  EXPECT_GE(answers[200], 1);
  EXPECT_EQ(answers[200] + answers[413], 4);
  http_server_stop(world.control);
}

// A request that has all arrived is past every deadline of its own: its route may work as long
// as it needs, whether its body came in one write (most of it still waiting in the socket when
// the request began) or in chunks. The offer's route is held far past the deadline its length
// allows (200 ms, and the offer at 1 MiB/s).
TEST(ServerLimits, ARequestThatHasArrivedIsAnsweredHoweverLongItsRouteWorks) {
  HttpWorld world;
  RouteGate gate(world);
  HttpServerLimits limits;
  limits.floor_grace = 200ms;
  limits.floor_rate = 1024 * 1024;
  limits.deadline_check = 10ms;
  std::uint16_t port = start(world, limits);
  StopAtEnd stop{world};
  const std::string offer = offer_of(2000);
  std::string chunks;
  for (std::size_t at = 0; at < offer.size(); at += 10'000) {
    std::string_view piece = std::string_view(offer).substr(at, 10'000);
    chunks += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  const std::string head =
      "POST /api/orvanto/v2/prepare-upload HTTP/1.1\r\nHost: t\r\n" + kJsonHeader;
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"one_write", head + "Content-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate.gate.lock();
    int before = gate.held;
    WireClient phone(port);
    bool sent = phone.send(c.request);
    bool reached = sent && eventually([&] { return gate.held > before; });
    if (reached) std::this_thread::sleep_for(1s);
    gate.gate.unlock();
    ASSERT_TRUE(reached);
    auto reply = phone.read_reply();
    EXPECT_TRUE(reply);
    if (!reply) continue;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply->body)["files"].size(), 2000u);
  }
}

// A reply goes out at its reader's pace as long as that keeps to the floor's: a reply far larger
// than the socket buffers, read slowly for seconds, arrives whole where one fixed time for the
// write would have cut it; one whose reader stops is cut once behind the deadline its length
// allows, well before the time-out of a body read.
TEST(ServerLimits, AReplyHasADeadlineThatGrowsWithItsLength) {
  // The reply carries a token under each key: keys of 200 bytes make it about 9 MB.
  const std::string offer = http_post("/api/orvanto/v2/prepare-upload",
                                      offer_of(40'000, std::string(200, 'k')), kJsonHeader);
  struct Case {
    const char* name;
    std::chrono::milliseconds io_timeout;
    std::chrono::milliseconds grace;
    std::uint64_t rate;
    bool slow_reader;  // reads 64 KiB every 20 ms (else, once the reply has begun, waits a
                       // second and then reads at once)
    bool whole;
  };
  const Case cases[] = {
      {"read_slowly", 200ms, 10s, 16 * 1024, true, true},
      // Deadline: 200 ms, and 9 MB at 64 MiB/s.
      {"reader_stops", 60s, 200ms, 64 * 1024 * 1024, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpWorld world;
    HttpServerLimits limits;
    limits.io_timeout = c.io_timeout;
    limits.floor_grace = c.grace;
    limits.floor_rate = c.rate;
    limits.deadline_check = 10ms;
    std::uint16_t port = start(world, limits);
    StopAtEnd stop{world};
    WireClient phone(port);
    ASSERT_TRUE(phone.send(offer));
    if (c.slow_reader) {
      phone.read_slowly(64 * 1024, 20ms);
    } else {
      ASSERT_TRUE(eventually([&] { return phone.has_data(); }));
      std::this_thread::sleep_for(1s);
    }
    auto reply = phone.read_reply();
    EXPECT_EQ(reply.has_value(), c.whole);
    if (reply) {
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(nlohmann::json::parse(reply->body)["files"].size(), 40'000u);
    }
  }
}

// Connections that ask for replies and never read them hold no place that phones need: at the
// cap a newcomer takes the place of a connection of the address holding the most, never a
// phone's upload under way nor the kept-alive connection of a phone with fewer.
TEST(ServerLimits, SlowReadersAtTheCapMakeRoomForPhones) {
  HttpWorld world;
  const std::string content(8 * 1024 * 1024, 'v');  // more than the socket buffers hold
  write_file(world.storage / "P/D__big.bin", content);
  run_task(storage_insert_entry(world.state.storage_index,
                                AssetEntry{"D", "P", "P/D__big.bin", content.size(), 0, 0}));
  auto session = world.open_session("p", "Pixel", {{"k", file_dto("A", "a.bin", 0, {}, "Al")}});
  HttpServerLimits limits;
  limits.max_connections = 5;
  limits.max_per_address = 2;
  std::uint16_t port = start(world, limits);
  StopAtEnd stop{world};

  const std::string download = http_get("/api/orvanto/v2/download?assetId=D",
                                        "x-kestrune-token: " + std::string(kPairToken) + "\r\n");
  std::vector<std::unique_ptr<WireClient>> readers;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    readers.push_back(std::make_unique<WireClient>(port, from));
    ASSERT_TRUE(readers.back()->send(download + download));
    // Its reply has begun: from now on the server writes what the reader never takes.
    ASSERT_TRUE(eventually([&] { return readers.back()->has_data(); }));
  }
  const std::size_t upload_size = 400'000;
  WireClient uploading(port, "127.0.0.4");
  ASSERT_TRUE(begin_upload(uploading, session, "k", upload_size));
  ASSERT_TRUE(uploading.send(std::string(upload_size / 2, 'x')));

  WireClient phone(port, "127.0.0.5");
  EXPECT_TRUE(served(phone));
  WireClient second_phone(port, "127.0.0.6");
  EXPECT_TRUE(served(second_phone));
  EXPECT_TRUE(served(phone));
  ASSERT_TRUE(uploading.send(std::string(upload_size / 2, 'x')));
  auto stored = uploading.read_reply();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
}

// Busy clients whose every request is being worked on hold no place that phones need either:
// a newcomer takes the place of the longest open connection of the busiest address, never the
// kept-alive connection of a phone while another address holds more.
TEST(ServerLimits, BusyClientsAtTheCapMakeRoomForPhones) {
  HttpWorld world;
  RouteGate gate(world);
  HttpServerLimits limits;
  limits.max_connections = 4;
  limits.max_per_address = 3;
  std::uint16_t port = start(world, limits);
  StopAtEnd stop{world};
  const std::string offer =
      http_post("/api/orvanto/v2/prepare-upload",
                R"({"info":{"alias":"B","deviceId":"b"},"files":{}})", kJsonHeader);

  gate.gate.lock();
  std::vector<std::unique_ptr<WireClient>> busy;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    busy.push_back(std::make_unique<WireClient>(port, from));
    busy.back()->send(offer);
  }
  const bool all_held = eventually([&] { return gate.held == 4; });
  WireClient phone(port, "127.0.0.5");
  WireClient second_phone(port, "127.0.0.6");
  const bool first_served = all_held && served(phone);
  const bool second_served = all_held && served(second_phone);
  const bool first_kept = all_held && served(phone);
  gate.gate.unlock();
  ASSERT_TRUE(all_held);
  EXPECT_TRUE(first_served);
  EXPECT_TRUE(second_served);
  EXPECT_TRUE(first_kept);
  // The busiest address's two longest open made room; the other requests are answered.
  for (std::size_t i = 0; i < busy.size(); ++i) {
    SCOPED_TRACE(i);
    auto reply = busy[i]->read_reply();
    EXPECT_EQ(reply.has_value(), i >= 2);
  }
}

// Bodies read whole that stop short of their end hold their room only so long: an offer that
// does not fit beside them (declared, or found so as its chunks arrive) closes those that have
// held theirs longest, just as many as it needs, and is answered. A body that keeps arriving at
// the floor's pace keeps its room, however long it has held it.
TEST(ServerLimits, BodiesHeldShortOfTheirEndMakeRoomForAPhonesOffer) {
  HttpWorld world;
  HttpServerLimits limits;
  limits.body_budget = 100'000;
  limits.body_hold = 1s;
  limits.floor_rate = 1024;  // a body keeps its room with 1 KiB a second
  std::uint16_t port = start(world, limits);
  StopAtEnd stop{world};
  auto padded = [](std::size_t length) {
    std::string body = R"({"info":{"alias":"Pixel","deviceId":"d"},"files":{}})";
    body.resize(length, ' ');
    return body;
  };
  auto offer = [](const std::string& body) {
    return http_post("/api/orvanto/v2/prepare-upload", body, kJsonHeader);
  };
  // The server's one thread takes bytes sent before it answers a request sent after them.
  auto taken = [port] { return WireClient(port, "127.0.0.9").exchange(http_get("/health")); };

  // The first sender goes on at 5 KB a second (10 000 held at first, some 20 000 by the end);
  // two more stop 3 000 bytes short (25 000 held each).
  WireClient steady(port, "127.0.0.4");
  const std::string steady_request = offer(padded(40'000));
  const std::size_t steady_start = steady_request.size() - 30'000;
  ASSERT_TRUE(steady.send(steady_request.substr(0, steady_start)));
  ASSERT_TRUE(taken());
  std::atomic<bool> steady_on{true};
  std::atomic<std::size_t> steady_sent{steady_start};
  std::thread trickle([&] {
    while (steady_on && steady_sent + 100 < steady_request.size()) {
      if (!steady.send(std::string_view(steady_request).substr(steady_sent, 100))) break;
      steady_sent += 100;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::unique_ptr<WireClient>> stalled;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    stalled.push_back(std::make_unique<WireClient>(port, from));
    const std::string request = offer(padded(28'000));
    EXPECT_TRUE(stalled.back()->send(request.substr(0, request.size() - 3'000)));
    EXPECT_TRUE(taken());
  }
  std::this_thread::sleep_for(1500ms);  // all three have held their room past the limit

  std::string chunked = padded(70'000);
  for (std::size_t at = chunked.size(); at > 0;) {
    std::size_t from = at >= 5'000 ? at - 5'000 : 0;
    chunked.insert(at, "\r\n");
    chunked.insert(from, fmt::format("{:x}\r\n", at - from));
    at = from;
  }
  struct Case {
    const char* name;
    std::string request;
    std::size_t closed;  // the stalled sender whose room it takes
  };
  const Case cases[] = {
      // 60 000 to 75 000 held: 45 000 declared does not fit.
      {"declared", offer(padded(45'000)), 0},
      // The chunks go past the budget before their end.
      {"chunked",
       "POST /api/orvanto/v2/prepare-upload HTTP/1.1\r\nHost: t\r\n" + kJsonHeader +
           "Transfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n",
       1},
  };
  std::vector<int> statuses;
  std::vector<bool> closed;
  for (const auto& c : cases) {
    WireClient phone(port, "127.0.0.5");
    auto reply = phone.exchange(c.request);
    statuses.push_back(reply ? reply->status : 0);
    closed.push_back(stalled[c.closed]->at_end());
  }
  steady_on = false;
  trickle.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(statuses[i], 200);
    EXPECT_TRUE(closed[i]);
  }
  // The steady sender kept its room and is answered when its body ends.
  ASSERT_TRUE(steady.send(std::string_view(steady_request).substr(steady_sent)));
  auto reply = steady.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The room an offer's route takes for its work (its records, their copies, its reply) comes
// from bodies held short of their end as the body's own room does: an offer whose body fits
// beside them but whose work does not closes the one that has held its room longest, and is
// answered where it would have been refused for want of room.
TEST(ServerLimits, BodiesHeldShortOfTheirEndMakeRoomForTheWorkOnAnOffer) {
  HttpWorld world;
  HttpServerLimits limits;
  limits.body_budget = 100'000;
  limits.body_hold = 1s;
  std::uint16_t port = start(world, limits);
  StopAtEnd stop{world};
  // Two senders stop 3 000 bytes short of their end: 80 000 held, 20 000 left.
  std::vector<std::unique_ptr<WireClient>> stalled;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    std::string body = R"({"info":{"alias":"Pixel","deviceId":"d"},"files":{}})";
    body.resize(43'000, ' ');
    const std::string request = http_post("/api/orvanto/v2/prepare-upload", body, kJsonHeader);
    stalled.push_back(std::make_unique<WireClient>(port, from));
    ASSERT_TRUE(stalled.back()->send(request.substr(0, request.size() - 3'000)));
    // The server's one thread takes those bytes before it answers a request sent after them.
    ASSERT_TRUE(WireClient(port, "127.0.0.9").exchange(http_get("/health")));
  }
  std::this_thread::sleep_for(1500ms);  // both have held their room past the limit

  // A body of 7 KB, whose records, their copies and the reply take some 40 KB more.
  WireClient phone(port, "127.0.0.5");
  auto reply =
      phone.exchange(http_post("/api/orvanto/v2/prepare-upload", offer_of(100), kJsonHeader));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(stalled[0]->at_end());
  EXPECT_FALSE(stalled[1]->has_data());  // just as many closed as the work needed
}

// Wake-ups of every thread of this process but the caller's over `window`.
std::uint64_t wakeups_of_other_threads(std::chrono::milliseconds window) {
  auto count = [] {
    std::uint64_t total = 0;
    const std::string self = std::to_string(::gettid());
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::string status = read_file(task.path() / "status");
      for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
        auto at = status.find(key);
        if (at != std::string::npos) total += std::stoull(status.substr(at + std::strlen(key)));
      }
    }
    return total;
  };
  std::uint64_t before = count();
  std::this_thread::sleep_for(window);
  return count() - before;
}

// The deadline sweep runs only while connections are open: with none, the server's thread
// sleeps (here the sweep would look every millisecond).
TEST(ServerLimits, TheDeadlineSweepRunsOnlyWhileConnectionsAreOpen) {
  HttpWorld world;
  HttpServerLimits limits;
  limits.deadline_check = 1ms;
  std::uint16_t port = start(world, limits);
  StopAtEnd stop{world};
  EXPECT_LT(wakeups_of_other_threads(300ms), 30u);
  {
    WireClient client(port);
    ASSERT_TRUE(served(client));
    EXPECT_GT(wakeups_of_other_threads(100ms), 30u);
  }
  // The last connection closed: the sweep ends with it.
  bool quiet = false;
  for (int i = 0; i < 20 && !quiet; ++i) quiet = wakeups_of_other_threads(100ms) < 10u;
  EXPECT_TRUE(quiet);
}

}  // namespace
}  // namespace orvanto::testing
