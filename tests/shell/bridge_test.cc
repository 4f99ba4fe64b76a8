// The page bridge's texts, the page grants, and which addresses a view may show.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include "shell/page_grants.h"

namespace orvanto {
namespace {

// An invoke maps to the empty operation; emit, listen and unlisten map to event.*, and win maps to
// window. plus its op. An invoke without args gets an empty object, an emit without payload gets
// null.
TEST(BridgeMessages, TheFourFormsAndTheirOperations) {
  struct Case {
    std::string_view text;
    std::string_view operation;
  };
  const Case cases[] = {
      {R"({"k":"invoke","cmd":"get_config","args":{"a":1}})", ""},
      {R"({"k":"invoke","cmd":"greet"})", ""},
      {R"({"k":"emit","event":"locale-changed","payload":{"locale":"en"}})", "event.emit"},
      {R"({"k":"listen","event":"shell:window-focus"})", "event.listen"},
      {R"({"k":"unlisten","event":"bubble-status"})", "event.unlisten"},
      {R"({"k":"win","op":"start_dragging"})", "window.start_dragging"},
      {R"({"k":"win","op":"set_title"})", "window.set_title"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bridge_message(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(bridge_operation(*parsed), c.operation) << c.text;
  }
  auto invoke = parse_bridge_message(R"({"k":"invoke","cmd":"greet"})");
  EXPECT_EQ(std::get<BridgeInvoke>(*invoke).args, Json::object());
  auto emit = parse_bridge_message(R"({"k":"emit","event":"x"})");
  EXPECT_TRUE(std::get<BridgeEmit>(*emit).payload.is_null());
}

// Refused are non-object JSON, a missing or unknown k, a missing or non-string cmd, an empty op,
// and event names that are empty or hold a space or apostrophe; each refusal carries a reason.
TEST(BridgeMessages, MalformedMessagesAreRefusedWithAText) {
  const std::string_view refused[] = {
      "", "not json", "[1,2]", "\"text\"", R"({"cmd":"greet"})", R"({"k":"call"})",
      R"({"k":"invoke"})", R"({"k":"invoke","cmd":5})", R"({"k":"emit"})",
      R"({"k":"emit","event":""})", R"({"k":"emit","event":"bad name"})",
      R"({"k":"listen","event":"a'b"})", R"({"k":"win"})", R"({"k":"win","op":""})",
  };
  for (auto text : refused) {
    auto parsed = parse_bridge_message(text);
    EXPECT_FALSE(parsed) << text;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty()) << text;
    }
  }
}

// Success writes ok and v, failure ok and e; nullptr becomes JSON null.
TEST(BridgeReplies, AreAlwaysOneJsonObject) {
  EXPECT_EQ(bridge_reply_text(CommandReply::success(nullptr)), R"({"ok":true,"v":null})");
  EXPECT_EQ(bridge_reply_text(CommandReply::success(Json{{"a", 1}})), R"({"ok":true,"v":{"a":1}})");
  EXPECT_EQ(bridge_reply_text(CommandReply::failure("Command x not found")),
            R"({"ok":false,"e":"Command x not found"})");
  // Invalid UTF-8 in a result still gives parseable JSON.
  Json parsed = Json::parse(bridge_reply_text(CommandReply::failure("bad \xff byte")));
  // The stray 0xff byte comes back as the replacement character's UTF-8 bytes.
  EXPECT_EQ(parsed["e"], "bad \xEF\xBF\xBD byte");
}

// The detail string literal inside the script, read back as JSON.
Json detail_of(const std::string& script) {
  // The detail is a string literal that holds JSON, so it is parsed twice: once to get the string,
  // once to get the object inside it.
  const std::string head = "window.dispatchEvent(new CustomEvent('shell-event',{detail:";
  const std::string tail = "}));";
  EXPECT_TRUE(script.starts_with(head)) << script;
  EXPECT_TRUE(script.ends_with(tail)) << script;
  std::string literal = script.substr(head.size(), script.size() - head.size() - tail.size());
  return Json::parse(Json::parse(literal).get<std::string>());
}

// The payloads try to close the quote, the call or the script tag, or carry U+2028, U+2029, a
// newline, a backslash, invalid UTF-8 or non-ASCII text; each must come back unchanged, except the
// invalid byte, which becomes the replacement character.
TEST(EventScripts, NoPayloadBreaksOutOfTheDetail) {
  const Json payloads[] = {
      nullptr,
      "'));alert(1);(('",
      "\"}));alert(1);//",
      "</script><script>alert(1)</script>",
      "line\u2028separator\u2029and\nnewline\\",
      "\xff not UTF-8",
      Json{{"state", "receiving"}, {"deviceName", "手机 📱"}},
  };
  for (const auto& payload : payloads) {
    std::string script = event_script("bubble-status", payload);
    // An ASCII-only script means every non-ASCII character, the line separators included, was
    // written as an escape.
    for (unsigned char c : script) ASSERT_LT(c, 0x80) << script;  // ASCII only
    Json detail = detail_of(script);
    EXPECT_EQ(detail["event"], "bubble-status");
    if (payload.is_string() && payload.get<std::string>().starts_with("\xff")) {
      EXPECT_EQ(detail["payload"], "\xEF\xBF\xBD not UTF-8");
    } else {
      EXPECT_EQ(detail["payload"], payload);
    }
    // Position 1 is just after the opening brace, so event is the first key.
    EXPECT_EQ(to_compact_json(detail).find("\"event\""), 1u);  // event first, then payload
  }
}

// Only the windows main and dashboard get anything here, window.set_title and log.log are refused
// even to them, and each refusal names both the operation and the window.
TEST(PageGrants, BridgeOperationsOpenToBothWindowsOthersRefused) {
  struct Case {
    std::string_view operation;
    std::string_view window;
    bool allowed;
  };
  const Case cases[] = {
      {"event.listen", "main", true},           {"event.listen", "dashboard", true},
      {"event.unlisten", "main", true},         {"event.emit", "dashboard", true},
      {"window.start_dragging", "main", true},  {"window.toggle_maximize", "main", true},
      {"window.start_dragging", "dashboard", true},
      {"window.set_title", "main", false},      {"log.log", "dashboard", false},
      {"event.listen", "other", false},         {"event.listen", "", false},
  };
  for (const auto& c : cases) {
    auto checked = check_page_operation(c.operation, c.window);
    EXPECT_EQ(static_cast<bool>(checked), c.allowed) << c.operation << " " << c.window;
    if (!checked) {
      EXPECT_EQ(checked.error(), "shell operation " + std::string(c.operation) +
                                     " is not allowed for window " + std::string(c.window));
    }
  }
}

// An app page must use the lower-case app scheme with host exactly localhost and no port;
// navigation also allows about:srcdoc and about:blank, and refuses look-alike hosts, other
// schemes, development servers, files and data addresses.
TEST(ViewAddresses, OnlyTheProgramsOwnPages) {
  struct Case {
    std::string_view uri;
    bool app_page;
    bool navigable;
  };
  const Case cases[] = {
      {"app://localhost/index.html", true, true},
      {"app://localhost/index.html#/dashboard", true, true},
      {"about:srcdoc", false, true},
      {"about:blank", false, true},
      {"app://localhost.evil.example/index.html", false, false},
      {"app://localhost:8080/index.html", false, false},
      {"app://other/index.html", false, false},
      {"http://127.0.0.1:5173/", false, false},  // a development server
      {"http://localhost:5173/", false, false},
      {"https://example.com/", false, false},
      {"file:///home/user/photo.jpg", false, false},  // a dropped file
      {"data:text/html,<p>x</p>", false, false},
      {"APP://localhost/index.html", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_page(c.uri), c.app_page) << c.uri;
    EXPECT_EQ(navigation_allowed(c.uri), c.navigable) << c.uri;
  }
  EXPECT_EQ(page_address("index.html#/dashboard"), "app://localhost/index.html#/dashboard");
  EXPECT_EQ(page_address("index.html"), "app://localhost/index.html");
}

// The territory joins the language with a hyphen, the encoding after the dot and the modifier
// after @ are dropped, and C, C.UTF-8, POSIX and an empty locale give an empty tag.
TEST(ViewLanguage, PosixLocaleBecomesBcp47) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"zh_TW.UTF-8", "zh-TW"}, {"en_US.UTF-8", "en-US"}, {"de_DE@euro", "de-DE"},
      {"sr_RS.UTF-8@latin", "sr-RS"}, {"pt", "pt"}, {"C", ""}, {"C.UTF-8", ""}, {"POSIX", ""},
      {"", ""},
  };
  for (const auto& [locale, tag] : cases) EXPECT_EQ(bcp47_language_tag(locale), tag) << locale;
}

}  // namespace
}  // namespace orvanto
