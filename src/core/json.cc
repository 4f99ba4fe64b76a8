/*
 * Builds JSON objects with sorted keys and writes JSON text, either compact or indented, replacing
 * invalid UTF-8 instead of throwing.
 */
#include "core/json.h"

#include <algorithm>
#include <vector>

namespace orvanto {

Json sorted_object(std::initializer_list<std::pair<std::string, Json>> members) {
  std::vector<std::pair<std::string, Json>> sorted(members.begin(), members.end());
  // A stable sort keeps repeated keys in the order given, and assigning through operator[]
  // overwrites, so the last of them wins.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json object = Json::object();
  for (auto& [key, value] : sorted) object[key] = std::move(value);
  return object;
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvanto
