/*
 * take_argument fills a CommandArgs with one value for one rule of a command, from one invocation.
 * State and Window rules are supplied by the host rather than the payload, and AppHandle needs
 * nothing. Every other kind looks up its key in the JSON arguments, turns the value into a
 * JsonNode and reads it with the json_reader helper for that kind. The result is stored under the
 * rule's key. Each refusal is built by the text helpers, so all messages share one wording. The
 * CommandArgs getters then fetch the stored values by key and type.
 */
#include "desktop/command_args.h"

#include <fmt/format.h>

#include "core/json_reader.h"

namespace orvanto {
namespace {

// The refusal texts of argument taking, all in one place.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}
std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}
std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

// The reader's node for a plain value, so type mismatches are described the same way
// everywhere a JSON value is read.
JsonNode to_node(const Json& value) {
  // Arrays and objects carry only their type and no contents, so a reader that expects a scalar
  // refuses them by type. Null and any other JSON type map to Null.
  JsonNode node;
  switch (value.type()) {
    case Json::value_t::boolean:
      node.type = JsonNode::Type::Boolean;
      node.boolean = value.get<bool>();
      break;
    case Json::value_t::number_integer:
      node.type = JsonNode::Type::Signed;
      node.signed_value = value.get<std::int64_t>();
      break;
    case Json::value_t::number_unsigned:
      node.type = JsonNode::Type::Unsigned;
      node.unsigned_value = value.get<std::uint64_t>();
      break;
    case Json::value_t::number_float:
      node.type = JsonNode::Type::Float;
      node.float_value = value.get<double>();
      break;
    case Json::value_t::string:
      node.type = JsonNode::Type::String;
      node.text = value.get<std::string>();
      break;
    case Json::value_t::array:
      node.type = JsonNode::Type::Array;
      break;
    case Json::value_t::object:
      node.type = JsonNode::Type::Object;
      break;
    default:
      node.type = JsonNode::Type::Null;
      break;
  }
  return node;
}

// The kinds that the host supplies and that are never read from the payload.
bool reads_arguments(ArgKind kind) {
  return kind != ArgKind::State && kind != ArgKind::AppHandle && kind != ArgKind::Window;
}

}  // namespace

// A key with no stored value throws logic_error. The typed getters below use std::get, which
// throws bad_variant_access when the key holds another kind.
const CommandArgs::Value& CommandArgs::at(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end()) throw std::logic_error("command argument not taken");
  return found->second;
}
const std::string& CommandArgs::text(std::string_view key) const {
  return std::get<std::string>(at(key));
}
const std::optional<std::string>& CommandArgs::optional_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(at(key));
}
bool CommandArgs::boolean(std::string_view key) const { return std::get<bool>(at(key)); }
std::uint64_t CommandArgs::unsigned_integer(std::string_view key) const {
  return std::get<std::uint64_t>(at(key));
}
std::uint16_t CommandArgs::port(std::string_view key) const {
  return std::get<std::uint16_t>(at(key));
}

Result<void, std::string> take_argument(std::string_view command, const ArgRule& rule,
                                        const CommandInvocation& call,
                                        const std::shared_ptr<AppState>& state, CommandArgs& args) {
  switch (rule.kind) {
    case ArgKind::State:
      // A State rule with no shared state refuses the whole command rather than storing null.
      if (!state) return fail(state_not_managed_text(rule.key, command));
      args.set_state(state);
      return {};
    case ArgKind::AppHandle:
      return {};
    case ArgKind::Window:
      args.set_window(call.window);
      return {};
    default:
      break;
  }
  if (!reads_arguments(rule.kind)) return {};
  // A bytes payload has no keys, so every value-reading rule fails. The bytes text is nested
  // inside the general invalid-args text.
  if (call.args_are_bytes) {
    return fail(invalid_args_text(rule.key, command, bytes_payload_text(command, rule.key)));
  }

  // Arguments that are not an object count as an object without keys.
  const Json* value = nullptr;
  if (call.args.is_object()) {
    auto found = call.args.find(std::string(rule.key));
    if (found != call.args.end()) value = &*found;
  }
  // An absent key is allowed only for OptionalText, which stores an empty optional. Every other
  // kind refuses with the missing-key text.
  if (value == nullptr) {
    if (rule.kind == ArgKind::OptionalText) {
      args.set(rule.key, std::optional<std::string>());
      return {};
    }
    return fail(invalid_args_text(rule.key, command, missing_key_text(command, rule.key)));
  }

  JsonNode node = to_node(*value);
  JsonDecodeContext context("");
  std::optional<JsonError> refused;
  switch (rule.kind) {
    case ArgKind::Text: {
      std::string text;
      refused = read_string(context, node, text);
      if (!refused) args.set(rule.key, std::move(text));
      break;
    }
    case ArgKind::OptionalText: {
      std::optional<std::string> text;
      refused = read_optional_string(context, node, text);
      if (!refused) args.set(rule.key, std::move(text));
      break;
    }
    case ArgKind::Boolean: {
      bool flag = false;
      refused = read_bool(context, node, flag);
      if (!refused) args.set(rule.key, flag);
      break;
    }
    case ArgKind::UnsignedInteger: {
      std::uint64_t number = 0;
      refused = read_u64(context, node, number);
      if (!refused) args.set(rule.key, number);
      break;
    }
    case ArgKind::Port: {
      std::uint16_t number = 0;
      refused = read_u16(context, node, number);
      if (!refused) args.set(rule.key, number);
      break;
    }
    // Kinds with no reader store nothing and succeed.
    default:
      break;
  }
  // The reader's message becomes the cause, giving for example "invalid args `port` for command
  // `x`: " followed by that message.
  if (refused) return fail(invalid_args_text(rule.key, command, refused->message));
  return {};
}

}  // namespace orvanto
