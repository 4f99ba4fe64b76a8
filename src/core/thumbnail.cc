#include "core/thumbnail.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <libffmpegthumbnailer/videothumbnailer.h>
#include <vips/vips8>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "core/async_lock.h"
#include "core/logger.h"

namespace orvanto {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// ---- libvips set-up -------------------------------------------------------------------------

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("orvanto") != 0) vips_error_clear();
    // Every preview reads a different file once; a cache only holds memory.
    vips_cache_set_max(0);
  });
}

// ---- which decoder a file gets ----------------------------------------------------------------

enum class Kind { None, Png, Jpeg, Webp, Tiff, Heif, Video };

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

Kind kind_of(const fs::path& path) {
  static const std::vector<std::pair<std::string_view, Kind>> kTable = {
      {"png", Kind::Png},    {"apng", Kind::Png},   {"jpg", Kind::Jpeg},  {"jpeg", Kind::Jpeg},
      {"jfif", Kind::Jpeg},  {"webp", Kind::Webp},  {"tif", Kind::Tiff},  {"tiff", Kind::Tiff},
      {"heic", Kind::Heif},  {"heif", Kind::Heif},  {"mp4", Kind::Video}, {"m4v", Kind::Video},
      {"mov", Kind::Video},  {"3gp", Kind::Video},  {"3g2", Kind::Video}, {"mkv", Kind::Video},
      {"webm", Kind::Video}, {"avi", Kind::Video},  {"wmv", Kind::Video}, {"mts", Kind::Video},
      {"m2ts", Kind::Video}, {"mpg", Kind::Video},  {"mpeg", Kind::Video}, {"flv", Kind::Video},
  };
  std::string ext = lower_extension(path);
  for (const auto& [name, kind] : kTable) {
    if (ext == name) return kind;
  }
  return Kind::None;
}

bool is_decodable(Kind kind) {
  return kind == Kind::Png || kind == Kind::Jpeg || kind == Kind::Webp || kind == Kind::Tiff;
}

// The loader vips would pick by content must be the one the extension names: a JPEG stored as
// ".png" fails like a PNG decoder would fail on it.
bool content_matches(const fs::path& path, Kind kind) {
  // The name is the loader's type name, e.g. "VipsForeignLoadJpegFile".
  const char* loader = vips_foreign_find_load(path.c_str());
  if (loader == nullptr) {
    vips_error_clear();
    return false;
  }
  std::string_view name(loader);
  switch (kind) {
    case Kind::Png:
      return name == "VipsForeignLoadPngFile";
    case Kind::Jpeg:
      return name == "VipsForeignLoadJpegFile";
    case Kind::Webp:
      return name == "VipsForeignLoadWebpFile";
    case Kind::Tiff:
      return name == "VipsForeignLoadTiffFile";
    case Kind::Heif:
      return name == "VipsForeignLoadHeifFile";
    default:
      return false;
  }
}

// ---- scaling and encoding ---------------------------------------------------------------------

enum class Colour { AlwaysRgb, KeepGrey };

