/*
 * Works out where an uploaded file is stored: the levels below the configured root, picked by
 * folder mode, and the temporary and final paths in that folder. Each name level goes through
 * folder_level. The date layout turns a time into a UTC year and month with day-number arithmetic,
 * and uses the current time when the file's own time is missing or out of range. The file-time
 * helpers run inline or as a job on the blocking pool.
 */
#include "http/upload_target.h"

#include <fmt/format.h>

#include "core/folder_names.h"
#include "platform/file_times.h"

namespace orvanto {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (any 64-bit range we need).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the previous year, so a leap day ends the
  // year. Tracing 1970-01-01 through the steps gives exactly 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, kept to the year and month; day 0 gives 1970 and 1.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// The last millisecond of the year 262143, the end of the calendar's range.
const std::int64_t kLastFileTimeMs = days_from_civil(262144, 1, 1) * 86'400'000 - 1;

// A name level: sanitised, never made of full stops only, cut to fit a file name.
std::string folder_level(std::string_view name) {
  // A name made only of full stops, such as "..", becomes empty, so the caller adds no level for
  // it.
  std::string clean = sanitize_name(name);
  if (is_dots_only(clean)) return {};
  return shorten_name(clean, kMaxNameBytes, false);
}

}  // namespace

std::pair<std::string, std::string> utc_year_month(std::int64_t ms) {
  // Rounds toward minus infinity so times before 1970 fall on the right day: -1 ms gives day -1,
  // which is 1969-12, while 86'399'999 gives day 0.
  std::int64_t days = ms >= 0 ? ms / 86'400'000 : -((-ms + 86'399'999) / 86'400'000);
  std::int64_t year = 0;
  unsigned month = 0;
  civil_from_days(days, year, month);
  // 2024 gives "2024", 7 gives "0007", and 10000 gives "+10000".
  std::string year_text = year > 9999 ? fmt::format("+{}", year) : fmt::format("{:04}", year);
  return {year_text, fmt::format("{:02}", month)};
}

UploadTarget choose_upload_target(const std::string& root, std::string_view folder_mode,
                                  std::string_view client_name, const FileDto& file,
                                  std::int64_t now_ms) {
  UploadTarget target;
  target.device_folder = folder_level(client_name);
  target.root = std::filesystem::path(root);
  std::filesystem::path device_levels;
  // An empty device name adds no level, so the date and album layouts start right under root.
  if (!target.device_folder.empty()) device_levels /= target.device_folder;
  auto year_album = [&] {
    return std::filesystem::path(
        shorten_name(year_album_folder_name(client_name), kMaxNameBytes, false));
  };

  if (folder_mode == "date") {
    std::int64_t when = now_ms;
    // Zero, negative and out-of-range times use now_ms instead.
    if (file.mtime_ms && *file.mtime_ms >= 1 && *file.mtime_ms <= kLastFileTimeMs) {
      when = *file.mtime_ms;
    }
    auto [year, month] = utc_year_month(when);
    target.levels = device_levels / year / month;
  } else if (folder_mode == "album") {
    std::string album = file.album_name ? folder_level(*file.album_name) : std::string();
    // The year-album fallback has no device level.
    target.levels = album.empty() ? year_album() : device_levels / album;
  } else {
    target.levels = year_album();
  }
  target.folder = target.root / target.levels;
  target.stored_name = stored_file_name(file.id, file.file_name);
  target.temp_name = upload_temp_name();
  target.final_path = target.folder / target.stored_name;
  target.temp_path = target.folder / target.temp_name;
  return target;
}

void set_file_mtime(const std::filesystem::path& path, std::uint64_t ms) {
  std::error_code ignored;  // a file whose time cannot be set is still stored
  (void)platform::set_modified_ms(path, static_cast<std::int64_t>(ms), ignored);
}

Task<void> set_file_mtime_task(std::filesystem::path path, std::uint64_t ms) {
  // The path is moved into the job so the job owns its own copy while it runs on the blocking
  // pool.
  auto job = [path = std::move(path), ms] { set_file_mtime(path, ms); };
  co_await run_blocking(std::move(job));
}

}  // namespace orvanto
