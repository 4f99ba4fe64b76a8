// The upload of one file of a session and the cancel of a session. The body is streamed into a
// fresh temporary file beside the final name (upload_temp_name), forced to stable storage, moved
// over the final name and its folder flushed, so a 200 means the file survives a power cut.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/app_error.h"
#include "core/atomic_file.h"
#include "core/logger.h"
#include "core/memory_return.h"
#include "core/progress_bubble.h"
#include "core/session_registry.h"
#include "core/storage_index.h"
#include "core/utf8.h"
#include "http/http_routes.h"
#include "http/http_texts.h"
#include "http/upload_target.h"
#include "platform/socket_to_file.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunkBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kProgressInterval{500};
// A large body's thread wakes once this much (at most a writeback window) waits in the socket,
// not for every frame: a phone on Wi-Fi sends 1500-byte frames, tens of thousands a second.
constexpr std::size_t kWakeBytes = 1024 * 1024;
// Threads that move large bodies, at most; made when all are busy, kept for the process's life.
constexpr std::size_t kMaxMovers = 8;

// The part of the file handed to the kernel's writeback at a time: small enough that a photo's
// bytes are on their way to the disk before its last one arrives, large enough that a video's
// hand-overs stay few.
std::uint64_t writeback_window(std::optional<std::uint64_t> body_length) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  return body_length && *body_length <= 64 * kMiB ? kMiB : 8 * kMiB;
}

// Body buffers are filled before they are read, so they are not zeroed first.
using ChunkBuffer = std::unique_ptr<char[]>;
ChunkBuffer chunk_buffer() { return std::make_unique_for_overwrite<char[]>(kChunkBytes); }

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

// The target folder, opened without following links below the storage folder, and the
// temporary file in it; both closed when dropped. Every name is used relative to the folder's
// descriptor, so a link planted below the storage folder is never followed.
class TempFile {
 public:
  TempFile(int folder_fd, int fd, std::string temp_name)
      : folder_fd_(folder_fd), fd_(fd), temp_name_(std::move(temp_name)) {}
  ~TempFile() {
    close();
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  int folder_fd() const { return folder_fd_; }
  const std::string& temp_name() const { return temp_name_; }
  int close() {
    int result = 0;
    if (fd_ >= 0) result = ::close(fd_);
    fd_ = -1;
    return result;
  }
  // Closes and removes the temporary file (the name, never what a link points at).
  void discard() {
    close();
    (void)::unlinkat(folder_fd_, temp_name_.c_str(), 0);
  }

 private:
  int folder_fd_;
  int fd_;
  std::string temp_name_;
};

// A file-system step that failed: the pattern of its answer and the system's error.
struct FailedStep {
  std::string_view pattern;
  std::error_code error;
};

using platform::write_all;
void start_writeback(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t window);

// Opens the target folder level by level from the storage folder, making missing levels. The
// storage folder itself may be a link (users move it that way); a level below it that is a link
// is refused (ELOOP), so nothing is ever written outside the storage folder. Each step first
// assumes what is usual (the folder is there, no stale file stands in the way) and makes or
// clears only when that fails: every call costs on the upload's path. Blocking.
int open_target_folder(const UploadTarget& target, std::error_code& error) {
  int fd = ::open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fs::create_directories(target.root, error);
    if (error) return -1;
    fd = ::open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    error = last_error();
    return -1;
  }
  for (const auto& level : target.levels) {
    if (level.empty() || level == ".") continue;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(fd, level.c_str(), kFlags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(fd, level.c_str(), 0755) != 0 && errno != EEXIST) {
        error = last_error();
        ::close(fd);
        return -1;
      }
      next = ::openat(fd, level.c_str(), kFlags);
    }
    if (next < 0) error = last_error();
    ::close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  return fd;
}

// Makes the target folder and creates the temporary file afresh. Blocking.
struct OpenedTemp {
  int folder_fd = -1;
  int fd = -1;
  std::optional<FailedStep> failed;
};

OpenedTemp create_temp(const UploadTarget& target) {
  std::error_code error;
  int folder_fd = open_target_folder(target, error);
  if (folder_fd < 0) return {-1, -1, FailedStep{http_text::kMkdir, error}};
  // The file is created only where no name stands. An earlier attempt's file (or anything
  // planted under its name) is removed first: a link is removed, never its target.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folder_fd, target.temp_name.c_str(), kFlags, 0644);
  if (fd < 0 && errno == EEXIST) {
    (void)::unlinkat(folder_fd, target.temp_name.c_str(), 0);
    fd = ::openat(folder_fd, target.temp_name.c_str(), kFlags, 0644);
  }
  if (fd < 0) {
    FailedStep failed{http_text::kOpen, last_error()};
    ::close(folder_fd);
    return {-1, -1, failed};
  }
  return {folder_fd, fd, std::nullopt};
}

