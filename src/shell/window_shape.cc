/*
 * Turns a centred disc into one pixel span per row it touches, by solving the circle at each row's
 * centre line.
 */
#include "shell/window_shape.h"

#include <algorithm>
#include <cmath>

namespace orvanto {

std::vector<OutlineRow> disc_outline(int width, int height, double radius) {
  std::vector<OutlineRow> rows;
  const double cx = width / 2.0;
  const double cy = height / 2.0;
  for (int y = 0; y < height; ++y) {
    double dy = y + 0.5 - cy;
    double reach_squared = radius * radius - dy * dy;
    if (reach_squared < 0) continue;
    double reach = std::sqrt(reach_squared);
    // Pixel x belongs when |x + 0.5 - cx| <= reach.
    int x_begin = std::max(0, static_cast<int>(std::ceil(cx - reach - 0.5)));
    // With width 4 and radius 1, row 1 gives reach ≈ 0.866, so x_begin = ceil(0.634) = 1 and x_end
    // = floor(2.366) + 1 = 3.
    int x_end = std::min(width, static_cast<int>(std::floor(cx + reach - 0.5)) + 1);
    if (x_begin < x_end) rows.push_back({y, x_begin, x_end});
  }
  return rows;
}

}  // namespace orvanto
