// The pairing code's symbol and picture: level L kept, module size, the SVG's shape.
#include "desktop/command_pairing.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvanto {
namespace {

// The picture is the module size times the symbol's side plus a four-module quiet zone on each
// edge. For 21 modules, 29 × 7 = 203 is under 220, so 8 is chosen, giving 232. At 300 modules, a
// module of 1 pixel already exceeds 220.
TEST(PairingCode, ModulesAreSizedToTheSmallestPictureOfAtLeast220Pixels) {
  struct Case {
    int size;
    int module;
    int picture;
  };
  for (Case c : {Case{21, 8, 232}, Case{29, 6, 222}, Case{25, 7, 231}, Case{53, 4, 244},
                 Case{177, 2, 370}, Case{300, 1, 308}}) {
    EXPECT_EQ(qr_module_pixels(c.size), c.module) << c.size;
    EXPECT_EQ((c.size + 8) * qr_module_pixels(c.size), c.picture) << c.size;
  }
}

// With a four-module quiet zone and 8-pixel modules, module (0, 0) starts at 32 and module (20,
// 20) at 24 × 8 = 192. Each dark module becomes one 8-by-8 square in a single path.
TEST(PairingCode, SvgDrawsEachDarkModuleInsideTheQuietZone) {
  QrModules symbol;
  symbol.size = 21;
  symbol.dark.assign(21 * 21, false);
  symbol.dark[0] = true;             // (0, 0)
  symbol.dark[20 * 21 + 20] = true;  // (20, 20)
  EXPECT_EQ(qr_svg(symbol),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"232\" "
            "height=\"232\" viewBox=\"0 0 232 232\" shape-rendering=\"crispEdges\">"
            "<rect x=\"0\" y=\"0\" width=\"232\" height=\"232\" fill=\"#fff\"/>"
            "<path d=\"M32,32h8v8h-8z M192,192h8v8h-8z\" fill=\"#000\"/></svg>");
}

TEST(PairingCode, ShortPayloadsTakeVersionOneAtLevelLAndTooLongOnesFail) {
  // 17 bytes fit version 1 only at level L (the next level holds 14).
  auto small = encode_qr("abcdefghijklmnopq");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->size, 21);
  // 3000 bytes exceed what the largest symbol holds at level L, so encoding returns an error
  // instead of a symbol.
  auto large = encode_qr(std::string(3000, 'x'));
  EXPECT_FALSE(large);
}

}  // namespace
}  // namespace orvanto