// Writes a part of the body at the end of the temporary file and hands full windows to the
// kernel's writeback; on failure removes the file. Blocking.
std::optional<FailedStep> write_part(TempFile& temp, const char* data, std::size_t size,
                                     std::uint64_t offset, std::uint64_t window) {
  if (std::error_code written = write_all(temp.fd(), data, size)) {
    temp.discard();
    return FailedStep{http_text::kWrite, written};
  }
  start_writeback(temp.fd(), offset, offset + size, window);
  return std::nullopt;
}

// Puts the complete temporary file on stable storage, moves it to its final name, flushes the
// folder and sets the phone's time. A failure before the rename removes the temporary file.
// Blocking.
std::optional<FailedStep> commit_file(TempFile& temp, const std::string& stored_name,
                                      const fs::path& final_path,
                                      std::optional<std::uint64_t> mtime) {
  if (::fdatasync(temp.fd()) != 0 || temp.close() != 0) {
    FailedStep failed{http_text::kFlush, last_error()};
    temp.discard();
    return failed;
  }
  // A link standing under the final name is replaced, never followed.
  if (::renameat(temp.folder_fd(), temp.temp_name().c_str(), temp.folder_fd(),
                 stored_name.c_str()) != 0) {
    FailedStep failed{http_text::kRename, last_error()};
    temp.discard();
    return failed;
  }
  if (::fsync(temp.folder_fd()) != 0) return FailedStep{http_text::kFlush, last_error()};
  if (mtime) set_file_mtime(final_path, *mtime);
  return std::nullopt;
}

// Asks the kernel to start writing each full window of the file to disk as soon as it is
// filled, so the disk works while the body still arrives and the final fdatasync has only
// the tail left to wait for. Only a hint: errors show up at fdatasync.
void start_writeback(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t window) {
  for (std::uint64_t at = from / window; at < to / window; ++at) {
    (void)::sync_file_range(fd, static_cast<off64_t>(at * window), static_cast<off64_t>(window),
                            SYNC_FILE_RANGE_WRITE);
  }
}

// Hands the filled windows of the file its mover is writing to writeback, from a thread beside
// the mover. Asking for writeback blocks while the disk's queue is full; asked by the thread
// that moves the body, that stalls the body (and with it the sender) at the disk's pace, and
// the final fdatasync still finds much unwritten. Asked from beside it, the body keeps coming
// at the network's pace while the disk writes all the time. The helper wakes only when a
// window is full, and serves one file at a time, so one upload's windows go out in order.
class WritebackHelper {
 public:
  // Throws std::system_error when no thread can be started.
  WritebackHelper() { std::thread([this] { run(); }).detach(); }
  WritebackHelper(const WritebackHelper&) = delete;
  WritebackHelper& operator=(const WritebackHelper&) = delete;

