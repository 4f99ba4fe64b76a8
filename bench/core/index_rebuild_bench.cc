// Rebuild of the storage index over a large folder, against `find` walking the same folder.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_util.h"
#include "core/storage_index.h"

namespace fs = std::filesystem;
using namespace orvanto;

// The file count comes from the first argument, 100000 without one; library_tree reuses a tree
// already built for that count.
int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  fs::path root = bench::library_tree(files);

  auto index = storage_index_new(root.string());
  std::size_t count = 0;
  asio::io_context io;
  // Each call spawns one rebuild on the same io_context. restart is needed because the previous
  // run left the context stopped, and run drives the coroutine to completion on this thread before
  // the future is read.
  auto rebuild = [&] {
    auto future = asio::co_spawn(io, rebuild_storage_index(index, root.string()), asio::use_future);
    io.restart();
    io.run();
    count = *future.get();
  };
  rebuild();  // warm the caches the same way for everyone
  double ours = bench::median_ms(7, rebuild);
  std::string quiet = " > /dev/null";
  // The plain walk only lists names; the -printf walk also stats each file for its size and
  // modification time.
  double find_plain = bench::median_ms(7, [&] { bench::shell("find '" + root.string() + "' -type f" + quiet); });
  double find_stat = bench::median_ms(
      7, [&] { bench::shell("find '" + root.string() + "' -type f -printf '%s %T@\\n'" + quiet); });

  std::printf("files: %d, entries: %zu\n", files, count);
  std::printf("rebuild_storage_index: %.1f ms\n", ours);
  std::printf("find -type f:          %.1f ms  (ratio %.2f)\n", find_plain, ours / find_plain);
  std::printf("find -printf size,time: %.1f ms (ratio %.2f)\n", find_stat, ours / find_stat);
  return 0;
}
