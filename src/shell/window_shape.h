// The outline of the bubble window where no compositor shows its transparent corners: the disc
// that the bubble page draws, so the window is round on every X desktop.
#pragma once

#include <vector>

namespace orvanto {

// The bubble page draws its disc centred in the 354 x 354 window, 260 px across, the disc's
// edge at 108 of the 110 units that the picture's radius spans: 130 x 108 / 110 px from the
// centre. The outline keeps the pixels whose centres lie half a pixel inside that edge, so no
// half-covered edge pixel shows the black that an uncomposited window has behind its page.
inline constexpr double kBubbleDiscRadius = 130.0 * 108.0 / 110.0 - 0.5;

// One row of an outline: the pixels [x_begin, x_end) of row y.
struct OutlineRow {
  int y = 0;
  int x_begin = 0;
  int x_end = 0;
  bool operator==(const OutlineRow&) const = default;
};

// The pixels of a width x height window whose centres lie within `radius` of the window's
// centre, row by row from the top; rows without such a pixel are left out.
std::vector<OutlineRow> disc_outline(int width, int height, double radius);

}  // namespace orvanto
