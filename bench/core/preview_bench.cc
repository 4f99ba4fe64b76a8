// The phone's 256-px preview of a 12-megapixel JPEG, in process, against the vipsthumbnail tool.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "core/thumbnail.h"

namespace fs = std::filesystem;
using namespace orvanto;

int main() {
  fs::path dir = fs::temp_directory_path() / "orvanto-preview-bench";
  fs::create_directories(dir);
  fs::path photo = dir / "photo_4000x3000.jpg";
  if (!fs::exists(photo)) {
    // A busy test pattern compresses like a photo (several MB at quality 90).
    bench::shell("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 "
                 "-q:v 2 '" + photo.string() + "'");
  }
  std::size_t bytes = 0;
  (void)thumb_256_task(photo);  // library start-up, once per process
  double ours = bench::median_ms(9, [&] { bytes = thumb_256_task(photo)->size(); });
  double tool = bench::median_ms(9, [&] {
    bench::shell("vipsthumbnail '" + photo.string() + "' -s 256x256 -o '" +
                 (dir / "tool.jpg").string() + "[Q=75,strip]'");
  });
  std::printf("input: %s (%ju bytes)\n", photo.c_str(), static_cast<std::uintmax_t>(fs::file_size(photo)));
  std::printf("thumb_256_task (in process): %.1f ms, %zu bytes out\n", ours, bytes);
  std::printf("vipsthumbnail (process):     %.1f ms  (ratio ours/tool %.2f)\n", tool, ours / tool);
  return 0;
}
