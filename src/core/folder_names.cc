/*
 * Sets the naming rules for stored files and folders. sanitize_name strips forbidden characters
 * and trims, and shorten_name cuts names to a byte limit on a UTF-8 boundary while keeping a short
 * extension. stored_file_name combines the two so that the name plus ".partial" fits
 * kMaxNameBytes. Upload temp names carry a fixed hidden prefix, 16 random hex digits and the
 * partial suffix; is_upload_temp_name accepts exactly that shape.
 */
#include "core/folder_names.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "core/utf8.h"
#include "platform/secure_random.h"

namespace orvanto {

namespace {

bool is_forbidden(char c) {
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
    case '\0':
      return true;
    default:
      return false;
  }
}

int current_utc_year() {
  using namespace std::chrono;
  // Flooring to whole days before year_month_day gives the calendar year in UTC.
  auto days = floor<std::chrono::days>(system_clock::now());
  return static_cast<int>(year_month_day(sys_days(days)).year());
}

}  // namespace

std::string sanitize_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    if (!is_forbidden(c)) kept.push_back(c);
  }
  // Characters are removed before trimming, so " :x: " becomes " x " and then "x".
  return std::string(utf8::trim(kept));
}

bool is_dots_only(std::string_view name) {
  // An empty name also gives npos, so it counts as dots only.
  return name.find_first_not_of('.') == std::string_view::npos;
}

bool locale_prefers_chinese() {
  // The first variable that is set and valid UTF-8 decides; invalid values are skipped, and an
  // empty one returns false.
  for (const char* variable : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    std::string_view text(value);
    if (!utf8::is_valid(text)) continue;
    std::string lower(text);
    for (char& c : lower) {
      // ASCII-only lowering is enough to find "zh".
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower.find("zh") != std::string::npos;
  }
  return false;
}

std::string year_album_folder_name_for(std::string_view name, int year, bool chinese) {
  // {:04} pads the year, so 987 gives "0987".
  return chinese ? fmt::format("{:04}年手机相册 ({})", year, name)
                 : fmt::format("{:04}_Phone_Album ({})", year, name);
}

std::string year_album_folder_name(std::string_view name) {
  return year_album_folder_name_for(sanitize_name(name), current_utc_year(),
                                    locale_prefers_chinese());
}

std::string shorten_name(std::string_view name, std::size_t max_bytes, bool keep_extension) {
  // Example with max_bytes 10 and "abcdefghij.jpg" (14 bytes): ".jpg" is 4 bytes, within 10/2, so
  // it is kept and the stem is cut to 6, giving "abcdef.jpg". dot > 0 keeps ".bashrc" from
  // counting as an extension.
  if (name.size() <= max_bytes) return std::string(name);
  std::string_view extension;
  if (keep_extension) {
    auto dot = name.rfind('.');
    // An extension longer than half the room is not an extension worth keeping.
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= max_bytes / 2) {
      extension = name.substr(dot);
    }
  }
  std::string_view stem = name.substr(0, name.size() - extension.size());
  std::string result(utf8::cut_to_bytes(stem, max_bytes - extension.size()));
  result += extension;
  return result;
}

std::string stored_file_name(std::string_view id, std::string_view file_name) {
  std::string name = sanitize_name(id) + "__" + sanitize_name(file_name);
  // The limit is 255 - 8 = 247 bytes, leaving room for ".partial".
  name = shorten_name(name, kMaxNameBytes - kPartialSuffix.size(), true);
  // A finished file must never look like an unfinished upload, which the index skips:
  // "notes.partial" is kept as "notes_partial".
  if (name.ends_with(kPartialSuffix)) name[name.size() - kPartialSuffix.size()] = '_';
  return name;
}

namespace {
constexpr std::string_view kUploadTempPrefix = ".orvanto-upload-";
constexpr std::size_t kUploadTempRandomDigits = 16;
}  // namespace

std::string upload_temp_name() {
  // 8 random bytes print as 16 hex digits, two per byte.
  std::array<std::uint8_t, kUploadTempRandomDigits / 2> random{};
  platform::fill_secure_random(random);
  std::string name(kUploadTempPrefix);
  for (std::uint8_t byte : random) name += fmt::format("{:02x}", byte);
  name += kPartialSuffix;
  return name;
}

bool is_upload_temp_name(std::string_view name) {
  // The length check runs first: a 16-byte prefix, 16 digits and an 8-byte suffix make 40 bytes.
  if (name.size() != kUploadTempPrefix.size() + kUploadTempRandomDigits + kPartialSuffix.size() ||
      !name.starts_with(kUploadTempPrefix) || !name.ends_with(kPartialSuffix)) {
    return false;
  }
  std::string_view digits = name.substr(kUploadTempPrefix.size(), kUploadTempRandomDigits);
  // Only lower-case hex is accepted, matching the {:02x} output.
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_partial_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  // "a.partial" matches; ".partial", "a.PARTIAL" and "a.partial.jpg" do not.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "partial";
}

}  // namespace orvanto
