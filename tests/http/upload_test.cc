// The upload and cancel routes: where files land, what stays behind on failure, and how the
// session, the index and the bubble follow.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/folder_names.h"
#include "core/utf8.h"
#include "http/http_server.h"
#include "http/upload_target.h"
#include "http_test_support.h"

namespace orvanto::testing {
namespace {

namespace fs = std::filesystem;

// The token defaults to the one the session issued for `key`. `at` throws for a key the session
// never issued, so a caller using an unknown key must pass a token explicitly.
std::string upload_target(const SessionCreated& session, const std::string& key,
                          std::string token = {}) {
  return "/api/orvanto/v2/upload?sessionId=" + session.session_id + "&fileId=" + key +
         "&token=" + (token.empty() ? session.tokens.at(key) : token);
}

// Sends the request through `route` in the same thread and returns once the response is complete.
HttpResponse upload(HttpWorld& world, const SessionCreated& session, const std::string& key,
                    std::string body) {
  return route(world.state, make_request("POST", upload_target(session, key)), std::move(body));
}

// Returns an empty list when `root` does not exist, so a test can assert that nothing was written
// even before the storage folder is made. Paths are relative to `root` and sorted, which lets
// tests compare against a literal list.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A body that delivers `size` bytes in pieces and then fails, as a phone that drops off the
// network.
class BrokenBody final : public BodySource {
 public:
  explicit BrokenBody(std::size_t size) : left_(size) {}
  // Each call hands out at most 300,000 bytes, limited further by the buffer, and fails once none
  // are left. For example, with 2,500,000 bytes and a large buffer, eight calls give 300,000 each,
  // the ninth gives 100,000 and the tenth fails. With 1 byte, the second call fails.
  Task<Result<std::size_t, std::string>> read(std::span<char> buffer) override {
    if (left_ == 0) co_return fail(std::string("connection reset"));
    std::size_t n = std::min({left_, buffer.size(), std::size_t{300'000}});
    std::fill_n(buffer.begin(), n, 'x');
    left_ -= n;
    co_return n;
  }

 private:
  // Counts down the bytes still to deliver. Once it reaches zero, every further read fails.
  std::size_t left_;
};

TEST(UploadTarget, FolderLayouts) {
  struct Case {
    const char* name;
    const char* mode;
    const char* client;
    std::optional<std::int64_t> mtime;
    std::optional<std::string> album;
    const char* folder;  // relative to root
  };
  const std::int64_t now = 1'700'000'000'000;  // 2023-11
  // A missing, zero or negative mtime falls back to `now`. In album mode the album name is cleaned
  // of characters such as ':'. A ".." album, a missing album or device mode all fall back to the
  // year-album folder. A ".." client drops the device level entirely, and slashes are removed from
  // a client name.
  const Case cases[] = {
      {"date_from_mtime", "date", "Pixel 8", 1'723'000'000'000, {}, "Pixel 8/2024/08"},
      {"date_without_mtime", "date", "Pixel 8", {}, {}, "Pixel 8/2023/11"},
      {"date_zero_mtime", "date", "Pixel 8", 0, {}, "Pixel 8/2023/11"},
      {"date_negative_mtime", "date", "Pixel 8", -5, {}, "Pixel 8/2023/11"},
      {"date_far_future", "date", "P", 253'402'300'800'000, {}, "P/+10000/01"},
      {"album_named", "album", "Pixel 8", {}, "Trips: 2024", "Pixel 8/Trips 2024"},
      {"album_dots", "album", "Pixel 8", {}, "..", "2023_Phone_Album (Pixel 8)"},
      {"album_absent", "album", "Pixel 8", {}, {}, "2023_Phone_Album (Pixel 8)"},
      {"device_mode", "device", "Pixel 8", {}, "Trips", "2023_Phone_Album (Pixel 8)"},
      {"dots_client", "date", "..", 1'723'000'000'000, {}, "2024/08"},
      {"client_with_slashes", "album", "a/../b", {}, "x", "a..b/x"},
  };
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are the id, the file name, the size, the mtime and the album.
    FileDto file = file_dto("id1", "a.jpg", 1, c.mtime, c.album);
    auto target = choose_upload_target("/root", c.mode, c.client, file, now);
    // The year-album folder follows the current year, not the injected time.
    std::string expected = c.folder;
    // `.first` is the year part of the current UTC time, read from the real system clock rather
    // than from `now`.
    std::string year = utc_year_month(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())
                           .first;
    if (auto at = expected.find("2023_Phone_Album"); at != std::string::npos) {
      // Overwrites the four characters "2023" in the expected text with the real current year.
      expected.replace(at, 4, year);
    }
    EXPECT_EQ(target.folder, fs::path("/root") / expected);
    // The stored name is the file id, two underscores, then the file name.
    EXPECT_EQ(target.final_path.filename(), "id1__a.jpg");
    // The temporary file sits in the destination folder itself, so the final rename never leaves
    // that folder.
    EXPECT_EQ(target.temp_path.parent_path(), target.folder);
    EXPECT_TRUE(is_upload_temp_name(target.temp_path.filename().string()));
  }
}

TEST(UploadTarget, OverLongNamesAreCutOnACharacterBoundaryKeepingTheExtension) {
  std::string long_name;
  // This makes 400 bytes, well past the 255-byte limit on a single name, so both the file name and
  // the folder names must be shortened.
  for (int i = 0; i < 200; ++i) long_name += "é";  // two bytes each
  FileDto file = file_dto("id", long_name + ".jpeg", 1, {}, long_name);
  auto target = choose_upload_target("/root", "album", long_name, file, 0);
  std::string name = target.final_path.filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(".jpeg"));
  EXPECT_TRUE(utf8::is_valid(name));
  // Every folder level below the root, not only the file name, must fit in 255 bytes and remain
  // valid UTF-8.
  for (const auto& level : fs::relative(target.folder, "/root")) {
    EXPECT_LE(level.string().size(), 255u);
    EXPECT_TRUE(utf8::is_valid(level.string()));
  }
}

TEST(Upload, StoresTheFileIndexesItAndEndsTheSession) {
  HttpWorld world;
  world.edit_config([](AppConfig& c) { c.folder_mode = "date"; });
  // Only k1 has an mtime, which puts it under "2024/08". k2 has none, so its folder comes from the
  // world clock.
  auto session = world.open_session("phone-a", "Pixel 8",
                                    {{"k1", file_dto("A1", "one.jpg", 5, 1'723'000'000'000)},
                                     {"k2", file_dto("A2", "two.jpg", 3)}});

  HttpResponse first = upload(world, session, "k1", "hello");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"ok":true,"size":5})");
  fs::path stored = world.storage / "Pixel 8/2024/08/A1__one.jpg";
  EXPECT_EQ(read_file(stored), "hello");
  // The stored file's modification time is set from the offered mtime, converted from milliseconds
  // to seconds: 1'723'000'000'000 ms becomes 1'723'000'000 s.
  struct stat info {};
  ASSERT_EQ(::stat(stored.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'723'000'000);

  auto entry = run_task(storage_find_entry(world.state.storage_index, "A1"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->rel_path, "Pixel 8/2024/08/A1__one.jpg");
  // The entry's folder is the top-level device folder, not the full date path.
  EXPECT_EQ(entry->folder, "Pixel 8");
  EXPECT_EQ(entry->size, 5u);
  EXPECT_EQ(entry->modified_ms, 1'723'000'000'000);
  // A file that does not end the session may update the bubble, but it sends no dashboard event.
  EXPECT_TRUE(world.shell.events().empty() || world.shell.events().back().event == "bubble-status");

  // The last file ends the session and tells the dashboard.
  world.shell.clear();
  HttpResponse second = upload(world, session, "k2", "abcdefgh");  // more than offered
  ASSERT_EQ(second.status, 200);
  // The size reported is the number of bytes actually stored, 8 here, not the 3 offered.
  EXPECT_EQ(body_json(second)["size"], 8);
  auto events = world.shell.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().window, "dashboard");
  EXPECT_EQ(events.back().event, "dashboard-refresh");
  // The session has ended with its last file, so even a key it once accepted is now refused.
  EXPECT_EQ(upload(world, session, "k1", "again").body, "session_not_found");
  // The file without an mtime lands in the year and month of the world's injected clock.
  EXPECT_EQ(files_below(world.storage),
            (std::vector<std::string>{"Pixel 8/2024/08/A1__one.jpg",
                                      "Pixel 8/" + utc_year_month(world.clock.unix_ms_now()).first +
                                          "/" + utc_year_month(world.clock.unix_ms_now()).second +
                                          "/A2__two.jpg"}));
}

TEST(Upload, RefusalsLeaveTheDiskUntouched) {
  HttpWorld world;
  auto session = world.open_session("phone-a", "Pixel 8", {{"k1", file_dto("A1", "a.jpg")}});
  struct Case {
    std::string target;
    int status;
    const char* body;
  };
  const std::string base = "/api/orvanto/v2/upload?sessionId=";
  // The cases are: an unknown session gives 404, a wrong token gives 403, and a token valid for
  // another key gives 403. A missing token fails query parsing with 400 before any session lookup
  // happens.
  const Case cases[] = {
      {base + "nope&fileId=k1&token=" + session.tokens["k1"], 404, "session_not_found"},
      {base + session.session_id + "&fileId=k1&token=x", 403, "invalid_token"},
      {base + session.session_id + "&fileId=k9&token=" + session.tokens["k1"], 403,
       "invalid_token"},
      {base + session.session_id + "&fileId=k1", 400,
       "Failed to deserialize query string: missing field `token`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse reply = route(world.state, make_request("POST", c.target), "data");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_TRUE(files_below(world.storage).empty());
}

TEST(Upload, BlankStoragePathIsRefusedWithoutTouchingTheDisk) {
  HttpWorld world;
  auto session = world.open_session("phone-a", "Pixel 8", {{"k1", file_dto("A1", "a.jpg")}});
  // The storage path is whitespace only and is set after the session opens, so only the upload
  // step sees it.
  world.edit_config([](AppConfig& c) { c.storage_path = "  "; });
  fs::path here = fs::current_path();
  // The working directory moves into the test folder so that a blank path taken as relative would
  // write inside `world.dir`. The check at the end would then catch it. The directory is restored
  // right after the call.
  fs::current_path(world.dir.path());
  HttpResponse reply = upload(world, session, "k1", "data");
  fs::current_path(here);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "storage_not_configured");
  EXPECT_EQ(files_below(world.dir.path()), std::vector<std::string>{});
}

TEST(Upload, LargeBodiesArriveWholeAndFailedOnesLeaveNoPartialFile) {
  HttpWorld world;
  auto session = world.open_session(
      "phone-a", "Pixel 8", {{"big", file_dto("B", "big.bin")}, {"k1", file_dto("A1", "a.jpg")}});
  // Several buffers' worth, in uneven pieces.
  std::string content;
  // This is just over 3 MiB. Its byte pattern repeats every 251 bytes, which does not divide
  // power-of-two buffer sizes, so a repeated or misplaced chunk would change the content.
  for (std::size_t i = 0; i < 3 * 1024 * 1024 + 5; ++i) content += static_cast<char>(i % 251);
  HttpResponse reply = upload(world, session, "big", content);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto entry = run_task(storage_find_entry(world.state.storage_index, "B"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size, content.size());
  // Uses `==` inside EXPECT_TRUE rather than EXPECT_EQ so that a mismatch does not print megabytes
  // of data.
  EXPECT_TRUE(read_file(world.storage / entry->rel_path) == content);

  // Failing inside the first buffer, and after the file was made.
  for (std::size_t sent : {std::size_t{1}, std::size_t{2'500'000}}) {
    SCOPED_TRACE(sent);
    BrokenBody body(sent);
    // Calls the handler directly, so the body can come from a `BodySource` that fails partway
    // through.
    reply = run_task(
        handle_v2_upload(world.state, {session.session_id, "k1", session.tokens["k1"]}, body));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "read body: connection reset");
    // After a failed read no ".partial" file may remain anywhere under storage.
    auto left = files_below(world.storage);
    EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                             [](const std::string& name) { return name.ends_with(".partial"); }));
  }
  // The session still takes the file afterwards.
  EXPECT_EQ(upload(world, session, "k1", "ok").status, 200);
}

// The storage folder removed while the receiver runs (or never made) is made again by the
// next upload, with every level below it.
TEST(Upload, AStorageFolderThatIsGoneIsMadeAgain) {
  HttpWorld world;
  auto session =
      world.open_session("phone-a", "Pixel 8", {{"k1", file_dto("A1", "a.jpg", 4, {}, "Album")}});
  // Removes the whole storage folder. The upload must recreate it, together with the device and
  // album levels below it.
  fs::remove_all(world.storage);
  HttpResponse reply = upload(world, session, "k1", "data");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(read_file(world.storage / "Pixel 8/Album/A1__a.jpg"), "data");
}

TEST(Upload, FileSystemFailuresAnswer500AndLeaveNoPartialFile) {
  HttpWorld world;
  auto session =
      world.open_session("phone-a", "Pixel 8", {{"k1", file_dto("A1", "a.jpg", 1, {}, "Album")}});
  // A plain file where the device folder should be: the folder cannot be made.
  write_file(world.storage / "Pixel 8", "in the way");
  HttpResponse reply = upload(world, session, "k1", "data");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with("mkdir: ")) << reply.body;

