// Timing helpers shared by the core benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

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

}  // namespace orvanto::bench
