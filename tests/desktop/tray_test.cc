// The tray: texts by language and state, the bubble toggle, the error state after a notification,
// and the context menu's slot.
#include "desktop/tray.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "core/runtime.h"
#include "core/ui_language.h"
#include "desktop/context_menu.h"
#include "desktop/notify.h"
#include "desktop/tray_icons.h"

namespace orvanto {
namespace {

// A shell with both windows that writes down every window, tray, menu and notification call.
class TrayShell final : public Shell {
 public:
  // Every recorded call, in the order made. Tests clear it before an action and then compare the
  // whole list or its first or last entry.
  std::vector<std::string> calls;  // "show main", "tray-menu ...", "notify t|b", ...
  // Each fail_ flag makes the matching native call return an error, so tests can check that the
  // tray's state and text stay unchanged.
  bool fail_show = false;
  bool fail_hide = false;
  bool fail_notify = false;
  bool fail_popup = false;
  std::vector<MenuItem> tray_menu;
  std::string tray_tooltip_text;
  std::string tray_icon;

  int run(const AppContext&, ShellHandlers) override { return 0; }
  void request_exit(int code) override { (void)add("exit " + std::to_string(code)); }
  // Runs the work at once on the calling thread, so whatever a tray call posts has taken effect by
  // the time that call returns.
  void post_to_ui(std::function<void()> work) override { work(); }
  Result<void, std::string> emit(std::string_view event, const Json&) override {
    return add("emit " + std::string(event));
  }
  Result<void, std::string> emit_to(std::string_view, std::string_view event,
                                    const Json&) override {
    return add("emit-to " + std::string(event));
  }
  bool has_window(std::string_view window) const override {
    // Only these two windows exist, so any other window name is unknown to the tray.
    return window == "main" || window == "dashboard";
  }
  Result<void, std::string> show_window(std::string_view w) override {
    if (fail_show) return fail(std::string("no native window"));
    return add("show " + std::string(w));
  }
  Result<void, std::string> hide_window(std::string_view w) override {
    if (fail_hide) return fail(std::string("no native window"));
    return add("hide " + std::string(w));
  }
  Result<void, std::string> focus_window(std::string_view w) override {
    return add("focus " + std::string(w));
  }
  Result<void, std::string> unminimize_window(std::string_view w) override {
    return add("unminimize " + std::string(w));
  }
  Result<void, std::string> set_window_position(std::string_view w, double x, double y) override {
    return add(fmt::format("position {} {:.0f} {:.0f}", w, x, y));
  }
  std::optional<MonitorInfo> window_monitor(std::string_view) const override {
    // Divided by the scale 1.5, this screen is 1280 x 720 logical pixels. A 354-pixel bubble
    // centred across (640 - 177 = 463) and centred two thirds down (480 - 177 = 303) gives the
    // "position main 463 303" the tests expect.
    return MonitorInfo{1920, 1080, 1.5};
  }
  // The menu, tooltip and icon are kept as well as recorded, so tests can read the current texts
  // without parsing calls.
  Result<void, std::string> create_tray(const TraySpec& spec) override {
    tray_menu = spec.menu;
    tray_tooltip_text = spec.tooltip;
    tray_icon = spec.icon_png;
    return add("tray-create " + spec.id);
  }
  // Replaces the kept menu, so tray_menu always shows the latest refresh.
  Result<void, std::string> set_tray_menu(const std::vector<MenuItem>& menu) override {
    tray_menu = menu;
    return add("tray-menu");
  }
  Result<void, std::string> set_tray_tooltip(const std::string& tooltip) override {
    tray_tooltip_text = tooltip;
    return add("tray-tooltip " + tooltip);
  }
  Result<void, std::string> set_tray_icon(const std::string& icon_png) override {
    tray_icon = icon_png;
    return add("tray-icon");
  }
  Result<void, std::string> popup_menu(std::string_view window,
                                       const std::vector<MenuItem>&) override {
    if (fail_popup) return fail(std::string("no pointer"));
    return add("popup " + std::string(window));
  }
  // The attempt is recorded before fail_notify is checked, so a test sees the notification even
  // when the daemon is missing.
  Result<void, std::string> notify(const std::string& title, const std::string& body) override {
    (void)add("notify " + title + "|" + body);
    if (fail_notify) return fail(std::string("ServiceUnknown"));
    return {};
  }
  Result<std::optional<std::string>, std::string> pick_folder(
      const std::string&, const std::optional<std::string>&) override {
    return std::optional<std::string>{};
  }

