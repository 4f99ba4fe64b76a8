// Timing helpers and the photo-library tree shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace orvanto::bench {

// The median wall time of `runs` calls, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

inline void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::exit(1);
}

// A storage folder of `files` small files: ten phones, a year of months each, files spread
// evenly. Made once in the temporary folder and kept for later runs.
inline std::filesystem::path library_tree(int files) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / fmt::format("orvanto-index-bench-{}", files);
  if (fs::exists(root / "done")) return root;
  fs::remove_all(root);
  for (int i = 0; i < files; ++i) {
    fs::path folder =
        root / fmt::format("Phone {}", i % 10) / "2025" / fmt::format("{:02}", (i / 10) % 12 + 1);
    if (i < 120) fs::create_directories(folder);
    std::ofstream(folder / fmt::format("{:08x}-asset__IMG_{}.jpg", i, i)) << "jpeg";
  }
  std::ofstream(root / "done") << "";
  return root;
}

}  // namespace orvanto::bench
