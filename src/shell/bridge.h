// The page bridge's texts: what a page posts to the shell, what it gets back, and the script
// that hands an event to a page. No toolkit here, so every rule can be tested on its own.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/result.h"
#include "core/shell.h"

namespace orvanto {

// {"k":"invoke","cmd":NAME,"args":{...}}
struct BridgeInvoke {
  std::string command;
  Json args;
};
// {"k":"emit","event":NAME,"payload":VALUE}
struct BridgeEmit {
  std::string event;
  Json payload;
};
// {"k":"listen","event":NAME} and {"k":"unlisten","event":NAME}
struct BridgeListen {
  std::string event;
  bool listen = true;
};
// {"k":"win","op":OPERATION}
struct BridgeWindowOp {
  std::string op;
};

using BridgeMessage = std::variant<BridgeInvoke, BridgeEmit, BridgeListen, BridgeWindowOp>;

// Reads one message text of a page; the refusal text when it is not one of the four forms.
Result<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// The shell operation a message asks for ("event.listen", "window.start_dragging"), checked
// against the page grants; empty for a command invocation (the program's own commands are
// open to every page).
std::string bridge_operation(const BridgeMessage& message);

// {"ok":true,"v":VALUE} or {"ok":false,"e":TEXT}; always valid JSON, whatever the texts hold.
std::string bridge_reply_text(const CommandReply& reply);

// The script that dispatches "shell-event" with the detail {"event":NAME,"payload":VALUE}. The
// detail is one ASCII-only JSON string literal, so no payload can end it early.
std::string event_script(std::string_view event, const Json& payload);

// Event names: non-empty, letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// True for an address on the program's own asset host, "app://localhost/...".
bool is_app_page(std::string_view uri);

// Whether a frame of a view may go to this address: the program's own pages, and the empty
// documents that take their origin from the page that made them.
bool navigation_allowed(std::string_view uri);

// The address a window's page gets on the asset host ("index.html#/dashboard" ->
// "app://localhost/index.html#/dashboard").
std::string page_address(std::string_view page);

// The BCP-47 tag of a POSIX locale name ("zh_TW.UTF-8" -> "zh-TW"); empty for "C", "POSIX" or
// nothing.
std::string bcp47_language_tag(std::string_view locale);

}  // namespace orvanto
