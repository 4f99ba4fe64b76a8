// Starting the program when the user logs in: one autostart entry per user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvanto::platform {

// Where the entry lives: <XDG_CONFIG_HOME or ~/.config>/autostart/<identifier>.desktop.
std::optional<std::filesystem::path> start_at_login_entry_path(const std::string& identifier);

// The Exec value that runs argv as given, each argument quoted where the desktop-entry rules
// ask for it; nothing when an argument holds a line break (it would end the value early and
// start a key of its own).
std::optional<std::string> desktop_exec_value(const std::vector<std::string>& argv);

// Writes the entry (whole, durably, replacing an older one) so the session starts `program`
// with `args` at login. Gives the failure's text, nothing on success.
[[nodiscard]] std::optional<std::string> enable_start_at_login(
    const std::string& identifier, const std::string& name, const std::filesystem::path& program,
    const std::vector<std::string>& args);

// Removes the entry; an entry that is not there is not a failure.
[[nodiscard]] std::optional<std::string> disable_start_at_login(const std::string& identifier);

}  // namespace orvanto::platform
