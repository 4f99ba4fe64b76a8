// The web UI compiled into the program: every file of the built UI folder, Brotli-compressed,
// under its path; and how a page request of the app:// scheme finds its asset.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/percent_encoding.h"
#include "core/result.h"

namespace orvanto {

struct UiAsset {
  std::string_view key;          // "/index.html": the path in the built folder with a leading "/"
  const unsigned char* data;     // Brotli-compressed bytes
  std::size_t size;
  std::size_t plain_size;
};

struct UiAssetTable {
  std::span<const UiAsset> assets;         // sorted by key
  std::vector<std::string> script_hashes;  // "'sha256-<base64>'" of each script asset

  const UiAsset* find(std::string_view key) const;
};

// What a request is answered with.
struct ServedAsset {
  std::string key;
  std::string body;  // the plain bytes
  std::string content_type;
};

// The table generated from the built web UI when the program was built.
const UiAssetTable& embedded_ui_assets();
// The 32 x 32 window icon, a PNG compiled into the program.
std::span<const unsigned char> embedded_window_icon_png();


// The content type by signature (PNG, JPEG, GIF, WebP, HTML), else by the path's extension.
std::string content_type_for(std::string_view path, std::string_view body);

// Answers a request path: the exact key, then the path + ".html", then the path +
// "/index.html", then "index.html". Fails only when none exists or an asset does not decompress.
Result<ServedAsset, std::string> serve_asset(const UiAssetTable& table, std::string_view request_path);

// Brotli both ways, shared by the build-time generator, the asset server and the tests.
std::string brotli_compress(std::string_view plain);
Result<std::string, std::string> brotli_decompress(std::string_view compressed, std::size_t plain_size);

// "'sha256-" + standard Base64 (with padding) of the SHA-256 digest + "'".
std::string script_hash(std::string_view plain);

}  // namespace orvanto