 private:
  // Takes the lock so calls from the runtime's threads are appended one at a time. It always
  // reports success, so only the fail_ flags produce errors.
  Result<void, std::string> add(std::string call) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
    return {};
  }
  std::mutex mutex_;
};

// The language, tray and notification handle are reset before and after each test, so nothing one
// test sets carries over to the next.
class Tray : public ::testing::Test {
 protected:
  // shell_ and runtime_ are declared before app_, so both exist before app_ is built from them.
  Tray() : runtime_(2), app_{shell_, runtime_, build_app_context(), nullptr} {
    reset_ui_language_for_tests();
    reset_tray_for_tests();
    reset_notification_app_for_tests();
  }
  ~Tray() override {
    reset_ui_language_for_tests();
    reset_tray_for_tests();
    reset_notification_app_for_tests();
  }

  // Index 1 is the toggle_bubble entry in the menu order checked below. at() throws if build_tray
  // has not been called.
  std::string toggle_text() const { return shell_.tray_menu.at(1).text; }

  TrayShell shell_;
  Runtime runtime_;
  App app_;
};

TEST_F(Tray, MenuHasSixEntriesInOrderAndFollowsTheLanguageOnlyWhenItChanges) {
  // The menu, tooltip and icon exist only after build_tray, so every test that reads them builds
  // the tray first.
  ASSERT_TRUE(build_tray(app_));
  auto ids = [](const std::vector<MenuItem>& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.id);
    return out;
  };
  // An empty id marks a separator, and its text is empty too.
  EXPECT_EQ(ids(shell_.tray_menu), (std::vector<std::string>{"show_dashboard", "toggle_bubble", "",
                                                             "open_folder", "", "quit"}));
  // No language has been set yet, so the tooltip uses the default language's idle text.
  EXPECT_EQ(shell_.tray_tooltip_text, "Orvanto 待机");
  EXPECT_EQ(shell_.tray_icon, tray_icon_normal_png());

  // Changing the language refreshes the menu and tooltip at once, without another build_tray.
  set_ui_language("ja");
  std::vector<std::string> texts;
  for (const auto& item : shell_.tray_menu) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"メインウインドウを開く", "ウィジェットを隠す", "",
                                             "バックアップフォルダを開く", "", "終了"}));
  EXPECT_EQ(shell_.tray_tooltip_text, "Orvanto 待機中");

  // The same language again, or a code outside the nine, refreshes nothing.
  shell_.calls.clear();
  for (const char* code : {"ja", "fr-FR", "ZH", ""}) set_ui_language(code);
  // Not even a menu refresh is recorded, so an unknown or repeated code costs no native call.
  EXPECT_TRUE(shell_.calls.empty());
}

TEST_F(Tray, ToggleHidesAndShowsTheBubbleAndTheMenuTextFollows) {
  ASSERT_TRUE(build_tray(app_));
  set_ui_language("de");
  // The bubble starts visible after build_tray, so the first toggle hides it.
  on_menu_event(app_, "toggle_bubble");
  EXPECT_FALSE(bubble_visible());
  EXPECT_EQ(toggle_text(), "Widget einblenden");
  // The menu is pushed again after the hide, which is how the toggle text flips.
  EXPECT_EQ(shell_.calls.back(), "tray-menu");

  shell_.calls.clear();
  // The second toggle shows the bubble again. The first call is the positioning, so the bubble is
  // placed before it is shown.
  on_menu_event(app_, "toggle_bubble");
  EXPECT_TRUE(bubble_visible());
  EXPECT_EQ(toggle_text(), "Widget ausblenden");
  // 1920 x 1080 at scale 1.5 places the bubble at (463, 303).
  EXPECT_EQ(shell_.calls.front(), "position main 463 303");
  EXPECT_NE(std::find(shell_.calls.begin(), shell_.calls.end(), "show main"), shell_.calls.end());
}

TEST_F(Tray, FailedNativeShowOrHideLeavesFlagAndText) {
  ASSERT_TRUE(build_tray(app_));
  // With the hide failing, the visible flag and the "hide" text in the default language both stay
  // as they were.
  shell_.fail_hide = true;
  on_menu_event(app_, "toggle_bubble");
  EXPECT_TRUE(bubble_visible());
  EXPECT_EQ(toggle_text(), "隐藏悬浮窗");

  shell_.fail_hide = false;
  on_menu_event(app_, "toggle_bubble");
  ASSERT_FALSE(bubble_visible());
  shell_.fail_show = true;
  // A left release on the icon shows the bubble, and it fails the same way the menu toggle does.
  on_tray_icon_event(app_, TrayClick::LeftRelease);
  EXPECT_FALSE(bubble_visible());
  EXPECT_EQ(toggle_text(), "显示悬浮窗");
}

