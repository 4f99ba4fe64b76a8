#include "core/thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <vips/vips8>

#include "core/async_lock.h"
#include "core/logger.h"
#include "platform/process.h"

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

// ---- video frames, decoded by a helper program ------------------------------------------------

// The pixels of one frame that a preview may decode: the cap of pictures, at three bytes each.
// The helper refuses videos whose headers announce larger frames before decoding any.
constexpr std::int64_t kVideoFramePixelCap = kThumbnailMemoryCap / 3;
// What the helper may map: the pictures' budget for what it decodes, and 256 MiB for its
// libraries, stacks and heap (about 240 MiB are mapped before it reads a byte). A frame larger
// than its header said fails there, not in the program.
constexpr std::uint64_t kVideoFrameAddressSpace = kThumbnailMemoryCap + (256u << 20);
// An 8K frame takes under two seconds; a video that keeps the decoders busier is given up, so
// it cannot hold one of the preview slots.
constexpr std::chrono::seconds kVideoFrameTimeLimit{15};
constexpr const char* kVideoFrameHelper = "orvanto-video-frame";

// The helper: beside the running program (the build folder), else where the program's
// installation keeps it.
const std::optional<fs::path>& video_frame_helper() {
  static const std::optional<fs::path> helper = []() -> std::optional<fs::path> {
    std::error_code error;
    fs::path program_folder = fs::read_symlink("/proc/self/exe", error).parent_path();
    if (error) return std::nullopt;
    for (const fs::path& candidate :
         {program_folder / kVideoFrameHelper,
          program_folder.parent_path() / ORVANTO_VIDEO_FRAME_HELPER_DIR / kVideoFrameHelper}) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    log_warn(log_target::thumbnail, "thumb: {} 未找到, 视频没有预览", kVideoFrameHelper);
    return std::nullopt;
  }();
  return helper;
}

// The helper's answer, "P6\n<width> <height>\n255\n" and the RGB bytes: the pixels are left in
// `bytes` after the header is cut off. Nothing unless it is exactly that, fitting n x n.
std::optional<ThumbSize> read_rgb_frame(std::string& bytes, int n) {
  std::string_view rest = bytes;
  auto take = [&rest](std::string_view text) {
    if (!rest.starts_with(text)) return false;
    rest.remove_prefix(text.size());
    return true;
  };
  auto number = [&rest](int& value) {
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data()) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return true;
  };
  ThumbSize size;
  if (!take("P6\n") || !number(size.width) || !take(" ") || !number(size.height) ||
      !take("\n255\n")) {
    return std::nullopt;
  }
  if (size.width < 1 || size.height < 1 || size.width > n || size.height > n ||
      rest.size() !=
          static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 3) {
    return std::nullopt;
  }
  bytes.erase(0, bytes.size() - rest.size());
  return size;
}

// A frame at a tenth of the video, fitted into n x n. The helper decodes it in a process of its
// own, bounded in memory and time; any failure there is no preview. `pixels` holds the frame's
// bytes while the returned image is in use.
std::optional<VImage> video_frame_fitted(const fs::path& path, int n, std::string& pixels) {
  const auto& helper = video_frame_helper();
  if (!helper) return std::nullopt;
  // Non-blocking, so that a FIFO in the folder cannot stall the open; only files are read.
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file < 0) return std::nullopt;
  struct stat info {};
  bool regular = ::fstat(file, &info) == 0 && S_ISREG(info.st_mode);
  platform::ProcessResult result;
  if (regular) {
    platform::ProcessOptions options;
    options.standard_input = file;
#ifndef ORVANTO_NO_ADDRESS_SPACE_LIMIT
    options.address_space_limit = kVideoFrameAddressSpace;
#endif
    options.output_limit = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 3 + 64;
    result = platform::run_process(
        {helper->string(), std::to_string(n), std::to_string(kVideoFramePixelCap)},
        kVideoFrameTimeLimit, options);
  }
  ::close(file);
  if (!result.completed() || result.exit_code != 0) return std::nullopt;
  pixels = std::move(result.standard_output);
  auto size = read_rgb_frame(pixels, n);
  if (!size) return std::nullopt;
  VImage frame = VImage::new_from_memory(pixels.data(), pixels.size(), size->width, size->height, 3,
                                         VIPS_FORMAT_UCHAR);
  ThumbSize target = fit_thumbnail_size(size->width, size->height, n);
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
      std::string pixels;
      auto fitted = video_frame_fitted(path, n, pixels);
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
