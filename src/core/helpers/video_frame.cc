// orvanto-video-frame: one frame of the video on standard input, taken at a tenth of its length
// and fitted into n x n, written to standard output as a binary PPM ("P6"). The program runs it
// as a short-lived child with an address-space limit and a time limit (core/thumbnail.cc), so
// whatever a video makes the decoders do stays in this process.
//
// Usage: orvanto-video-frame <n> <max-pixels>; exits 0 with the picture, 1 without one, 2 on
// wrong arguments.
#include <libffmpegthumbnailer/videothumbnailer.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace {

// The video, read through this process's own standard input (a regular file the program
// opened): the decoders can seek in it, and no path of the storage folder is resolved here.
constexpr const char* kInput = "/proc/self/fd/0";

// Whether the file's frames fit `max_pixels`, judged before any picture is decoded at full size:
// the sizes come from the container and the streams' headers. Where a decoder has to run to
// learn a size, it refuses frames past the cap instead of making them. A later frame may still
// be larger than its header says; the address-space limit of this process bounds that one.
bool frames_fit(std::int64_t max_pixels) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, kInput, nullptr, nullptr) != 0) return false;
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&format,
                                                                        avformat_close_input);
  std::vector<AVDictionary*> options(format->nb_streams, nullptr);
  for (auto& stream_options : options) {
    av_dict_set_int(&stream_options, "max_pixels", max_pixels, 0);
    av_dict_set(&stream_options, "threads", "1", 0);
  }
  int found = avformat_find_stream_info(format, options.empty() ? nullptr : options.data());
  for (auto& stream_options : options) av_dict_free(&stream_options);
  if (found < 0) return false;
  bool any_video = false;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* codec = format->streams[i]->codecpar;
    if (codec->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (codec->width <= 0 || codec->height <= 0) return false;
    if (static_cast<std::int64_t>(codec->width) * codec->height > max_pixels) return false;
    any_video = true;
  }
  return any_video;
}

bool write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int n = std::atoi(argv[1]);
  long long max_pixels = std::atoll(argv[2]);
  if (n < 1 || n > 4096 || max_pixels < 1) return 2;
  // One allocator arena and one decoding thread: each further arena reserves 64 MiB of the
  // limited address space, and each decoding thread a stack and frames of its own, so the
  // memory a frame takes does not grow with the machine's cores.
  mallopt(M_ARENA_MAX, 1);
  av_cpu_force_count(1);
  av_log_set_level(AV_LOG_QUIET);
  if (!frames_fit(max_pixels)) return 1;
  try {
    ffmpegthumbnailer::VideoThumbnailer thumbnailer(n, false, true, 8, false);
    thumbnailer.setSeekPercentage(10);
    thumbnailer.setLogCallback([](ThumbnailerLogLevel, const std::string&) {});
    std::vector<uint8_t> rgb;
    ffmpegthumbnailer::VideoFrameInfo info =
        thumbnailer.generateThumbnail(kInput, ThumbnailerImageType::Rgb, rgb);
    if (info.width <= 0 || info.height <= 0 || info.width > n || info.height > n ||
        rgb.size() !=
            static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height) * 3) {
      return 1;
    }
    std::string picture =
        "P6\n" + std::to_string(info.width) + " " + std::to_string(info.height) + "\n255\n";
    picture.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    return write_all(picture) ? 0 : 1;
  } catch (const std::exception&) {
    return 1;
  }
}
