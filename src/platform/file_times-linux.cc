/*
 * Reads size, modification and birth times with statx and sets the modification time with
 * utimensat, converting between the kernel's seconds-plus-nanoseconds and signed milliseconds.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace orvanto::platform {
namespace {
// Truncates to whole milliseconds: 5 s and 1999999 ns give 5001.
std::int64_t to_ms(const statx_timestamp& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

std::optional<FileTimes> read_file_times(const std::filesystem::path& path,
                                         std::error_code& error) {
  return read_file_times_at(AT_FDCWD, path.c_str(), error);
}

std::optional<FileTimes> read_file_times_at(int folder_fd, const char* name,
                                            std::error_code& error) {
  struct statx info {};
  // The mask only requests fields, so each time below is kept only when stx_mask shows the file
  // system filled it.
  if (::statx(folder_fd, name, AT_SYMLINK_NOFOLLOW,
              STATX_SIZE | STATX_MTIME | STATX_BTIME, &info) != 0) {
    error.assign(errno, std::system_category());
    return std::nullopt;
  }
  FileTimes times;
  times.size = info.stx_size;
  if (info.stx_mask & STATX_MTIME) times.modified_ms = to_ms(info.stx_mtime);
  if (info.stx_mask & STATX_BTIME) times.created_ms = to_ms(info.stx_btime);
  return times;
}

bool set_modified_ms(const std::filesystem::path& path, std::int64_t modified_ms,
                     std::error_code& error) {
  timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time unchanged.
  times[0].tv_nsec = UTIME_OMIT;
  std::int64_t seconds = modified_ms / 1000;
  std::int64_t rest = modified_ms % 1000;
  // Division truncates toward zero, so -1500 ms first gives -1 s and -500; the borrow makes it -2
  // s and 500, keeping tv_nsec non-negative.
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(rest * 1000000);
  // Flags 0 follows a final symbolic link, unlike the reads above.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    error.assign(errno, std::system_category());
    return false;
  }
  return true;
}

}  // namespace orvanto::platform
