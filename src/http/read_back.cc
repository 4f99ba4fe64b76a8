// The read-back routes of a paired phone: the file list, downloads and previews, each behind
// the pairing token header.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/logger.h"
#include "core/storage_index.h"
#include "core/thumbnail.h"
#include "core/utf8.h"
#include "http/http_routes.h"
#include "http/http_texts.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;

// The file list's largest page: a limit of 0 becomes 1, and a limit of 2000 becomes 500.
constexpr std::uint64_t kPageDefaultMax = 500;

HttpResponse pair_required() { return text_response(401, std::string(http_text::kPairRequired)); }

Task<std::string> configured_storage_path(const HttpState& state) {
  auto config = co_await state.config->read();
  co_return config->storage_path;
}

// Whether `path` lies in `root`, compared component by component (both already canonical).
bool lies_within(const fs::path& root, const fs::path& path) {
  // Pairs each component of root with the same-placed component of path, so path may go on past
  // root. For root /data/store and path /data/store/a.jpg, "/", "data" and "store" all match,
  // giving true; /data/storeX/a fails at "store" against "storeX", which a plain string prefix
  // test would accept.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A root ending in a separator yields one last empty component that path would not have, so
    // matching stops there.
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// The download's name in Content-Disposition: control characters would end or split the header.
std::string disposition_name(const fs::path& resolved) {
  std::string name = resolved.filename().string();
  // A file name that is not valid UTF-8 is sent as the fixed name "download".
  if (!utf8::is_valid(name)) return "download";
  for (char& c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '_';
  }
  return name;
}

struct OpenedDownload {
  // Callers test refusal.status: 0 means the file is open and the response is unused.
  HttpResponse refusal;  // status 0 when the file is open
  fs::path resolved;
  std::shared_ptr<FileBody> file;
};

OpenedDownload open_download(const std::string& storage_path, const std::string& rel_path) {
  OpenedDownload out;
  std::error_code error;
  // canonical fails when the folder does not exist, and that answers 404 like a missing file.
  fs::path root = fs::canonical(fs::path(storage_path), error);
  if (error) {
    out.refusal = text_response(404, std::string(http_text::kFileMissing));
    return out;
  }
  // canonical resolves links and "..", so a rel_path leading out of the folder, by either means,
  // resolves outside root and is refused at the next check.
  fs::path resolved = fs::canonical(fs::path(storage_path) / fs::path(rel_path), error);
  if (error) {
    out.refusal = text_response(404, std::string(http_text::kFileMissing));
    return out;
  }
  if (!lies_within(root, resolved)) {
    log_warn(log_target::http_server, "{}",
             fmt::format(fmt::runtime(http_text::kLogOutOfRoot), resolved.string()));
    out.refusal = text_response(403, std::string(http_text::kOutOfRoot));
    return out;
  }
  // A failed open skips the fstat test, leaves fd negative and answers 404.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // Directories and other non-regular files are closed and answered as missing.
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    out.refusal = text_response(404, std::string(http_text::kFileMissing));
    return out;
  }
  out.refusal.status = 0;
  out.resolved = std::move(resolved);
  // The length is that of the file as opened, not the index's record of it.
  out.file = std::make_shared<FileBody>(fd, static_cast<std::uint64_t>(info.st_size));
  return out;
}

}  // namespace

Task<bool> check_pair_token(const HttpState& state, const HttpRequest& request) {
  std::string expected;
  {
    auto config = co_await state.config->read();
    // With no token configured, or an empty one, every request is refused.
    if (!config->auth_token || config->auth_token->empty()) co_return false;
    expected = *config->auth_token;
  }
  std::string_view presented;
  if (const std::string* value = request.header(kPairTokenHeader)) {
    // A header holding any byte other than tab or printable ASCII counts as absent; the empty view
    // then differs in length from the non-empty expected token.
    bool visible = std::all_of(value->begin(), value->end(), [](char c) {
      auto byte = static_cast<unsigned char>(c);
      return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
    });
    if (visible) presented = *value;
  }
  if (presented.size() != expected.size()) co_return false;
  // Every byte is compared, with the differences ORed together, so the time taken does not depend
  // on where the first difference lies.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  co_return difference == 0;
}

Task<HttpResponse> handle_v2_files(HttpState state, const HttpRequest& request, PageQuery query) {
  if (!co_await check_pair_token(state, request)) co_return pair_required();
  std::uint64_t limit = std::clamp<std::uint64_t>(query.limit, 1, kPageDefaultMax);
  // total is the index's full count, so the phone can page on by offset.
  StoragePage page = co_await storage_page_entries(
      state.storage_index, static_cast<std::size_t>(query.offset), static_cast<std::size_t>(limit));
  Json files = Json::array();
  for (const auto& entry : page.entries) {
    files.push_back(sorted_object({{"assetId", entry.asset_id},
                                   {"mtimeMs", entry.modified_ms},
                                   {"name", phone_file_name(entry.rel_path)},
                                   {"size", entry.size}}));
  }
  co_return json_response(
      200, sorted_object(
               {{"files", std::move(files)}, {"offset", query.offset}, {"total", page.total}}));
}

Task<HttpResponse> handle_v2_download(HttpState state, const HttpRequest& request,
                                      AssetQuery query) {
  if (!co_await check_pair_token(state, request)) co_return pair_required();
  auto entry = co_await storage_find_entry(state.storage_index, query.asset_id);
  if (!entry) co_return text_response(404, std::string(http_text::kUnknownAsset));
  std::string storage_path = co_await configured_storage_path(state);
  std::string rel_path = entry->rel_path;
  // The lambda captures both strings by value, so they stay alive while open_download runs in
  // run_blocking.
  auto open = [storage_path, rel_path] { return open_download(storage_path, rel_path); };
  OpenedDownload opened = co_await run_blocking(open);
  // Missing files, files outside the folder and non-regular files end here with their 404 or 403.
  if (opened.refusal.status != 0) co_return std::move(opened.refusal);
  HttpResponse response;
  response.headers.push_back({"Content-Type", "application/octet-stream"});
  // Taken from the FileBody built on the fstat size, so the header matches the file being
  // streamed.
  response.headers.push_back({"Content-Length", std::to_string(opened.file->length())});
  response.headers.push_back({"Content-Disposition", "attachment; filename=\"" +
                                                         disposition_name(opened.resolved) + "\""});
  response.file = std::move(opened.file);
  co_return response;
}

Task<HttpResponse> handle_v2_thumb(HttpState state, const HttpRequest& request, AssetQuery query) {
  if (!co_await check_pair_token(state, request)) co_return pair_required();
  auto entry = co_await storage_find_entry(state.storage_index, query.asset_id);
  if (!entry) co_return text_response(404, std::string(http_text::kUnknownAsset));
  std::string storage_path = co_await configured_storage_path(state);
  // Resolved inside the storage folder like a download; anything outside gets no preview.
  auto jpeg = co_await storage_thumb_256(storage_path, entry->rel_path);
  // 415 covers both a file that yields no preview and one that resolves outside the folder.
  if (!jpeg) co_return text_response(415, std::string(http_text::kNoThumbnail));
  HttpResponse response;
  response.headers.push_back({"Content-Type", "image/jpeg"});
  // The preview may be cached for 86400 seconds, one day.
  response.headers.push_back({"Cache-Control", "max-age=86400"});
  response.body = std::move(*jpeg);
  co_return response;
}

}  // namespace orvanto
