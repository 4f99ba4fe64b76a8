/*
 * Serves the built-in user-interface files from a table of Brotli-compressed assets kept sorted by
 * key. serve_asset percent-decodes the request path and builds four candidate keys through key_of.
 * It looks each key up with UiAssetTable::find and decompresses the first hit with
 * brotli_decompress. content_type_for then picks the type, preferring the body's leading bytes
 * over the file extension. brotli_compress and script_hash work on plain bytes: the first
 * compresses at the highest quality, the second gives a SHA-256 digest in the quoted 'sha256-…'
 * form of a Content-Security-Policy hash source.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "core/logger.h"
#include "core/percent_encoding.h"
#include "core/utf8.h"

namespace orvanto {
namespace {

constexpr std::string_view kIndexPage = "index.html";

// "/" and the path's non-empty parts ("." parts dropped) joined by "/".
std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The comparison uses <= so the part after the last slash is read too; start passes the size
  // only after that part.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key.push_back('/');
      key.append(part);
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is lowered, so every prefix passed in must already be lower case.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view signature_type(std::string_view body) {
  using namespace std::string_view_literals;
  if (body.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (body.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (body.starts_with("GIF87a"sv) || body.starts_with("GIF89a"sv)) return "image/gif";
  if (body.size() >= 12 && body.starts_with("RIFF"sv) && body.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  // An optional three-byte prefix and any leading white space are skipped before looking for the
  // start of an HTML document.
  std::string_view text = body;
  if (text.starts_with("\xEF\xBB\xBF"sv)) text.remove_prefix(3);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // Compared without case, so <!DOCTYPE HTML matches as well.
  if (starts_with_no_case(text, "<!doctype html") || starts_with_no_case(text, "<html")) {
    return "text/html";
  }
  return {};
}

std::string_view extension_type(std::string_view path) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Entry, 12> kTypes = {{
      {"js", "text/javascript"},   {"mjs", "text/javascript"}, {"css", "text/css"},
      {"html", "text/html"},       {"htm", "text/html"},       {"json", "application/json"},
      {"svg", "image/svg+xml"},    {"png", "image/png"},       {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},     {"woff", "font/woff"},      {"txt", "text/plain"},
  }};
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // A name with no dot, or with its only dot first as in ".hidden", gives the generic binary type.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // The extension is lowered before the table search, so "app.JS" gives text/javascript.
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& entry : kTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace

const UiAsset* UiAssetTable::find(std::string_view key) const {
  // Binary search: assets must be sorted by key in ascending order, or lookups can miss.
  auto found = std::lower_bound(assets.begin(), assets.end(), key,
                                [](const UiAsset& asset, std::string_view k) { return asset.key < k; });
  if (found == assets.end() || found->key != key) return nullptr;
  return &*found;
}

std::string content_type_for(std::string_view path, std::string_view body) {
  std::string_view by_signature = signature_type(body);
  if (!by_signature.empty()) return std::string(by_signature);
  return std::string(extension_type(path));
}

Result<ServedAsset, std::string> serve_asset(const UiAssetTable& table,
                                             std::string_view request_path) {
  std::string path = percent_decode_lossy(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = kIndexPage;

  // The keys are tried in order. For "docs" they are /docs, /docs.html, /docs/index.html and
  // /index.html, so an unknown path falls back to the index page.
  const std::string candidates[] = {key_of(path), key_of(path + ".html"),
                                    key_of(path + "/index.html"), key_of(kIndexPage)};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const UiAsset* asset = table.find(candidates[i]);
    if (asset == nullptr) {
      if (i + 1 < std::size(candidates)) {
        log_debug(log_target::app, "asset {} not found; trying {}", candidates[i], candidates[i + 1]);
      }
      continue;
    }
    // plain_size is the exact expected length; brotli_decompress fails on any other.
    auto plain = brotli_decompress(
        std::string_view(reinterpret_cast<const char*>(asset->data), asset->size), asset->plain_size);
    if (!plain) return fail(std::move(plain.error()));
    ServedAsset served;
    served.key = std::string(asset->key);
    // The type is judged from the key that was found, not from the request, so "docs" served from
    // /docs.html without a recognised signature is text/html.
    served.content_type = content_type_for(served.key, *plain);
    served.body = std::move(*plain);
    return served;
  }
  // This point is reached only when the table holds no index page either.
  return fail(std::string("asset not found: ") + path);
}

std::string brotli_compress(std::string_view plain) {
  // The buffer is sized to the encoder's worst case, then shrunk to the real size; an encoder
  // failure gives an empty string.
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

Result<std::string, std::string> brotli_decompress(std::string_view compressed,
                                                   std::size_t plain_size) {
  // Output space is exactly plain_size: a stream decoding to more does not fit and fails, and one
  // decoding to less fails the size check.
  std::string out(plain_size, '\0');
  std::size_t size = plain_size;
  auto status = BrotliDecoderDecompress(compressed.size(),
                                        reinterpret_cast<const uint8_t*>(compressed.data()), &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != plain_size) {
    return fail(std::string("asset does not decompress"));
  }
  return out;
}

std::string script_hash(std::string_view plain) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(
      g_checksum_new(G_CHECKSUM_SHA256), g_checksum_free);
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(plain.data()),
                    static_cast<gssize>(plain.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  // The 32-byte digest encodes to 44 base64 characters, which end up between 'sha256- and the
  // closing quote.
  g_checksum_get_digest(checksum.get(), digest, &length);
  gchar* encoded = g_base64_encode(digest, length);
  std::string hash = std::string("'sha256-") + encoded + "'";
  g_free(encoded);
  return hash;
}

}  // namespace orvanto
