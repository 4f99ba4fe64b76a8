// Fuzzes the asset lookup of the app:// scheme: any request path is answered with one of the
// table's own assets (the index page at worst), and content types come from a fixed set.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/asset_table.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A small table built the way the generator builds it: sorted keys, Brotli bodies.
class Table {
 public:
  Table() {
    std::vector<std::pair<std::string, std::string>> files = {
        {"/index.html", "<!DOCTYPE html><html></html>"},
        {"/dashboard.html", "<html>dashboard</html>"},
        {"/docs/index.html", "<!doctype html><p>docs</p>"},
        {"/assets/app.js", "export const a = 1;"},
        {"/assets/style.css", "body{}"},
        {"/app-icon.png", "\x89PNG\r\n\x1a\n...."},
        {"/a b.txt", "spaced"},
    };
    std::sort(files.begin(), files.end());
    for (auto& [key, plain] : files) {
      keys_.push_back(key);
      compressed_.push_back(orvanto::brotli_compress(plain));
      sizes_.push_back(plain.size());
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      assets_.push_back({keys_[i], reinterpret_cast<const unsigned char*>(compressed_[i].data()),
                         compressed_[i].size(), sizes_[i]});
    }
    table_.assets = assets_;
  }
  const orvanto::UiAssetTable& table() const { return table_; }

 private:
  std::vector<std::string> keys_, compressed_;
  std::vector<std::size_t> sizes_;
  std::vector<orvanto::UiAsset> assets_;
  orvanto::UiAssetTable table_;
};

bool is_known_type(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"text/javascript", "text/css",
                                                "text/html",       "application/json",
                                                "image/svg+xml",   "image/png",
                                                "image/jpeg",      "image/gif",
                                                "image/webp",      "image/x-icon",
                                                "font/woff2",      "font/woff",
                                                "text/plain",      "application/octet-stream"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Table fixture;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto served = orvanto::serve_asset(fixture.table(), input);
  check(served.ok());
  check(fixture.table().find(served->key) != nullptr);
  check(is_known_type(served->content_type));

  // The same bytes as a path and as a body: the type is one of the known ones.
  check(is_known_type(orvanto::content_type_for(input, input)));
  return 0;
}
