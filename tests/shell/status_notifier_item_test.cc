// The tray item's picture: PNG bytes become ARGB32 pixels in network byte order.
#include "shell/status_notifier_item.h"

#include <gtest/gtest.h>

#include <array>

#include "desktop/tray_icons.h"

namespace orvanto {
namespace {

TEST(IconPixmap, PngBecomesArgbInNetworkOrder) {
  auto icon = icon_pixmap_from_png(std::string(tray_icon_normal_png()));
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 72);
  EXPECT_EQ(icon->height, 72);
  ASSERT_EQ(icon->argb.size(), 72u * 72u * 4u);
  auto pixel = [&](int x, int y) {
    const auto* p = reinterpret_cast<const unsigned char*>(icon->argb.data()) + (y * 72 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0)[0], 0);  // outside the rounded tile: transparent
  auto folder = pixel(14, 55);   // the folder's front: opaque blue
  EXPECT_EQ(folder[0], 255);
  EXPECT_LT(folder[1], 100);
  EXPECT_GT(folder[3], 200);

  auto error = icon_pixmap_from_png(std::string(tray_icon_error_png()));
  ASSERT_TRUE(error);
  const auto* p = reinterpret_cast<const unsigned char*>(error->argb.data()) + (55 * 72 + 14) * 4;
  EXPECT_GT(p[1], 200);  // red
  EXPECT_LT(p[3], 100);
}

TEST(IconPixmap, BytesThatAreNoPictureAreRefused) {
  EXPECT_FALSE(icon_pixmap_from_png("not a png"));
  EXPECT_FALSE(icon_pixmap_from_png(""));
}

}  // namespace
}  // namespace orvanto
