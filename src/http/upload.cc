// The upload of one file of a session and the cancel of a session. The body is streamed into
// "{id}__{name}.partial" in the target folder, forced to stable storage, moved over the final
// name and its folder flushed, so a 200 means the file survives a power cut.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "core/app_error.h"
#include "core/atomic_file.h"
#include "core/logger.h"
#include "core/progress_bubble.h"
#include "core/session_registry.h"
#include "core/storage_index.h"
#include "core/utf8.h"
#include "http/http_routes.h"
#include "http/http_texts.h"
#include "http/upload_target.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunkBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kProgressInterval{500};

std::error_code last_error() { return {errno, std::system_category()}; }

HttpResponse server_error(std::string_view pattern, const std::error_code& error) {
  return text_response(500, fmt::format(fmt::runtime(pattern), io_error_text(error)));
}

HttpResponse auth_refusal(UploadAuthError error) {
  int status = error == UploadAuthError::SessionNotFound ? 404 : 403;
  return text_response(status, std::string(upload_auth_error_text(error)));
}

// Final paths being written right now, across every server of the process: a second request
// for one of them is refused before it touches the disk.
class PathsInProgress {
 public:
  bool claim(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_.insert(path).second;
  }
  void release(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

PathsInProgress& paths_in_progress() {
  static PathsInProgress paths;
  return paths;
}

class PathClaim {
 public:
  explicit PathClaim(std::string path) : path_(std::move(path)) {
    claimed_ = paths_in_progress().claim(path_);
  }
  ~PathClaim() {
    if (claimed_) paths_in_progress().release(path_);
  }
  PathClaim(const PathClaim&) = delete;
  PathClaim& operator=(const PathClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  std::string path_;
  bool claimed_ = false;
};

// An open temporary file; closed when dropped.
class TempFile {
 public:
  explicit TempFile(int fd) : fd_(fd) {}
  ~TempFile() { close(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  int close() {
    int result = 0;
    if (fd_ >= 0) result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);  // accepted nothing
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Streams the body into the file, giving the bubble progress at most twice a second.
struct BodyOutcome {
  std::uint64_t bytes = 0;
  std::optional<HttpResponse> failure;
};

Task<BodyOutcome> receive_body(const HttpState& state, BodySource& body, int fd,
                               const std::string& file_id) {
  BodyOutcome outcome;
  std::vector<char> buffer(kChunkBytes);
  const Clock& clock = state.progress_bubble->clock();
  auto progress_mark = clock.steady_now();
  for (;;) {
    auto got = co_await body.read(buffer);
    if (!got) {
      co_await bubble_mark_stalled(state.progress_bubble);
      outcome.failure = text_response(400, fmt::format(fmt::runtime(http_text::kReadBody), got.error()));
      co_return outcome;
    }
    if (*got == 0) break;
    std::size_t n = *got;
    const char* data = buffer.data();
    auto write = [fd, data, n] { return write_all(fd, data, n); };
    std::error_code written = co_await run_blocking(write);
    if (written) {
      outcome.failure = server_error(http_text::kWrite, written);
      co_return outcome;
    }
    outcome.bytes += n;
    if (clock.steady_now() - progress_mark >= kProgressInterval) {
      co_await bubble_progress_update(state.progress_bubble, file_id, outcome.bytes);
      progress_mark = clock.steady_now();
    }
  }
  co_await bubble_progress_update(state.progress_bubble, file_id, outcome.bytes);
  co_return outcome;
}


std::string index_rel_path(const std::string& index_root, const fs::path& final_path) {
  if (!index_root.empty()) {
    fs::path relative = final_path.lexically_relative(fs::path(index_root));
    if (!relative.empty() && *relative.begin() != ".." && relative.is_relative()) {
      return rel_path_slash(relative);
    }
  }
  return rel_path_slash(final_path);
}

}  // namespace

Task<HttpResponse> handle_v2_upload(HttpState state, UploadQuery query, BodySource& body) {
  auto authorized = state.sessions->authorize_upload(query.session_id, query.file_id, query.token);
  if (!authorized) co_return auth_refusal(authorized.error());
  FileDto file = std::move(*authorized);
  // The folder is named after the phone whose session allowed this upload.
  std::string client_name =
      state.sessions->session_alias(query.session_id).value_or(std::string(http_text::kUnknownClient));

  const Clock& clock = state.progress_bubble->clock();
  UploadTarget target;
  {
    auto config = co_await state.config->read();
    if (utf8::trim(config->storage_path).empty()) {
      co_return text_response(503, std::string(http_text::kStorageNotConfigured));
    }
    target = choose_upload_target(config->storage_path, config->folder_mode, client_name, file,
                                  clock.unix_ms_now());
  }

  PathClaim claim(target.final_path.string());
  if (!claim.claimed()) co_return text_response(409, std::string(http_text::kUploadInProgress));

  fs::path folder = target.folder;
  auto make_folder = [folder] {
    std::error_code error;
    fs::create_directories(folder, error);
    return error;
  };
  if (std::error_code error = co_await run_blocking(make_folder)) {
    co_return server_error(http_text::kMkdir, error);
  }

  fs::path temp_path = target.temp_path;
  auto open_temp = [temp_path]() -> Result<int, std::error_code> {
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_error());
    return fd;
  };
  auto opened = co_await run_blocking(open_temp);
  if (!opened) co_return server_error(http_text::kOpen, opened.error());
  auto temp = std::make_shared<TempFile>(*opened);
  // Whatever goes wrong from here on, no ".partial" file is left behind.
  auto discard_temp = [temp, temp_path] {
    temp->close();
    std::error_code ignored;
    fs::remove(temp_path, ignored);
  };

  BodyOutcome received = co_await receive_body(state, body, temp->fd(), file.id);
  if (received.failure) {
    co_await run_blocking(discard_temp);
    co_return std::move(*received.failure);
  }

  auto flush = [temp]() -> std::error_code {
    if (::fdatasync(temp->fd()) != 0) return last_error();
    if (temp->close() != 0) return last_error();
    return {};
  };
  if (std::error_code error = co_await run_blocking(flush)) {
    co_await run_blocking(discard_temp);
    co_return server_error(http_text::kFlush, error);
  }

  fs::path final_path = target.final_path;
  auto move_into_place = [temp_path, final_path, folder]() -> std::pair<std::error_code, bool> {
    std::error_code error;
    fs::rename(temp_path, final_path, error);
    if (error) return {error, false};
    return {sync_folder(folder), true};
  };
  auto [moved, renamed] = co_await run_blocking(move_into_place);
  if (moved) {
    if (!renamed) {
      co_await run_blocking(discard_temp);
      co_return server_error(http_text::kRename, moved);
    }
    co_return server_error(http_text::kFlush, moved);
  }

  if (file.mtime_ms && *file.mtime_ms >= 1) {
    co_await set_file_mtime_task(final_path, static_cast<std::uint64_t>(*file.mtime_ms));
  }

  AssetEntry entry;
  entry.asset_id = file.id;
  entry.folder = target.device_folder;
  entry.rel_path = index_rel_path(state.storage_index->root(), final_path);
  entry.size = received.bytes;
  entry.modified_ms = file.mtime_ms.value_or(0);
  entry.created_ms = clock.unix_ms_now();
  co_await storage_insert_entry(state.storage_index, std::move(entry));

  co_await bubble_file_done(state.progress_bubble, file.file_name, client_name);

  if (auto count = state.sessions->mark_file_done(query.session_id, query.file_id);
      count && count->all_done) {
    log_info(log_target::http_server, "{}",
             fmt::format(fmt::runtime(http_text::kLogSessionDone), query.session_id, count->done,
                         count->total));
    state.sessions->remove_session(query.session_id);
    (void)state.progress_bubble->shell().emit_to(kDashboardWindow, "dashboard-refresh", nullptr);
  }
  co_return json_response(200, sorted_object({{"ok", true}, {"size", received.bytes}}));
}

Task<HttpResponse> handle_v2_cancel(HttpState state, SessionQuery query) {
  log_info(log_target::http_server, "{}",
           fmt::format(fmt::runtime(http_text::kLogCancel), query.session_id));
  state.sessions->remove_session(query.session_id);
  co_return json_response(200, sorted_object({{"ok", true}}));
}

}  // namespace orvanto