  // The file whose windows come next; the helper is idle.
  void begin(int fd, std::uint64_t window) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    window_ = window;
    written_ = handed_ = 0;
    ending_ = false;
  }
  // Everything before `offset` is written to the file.
  void advance(std::uint64_t offset) {
    bool filled;
    {
      std::lock_guard lock(mutex_);
      filled = offset / window_ > written_ / window_;
      written_ = offset;
    }
    if (filled) wake_.notify_one();
  }
  // Returns once every full window given was handed over; the file may be closed after that.
  void finish() {
    std::unique_lock lock(mutex_);
    ending_ = true;
    wake_.notify_one();
    idle_.wait(lock, [&] { return fd_ < 0; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] {
        return fd_ >= 0 && (ending_ || written_ / window_ > handed_ / window_);
      });
      int fd = fd_;
      std::uint64_t from = handed_, to = written_, window = window_;
      bool ending = ending_;
      lock.unlock();
      start_writeback(fd, from, to, window);
      lock.lock();
      handed_ = to;
      if (ending) {
        fd_ = -1;
        idle_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  int fd_ = -1;  // -1 while idle
  std::uint64_t window_ = 1;
  std::uint64_t written_ = 0;
  std::uint64_t handed_ = 0;
  bool ending_ = false;
};

// The threads that move large bodies, each with its writeback helper. A thread serves one body
// at a time from start to end, so one upload's file work never hops between threads. Threads
// are made only when every one is busy, up to a limit, and kept for the life of the process:
// a body starts no thread of its own.
class Movers {
 public:
  using Job = std::function<void(WritebackHelper&)>;

  // False when every thread is busy and no more may (or can) be made.
  bool try_run(Job job) {
    std::lock_guard lock(mutex_);
    if (idle_ <= jobs_.size()) {
      if (threads_ == kMaxMovers) return false;
      try {
        auto* helper = new WritebackHelper;  // kept, like the thread that uses it
        std::thread([this, helper] { serve(*helper); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      ++threads_;
      ++idle_;
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

 private:
  void serve(WritebackHelper& helper) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
        --idle_;
      }
      job(helper);
      job = nullptr;  // what the job holds goes before the thread counts as idle
      std::lock_guard lock(mutex_);
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a job, counting those made for a queued one
};

Movers& movers() {
  static auto* movers = new Movers;  // never destroyed: its threads live as long as the process
  return *movers;
}

// One write of a filled buffer, running on the blocking pool while the next buffer fills.
class PendingWrite {
 public:
  // `offset` is where the data goes in the file (everything before it is written).
  PendingWrite(asio::any_io_executor executor, int fd, const char* data, std::size_t size,
               std::uint64_t offset, std::uint64_t window)
      : done_(std::make_shared<Channel>(executor, 1)) {
    asio::post(blocking_pool(), [done = done_, fd, data, size, offset, window] {
      std::error_code written = write_all(fd, data, size);
      if (!written) start_writeback(fd, offset, offset + size, window);
      done->try_send(boost::system::error_code{}, written);
    });
  }
  // The write's outcome; must be awaited before the buffer or the file is touched again.
  Task<std::error_code> wait() {
    auto [ignored, result] = co_await done_->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return result;
  }

 private:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::error_code)>;
  std::shared_ptr<Channel> done_;
};

// Fills `buffer` from the body as far as it goes; 0 at the end of the body.
Task<Result<std::size_t, std::string>> fill(BodySource& body, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = co_await body.read(buffer.subspan(filled));
    if (!got) co_return fail(std::move(got).error());
    if (*got == 0) break;
    filled += *got;
  }
  co_return filled;
}

// The answer to a body that could not be read; the bubble shows the file as stalled.
Task<HttpResponse> body_failure(const HttpState& state, std::string reason) {
  co_await bubble_mark_stalled(state.progress_bubble);
  co_return text_response(400, fmt::format(fmt::runtime(http_text::kReadBody), reason));
}

// Streams the body into the file, giving the bubble progress at most twice a second. Two
// buffers take turns: the pool writes one while the connection fills the other.
struct BodyOutcome {
  std::uint64_t bytes = 0;
  std::optional<HttpResponse> failure;
};

// `first` holds the first `first_size` bytes of the body, not yet written.
Task<BodyOutcome> receive_body(const HttpState& state, BodySource& body, int fd,
                               const std::string& file_id, ChunkBuffer first,
                               std::size_t first_size, std::uint64_t window) {
  BodyOutcome outcome;
  auto executor = co_await asio::this_coro::executor;
  ChunkBuffer buffers[2] = {std::move(first), chunk_buffer()};
  std::optional<PendingWrite> pending;
  pending.emplace(executor, fd, buffers[0].get(), first_size, 0, window);
  std::size_t pending_size = first_size;
  int current = 1;
  const Clock& clock = state.progress_bubble->clock();
  auto progress_mark = clock.steady_now();

  // Waits for the write in flight and counts its bytes.
  auto settle = [&]() -> Task<std::error_code> {
    if (!pending) co_return std::error_code{};
    std::error_code written = co_await pending->wait();
    pending.reset();
    if (!written) outcome.bytes += pending_size;
    co_return written;
  };

  for (;;) {
    auto got = co_await fill(body, {buffers[current].get(), kChunkBytes});
    std::error_code written = co_await settle();
    if (written) {
      outcome.failure = server_error(http_text::kWrite, written);
      co_return outcome;
    }
    if (!got) {
      outcome.failure = co_await body_failure(state, got.error());
      co_return outcome;
    }
    if (clock.steady_now() - progress_mark >= kProgressInterval) {
      co_await bubble_progress_update(state.progress_bubble, file_id, outcome.bytes);
      progress_mark = clock.steady_now();
    }
    if (*got == 0) break;
    pending.emplace(executor, fd, buffers[current].get(), *got, outcome.bytes, window);
    pending_size = *got;
    current = 1 - current;
  }
  co_await bubble_progress_update(state.progress_bubble, file_id, outcome.bytes);
  co_return outcome;
}

// A large body stored by a mover thread from start to end: it makes the folder and the
// temporary file, writes the first bytes, takes the rest straight from the socket (see
// platform::move_socket_to_file) while its helper hands each filled window to writeback, and
// puts the complete file in place. The connection's coroutine only hears progress and the end.
struct LargeBody {
  UploadTarget target;
  std::optional<std::uint64_t> mtime;
  std::uint64_t window = 0;
  ChunkBuffer first;
  std::size_t first_size = 0;
  DirectBody direct;
};

struct DirectEvent {
  std::uint64_t bytes = 0;  // written so far
  bool done = false;
  std::optional<FailedStep> failed;  // the file-system step that failed
  platform::SocketToFileOutcome moved;
};
using DirectChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, DirectEvent)>;

bool read_failed(const platform::SocketToFileOutcome& moved) {
  return moved.read_error || moved.peer_closed || moved.timed_out;
}

void store_large(DirectChannel& channel, const LargeBody& body, WritebackHelper& writeback) {
  DirectEvent end;
  end.done = true;
  auto finish = [&] {
    channel.async_send(boost::system::error_code{}, std::move(end),
                       [](boost::system::error_code) {});
  };
  OpenedTemp opened = create_temp(body.target);
  if (opened.failed) {
    end.failed = opened.failed;
    return finish();
  }
  TempFile temp(opened.folder_fd, opened.fd, body.target.temp_name);
  if (std::error_code written = write_all(temp.fd(), body.first.get(), body.first_size)) {
    temp.discard();
    end.failed = FailedStep{http_text::kWrite, written};
    return finish();
  }
  writeback.begin(temp.fd(), body.window);
  writeback.advance(body.first_size);
  // The real clock: this only paces the messages, and runs off the connection's thread.
  auto mark = std::chrono::steady_clock::now();
  platform::SocketToFile move;
  move.socket = body.direct.socket;
  move.file = temp.fd();
  move.length = body.direct.remaining;
  move.idle_timeout = body.direct.idle_timeout;
  move.wake_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kWakeBytes, body.window));
  move.on_written = [&](std::uint64_t moved) {
    std::uint64_t written = body.first_size + moved;
    writeback.advance(written);
    auto now = std::chrono::steady_clock::now();
    if (now - mark >= kProgressInterval) {
      mark = now;
      DirectEvent progress;
      progress.bytes = written;
      (void)channel.try_send(boost::system::error_code{}, progress);  // skipped when full
    }
  };
  end.moved = platform::move_socket_to_file(move);
  writeback.finish();
  if (end.moved.write_error) {
    temp.discard();
    end.failed = FailedStep{http_text::kWrite, end.moved.write_error};
  } else if (read_failed(end.moved)) {
    temp.discard();
  } else {
    // The body is whole: flushed and renamed right here, without another hop.
    end.failed = commit_file(temp, body.target.stored_name, body.target.final_path, body.mtime);
  }
  finish();
}

