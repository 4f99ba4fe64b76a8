// Default device names (the host name, else a playful random name in a UI language) and the
// default storage folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvanto {

// The automatic device name: the host name without trailing ".local"s, trimmed; when that
// leaves nothing (or no valid name can be read), a random name in the current UI language.
std::string resolve_system_device_name();
// The same rule over a given host name (nothing = unreadable).
std::string device_name_from_host(const std::optional<std::string>& host_name);

// A random name for a language code (unknown codes count as "zh").
std::string random_device_name_for_lang(std::string_view code);
// A random name for a UI language index (above 8 counts as 8).
std::string make_random_device_name(int language_index);
// The name for given table rows (0-7 each); the random variants draw the rows.
std::string device_name_from_rows(int language_index, int adjective_row, int fruit_row);

// "<Pictures>/Orvanto"; Pictures is the user-dirs Pictures folder, else $HOME/Pictures.
std::string default_storage_path();

inline std::string default_folder_mode() { return "album"; }

}  // namespace orvanto