VImage to_jpeg_bands(VImage image, Colour colour) {
  if (image.has_alpha()) image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
  bool grey = image.bands() < 3;
  if (grey && colour == Colour::KeepGrey) {
    image = image.colourspace(VIPS_INTERPRETATION_B_W);
  } else if (grey) {
    image = image.colourspace(VIPS_INTERPRETATION_B_W);
    image = VImage::bandjoin({image, image, image})
                .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  } else {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

std::string encode_jpeg(const VImage& image, int quality) {
  VipsBlob* blob = image.jpegsave_buffer(
      VImage::option()->set("Q", quality)->set("strip", true)->set("optimize_coding", true));
  std::size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string bytes(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

// Dimensions as they will be shown: orientations 5 to 8 turn the picture by a quarter.
ThumbSize upright_size(const VImage& header) {
  int width = header.width();
  int height = header.height();
  if (header.get_typeof(VIPS_META_ORIENTATION) != 0) {
    int orientation = header.get_int(VIPS_META_ORIENTATION);
    if (orientation >= 5 && orientation <= 8) std::swap(width, height);
  }
  return {width, height};
}

bool over_memory_cap(const VImage& header) {
  auto bytes = static_cast<unsigned __int128>(header.width()) *
               static_cast<unsigned __int128>(header.height()) *
               static_cast<unsigned __int128>(header.bands()) *
               static_cast<unsigned __int128>(vips_format_sizeof(header.format()));
  return bytes > kThumbnailMemoryCap;
}

// Decodes the image file, fitted into n x n and turned upright; the alpha channel is dropped
// before scaling so transparent pixels keep their own colour.
std::optional<VImage> decode_fitted(const fs::path& path, Kind kind, int n) {
  if (!content_matches(path, kind)) return std::nullopt;
  VImage header = VImage::new_from_file(path.c_str(),
                                        VImage::option()
                                            ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                            ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
  if (over_memory_cap(header)) return std::nullopt;
  ThumbSize upright = upright_size(header);
  ThumbSize target = fit_thumbnail_size(upright.width, upright.height, n);
  auto size_options = [&] {
    return VImage::option()
        ->set("height", target.height)
        ->set("size", VIPS_SIZE_FORCE)
        ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  };
  if (header.has_alpha()) {
    VImage opaque = header.extract_band(0, VImage::option()->set("n", header.bands() - 1));
    auto options = VImage::option()->set("height", target.height)->set("size", VIPS_SIZE_FORCE);
    return opaque.thumbnail_image(target.width, options);
  }
  return VImage::thumbnail(path.c_str(), target.width, size_options());
}

// The pixels of one frame that a preview may decode: the cap of pictures, at three bytes each.
constexpr std::int64_t kVideoFramePixelCap = kThumbnailMemoryCap / 3;

// Whether the file's frames fit the cap, judged before any picture is decoded at full size:
// the sizes come from the container and the streams' headers. Where a decoder has to run to
// learn a size, it refuses frames past the cap instead of making them. A file whose size
// cannot be learnt does not fit.
bool video_frames_fit_cap(const fs::path& path) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return false;
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&format,
                                                                       avformat_close_input);
  std::vector<AVDictionary*> options(format->nb_streams, nullptr);
  for (auto& stream_options : options) {
    av_dict_set_int(&stream_options, "max_pixels", kVideoFramePixelCap, 0);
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
    if (static_cast<std::int64_t>(codec->width) * codec->height > kVideoFramePixelCap) {
      return false;
    }
    any_video = true;
  }
  return any_video;
}

std::optional<VImage> video_frame_fitted(const fs::path& path, int n, std::vector<uint8_t>& rgb) {
  if (!video_frames_fit_cap(path)) return std::nullopt;
  ffmpegthumbnailer::VideoThumbnailer thumbnailer(n, false, true, 8, false);
  thumbnailer.setSeekPercentage(10);
  thumbnailer.setLogCallback([](ThumbnailerLogLevel, const std::string&) {});
  ffmpegthumbnailer::VideoFrameInfo info =
      thumbnailer.generateThumbnail(path.string(), ThumbnailerImageType::Rgb, rgb);
  if (info.width <= 0 || info.height <= 0 ||
      rgb.size() < static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height) * 3) {
    return std::nullopt;
  }
  VImage frame = VImage::new_from_memory(rgb.data(), rgb.size(), info.width, info.height, 3,
                                         VIPS_FORMAT_UCHAR);
  ThumbSize target = fit_thumbnail_size(info.width, info.height, n);
  return frame.thumbnail_image(
      target.width, VImage::option()->set("height", target.height)->set("size", VIPS_SIZE_FORCE));
}

// Runs one preview; any failure of the libraries gives nothing.
template <class F>
std::optional<std::string> guarded(F make) {
  try {
    return make();
  } catch (const std::exception&) {
    vips_error_clear();
    return std::nullopt;
  }
}

// ---- the shared limit on previews decoded at once --------------------------------------------

AsyncSemaphore& preview_permits() {
  static auto* permits = new AsyncSemaphore(kConcurrentPreviews);
  return *permits;
}

struct PermitRelease {
  ~PermitRelease() { preview_permits().release(); }
};

template <class F>
Task<std::optional<std::string>> limited_preview(F job) {
  co_await preview_permits().acquire();
  PermitRelease release;
  co_return co_await run_blocking(std::move(job));
}

}  // namespace

ThumbSize fit_thumbnail_size(int width, int height, int n) {
  if (width <= 0 || height <= 0 || n <= 0) return {1, 1};
  double factor = std::min(static_cast<double>(n) / width, static_cast<double>(n) / height);
  auto side = [factor](int length) {
    return std::max(1, static_cast<int>(std::round(length * factor)));
  };
  return {side(width), side(height)};
}

std::optional<std::string> make_thumbnail(const fs::path& path, int n) {
  ensure_vips();
  Kind kind = kind_of(path);
  return guarded([&]() -> std::optional<std::string> {
    if (is_decodable(kind) || kind == Kind::Heif) {
      auto fitted = decode_fitted(path, kind, n);
      if (!fitted) return std::nullopt;
      return encode_jpeg(to_jpeg_bands(*fitted, Colour::AlwaysRgb), 82);
    }
    if (kind == Kind::Video) {
      std::vector<uint8_t> rgb;
      auto fitted = video_frame_fitted(path, n, rgb);
      if (!fitted) return std::nullopt;
      return encode_jpeg(to_jpeg_bands(*fitted, Colour::AlwaysRgb), 82);
    }
    return std::nullopt;
  });
}

std::optional<std::string> thumb_base64_task(const fs::path& path) {
  auto jpeg = make_thumbnail(path, 512);
  if (!jpeg) return std::nullopt;
  return base64_encode(*jpeg);
}

std::optional<std::string> thumb_256_task(const fs::path& path) {
  ensure_vips();
  Kind kind = kind_of(path);
  if (!is_decodable(kind)) return std::nullopt;
  return guarded([&]() -> std::optional<std::string> {
    auto fitted = decode_fitted(path, kind, 256);
    if (!fitted) return std::nullopt;
    return encode_jpeg(to_jpeg_bands(*fitted, Colour::KeepGrey), 75);
  });
}

std::optional<fs::path> resolve_in_storage(const fs::path& storage_root,
                                           std::string_view rel_path) {
  std::error_code error;
  fs::path root = fs::canonical(storage_root, error);
  if (error) return std::nullopt;
  fs::path file = fs::canonical(storage_root / fs::path(rel_path), error);
  if (error) return std::nullopt;
  auto file_part = file.begin();
  for (const auto& root_part : root) {
    if (file_part == file.end() || *file_part != root_part) return std::nullopt;
    ++file_part;
  }
  return file;
}

Task<std::optional<std::string>> storage_thumb_256(fs::path storage_root, std::string rel_path) {
  auto job = [root = std::move(storage_root), rel = std::move(rel_path)]()
      -> std::optional<std::string> {
    auto path = resolve_in_storage(root, rel);
    if (!path) return std::nullopt;
    return thumb_256_task(*path);
  };
  co_return co_await limited_preview(std::move(job));
}

Task<std::optional<std::string>> storage_thumb_data_url(fs::path storage_root,
                                                        std::string rel_path) {
  auto job = [root = std::move(storage_root), rel = std::move(rel_path)]()
      -> std::optional<std::string> {
    auto path = resolve_in_storage(root, rel);
    if (!path) return std::nullopt;
    auto text = thumb_base64_task(*path);
    if (!text) return std::nullopt;
    return "data:image/jpeg;base64," + *text;
  };
  co_return co_await limited_preview(std::move(job));
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

}  // namespace orvanto
