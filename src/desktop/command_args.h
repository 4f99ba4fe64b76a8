// How a command takes its arguments: the argument kinds, the rule that reads each one from an
// invocation, and the refusal texts the pages see when an argument does not fit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_state.h"
#include "core/result.h"
#include "core/shell.h"

namespace orvanto {

enum class ArgKind {
  Text,             // a JSON string, the empty one included; required
  OptionalText,     // a JSON string; null or a missing key count as absent
  Boolean,          // true or false; required
  UnsignedInteger,  // an integer from 0 to 2^64 - 1; required
  Port,             // an integer from 0 to 65535; required
  State,            // the registered application state, not from the arguments
  AppHandle,        // the application handle, supplied by the shell
  Window,           // the calling window, supplied by the shell
};

struct ArgRule {
  std::string_view key;
  ArgKind kind;
};

// The arguments of one call once every rule has accepted its value.
class CommandArgs {
 public:
  using Value = std::variant<std::string, std::optional<std::string>, bool, std::uint64_t,
                             std::uint16_t>;

  const std::string& text(std::string_view key) const;
  const std::optional<std::string>& optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key) const;
  std::uint16_t port(std::string_view key) const;

  // Present when the command takes the state (checked before its body runs).
  AppState& state() const { return *state_; }
  const std::shared_ptr<AppState>& state_handle() const { return state_; }
  // The label of the calling window.
  const std::string& window() const { return window_; }

  void set(std::string_view key, Value value) { values_[std::string(key)] = std::move(value); }
  void set_state(std::shared_ptr<AppState> state) { state_ = std::move(state); }
  void set_window(std::string window) { window_ = std::move(window); }

 private:
  const Value& at(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
  std::shared_ptr<AppState> state_;
  std::string window_;
};

// Takes one argument of a call into `args`; the refusal text when it does not fit. `state` is
// the application state registered at the time of the call (null before the setup hook).
[[nodiscard]] Result<void, std::string> take_argument(std::string_view command, const ArgRule& rule,
                                                      const CommandInvocation& call,
                                                      const std::shared_ptr<AppState>& state,
                                                      CommandArgs& args);

}  // namespace orvanto
