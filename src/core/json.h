// JSON values and writing. One value type keeps insertion order, so records come out in their
// declared key order; ad-hoc objects are built through sorted_object() so their keys are sorted.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvanto {

using Json = nlohmann::ordered_json;

// An object whose keys come out in byte-wise sorted order, whatever order they are given in.
Json sorted_object(std::initializer_list<std::pair<std::string, Json>> members);

// The value, or null when it is absent (records write every key, absent ones as null).
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Compact JSON (no blanks, no line breaks); invalid UTF-8 in texts becomes U+FFFD, never throws.
std::string to_compact_json(const Json& value);

// Two-blank indentation, one member per line, no line break after the last bracket.
std::string to_pretty_json(const Json& value);

}  // namespace orvanto