// Empty when no mover is free; `first` is then left as it was, for the pooled path.
Task<std::optional<BodyOutcome>> store_direct(const HttpState& state, BodySource& body,
                                              DirectBody direct, const UploadTarget& target,
                                              std::optional<std::uint64_t> mtime,
                                              std::uint64_t window, const std::string& file_id,
                                              ChunkBuffer& first, std::size_t first_size) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<DirectChannel>(executor, 1);
  auto large = std::make_shared<LargeBody>();
  large->target = target;
  large->mtime = mtime;
  large->window = window;
  large->first = std::move(first);
  large->first_size = first_size;
  large->direct = direct;
  // The mover holds the body until it is done; the coroutine waits for that, so the socket
  // stays untouched meanwhile.
  auto job = [channel, large](WritebackHelper& writeback) {
    store_large(*channel, *large, writeback);
  };
  if (!movers().try_run(job)) {
    first = std::move(large->first);
    co_return std::nullopt;
  }
  BodyOutcome outcome;
  DirectEvent end;
  for (;;) {
    auto [ignored, event] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (event.done) {
      end = std::move(event);
      break;
    }
    co_await bubble_progress_update(state.progress_bubble, file_id, event.bytes);
  }
  DirectFailure failure{end.moved.read_error, end.moved.peer_closed, end.moved.timed_out};
  std::string read_failure = body.end_direct(end.moved.moved, failure);
  // The file could not be made or written: answered before any trouble with the body.
  if (end.failed && end.failed->pattern != http_text::kFlush &&
      end.failed->pattern != http_text::kRename) {
    outcome.failure = server_error(end.failed->pattern, end.failed->error);
    co_return outcome;
  }
  if (failure.failed()) {
    outcome.failure = co_await body_failure(state, read_failure);
    co_return outcome;
  }
  outcome.bytes = first_size + end.moved.moved;
  co_await bubble_progress_update(state.progress_bubble, file_id, outcome.bytes);
  if (end.failed) outcome.failure = server_error(end.failed->pattern, end.failed->error);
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
  std::string client_name = state.sessions->session_alias(query.session_id)
                                .value_or(std::string(http_text::kUnknownClient));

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

  fs::path final_path = target.final_path;
  std::string stored_name = target.stored_name;
  std::optional<std::uint64_t> mtime;
  if (file.mtime_ms && *file.mtime_ms >= 1) mtime = static_cast<std::uint64_t>(*file.mtime_ms);

  // A large body of known length goes to a mover thread as soon as its first bytes are in
  // (reading them answers an "Expect: 100-continue" and takes what came with the header);
  // anything else is read here into a first buffer, and a body that fits it is stored whole
  // by one job on the pool: the file made, written, flushed and put in place.
  const std::optional<std::uint64_t> declared = body.remaining_length();
  const std::uint64_t window = writeback_window(declared);
  ChunkBuffer first = chunk_buffer();
  std::size_t first_size = 0;
  std::uint64_t bytes_written = 0;
  bool stored = false;
  if (declared && *declared > kChunkBytes) {
    auto got = co_await body.read({first.get(), kChunkBytes});
    if (!got) co_return co_await body_failure(state, got.error());
    first_size = *got;
    if (auto socket = body.take_direct()) {
      auto direct = co_await store_direct(state, body, *socket, target, mtime, window, file.id,
                                          first, first_size);
      if (direct) {
        if (direct->failure) co_return std::move(*direct->failure);
        bytes_written = direct->bytes;
        stored = true;
      }
    }
  }
  if (!stored) {
    auto rest = co_await fill(body, {first.get() + first_size, kChunkBytes - first_size});
    if (!rest) co_return co_await body_failure(state, rest.error());
    first_size += *rest;
    bytes_written = first_size;
  }

  if (!stored && first_size < kChunkBytes) {
    co_await bubble_progress_update(state.progress_bubble, file.id, bytes_written);
    const char* data = first.get();
    auto store = [&target, data, first_size, window, stored_name, final_path,
                  mtime]() -> std::optional<FailedStep> {
      OpenedTemp opened = create_temp(target);
      if (opened.failed) return opened.failed;
      TempFile temp(opened.folder_fd, opened.fd, target.temp_name);
      if (auto failed = write_part(temp, data, first_size, 0, window)) return failed;
      return commit_file(temp, stored_name, final_path, mtime);
    };
    if (auto failed = co_await run_blocking(store)) {
      co_return server_error(failed->pattern, failed->error);
    }
  } else if (!stored) {
    // The pooled path: the pool writes one buffer while this coroutine fills the next.
    auto make = [&target] { return create_temp(target); };
    OpenedTemp opened = co_await run_blocking(make);
    if (opened.failed) co_return server_error(opened.failed->pattern, opened.failed->error);
    auto temp = std::make_shared<TempFile>(opened.folder_fd, opened.fd, target.temp_name);
    BodyOutcome received = co_await receive_body(state, body, temp->fd(), file.id,
                                                 std::move(first), first_size, window);
    if (received.failure) {
      // Whatever went wrong, no ".partial" file is left behind.
      auto discard = [temp] {
        temp->discard();
        return true;
      };
      co_await run_blocking(discard);
      co_return std::move(*received.failure);
    }
    bytes_written = received.bytes;

    // On stable storage before it takes the final name, and the name itself on stable
    // storage before the phone hears that the file is safe.
    auto commit = [=] { return commit_file(*temp, stored_name, final_path, mtime); };
    if (auto failed = co_await run_blocking(commit)) {
      co_return server_error(failed->pattern, failed->error);
    }
  }

  AssetEntry entry;
  entry.asset_id = file.id;
  entry.folder = target.device_folder;
  entry.rel_path = index_rel_path(state.storage_index->root(), final_path);
  entry.size = bytes_written;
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
    return_memory_soon();  // the session's records and the uploads' buffers are gone
    (void)state.progress_bubble->shell().emit_to(kDashboardWindow, "dashboard-refresh", nullptr);
  }
  co_return json_response(200, sorted_object({{"ok", true}, {"size", bytes_written}}));
}

Task<HttpResponse> handle_v2_cancel(HttpState state, SessionQuery query) {
  // Cancel takes no token: any peer can repeat it at will.
  write_log_folded(LogLevel::Info, log_target::http_server, "cancel",
                   fmt::format(fmt::runtime(http_text::kLogCancel), query.session_id));
  state.sessions->remove_session(query.session_id);
  co_return json_response(200, sorted_object({{"ok", true}}));
}

}  // namespace orvanto
