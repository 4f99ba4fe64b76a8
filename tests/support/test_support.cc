/*
 * Filesystem and thread helpers for tests. TempDir makes a unique folder with mkdtemp and removes
 * it recursively when destroyed. make_deep_tree and remove_deep_tree walk a chain of "d" folders
 * by descriptor, holding at most two open at once, so the chain's total path length never reaches
 * a path-based call. run_on_small_stack runs a job on a pthread with a chosen stack size and joins
 * it.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <cerrno>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace orvanto::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "orvanto-test-XXXXXX").string();
  // mkdtemp rewrites the six X characters in the writable buffer in place; on failure the
  // constructor throws, so no TempDir exists without its folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing, and a folder already gone is
  // ignored.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty string, since the failed stream yields an empty
  // iterator range.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Creates missing parent folders and truncates an existing file.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path memory_temp_parent() {
  const std::filesystem::path shm = "/dev/shm";
  if (::access(shm.c_str(), W_OK | X_OK) == 0 && std::filesystem::is_directory(shm)) return shm;
  return std::filesystem::temp_directory_path();
}

void make_deep_tree(const std::filesystem::path& root, std::size_t depth,
                    const std::function<void(std::size_t level, int dir_fd)>& at) {
  std::filesystem::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + root.string());
  for (std::size_t level = 1; level <= depth; ++level) {
    // EEXIST is accepted so the tree can be built over an existing chain. The child is opened
    // before the parent is closed, and the descriptor passed to `at` is closed later, so `at` must
    // not keep it.
    if (::mkdirat(fd, "d", 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdirat");
    int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (child < 0) throw std::runtime_error("openat");
    fd = child;
    if (at) at(level, fd);
  }
  ::close(fd);
}

namespace {

// Removes every entry of an open folder but its subfolder "d".
void empty_folder_but_d(int fd) {
  // dup because closedir also closes the descriptor it was given, and the caller's fd must stay
  // open.
  int listing_fd = ::dup(fd);
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* item = ::readdir(dir)) {
    std::string_view name = item->d_name;
    if (name != "." && name != ".." && name != "d") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    // Tries each name as a file first, then as an empty folder; a non-empty subfolder other than
    // "d" stays.
    if (::unlinkat(fd, name.c_str(), 0) != 0) ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void remove_deep_tree(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t depth = 0;
  // Descends to the deepest "d", counting levels until openat fails.
  for (int child; (child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++depth) {
    ::close(fd);
    fd = child;
  }
  // Empties each level, climbs through "..", then removes "d" from its parent. Root itself stays,
  // and a failed climb stops with the upper levels left in place.
  for (; depth > 0; --depth) {
    empty_folder_but_d(fd);
    int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (parent < 0) return;
    fd = parent;
    (void)::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
}

void run_on_small_stack(const std::function<void()>& job, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  // A heap copy handed to the thread, which frees it through unique_ptr; if the thread is never
  // created it is deleted here instead.
  auto* copy = new std::function<void()>(job);
  int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
        (*owned)();
        return nullptr;
      },
      copy);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    delete copy;
    throw std::runtime_error("pthread_create");
  }
  // Joining means the job has finished before this returns.
  pthread_join(thread, nullptr);
}

}  // namespace orvanto::testing
