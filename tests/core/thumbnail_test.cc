#include "core/thumbnail.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <cstdlib>
#include <fstream>
#include <future>

#include "support/test_support.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;
using testing::run_task;
using testing::TempDir;
using vips::VImage;

const fs::path kImages = fs::path(ORVANTO_TEST_ASSETS) / "images";

struct Shape {
  int width = 0, height = 0, bands = 0;
  bool operator==(const Shape&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Shape& s) {
  return out << s.width << "x" << s.height << "x" << s.bands;
}

VImage decode(const std::string& jpeg) {
  // The loader reads the buffer lazily; copy the pixels before the text may go.
  return VImage::new_from_buffer(jpeg.data(), jpeg.size(), "").copy_memory();
}

std::optional<Shape> shape_of(const std::optional<std::string>& jpeg) {
  if (!jpeg) return std::nullopt;
  EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
  VImage image = decode(*jpeg);
  return Shape{image.width(), image.height(), image.bands()};
}

class ThumbnailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { VIPS_INIT("thumbnail_test"); }
};

TEST(FitThumbnailSize, ExactSizesOfTheFitRule) {
  struct Case {
    int w, h, n;
    ThumbSize out;
  };
  const Case cases[] = {
      {4000, 3000, 512, {512, 384}}, {4000, 3000, 256, {256, 192}}, {100, 50, 512, {512, 256}},
      {1, 5000, 512, {1, 512}},      {5000, 1, 256, {256, 1}},      {300, 200, 256, {256, 171}},
      {3, 2, 5, {5, 3}},  // 3.333 -> 3
      {2, 3, 5, {3, 5}},  // 3.333 -> 3
      {4, 3, 6, {6, 5}},  // 4.5 rounds away from zero
      {256, 256, 256, {256, 256}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_thumbnail_size(c.w, c.h, c.n), c.out) << c.w << "x" << c.h << " in " << c.n;
  }
}

