// The read-back routes: the pairing token, the file list, downloads and previews.
#include <gtest/gtest.h>

#include "http_test_support.h"

namespace orvanto::testing {
namespace {

namespace fs = std::filesystem;

// Sends a GET through the router with the token in the X-Kestrune-Token header; by default the
// correct pairing token goes along, and passing nullopt leaves the header out entirely.
HttpResponse get(HttpWorld& world, const std::string& target,
                 std::optional<std::string> token = std::string(kPairToken)) {
  std::vector<HttpHeader> headers;
  if (token) headers.push_back({"X-Kestrune-Token", *token});
  return route(world.state, make_request("GET", target, headers));
}

// Puts an entry straight into the storage index without touching disk, so a test can make the
// index and the files disagree; `mtime` sets the entry's place in the newest-first file list.
void index_file(HttpWorld& world, const std::string& id, const std::string& rel_path,
                std::int64_t mtime, std::uint64_t size = 1) {
  run_task(storage_insert_entry(world.state.storage_index,
                                AssetEntry{id, "P", rel_path, size, mtime, 0}));
}

TEST(PairToken, EveryReadBackRouteNeedsTheExactToken) {
  HttpWorld world;
  std::string upper(kPairToken);
  // Position 10 of the token is 'a', so this changes only its case.
  upper[10] = 'A';
  std::string one_off(kPairToken);
  // The final 'f' becomes '0', a single-character difference.
  one_off.back() = '0';
  // Refused variants: no header, an empty value, a case change, one wrong character, one character
  // too many, the first two bytes swapped for a two-byte non-ASCII sequence (same byte length),
  // and a leading space.
  const std::optional<std::string> refused[] = {std::nullopt,
                                                std::string(""),
                                                upper,
                                                one_off,
                                                std::string(kPairToken) + "0",
                                                std::string(kPairToken).replace(0, 2, "\xC3\xA9"),
                                                " " + std::string(kPairToken)};
  for (const char* path : {"/api/orvanto/v2/files", "/api/orvanto/v2/download?assetId=x",
                           "/api/orvanto/v2/thumb?assetId=x"}) {
    for (const auto& token : refused) {
      SCOPED_TRACE(std::string(path) + " " + token.value_or("(none)"));
      HttpResponse reply = get(world, path, token);
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.body, "pair required");
    }
    // The exact token gets past the check, though the route itself may still fail, since assetId=x
    // is not indexed.
    EXPECT_NE(get(world, path).status, 401);
  }
  // An empty stored token lets nothing through, not even an empty header.
  world.edit_config([](AppConfig& c) { c.auth_token = ""; });
  EXPECT_EQ(get(world, "/api/orvanto/v2/files", std::string("")).status, 401);
}

TEST(Files, PagesNewestFirstWithClampedLimits) {
  HttpWorld world;
  EXPECT_EQ(get(world, "/api/orvanto/v2/files").body, R"({"files":[],"offset":0,"total":0})");
  for (int i = 0; i < 600; ++i) {
    index_file(world, "id" + std::to_string(i),
               "P/A/id" + std::to_string(i) + "__n" + std::to_string(i) + ".jpg", i);
  }
  struct Case {
    const char* query;
    std::size_t items;
    const char* first_id;
  };
  // The default page is 200 items, a limit of 0 is raised to 1, and 1000 is capped at 500; offset
  // 598 of 600 leaves the two oldest, id1 (mtime 1) then id0, and an offset past the end gives an
  // empty page.
  const Case cases[] = {
      {"", 200, "id599"},        {"?limit=0", 1, "id599"},     {"?limit=1000", 500, "id599"},
      {"?offset=598", 2, "id1"}, {"?offset=9999", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json body = body_json(get(world, std::string("/api/orvanto/v2/files") + c.query));
    EXPECT_EQ(body["total"], 600);
    ASSERT_EQ(body["files"].size(), c.items);
    if (c.first_id) {
      EXPECT_EQ(body["files"][0]["assetId"], c.first_id);
    }
  }
  // The listed name drops the "id599__" prefix from the stored file name, and the item's keys come
  // out sorted.
  Json item = body_json(get(world, "/api/orvanto/v2/files?limit=1"))["files"][0];
  EXPECT_EQ(to_compact_json(item),
            R"({"assetId":"id599","mtimeMs":599,"name":"n599.jpg","size":1})");
}

TEST(Download, SendsTheFileAsItIsOnDisk) {
  HttpWorld world;
  write_file(world.storage / "P/A/A1__photo\x01one.jpg", "current bytes");
  // The index says 3 bytes but the file holds the 13 bytes of "current bytes"; the reply must
  // follow the disk.
  index_file(world, "A1", "P/A/A1__photo\x01one.jpg", 1, /*size=*/3);  // the index is stale
  HttpResponse reply = get(world, "/api/orvanto/v2/download?assetId=A1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(reply.file);
  EXPECT_EQ(reply.file->length(), 13u);
  ASSERT_EQ(reply.headers.size(), 3u);
  EXPECT_EQ(reply.headers[0].name, "Content-Type");
  EXPECT_EQ(reply.headers[0].value, "application/octet-stream");
  EXPECT_EQ(reply.headers[1].name, "Content-Length");
  EXPECT_EQ(reply.headers[1].value, "13");
  EXPECT_EQ(reply.headers[2].name, "Content-Disposition");
  // The \x01 control byte in the stored name comes out as '_' in the quoted filename.
  EXPECT_EQ(reply.headers[2].value, "attachment; filename=\"A1__photo_one.jpg\"");
}

TEST(Download, RefusesWhatIsMissingOrOutsideTheStorageFolder) {
  HttpWorld world;
  write_file(world.dir / "outside/secret.txt", "secret");
  write_file(world.dir / "storage-sibling/x.txt", "sibling");
  fs::create_directories(world.storage / "P");
  // A symlink inside the storage folder that points outside it; reaching the file through it must
  // be refused.
  fs::create_symlink(world.dir / "outside", world.storage / "P/link");
  index_file(world, "gone", "P/A/gone__x.jpg", 1);
  index_file(world, "linked", "P/link/secret.txt", 1);
  index_file(world, "dotdot", "../storage-sibling/x.txt", 1);
  // A directory path is indexed too, but it is answered as a missing file, not served.
  index_file(world, "folder", "P", 1);
  struct Case {
    const char* id;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"unknown", 404, "unknown assetId"},    {"gone", 404, "file missing"},
      {"linked", 403, "out of storage root"}, {"dotdot", 403, "out of storage root"},
      {"folder", 404, "file missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    HttpResponse reply = get(world, std::string("/api/orvanto/v2/download?assetId=") + c.id);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // No error reply carries a file to stream.
    EXPECT_FALSE(reply.file);
  }
}

TEST(Thumb, PreviewsImagesOnlyInsideTheStorageFolder) {
  HttpWorld world;
  fs::path assets = ORVANTO_TEST_ASSETS;
  fs::create_directories(world.storage / "P");
  fs::copy_file(assets / "images/photo_400x300.jpg", world.storage / "P/J__photo.jpg");
  fs::copy_file(assets / "images/clip_320x240.mp4", world.storage / "P/V__clip.mp4");
  fs::create_directories(world.dir / "outside");
  fs::copy_file(assets / "images/photo_400x300.jpg", world.dir / "outside/photo.jpg");
  fs::create_symlink(world.dir / "outside", world.storage / "P/link");
  index_file(world, "J", "P/J__photo.jpg", 1);
  index_file(world, "V", "P/V__clip.mp4", 1);
  index_file(world, "out", "P/link/photo.jpg", 1);

  // Only the JPEG inside the storage folder gets a preview, cached for a day (86400 seconds).
  HttpResponse reply = get(world, "/api/orvanto/v2/thumb?assetId=J");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(*reply.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(*reply.header("Cache-Control"), "max-age=86400");
  // FF D8 is the JPEG start-of-image marker, so the body is real image data.
  EXPECT_TRUE(reply.body.starts_with("\xFF\xD8"));
  // The video and the image reached through the outward symlink both get 415 "no thumbnail", where
  // download answers an outside path with 403.
  for (const char* id : {"V", "out"}) {
    reply = get(world, std::string("/api/orvanto/v2/thumb?assetId=") + id);
    EXPECT_EQ(reply.status, 415) << id;
    EXPECT_EQ(reply.body, "no thumbnail");
  }
  // An unknown id gets the same body as on the download route.
  EXPECT_EQ(get(world, "/api/orvanto/v2/thumb?assetId=nope").body, "unknown assetId");
}

}  // namespace
}  // namespace orvanto::testing
