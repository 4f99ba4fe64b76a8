/*
 * Builds default device names and the default storage path. A random name draws an adjective row
 * and a fruit row (0-7 each) from a per-thread generator seeded with platform secure random bytes.
 * It formats them in one of nine table columns, with the fruit's emoji. The host-name path strips
 * trailing ".local"s and trims, falling back to a random name in the current UI language. The
 * storage path tries USERPROFILE's Pictures, then the platform Pictures folder, then the current
 * directory, each with the product folder appended.
 */
#include "core/device_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <random>

#include "core/ui_language.h"
#include "core/utf8.h"
#include "platform/app_folders.h"
#include "platform/host_name.h"
#include "platform/secure_random.h"

namespace orvanto {
namespace {

using Row = std::array<std::string_view, 9>;  // one text per UI language, in index order
constexpr const char* kProductFolder = "Orvanto";

// Each row holds nine texts in language-index order; the adjective row and the fruit row are drawn
// independently.
constexpr std::array<Row, 8> kAdjectives = {{
    {"炽热", "熾熱", "Fiery", "熱い", "Feurig", "Ardiente", "Ardent", "뜨거운", "Ardente"},
    {"明亮", "明亮", "Bright", "明るい", "Hell", "Brillante", "Clair", "밝은", "Brilhante"},
    {"沉稳", "沉穩", "Steady", "静かな", "Ruhig", "Sereno", "Serein", "차분한", "Sereno"},
    {"轻快", "輕快", "Swift", "素早い", "Flink", "Veloz", "Rapide", "빠른", "Veloz"},
    {"神秘", "神祕", "Mystic", "神秘の", "Mystisch", "Místico", "Mystique", "신비한", "Místico"},
    {"温柔", "溫柔", "Gentle", "優しい", "Sanft", "Suave", "Doux", "부드러운", "Suave"},
    {"锐利", "銳利", "Sharp", "鋭い", "Scharf", "Agudo", "Vif", "예리한", "Afiado"},
    {"闪亮", "閃亮", "Shiny", "輝く", "Glänzend", "Reluciente", "Brillant", "빛나는", "Reluzente"},
}};

constexpr std::array<Row, 8> kFruits = {{
    {"苹果", "蘋果", "Apple", "リンゴ", "Apfel", "Manzana", "Pomme", "사과", "Maçã"},
    {"香蕉", "香蕉", "Banana", "バナナ", "Banane", "Plátano", "Banane", "바나나", "Banana"},
    {"樱桃", "櫻桃", "Cherry", "サクランボ", "Kirsche", "Cereza", "Cerise", "체리", "Cereja"},
    {"葡萄", "葡萄", "Grape", "ブドウ", "Traube", "Uva", "Raisin", "포도", "Uva"},
    {"柠檬", "檸檬", "Lemon", "レモン", "Zitrone", "Limón", "Citron", "레몬", "Limão"},
    {"芒果", "芒果", "Mango", "マンゴー", "Mango", "Mango", "Mangue", "망고", "Manga"},
    {"桃子", "桃子", "Peach", "モモ", "Pfirsich", "Melocotón", "Pêche", "복숭아", "Pêssego"},
    {"菠萝", "鳳梨", "Pineapple", "パイナップル", "Ananas", "Piña", "Ananas", "파인애플", "Abacaxi"},
}};

// Indexed by the same row as kFruits, so the two arrays must keep the same order.
constexpr std::array<std::string_view, 8> kFruitEmoji = {"🍎", "🍌", "🍒", "🍇",
                                                         "🍋", "🥭", "🍑", "🍍"};

std::mt19937& thread_generator() {
  // thread_local gives each thread its own engine with no locking; the seeding lambda runs once
  // per thread.
  thread_local std::mt19937 generator = [] {
    std::array<std::uint8_t, 32> seed_bytes;
    platform::fill_secure_random(seed_bytes);
    std::array<std::uint32_t, 8> words;
    // The 32 bytes fill exactly eight 32-bit words, and seed_seq spreads them over the engine's
    // state.
    std::memcpy(words.data(), seed_bytes.data(), seed_bytes.size());
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937(seed);
  }();
  return generator;
}

int random_row() { return std::uniform_int_distribution<int>(0, 7)(thread_generator()); }

}  // namespace

std::string device_name_from_rows(int language_index, int adjective_row, int fruit_row) {
  // Out-of-range indexes are clamped: -3 becomes 0 and 12 becomes 8.
  int index = std::clamp(language_index, 0, 8);
  std::string_view adjective = kAdjectives[adjective_row][index];
  std::string_view fruit = kFruits[fruit_row][index];
  std::string_view emoji = kFruitEmoji[fruit_row];
  // Column layout decides the spacing. Indexes 0 and 1 join with 的, giving "炽热的苹果🍎" for rows 0,0.
  // Index 3 uses no spaces, and index 7 attaches the emoji. Every other index uses spaces, giving
  // "Fiery Apple 🍎".
  switch (index) {
    case 0:
    case 1: return fmt::format("{}的{}{}", adjective, fruit, emoji);
    case 3: return fmt::format("{}{}{}", adjective, fruit, emoji);
    case 7: return fmt::format("{} {}{}", adjective, fruit, emoji);
    default: return fmt::format("{} {} {}", adjective, fruit, emoji);
  }
}

std::string make_random_device_name(int language_index) {
  int adjective_row = random_row();
  int fruit_row = random_row();
  // Only the upper bound is capped here; negative indexes are clamped in device_name_from_rows.
  return device_name_from_rows(std::min(language_index, 8), adjective_row, fruit_row);
}

std::string random_device_name_for_lang(std::string_view code) {
  // An unknown code falls back to index 0.
  return make_random_device_name(ui_language_index_of(code).value_or(0));
}

std::string device_name_from_host(const std::optional<std::string>& host_name) {
  if (host_name && utf8::is_valid(*host_name)) {
    std::string_view name = *host_name;
    constexpr std::string_view suffix = ".local";
    // Strips repeated suffixes case-sensitively: "host.local.local" becomes "host", while
    // "host.LOCAL" is left as is.
    while (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      name.remove_suffix(suffix.size());
    }
    // Trimming comes after stripping, so "My Mac .local" becomes "My Mac".
    name = utf8::trim(name);
    if (!name.empty()) return std::string(name);
  }
  // Reached when the name is missing, is not valid UTF-8, or is empty after stripping and
  // trimming.
  return make_random_device_name(current_language_index());
}

std::string resolve_system_device_name() {
  return device_name_from_host(platform::physical_dns_host_name());
}

std::string default_storage_path() {
  namespace fs = std::filesystem;
  if (const char* profile = std::getenv("USERPROFILE");
      profile != nullptr && *profile != '\0' && utf8::is_valid(profile)) {
    std::error_code error;
    fs::path pictures = fs::path(profile) / "Pictures";
    // Any existing entry type counts, a link included; if symlink_status reports an error, this
    // base is skipped.
    if (fs::symlink_status(pictures, error).type() != fs::file_type::not_found && !error) {
      return (pictures / kProductFolder).string();
    }
  }
  if (auto pictures = platform::pictures_dir()) return (*pictures / kProductFolder).string();
  return (fs::current_path() / kProductFolder).string();
}

}  // namespace orvanto