TEST_F(Tray, ClicksAndMenuActions) {
  ASSERT_TRUE(build_tray(app_));
  struct Case {
    std::function<void()> act;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {[&] { on_tray_icon_event(app_, TrayClick::Other); }, {}},
      {[&] { on_tray_icon_event(app_, TrayClick::LeftDoubleClick); },
       {"position main 463 303", "show main", "unminimize main", "focus main"}},
      {[&] { on_menu_event(app_, "show_dashboard"); },
       {"show dashboard", "focus dashboard", "unminimize dashboard", "emit dashboard-refresh"}},
      {[&] { on_menu_event(app_, "no_such_item"); }, {}},
      {[&] { on_menu_event(app_, "quit"); }, {"exit 0"}},
  };
  // Each case clears the record and compares the exact sequence. A plain click and an unknown menu
  // id record nothing, and quit only asks to exit with code 0.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    shell_.calls.clear();
    cases[i].act();
    EXPECT_EQ(shell_.calls, cases[i].calls) << "case " << i;
  }
}

TEST_F(Tray, ErrorNotificationSwitchesTheTrayOnlyOnceEverythingExists) {
  // Before the handle is set: nothing is shown and the tray stays idle.
  ASSERT_TRUE(build_tray(app_));
  // No notification handle has been set yet, so the error is neither shown nor turns the tray to
  // its error state.
  notify_error("Orvanto 启动失败", "body");
  EXPECT_EQ(tray_state(), TrayState::Idle);
  EXPECT_TRUE(std::none_of(shell_.calls.begin(), shell_.calls.end(),
                           [](const std::string& c) { return c.rfind("notify", 0) == 0; }));

  set_notification_app(app_);
  shell_.calls.clear();
  shell_.fail_notify = true;  // a missing daemon still turns the tray to its error state
  notify_error("Orvanto 启动失败", "HTTP 服务无法启动(端口 8765 可能被占用): I/O error: x");
  // The title and body reach the shell verbatim and come first, before any tray update.
  EXPECT_EQ(shell_.calls.front(),
            "notify Orvanto 启动失败|HTTP 服务无法启动(端口 8765 可能被占用): I/O error: x");
  EXPECT_EQ(tray_state(), TrayState::Error);
  EXPECT_EQ(shell_.tray_icon, tray_icon_error_png());
  EXPECT_EQ(shell_.tray_tooltip_text, "Orvanto 出错");

  // The error state outlives a language change, and only its tooltip is re-rendered in the new
  // language.
  set_ui_language("fr");
  EXPECT_EQ(shell_.tray_tooltip_text, "Erreur Orvanto");

  shell_.calls.clear();
  // A second error while already in the error state still notifies and leaves the state at Error.
  notify_error("t", "b");
  EXPECT_EQ(shell_.calls.front(), "notify t|b");
  EXPECT_EQ(tray_state(), TrayState::Error);
}

TEST_F(Tray, StateBeforeTheTrayExistsIsNotStored) {
  // Setting the state before build_tray is dropped rather than kept for later, and no shell call
  // is made.
  set_tray_state(TrayState::Error);
  EXPECT_EQ(tray_state(), TrayState::Idle);
  EXPECT_TRUE(shell_.calls.empty());
}

TEST_F(Tray, IconsAreDistinct72By72RgbaPngs) {
  for (std::string_view png : {tray_icon_normal_png(), tray_icon_error_png()}) {
    // 33 bytes is the 8-byte signature plus the IHDR chunk (4 length, 4 type, 13 data, 4 CRC), so
    // every offset read below lies inside.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // PNG stores integers big-endian. Width sits at offset 16 (8 signature + 4 length + 4 "IHDR"),
    // and height at 20.
    auto be32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(png[at])) << 24) |
             (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 72u);             // width
    EXPECT_EQ(be32(20), 72u);             // height
    EXPECT_EQ(std::uint8_t(png[24]), 8);  // bits per channel
    EXPECT_EQ(std::uint8_t(png[25]), 6);  // RGBA
  }
  EXPECT_NE(tray_icon_normal_png(), tray_icon_error_png());
}

TEST_F(Tray, ContextMenuPopsUpOnTheCallingWindowAndKeepsTheLastMenu) {
  // Builds the command's arguments with the calling window and blocks on the runtime until the
  // command's reply is ready.
  auto show = [&](std::string window) {
    CommandArgs args;
    args.set_window(std::move(window));
    return runtime_.block_on(show_context_menu_command(app_, std::move(args)));
  };
  set_ui_language("en");
  CommandReply first = show("main");
  ASSERT_TRUE(first.ok);
  // A successful popup replies with a null value.
  EXPECT_TRUE(first.value.is_null());
  // With the bubble marked hidden, the next menu built shows the "show" text for the toggle entry.
  mark_bubble_hidden();
  ASSERT_TRUE(show("dashboard").ok);
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"popup main", "popup dashboard"}));
  // The slot holds the menu from the popups above, and its entry 1 reflects the hidden bubble.
  auto kept = context_menu_slot();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->at(1).text, "Show widget");

  shell_.fail_popup = true;
  CommandReply failed = show("main");
  // The shell's error text is passed back as the command's error, and the slot still holds a menu
  // with the same toggle text.
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "no pointer");
  EXPECT_EQ(context_menu_slot()->at(1).text, "Show widget");
}

}  // namespace
}  // namespace orvanto