TEST_F(ThumbnailTest, FixturesOnBothPaths) {
  struct Case {
    std::string file;
    std::optional<Shape> at256;  // thumb_256_task
    std::optional<Shape> at512;  // make_thumbnail(512)
  };
  const Case cases[] = {
      {"photo_400x300.jpg", Shape{256, 192, 3}, Shape{512, 384, 3}},
      {"photo_400x300.png", Shape{256, 192, 3}, Shape{512, 384, 3}},
      {"photo_400x300.webp", Shape{256, 192, 3}, Shape{512, 384, 3}},
      {"photo_400x300.tif", Shape{256, 192, 3}, Shape{512, 384, 3}},
      // Stored landscape, shown portrait by its EXIF orientation.
      {"portrait_orientation6.jpg", Shape{171, 256, 3}, Shape{341, 512, 3}},
      // Grey stays grey only on the phone's path; 16-bit comes down to 8.
      {"grey_64x32.png", Shape{256, 128, 1}, Shape{512, 256, 3}},
      {"grey16_64x32.png", Shape{256, 128, 1}, Shape{512, 256, 3}},
      {"alpha_100x50.png", Shape{256, 128, 3}, Shape{512, 256, 3}},
      // Only the dashboard's path has the HEIF and video fallbacks.
      {"photo_400x300.heic", std::nullopt, Shape{512, 384, 3}},
      {"clip_320x240.mp4", std::nullopt, Shape{512, 384, 3}},
      {"missing.jpg", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(shape_of(thumb_256_task(kImages / c.file)), c.at256);
    EXPECT_EQ(shape_of(make_thumbnail(kImages / c.file, 512)), c.at512);
  }
}

TEST_F(ThumbnailTest, LoaderIsChosenByExtensionNotContent) {
  TempDir dir;
  fs::copy_file(kImages / "photo_400x300.jpg", dir / "abc__IMG_1.png");
  fs::copy_file(kImages / "photo_400x300.jpg", dir / "abc__IMG_2.JPG");
  fs::copy_file(kImages / "photo_400x300.jpg", dir / "abc__IMG_3.bmp");
  testing::write_file(dir / "abc__broken.jpg", "not a picture");
  testing::write_file(dir / "abc__broken.mp4", "not a video");
  for (const char* name :
       {"abc__IMG_1.png", "abc__IMG_3.bmp", "abc__broken.jpg", "abc__broken.mp4"}) {
    EXPECT_FALSE(thumb_256_task(dir / name)) << name;
    EXPECT_FALSE(make_thumbnail(dir / name, 512)) << name;
  }
  EXPECT_EQ(shape_of(thumb_256_task(dir / "abc__IMG_2.JPG")), (Shape{256, 192, 3}));
}

TEST_F(ThumbnailTest, TransparentPixelsKeepTheirColourAndQualityDiffersPerPath) {
  VImage small = decode(*thumb_256_task(kImages / "alpha_100x50.png"));
  auto left = small.getpoint(10, 64);
  auto right = small.getpoint(245, 64);
  EXPECT_LT(left[0], 60);  // opaque blue
  EXPECT_GT(left[2], 190);
  EXPECT_GT(right[0], 190);  // transparent, holding red: not blended to black or white
  EXPECT_LT(right[1], 60);
  EXPECT_LT(right[2], 60);

  // The same picture at the same size is larger at quality 82 than at 75.
  TempDir dir;
  auto noise = [] { return VImage::gaussnoise(256, 192).cast(VIPS_FORMAT_UCHAR); };
  VImage::bandjoin({noise(), noise(), noise()})
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .pngsave((dir / "noise.png").c_str());
  auto at75 = thumb_256_task(dir / "noise.png");
  auto at82 = make_thumbnail(dir / "noise.png", 256);
  ASSERT_TRUE(at75 && at82);
  EXPECT_LT(at75->size(), at82->size());
}

TEST_F(ThumbnailTest, LargePicturesAndThinStripsAndTheMemoryCap) {
  TempDir dir;
  VImage::black(4000, 3000, VImage::option()->set("bands", 3)).jpegsave((dir / "12mp.jpg").c_str());
  EXPECT_EQ(shape_of(thumb_256_task(dir / "12mp.jpg")), (Shape{256, 192, 3}));
  EXPECT_EQ(shape_of(make_thumbnail(dir / "12mp.jpg", 512)), (Shape{512, 384, 3}));

  VImage::black(1, 5000).pngsave((dir / "strip.png").c_str());
  EXPECT_EQ(shape_of(make_thumbnail(dir / "strip.png", 512)), (Shape{1, 512, 3}));

  // 18000 x 10000 x 3 bytes is past the 512 MiB cap. The JPEG itself is small and libvips could
  // shrink it on load, so only the header test refuses it.
  VImage::black(18000, 10000, VImage::option()->set("bands", 3))
      .jpegsave((dir / "huge.jpg").c_str());
  EXPECT_FALSE(thumb_256_task(dir / "huge.jpg"));
  EXPECT_FALSE(make_thumbnail(dir / "huge.jpg", 512));
}

// A video of one JPEG frame, made by ffmpeg from a picture without decoding it.
bool make_one_frame_video(const fs::path& picture, const fs::path& video) {
  std::string command = "ffmpeg -v quiet -y -i '" + picture.string() +
                        "' -c:v copy -frames:v 1 '" + video.string() + "'";
  return std::system(command.c_str()) == 0 && fs::exists(video);
}

// A 16000 x 16000 frame (a 3 MB file) needs 768 MB as RGB: past the pictures' cap, so the
// video is refused before a frame is decoded; the same video at 640 x 480 gets its preview.
TEST_F(ThumbnailTest, VideoFramesPastTheMemoryCapAreRefusedUndecoded) {
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  VImage::black(640, 480).jpegsave((dir / "small.jpg").c_str());
  VImage::black(16000, 16000).jpegsave((dir / "huge.jpg").c_str());
  ASSERT_TRUE(make_one_frame_video(dir / "small.jpg", dir / "abc__small.avi"));
  ASSERT_TRUE(make_one_frame_video(dir / "huge.jpg", dir / "abc__huge.avi"));
  EXPECT_EQ(shape_of(make_thumbnail(dir / "abc__small.avi", 512)), (Shape{512, 384, 3}));
  EXPECT_FALSE(make_thumbnail(dir / "abc__huge.avi", 512));
  EXPECT_FALSE(run_task(storage_thumb_data_url(dir.path(), "abc__huge.avi")));
}

// The peak of this process's resident memory, in MiB, since the last reset_peak_memory().
long peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The container and the first frame say 320 x 240; the frame at a tenth of the video, where
// the preview is taken, is 16000 x 16000 (a 256 MB picture, in a 27 MB file that ffmpeg made
// from JPEGs without decoding them). What a preview decodes is bounded, not what the header
// says: the frame is never decoded in the program's memory, and what comes back is a preview
// (of a frame that fitted the bound) or nothing.
TEST_F(ThumbnailTest, AVideoWithHugeLaterFramesIsBoundedByWhatItDecodes) {
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  VImage::black(320, 240, VImage::option()->set("bands", 3)).jpegsave((dir / "f01.jpg").c_str());
  VImage::black(16000, 16000).jpegsave((dir / "huge.jpg").c_str());
  for (int i = 2; i <= 10; ++i) {
    fs::create_symlink(dir / "huge.jpg", dir / fmt::format("f{:02}.jpg", i));
  }
  std::string command = "ffmpeg -v quiet -y -framerate 1 -i '" + (dir / "f%02d.jpg").string() +
                        "' -c:v copy '" + (dir / "abc__two.avi").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  reset_peak_memory();
  long before = peak_memory_mib();
  auto preview = make_thumbnail(dir / "abc__two.avi", 512);
  EXPECT_LT(peak_memory_mib() - before, 64);
  if (auto shape = shape_of(preview)) {
    EXPECT_TRUE(*shape == (Shape{512, 512, 3}) || *shape == (Shape{512, 384, 3})) << *shape;
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

TEST_F(ThumbnailTest, PreviewsStayInsideTheStorageRoot) {
  TempDir dir;
  fs::path root = dir / "storage";
  fs::path sibling = dir / "storage-other";
  fs::create_directories(root / "P");
  fs::create_directories(sibling);
  fs::copy_file(kImages / "photo_400x300.jpg", root / "P/in__a.jpg");
  fs::copy_file(kImages / "photo_400x300.jpg", sibling / "out__a.jpg");
  fs::create_symlink(sibling / "out__a.jpg", root / "P/link__a.jpg");

  struct Case {
    std::string rel_path;
    bool served;
  };
  const Case cases[] = {
      {"P/in__a.jpg", true},
      {"P/../P/in__a.jpg", true},
      {"../storage-other/out__a.jpg", false},
      {"P/link__a.jpg", false},
      {(sibling / "out__a.jpg").string(), false},
      {"P/missing__a.jpg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_in_storage(root, c.rel_path).has_value(), c.served) << c.rel_path;
  }

  // The served forms, many at once: they queue for the shared decode slots and all finish.
  asio::io_context io;
  std::vector<std::future<std::optional<std::string>>> phone, dashboard;
  for (int i = 0; i < 8; ++i) {
    phone.push_back(asio::co_spawn(io, storage_thumb_256(root, "P/in__a.jpg"), asio::use_future));
    dashboard.push_back(
        asio::co_spawn(io, storage_thumb_data_url(root, "P/in__a.jpg"), asio::use_future));
  }
  phone.push_back(asio::co_spawn(io, storage_thumb_256(root, "P/link__a.jpg"), asio::use_future));
  io.run();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(shape_of(phone[i].get()), (Shape{256, 192, 3}));
    auto url = dashboard[i].get();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  }
  EXPECT_FALSE(phone.back().get());
}

}  // namespace
}  // namespace orvanto