  // A folder with the final name: the rename fails, and the partial file goes.
  fs::remove(world.storage / "Pixel 8");
  // A non-empty directory holds the final name, so renaming the finished temporary file onto it
  // fails.
  fs::create_directories(world.storage / "Pixel 8/Album/A1__a.jpg/inside");
  reply = upload(world, session, "k1", "data");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with("rename: ")) << reply.body;
  // Only directories remain under the album folder. The temporary file was removed after the
  // rename failed.
  EXPECT_EQ(files_below(world.storage / "Pixel 8/Album"), std::vector<std::string>{});
}

// A phone file whose own name ends in ".partial" must not look like an unfinished upload on
// disk: after a rescan it is still held, listed and not asked for again.
TEST(Upload, APhoneFileNamedLikeATemporaryFileIsHeldAfterARescan) {
  HttpWorld world;
  auto session = world.open_session("phone-a", "Pixel 8",
                                    {{"k1", file_dto("P9", "notes.partial", 4, {}, "Docs")}});
  HttpResponse reply = upload(world, session, "k1", "note");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The ".partial" ending is stored as "_partial", so the kept file cannot be taken for an
  // unfinished upload.
  EXPECT_EQ(files_below(world.storage), std::vector<std::string>{"Pixel 8/Docs/P9__notes_partial"});

  HttpResponse again =
      post_json(world.state, "/api/orvanto/v2/prepare-upload",
                R"({"info":{"alias":"Pixel 8","deviceId":"phone-a"},)"
                R"("files":{"k1":{"id":"P9","fileName":"notes.partial","size":4}}})");
  // The reply asks for no files, opens no session and counts one file already held, so the phone
  // is not asked for it again.
  EXPECT_EQ(again.body, R"({"files":{},"sessionId":"","totalOnPc":1})");
  auto entry = run_task(storage_find_entry(world.state.storage_index, "P9"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(read_file(world.storage / entry->rel_path), "note");
}

// Links planted below the storage folder are never followed: no byte lands outside it and no
// link's target is overwritten. The storage folder itself may be a link.
TEST(Upload, LinksBelowTheStorageFolderAreNeverFollowed) {
  struct Case {
    const char* name;
    const char* link;  // below the storage folder, pointing at the outside folder or file
    bool to_folder;    // the link points at the outside folder (else at the outside file)
    int status;
    const char* body_prefix;
  };
  // A link at the device or album level makes creating the folder fail with 500. A link at the
  // temporary or final file name still lets the upload succeed, without writing through the link.
  const Case cases[] = {
      {"device_folder", "Pixel 8", true, 500, "mkdir: "},
      {"album_folder", "Pixel 8/Docs", true, 500, "mkdir: "},
      {"stale_partial", "Pixel 8/Docs/A1__a.jpg.partial", false, 200, "{"},
      {"final_name", "Pixel 8/Docs/A1__a.jpg", false, 200, "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case keeps one case's planted link from affecting the next.
    HttpWorld world;
    fs::path outside = world.dir / "outside";
    fs::create_directories(outside);
    write_file(outside / "victim", "precious");
    fs::path link = world.storage / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.to_folder ? outside : outside / "victim", link);
    auto session =
        world.open_session("phone-a", "Pixel 8", {{"k1", file_dto("A1", "a.jpg", 4, {}, "Docs")}});

    HttpResponse reply = upload(world, session, "k1", "evil");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.body_prefix)) << reply.body;
    // The outside folder keeps exactly its one file, with its content unchanged.
    EXPECT_EQ(files_below(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(read_file(outside / "victim"), "precious");
    if (c.status == 200) {
      fs::path stored = world.storage / "Pixel 8/Docs/A1__a.jpg";
      // The stored file is a regular file, so the planted final-name link was replaced rather than
      // written through.
      EXPECT_FALSE(fs::is_symlink(stored));
      EXPECT_EQ(read_file(stored), "evil");
      // A planted ".partial" link is not the upload's file: it stays as it was.
      EXPECT_EQ(fs::is_symlink(world.storage / "Pixel 8/Docs/A1__a.jpg.partial"),
                std::string_view(c.name) == "stale_partial");
    }
  }

  HttpWorld world;
  fs::path real = world.dir / "real-storage";
  fs::create_directories(real);
  fs::path linked = world.dir / "linked-storage";
  fs::create_symlink(real, linked);
  // Here the configured storage path is itself a link, and it is followed.
  world.edit_config([&](AppConfig& c) { c.storage_path = linked.string(); });
  auto session =
      world.open_session("phone-a", "Pixel 8", {{"k1", file_dto("A1", "a.jpg", 4, {}, "Docs")}});
  ASSERT_EQ(upload(world, session, "k1", "good").status, 200);
  EXPECT_EQ(read_file(real / "Pixel 8/Docs/A1__a.jpg"), "good");
}

TEST(Upload, ASecondRequestForAFileBeingWrittenGets409) {
  HttpWorld world;
  auto session = world.open_session("phone-a", "Pixel 8", {{"k1", file_dto("A1", "a.jpg")}});
  // The first request is held inside its body; the second one comes meanwhile.
  class HeldBody final : public BodySource {
   public:
    explicit HeldBody(std::function<void()> during) : during_(std::move(during)) {}
    // The first read calls `during_` before returning its single byte 'a', so the other request
    // runs while this upload is still open. The second read returns 0, which ends the body.
    Task<Result<std::size_t, std::string>> read(std::span<char> buffer) override {
      if (done_) co_return std::size_t{0};
      done_ = true;
      during_();
      buffer[0] = 'a';
      co_return std::size_t{1};
    }

   private:
    std::function<void()> during_;
    bool done_ = false;
  };
  HttpResponse second;
  // The second upload of the same file runs inside the first one's body read, while A1 is still
  // being written.
  HeldBody body([&] { second = upload(world, session, "k1", "other"); });
  HttpResponse first = run_task(
      handle_v2_upload(world.state, {session.session_id, "k1", session.tokens["k1"]}, body));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "upload_in_progress");
  EXPECT_EQ(first.status, 200);
  auto entry = run_task(storage_find_entry(world.state.storage_index, "A1"));
  ASSERT_TRUE(entry);
  // The stored content comes from the first request alone. The refused request wrote nothing.
  EXPECT_EQ(read_file(world.storage / entry->rel_path), "a");
}

TEST(Upload, TheFolderIsNamedAfterThePhoneWhoseSessionAllowedIt) {
  HttpWorld world;
  world.edit_config([](AppConfig& c) { c.folder_mode = "date"; });
  // The same phone's second session replaces the first; its token names the new alias.
  auto session = world.open_session("phone-a", "Old Name",
                                    {{"k1", file_dto("A1", "a.jpg", 1, 1'723'000'000'000)}});
  // A second session for the same device id replaces the first. Its token carries the new alias,
  // which becomes the folder name.
  session = world.open_session("phone-a", "New Name",
                               {{"k1", file_dto("A1", "a.jpg", 1, 1'723'000'000'000)}});
  ASSERT_EQ(upload(world, session, "k1", "x").status, 200);
  EXPECT_TRUE(fs::exists(world.storage / "New Name/2024/08/A1__a.jpg"));
}

// Large bodies over a real connection, each stored by a thread that takes the bytes straight
// from the socket and wakes only for batches of them.
class UploadOverTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, and the chosen port comes back in `started`.
    options.port = 0;
    auto started = run_task(http_server_start_with(world.control, options));
    ASSERT_TRUE(started);
    port = *started;
  }
  void TearDown() override { http_server_stop(world.control); }

  static std::string head(const SessionCreated& session, const std::string& key,
                          std::size_t length) {
    // Only Content-Length marks where the body ends. The body itself is sent separately by the
    // test.
    return "POST " + upload_target(session, key) +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  static std::string content(std::size_t size, std::size_t seed) {
    std::string bytes(size, '\0');
    // Each seed gives a different byte pattern, so a file stored with another upload's bytes fails
    // the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + seed) % 251);
    return bytes;
  }

  HttpWorld world;
  // Holds the port the server reported in `SetUp`.
  std::uint16_t port = 0;
};

