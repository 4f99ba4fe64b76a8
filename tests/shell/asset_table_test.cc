// The asset host's answers: lookup and fall-back order, content types, and the built table.
#include "shell/asset_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvanto {
namespace {

// The index page, compared byte for byte with the body served for "/" at the end of the lookup
// test.
constexpr std::string_view kPage = "<!DOCTYPE html>\n<html lang=\"en\"></html>\n";
// Opens with the PNG signature bytes; stored under both a .png and a .css name, and both come back
// as image/png.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n....";

// A small table built the way the generator builds it.
class FixtureTable {
 public:
  // Files are sorted by key before anything is stored, so the entries come out in key order.
  explicit FixtureTable(std::vector<std::pair<std::string, std::string>> files) {
    std::sort(files.begin(), files.end());
    for (auto& [key, plain] : files) {
      keys_.push_back(key);
      compressed_.push_back(brotli_compress(plain));
      sizes_.push_back(plain.size());
    }
    // Entries are built in a second pass, once every vector has its final size; pointers into
    // compressed_ taken while it still grows could be left dangling.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      assets_.push_back({keys_[i], reinterpret_cast<const unsigned char*>(compressed_[i].data()),
                         compressed_[i].size(), sizes_[i]});
    }
    table_.assets = assets_;
  }
  // Returned by reference to a member, so it is usable only while the fixture lives.
  const UiAssetTable& table() const { return table_; }

 private:
  std::vector<std::string> keys_, compressed_;
  std::vector<std::size_t> sizes_;
  std::vector<UiAsset> assets_;
  UiAssetTable table_;
};

TEST(AssetHost, LookupOrderAndContentTypes) {
  FixtureTable fixture({
      {"/index.html", std::string(kPage)},
      {"/about.html", "<html>about</html>"},
      {"/docs/index.html", "<!doctype HTML><p>docs</p>"},
      {"/assets/app.js", "export const a = 1;"},
      {"/assets/style.css", "body{}"},
      {"/app-icon.png", std::string(kPng)},
      {"/picture.css", std::string(kPng)},  // a signature outranks the extension
      {"/LICENSE", "plain words"},
      {"/data.bin.unknownext", "x"},
      {"/a b.txt", "spaced"},
  });
  struct Case {
    std::string_view request;
    std::string_view key;
    std::string_view type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/app-icon.png", "/app-icon.png", "image/png"},
      {"/picture.css", "/picture.css", "image/png"},
      {"/LICENSE", "/LICENSE", "application/octet-stream"},
      {"/data.bin.unknownext", "/data.bin.unknownext", "application/octet-stream"},
      {"/about", "/about.html", "text/html"},              // + ".html"
      {"/docs", "/docs/index.html", "text/html"},          // + "/index.html"
      {"/docs/", "/docs/index.html", "text/html"},
      {"/dashboard", "/index.html", "text/html"},          // the fragment written as a path
      {"/favicon.ico", "/index.html", "text/html"},        // the web view's own request
      {"/assets//app.js", "/assets/app.js", "text/javascript"},
      {"/./assets/app.js", "/assets/app.js", "text/javascript"},
      {"/a%20b.txt", "/a b.txt", "text/plain"},            // percent-decoded
      {"/%61pp-icon.png", "/app-icon.png", "image/png"},
      {"/%ff%fe", "/index.html", "text/html"},             // not UTF-8: replaced, then missed
      {"/assets/%2e%2e/index.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(fixture.table(), c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
  }
  auto page = serve_asset(fixture.table(), "/");
  EXPECT_EQ(page->body, kPage);
}

// Valid UTF-8 escapes become their bytes, an invalid one becomes the replacement character's three
// bytes, and a percent sign without two hex digits after it stays as written.
TEST(AssetHost, PercentDecodingIsLossy) {
  EXPECT_EQ(percent_decode_lossy("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(percent_decode_lossy("/%e4%bd%a0"), "/\xE4\xBD\xA0");
  EXPECT_EQ(percent_decode_lossy("/%ff"), "/\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_lossy("/100%"), "/100%");
  EXPECT_EQ(percent_decode_lossy("/%zz%4"), "/%zz%4");
}

// With no /index.html to fall back on, a miss yields no value.
TEST(AssetHost, TableWithoutAnIndexPageRefusesInsteadOfServingNothing) {
  FixtureTable fixture(std::vector<std::pair<std::string, std::string>>{{"/assets/app.js", "x"}});
  EXPECT_FALSE(serve_asset(fixture.table(), "/missing"));
}

// The five bytes do not decompress, so serving fails rather than answering with a short body; 40
// is only the claimed plain size.
TEST(AssetHost, DamagedAssetFailsToDecompress) {
  static const unsigned char garbage[] = {1, 2, 3, 4, 5};
  const UiAsset assets[] = {{"/index.html", garbage, sizeof garbage, 40}};
  UiAssetTable table{assets, {}};
  EXPECT_FALSE(serve_asset(table, "/"));
}

// The table compiled into this build: a page, one script with its hash, a stylesheet.
TEST(EmbeddedAssets, PageScriptAndHashAgree) {
  // Each entry must be served under its own key at its full plain size, and the scripts' hashes,
  // collected in table order, must equal script_hashes.
  const UiAssetTable& table = embedded_ui_assets();
  auto page = serve_asset(table, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->content_type, "text/html");

  std::vector<std::string> hashes;
  for (const auto& asset : table.assets) {
    auto served = serve_asset(table, asset.key);
    ASSERT_TRUE(served) << asset.key;
    EXPECT_EQ(served->key, asset.key);
    EXPECT_EQ(served->body.size(), asset.plain_size);
    if (asset.key.ends_with(".js")) {
      EXPECT_EQ(served->content_type, "text/javascript");
      hashes.push_back(script_hash(served->body));
    }
    if (asset.key.ends_with(".css")) {
      EXPECT_EQ(served->content_type, "text/css");
    }
  }
  EXPECT_EQ(table.script_hashes, hashes);
  for (const auto& hash : table.script_hashes) {
    // 53 is the 8 characters of 'sha256- plus 44 Base64 characters for a 32-byte digest plus the
    // closing quote.
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
  }
  // Every script and stylesheet the page names is in the table under that name.
  std::string body = page->body;
  // A reference runs from ./assets/ to the next double quote; substr drops the leading dot, so
  // ./assets/app.js is looked up as /assets/app.js.
  for (std::size_t at = body.find("./assets/"); at != std::string::npos;
       at = body.find("./assets/", at + 1)) {
    std::string key = body.substr(at + 1, body.find('"', at) - at - 1);
    EXPECT_NE(table.find(key), nullptr) << key;
  }
}

TEST(EmbeddedAssets, ScriptHashIsTheBase64Sha256) {
  // SHA-256 of "abc" in standard Base64.
  EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

}  // namespace
}  // namespace orvanto
