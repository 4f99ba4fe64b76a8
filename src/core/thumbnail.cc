#include "core/thumbnail.h"

namespace orvanto {

ThumbSize fit_thumbnail_size(int, int, int) { return {}; }
std::optional<std::string> make_thumbnail(const std::filesystem::path&, int) { return {}; }
std::optional<std::string> thumb_base64_task(const std::filesystem::path&) { return {}; }
std::optional<std::string> thumb_256_task(const std::filesystem::path&) { return {}; }
std::optional<std::filesystem::path> resolve_in_storage(const std::filesystem::path&,
                                                        std::string_view) {
  return {};
}
Task<std::optional<std::string>> storage_thumb_256(std::filesystem::path, std::string) {
  co_return std::nullopt;
}
Task<std::optional<std::string>> storage_thumb_data_url(std::filesystem::path, std::string) {
  co_return std::nullopt;
}
std::string base64_encode(std::string_view) { return {}; }

}  // namespace orvanto
