/*
 * Turns the text protocol between a page and the shell into values and back, with no state of its
 * own. parse_bridge_message reads a page's JSON into one of four message forms. bridge_operation
 * names the shell operation that a message needs a grant for. bridge_reply_text and event_script
 * build what goes back to a page. The remaining helpers check event names and page addresses and
 * turn a locale name into a language tag.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

namespace orvanto {
namespace {

constexpr std::string_view kAppOrigin = "app://localhost/";

// The fixed refusal texts of the bridge.
constexpr const char* kNotJsonText = "bridge message is not a JSON object";
constexpr const char* kUnknownKindText = "unknown bridge message kind";
constexpr const char* kMissingCommandText = "bridge message has no command name";
constexpr const char* kMissingOpText = "bridge message has no window operation";

std::string invalid_event_text(std::string_view name) {
  return fmt::format("invalid event name `{}`", name);
}

// A member that must be a string, else nothing.
const std::string* string_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// A missing or non-string "event" gets the same refusal as a bad name, with an empty name shown
// between the backticks.
Result<std::string, std::string> event_member(const Json& object) {
  const std::string* event = string_member(object, "event");
  if (event == nullptr || !valid_event_name(*event)) {
    return fail(invalid_event_text(event == nullptr ? "" : *event));
  }
  return *event;
}

}  // namespace

Result<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  // With no callback and exceptions off, malformed text yields a discarded value instead of
  // throwing.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail(std::string(kNotJsonText));
  const std::string* kind = string_member(message, "k");
  if (kind == nullptr) return fail(std::string(kUnknownKindText));

  if (*kind == "invoke") {
    const std::string* command = string_member(message, "cmd");
    if (command == nullptr) return fail(std::string(kMissingCommandText));
    auto args = message.find("args");
    // A missing "args" becomes an empty object. A present one is passed on whatever JSON type it
    // has.
    return BridgeMessage(BridgeInvoke{*command, args == message.end() ? Json::object() : *args});
  }
  if (*kind == "emit") {
    auto event = event_member(message);
    if (!event) return fail(std::move(event.error()));
    auto payload = message.find("payload");
    // A missing "payload" is delivered as JSON null.
    return BridgeMessage(BridgeEmit{*event, payload == message.end() ? Json(nullptr) : *payload});
  }
  if (*kind == "listen" || *kind == "unlisten") {
    auto event = event_member(message);
    if (!event) return fail(std::move(event.error()));
    return BridgeMessage(BridgeListen{*event, *kind == "listen"});
  }
  if (*kind == "win") {
    const std::string* op = string_member(message, "op");
    // Only a missing or empty op is refused here; whether the op is known is decided later.
    if (op == nullptr || op->empty()) return fail(std::string(kMissingOpText));
    return BridgeMessage(BridgeWindowOp{*op});
  }
  return fail(std::string(kUnknownKindText));
}

std::string bridge_operation(const BridgeMessage& message) {
  struct Visitor {
    std::string operator()(const BridgeInvoke&) const { return {}; }
    std::string operator()(const BridgeEmit&) const { return "event.emit"; }
    std::string operator()(const BridgeListen& m) const {
      return m.listen ? "event.listen" : "event.unlisten";
    }
    // For example, op "toggle_maximize" becomes "window.toggle_maximize", which is the name
    // checked against the page grants.
    std::string operator()(const BridgeWindowOp& m) const { return "window." + m.op; }
  };
  return std::visit(Visitor{}, message);
}

std::string bridge_reply_text(const CommandReply& reply) {
  Json text = Json::object();
  text["ok"] = reply.ok;
  if (reply.ok) {
    text["v"] = reply.value;
  } else {
    text["e"] = reply.error;
  }
  return to_compact_json(text);
}

std::string event_script(std::string_view event, const Json& payload) {
  Json detail = Json::object();
  detail["event"] = std::string(event);
  detail["payload"] = payload;
  // ensure_ascii leaves only ASCII in the literal (U+2028 and U+2029 included); invalid UTF-8
  // becomes U+FFFD instead of failing.
  std::string literal = Json(to_compact_json(detail)).dump(-1, ' ', true, Json::error_handler_t::replace);
  return "window.dispatchEvent(new CustomEvent('shell-event',{detail:" + literal + "}));";
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '/' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool is_app_page(std::string_view uri) { return uri.starts_with(kAppOrigin); }

bool navigation_allowed(std::string_view uri) {
  return is_app_page(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

std::string page_address(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kAppOrigin) + std::string(page);
}

std::string bcp47_language_tag(std::string_view locale) {
  // The name ends at the first "." or "@", or runs to the end when neither appears. For example,
  // "de_DE@euro" gives "de_DE" and then "de-DE".
  std::size_t end = locale.find_first_of(".@");
  std::string_view name = locale.substr(0, end);
  // "C.UTF-8" is cut to "C" and so gives no tag.
  if (name.empty() || name == "C" || name == "POSIX") return {};
  std::string tag(name);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace orvanto