// The last bytes of a body, fewer than a wake-up waits for, come after a pause: the upload is
// answered, whole, without waiting for more.
TEST_F(UploadOverTheWire, AShortLastPieceAfterAPauseIsAnswered) {
  std::string body = content(2 * 1024 * 1024 + 1000, 1);
  auto session = world.open_session("phone-a", "Pixel 8",
                                    {{"k1", file_dto("V1", "clip.mp4", body.size(), {}, "Al")}});
  WireClient client(port);
  ASSERT_TRUE(client.send(head(session, "k1", body.size())));
  // Sends all but the last 1000 bytes, pauses for 300 ms, then sends the rest. The reply must
  // arrive without any further bytes.
  ASSERT_TRUE(client.send(std::string_view(body).substr(0, body.size() - 1000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(client.send(std::string_view(body).substr(body.size() - 1000)));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  // Doubled braces are literal braces in `fmt`, so the expected text is {"ok":true,"size":N}.
  EXPECT_EQ(reply->body, fmt::format(R"({{"ok":true,"size":{}}})", body.size()));
  EXPECT_TRUE(read_file(world.storage / "Pixel 8/Al/V1__clip.mp4") == body);
  // The connection goes on with its next request.
  reply = client.exchange(http_get("/health"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// More large uploads at once than there are mover threads: every file arrives whole, also on
// threads that served an upload before.
TEST_F(UploadOverTheWire, ManyLargeUploadsAtOnceAllArriveWhole) {
  constexpr int kUploads = 12;
  FileMap files;
  std::vector<std::string> bodies;
  for (int i = 0; i < kUploads; ++i) {
    // The sizes are 1 MiB plus 4096·i plus 1, so every body has a different length and content.
    bodies.push_back(content(1024 * 1024 + 4096 * i + 1, i));
    files["k" + std::to_string(i)] =
        file_dto("M" + std::to_string(i), "m.bin", bodies.back().size(), {}, "Al");
  }
  // The second pass opens a new session for the same file ids. The count check below shows that it
  // replaces the stored files rather than adding copies.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto session = world.open_session("phone-a", "Pixel 8", files);
    std::vector<std::unique_ptr<WireClient>> clients;
    // Every upload is under way, its body half sent, before any of them ends.
    for (int i = 0; i < kUploads; ++i) {
      clients.push_back(std::make_unique<WireClient>(port));
      std::string_view body = bodies[i];
      ASSERT_TRUE(clients.back()->send(head(session, "k" + std::to_string(i), body.size())));
      ASSERT_TRUE(clients.back()->send(body.substr(0, body.size() / 2)));
    }
    for (int i = 0; i < kUploads; ++i) {
      std::string_view body = bodies[i];
      ASSERT_TRUE(clients[i]->send(body.substr(body.size() / 2)));
    }
    for (int i = 0; i < kUploads; ++i) {
      auto reply = clients[i]->read_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200) << reply->body;
      EXPECT_TRUE(read_file(world.storage / ("Pixel 8/Al/M" + std::to_string(i) + "__m.bin")) ==
                  bodies[i]);
    }
    EXPECT_EQ(files_below(world.storage).size(), static_cast<std::size_t>(kUploads));
  }
}

TEST(Cancel, RemovesTheSessionAndAnswersOkAlways) {
  HttpWorld world;
  auto session = world.open_session("phone-a", "Pixel 8", {{"k1", file_dto("A1", "a.jpg")}});
  // Both the session's own id and an id never issued get the same 200 reply.
  for (const std::string& id : {session.session_id, std::string("unknown")}) {
    HttpResponse reply =
        route(world.state, make_request("POST", "/api/orvanto/v2/cancel?sessionId=" + id));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
  }
  // After cancel the session is gone, so its token no longer allows an upload.
  EXPECT_EQ(upload(world, session, "k1", "x").body, "session_not_found");
}

}  // namespace
}  // namespace orvanto::testing
