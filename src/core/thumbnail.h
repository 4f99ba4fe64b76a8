// Small JPEG previews of stored files, made on demand and never cached: 256 px for the phone
// (decoders only, grey stays grey, quality 75) and 512 px for the dashboard (colour, quality 82,
// with HEIC/HEIF and video previews as fallback).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"

namespace orvanto {

// Images whose header announces more than this many bytes of pixels are refused undecoded, and
// so are videos whose headers announce frames that would take more as RGB (three bytes a pixel).
// A video's frame is decoded by a helper program in a child process whose address space holds
// this much beside the helper's own code, so a frame larger than its header said cannot take
// more either.
inline constexpr std::size_t kThumbnailMemoryCap = 536870912;
// Previews decoded at once, phone and dashboard together.
inline constexpr int kConcurrentPreviews = 3;

// The exact output size for a width x height image fitted into n x n: scaled by
// min(n/width, n/height), each side rounded half away from zero, at least 1.
struct ThumbSize {
  int width = 0;
  int height = 0;
  bool operator==(const ThumbSize&) const = default;
};
[[nodiscard]] ThumbSize fit_thumbnail_size(int width, int height, int n);

// Blocking calls; run them on the blocking pool. Every failure gives nothing.
// A colour JPEG fitting n x n at quality 82; decoders chosen by extension, then the HEIF loader
// (.heic/.heif) or a video frame (video extensions) when the decoders cannot make one.
[[nodiscard]] std::optional<std::string> make_thumbnail(const std::filesystem::path& path, int n);
// Standard base64 (with padding) of make_thumbnail(path, 512).
[[nodiscard]] std::optional<std::string> thumb_base64_task(const std::filesystem::path& path);
// A JPEG fitting 256 x 256 at quality 75 from the decoders only; grey images stay grey.
[[nodiscard]] std::optional<std::string> thumb_256_task(const std::filesystem::path& path);

// storage_root joined with rel_path ("/"-separated), resolved (links followed); none when either
// cannot be resolved or the file lies outside the resolved root (compared by components).
[[nodiscard]] std::optional<std::filesystem::path> resolve_in_storage(
    const std::filesystem::path& storage_root, std::string_view rel_path);

// The previews the program serves: resolved inside the storage root, made on the blocking pool,
// at most kConcurrentPreviews at once (waiting callers suspend, they do not hold a thread).
// The phone's preview: JPEG bytes of thumb_256_task.
Task<std::optional<std::string>> storage_thumb_256(std::filesystem::path storage_root,
                                                   std::string rel_path);
// The dashboard's preview: "data:image/jpeg;base64," followed by thumb_base64_task's text.
Task<std::optional<std::string>> storage_thumb_data_url(std::filesystem::path storage_root,
                                                        std::string rel_path);

// Standard base64 with "=" padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace orvanto
