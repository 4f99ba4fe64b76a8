// The bubble's outline where no compositor shows its transparent corners: the disc of its page.
#include "shell/window_shape.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvanto {
namespace {

bool inside(const std::vector<OutlineRow>& rows, int x, int y) {
  for (const auto& row : rows) {
    if (row.y == y) return x >= row.x_begin && x < row.x_end;
  }
  return false;
}

TEST(DiscOutline, IsTheBubblesDiscAndLeavesTheCornersOut) {
  auto rows = disc_outline(354, 354, kBubbleDiscRadius);
  // The page's disc is 260 px across, its edge at 108/110 of that radius.
  EXPECT_NEAR(kBubbleDiscRadius, 127.14, 0.01);
  long area = 0;
  for (const auto& row : rows) {
    area += row.x_end - row.x_begin;
    // Mirror-symmetric about the vertical and the horizontal axis.
    EXPECT_EQ(row.x_begin, 354 - row.x_end) << row.y;
    EXPECT_TRUE(inside(rows, row.x_begin, 353 - row.y)) << row.y;
  }
  EXPECT_NEAR(static_cast<double>(area), M_PI * kBubbleDiscRadius * kBubbleDiscRadius, 400.0);
  // 177 - 127 .. 177 + 127: the top and bottom rows and the widest row.
  EXPECT_EQ(rows.front().y, 50);
  EXPECT_EQ(rows.back().y, 303);
  EXPECT_TRUE(inside(rows, 50, 177));
  EXPECT_FALSE(inside(rows, 49, 177));
  EXPECT_TRUE(inside(rows, 303, 177));
  EXPECT_FALSE(inside(rows, 304, 177));
  // The window's corners and the corners of the page's 260 px square around the disc are out.
  for (auto [x, y] : {std::pair{0, 0}, {353, 0}, {0, 353}, {353, 353}, {47, 47}, {306, 306}, {80, 80}}) {
    EXPECT_FALSE(inside(rows, x, y)) << x << "," << y;
  }
  // Every pixel whose centre is a pixel's width inside the edge belongs.
  for (int y = 0; y < 354; ++y) {
    for (int x = 0; x < 354; ++x) {
      double d = std::hypot(x + 0.5 - 177, y + 0.5 - 177);
      if (d <= kBubbleDiscRadius - 1) {
        ASSERT_TRUE(inside(rows, x, y)) << x << "," << y;
      }
      if (d > kBubbleDiscRadius + 1) {
        ASSERT_FALSE(inside(rows, x, y)) << x << "," << y;
      }
    }
  }
}

TEST(DiscOutline, ARadiusBeyondTheWindowIsCutAtItsEdges) {
  auto rows = disc_outline(10, 6, 100);
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& row : rows) EXPECT_EQ(row, (OutlineRow{row.y, 0, 10}));
  EXPECT_TRUE(disc_outline(10, 10, 0.2).empty());
}

}  // namespace
}  // namespace orvanto
