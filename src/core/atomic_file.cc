#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvanto {
namespace {
std::error_code last_error() { return {errno, std::system_category()}; }
}  // namespace

std::error_code sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code error;
  if (::fsync(fd) != 0) error = last_error();
  ::close(fd);
  return error;
}

Result<void, AtomicWriteError> atomic_write_file(const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 const std::filesystem::path& temp_path) {
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(AtomicWriteError{last_error(), true});
  // Whatever fails before the rename, nothing is left beside the target (a full disk must not
  // keep a half-written copy that takes the last free space).
  auto fail_open = [&](std::error_code code) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return fail(AtomicWriteError{code, true});
  };
  // An older temporary file may have been created with wider permissions.
  if (::fchmod(fd, 0600) != 0) return fail_open(last_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_open(last_error());
    }
    if (n == 0) return fail_open(std::make_error_code(std::errc::io_error));
    written += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return fail_open(last_error());
  if (::close(fd) != 0) {
    std::error_code code = last_error();
    ::unlink(temp_path.c_str());
    return fail(AtomicWriteError{code, true});
  }

  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    std::error_code code = last_error();
    ::unlink(temp_path.c_str());
    return fail(AtomicWriteError{code, true});
  }
  // The rename is only durable once the folder entry is on disk; the new content is in place
  // either way, so a failure here is not reported as a failed save.
  (void)sync_folder(target.parent_path());
  return {};
}

Result<void, AtomicWriteError> atomic_write_file(const std::filesystem::path& target,
                                                 std::string_view bytes) {
  std::filesystem::path temp = target;
  temp += ".tmp";
  return atomic_write_file(target, bytes, temp);
}

}  // namespace orvanto
