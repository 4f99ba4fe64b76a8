/*
 * Keeps the tray's icon, tooltip and menu in the current UI language and in step with the bubble
 * window and the error state. File-scope atomics hold the application, whether the tray exists,
 * the bubble's visibility as last set here, and the tray state. build_tray must succeed first;
 * until then the refresh and state calls do nothing. The toggle item's text follows the visibility
 * flag: show_bubble and mark_bubble_hidden reinstall the menu when the installed text differs.
 * Clicks and menu choices arrive through on_tray_icon_event and on_menu_event.
 */
#include "desktop/tray.h"

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>

#include "core/app_context.h"
#include "core/log_forwarding.h"
#include "core/logger.h"
#include "core/runtime.h"
#include "core/ui_language.h"
#include "desktop/command_folders.h"
#include "desktop/tray_icons.h"
#include "desktop/window_placement.h"

namespace orvanto {
namespace {

using Texts = std::array<const char*, kUiLanguageCodes.size()>;

// Columns in the order of kUiLanguageCodes: zh, zh-Hant, en, ja, de, es, fr, ko, pt.
constexpr Texts kShowDashboardText = {"打开主窗口",
                                      "開啟主視窗",
                                      "Open main window",
                                      "メインウインドウを開く",
                                      "Hauptfenster öffnen",
                                      "Abrir la ventana principal",
                                      "Ouvrir la fenêtre principale",
                                      "메인 창 열기",
                                      "Abrir a janela principal"};
// Each table has one text per UI language, picked by current_language_index.
constexpr Texts kHideBubbleText = {"隐藏悬浮窗",         "隱藏懸浮視窗",      "Hide widget",
                                   "ウィジェットを隠す", "Widget ausblenden", "Ocultar el widget",
                                   "Masquer le widget",  "위젯 숨기기",       "Ocultar o widget"};
constexpr Texts kShowBubbleText = {"显示悬浮窗",         "顯示懸浮視窗",      "Show widget",
                                   "ウィジェットを表示", "Widget einblenden", "Mostrar el widget",
                                   "Afficher le widget", "위젯 표시",         "Mostrar o widget"};
constexpr Texts kOpenFolderText = {"打开备份文件夹",
                                   "開啟備份資料夾",
                                   "Open backup folder",
                                   "バックアップフォルダを開く",
                                   "Sicherungsordner öffnen",
                                   "Abrir la carpeta de copias",
                                   "Ouvrir le dossier de sauvegarde",
                                   "백업 폴더 열기",
                                   "Abrir a pasta de backup"};
constexpr Texts kQuitText = {"退出",  "結束",    "Quit", "終了", "Beenden",
                             "Salir", "Quitter", "종료", "Sair"};

// Indexed by TrayState.
constexpr std::array<Texts, 3> kTooltips = {{
    {"Orvanto 待机", "Orvanto 待機", "Orvanto idle", "Orvanto 待機中", "Orvanto bereit",
     "Orvanto en espera", "Orvanto en veille", "Orvanto 대기 중", "Orvanto em espera"},
    {"Orvanto 同步中", "Orvanto 同步中", "Orvanto syncing", "Orvanto 同期中", "Orvanto sichert",
     "Orvanto copiando", "Orvanto en cours", "Orvanto 동기화 중", "Orvanto sincronizando"},
    {"Orvanto 出错", "Orvanto 發生錯誤", "Orvanto error", "Orvanto エラー", "Orvanto Fehler",
     "Error de Orvanto", "Erreur Orvanto", "Orvanto 오류", "Erro do Orvanto"},
}};

// The menu id that install_menu and build_tray use to track the toggle text.
constexpr const char* kToggleId = "toggle_bubble";
constexpr const char* kDashboardWindow = "dashboard";

// The product's own pages behind the help items.
constexpr const char* kSupportPage = "https://orvanto.app/support";
constexpr const char* kPrivacyPage = "https://orvanto.app/privacy";

std::atomic<App*> tray_app{nullptr};       // set once by build_tray
std::atomic<bool> tray_installed{false};   // the tray icon exists
// Starts true and changes only through show_bubble and mark_bubble_hidden, so it does not read the
// window's real state.
std::atomic<bool> visible_flag{true};      // the last show or hide done here
// Written only on the UI thread after the icon and tooltip were applied, so tray_state reports the
// last state actually set.
std::atomic<std::uint8_t> state_value{0};  // TrayState

// The toggle text of the menu installed in the tray (UI thread).
std::mutex installed_mutex;
// Compared with toggle_text so a menu that already reads right is not installed again.
std::string installed_toggle_text;

const char* text(const Texts& texts) {
  return texts[static_cast<std::size_t>(current_language_index())];
}

// Visible means the item offers hiding; hidden means it offers showing.
const char* toggle_text() { return text(visible_flag.load() ? kHideBubbleText : kShowBubbleText); }

// Only Error has its own icon; Idle and Active share the normal one.
std::string_view icon_of(TrayState state) {
  return state == TrayState::Error ? tray_icon_error_png() : tray_icon_normal_png();
}

// Installs a menu in the tray and remembers its toggle text.
Result<void, std::string> install_menu(Shell& shell, const std::vector<MenuItem>& menu) {
  // The toggle text is recorded only when the shell accepted the menu, so after a failed install
  // the texts still differ and a later update tries again.
  auto installed = shell.set_tray_menu(menu);
  if (installed) {
    std::lock_guard lock(installed_mutex);
    for (const auto& item : menu) {
      if (item.id == kToggleId) installed_toggle_text = item.text;
    }
  }
  return installed;
}

// The registered toggle item follows the flag: the tray's menu gets the new text.
void update_toggle_item() {
  App* app = tray_app.load();
  if (app == nullptr || !tray_installed.load()) return;
  {
    std::lock_guard lock(installed_mutex);
    // The lock is released before install_menu, which takes installed_mutex itself; holding this
    // non-recursive mutex across that call would deadlock.
    if (installed_toggle_text == toggle_text()) return;
  }
  (void)install_menu(app->shell, build_menu());
}

void toggle_bubble(App& app) {
  Shell& shell = app.shell;
  // Without the main window nothing changes and the flag stays as it was.
  if (!shell.has_window(kMainWindow)) {
    log_error(log_target::tray, "📌 toggle_bubble: get_webview_window(main) 拿不到, label 不匹配?");
    log_sink_send_record("error", "tray", "toggle_bubble: get_webview_window(main) returned None");
    return;
  }
  bool visible = visible_flag.load();
  log_info(log_target::tray, "📌 toggle_bubble: 当前 visible={}", visible);
  log_sink_send_record("info", "tray",
                       fmt::format("toggle_bubble visible={} -> {}", visible, !visible));
  // A hidden bubble goes through show_bubble, which also resets its position and sets the flag.
  if (!visible) {
    show_bubble(shell);
    return;
  }
  // When hiding fails the flag stays true, so the menu keeps offering to hide.
  if (auto hidden = shell.hide_window(kMainWindow); !hidden) {
    log_error(log_target::tray, "hide_bubble_native: hwnd() failed: {}", hidden.error());
    log_error(log_target::tray, "toggle bubble hide failed");
    log_sink_send_record("error", "tray", "hide 失败");
    return;
  }
  mark_bubble_hidden();
  log_info(log_target::tray, "📌 toggle_bubble: 已 hide (Win32 SW_HIDE)");
}

// The tray's dashboard step: unlike the command's version it sends no navigation and ignores every
// shell failure.
void show_dashboard(Shell& shell) {
  if (!shell.has_window(kDashboardWindow)) return;
  make_room_for_dashboard(shell);
  (void)shell.show_window(kDashboardWindow);
  (void)shell.focus_window(kDashboardWindow);
  (void)shell.unminimize_window(kDashboardWindow);
  (void)shell.emit("dashboard-refresh", nullptr);
}

}  // namespace

std::string_view tray_state_name(TrayState state) {
  switch (state) {
    case TrayState::Idle:
      return "Idle";
    case TrayState::Active:
      return "Active";
    case TrayState::Error:
      return "Error";
  }
  // Reached only by a value outside the three enumerators, which is named Idle.
  return "Idle";
}

std::vector<MenuItem> build_menu() {
  // The order matters: build_tray reads the toggle text from the second item. The entries with
  // empty id and text sit between groups.
  return {
      {"show_dashboard", text(kShowDashboardText)},
      {kToggleId, toggle_text()},
      {"", ""},
      {"open_folder", text(kOpenFolderText)},
      {"", ""},
      {"quit", text(kQuitText)},
  };
}

std::string tray_tooltip(TrayState state) {
  return text(kTooltips[static_cast<std::size_t>(state)]);
}

Result<void, std::string> build_tray(App& app) {
  std::vector<MenuItem> menu = build_menu();
  App* expected = nullptr;
  // The first application stays registered even when this call then fails to create the tray.
  tray_app.compare_exchange_strong(expected, &app);
  // After a successful build, later calls return success without touching the tray.
  if (tray_installed.load()) return {};

  TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.icon_png = std::string(tray_icon_normal_png());
  spec.tooltip = tray_tooltip(TrayState::Idle);
  spec.menu = menu;
  // On failure tray_installed stays false, so a later build_tray tries again.
  if (auto created = app.shell.create_tray(spec); !created) return created;
  {
    std::lock_guard lock(installed_mutex);
    installed_toggle_text = menu[1].text;
  }
  tray_installed.store(true);
  // From here on a language change reinstalls the menu and tooltip.
  set_ui_language_change_hook(refresh_tray_language);
  return {};
}

void refresh_tray_language() {
  App* app = tray_app.load();
  if (app == nullptr || !tray_installed.load()) return;
  if (auto installed = install_menu(app->shell, build_menu()); !installed) {
    log_warn(log_target::tray, "rebuild tray menu failed: {}", installed.error());
  }
  // The tooltip uses the stored state, so a language change keeps Idle, Active or Error.
  if (auto set = app->shell.set_tray_tooltip(tray_tooltip(tray_state())); !set) {
    log_warn(log_target::tray, "set tray tooltip failed: {}", set.error());
  }
}

void show_bubble(Shell& shell) {
  // Without monitor data the position is left as it is and the window is still shown.
  if (auto monitor = shell.window_monitor(kMainWindow)) {
    // A non-positive scale counts as 1. Example: a 1920 by 1080 monitor at scale 1.5 is 1280 by
    // 720 logical, giving x = (1280 - 354) * 0.5 = 463 and y = 720 * 2 / 3 - 177 = 303.
    double scale = monitor->scale > 0 ? monitor->scale : 1.0;
    double x = (monitor->width / scale - 354.0) * 0.5;
    double y = (monitor->height / scale) * 2.0 / 3.0 - 177.0;
    (void)shell.set_window_position(kMainWindow, x, y);
    log_info(log_target::tray, "📌 reset_bubble_position: ({:.0f}, {:.0f}) logical", x, y);
  }
  // A failed show returns before the flag is set, so the menu keeps offering to show.
  if (auto shown = shell.show_window(kMainWindow); !shown) {
    log_error(log_target::tray, "show_bubble_native: hwnd() failed: {}", shown.error());
    log_error(log_target::tray, "show_bubble: show_bubble_native failed");
    return;
  }
  (void)shell.unminimize_window(kMainWindow);
  (void)shell.focus_window(kMainWindow);
  visible_flag.store(true);
  update_toggle_item();
  log_info(log_target::tray, "📌 show_bubble: 已 show 到初始位置");
}

void show_bubble_for_app(Shell& shell) {
  if (shell.has_window(kMainWindow)) show_bubble(shell);
}

void mark_bubble_hidden() {
  // Records a hide and switches the toggle item to its show text.
  visible_flag.store(false);
  update_toggle_item();
}

bool bubble_visible() { return visible_flag.load(); }

void set_tray_state(TrayState state) {
  App* app = tray_app.load();
  // Before the tray exists the state is dropped, not queued, and tray_state keeps its old value.
  if (app == nullptr || !tray_installed.load()) {
    log_debug(log_target::tray, "tray not installed yet, skip set_tray_state({})",
              tray_state_name(state));
    return;
  }
  // Tray operations belong to the UI thread; a notification may come from any thread.
  app->shell.post_to_ui([app, state] {
    if (auto icon = app->shell.set_tray_icon(std::string(icon_of(state))); !icon) {
      log_warn(log_target::tray, "set tray icon failed: {}", icon.error());
    }
    if (auto tooltip = app->shell.set_tray_tooltip(tray_tooltip(state)); !tooltip) {
      log_warn(log_target::tray, "set tray tooltip failed: {}", tooltip.error());
    }
    state_value.store(static_cast<std::uint8_t>(state));
  });
}

TrayState tray_state() { return static_cast<TrayState>(state_value.load()); }

void on_tray_icon_event(App& app, TrayClick click) {
  switch (click) {
    // A left release and a double-click both show the bubble, and only when the main window
    // exists.
    case TrayClick::LeftRelease:
    case TrayClick::LeftDoubleClick:
      show_bubble_for_app(app.shell);
      return;
    case TrayClick::Other:
      log_debug(log_target::tray, "tray event: other click");
      return;
  }
}

void on_menu_event(App& app, const std::string& item_id) {
  // Ids matching no branch are ignored.
  if (item_id == "quit") {
    app.shell.request_exit(0);
  } else if (item_id == "open_folder") {
    // Opening the folder runs as a runtime task so the caller does not wait on it.
    app.runtime.spawn_detached(tray_open_storage_folder(app));
  } else if (item_id == "help_support" || item_id == "help_privacy") {
    const char* address = item_id == "help_support" ? kSupportPage : kPrivacyPage;
    // The link is opened on the blocking pool, away from the caller's thread.
    asio::post(blocking_pool(), [address] { open_link_task(address); });
  } else if (item_id == kToggleId) {
    toggle_bubble(app);
  } else if (item_id == "show_dashboard") {
    show_dashboard(app.shell);
  }
}

// Puts every file-scope value back to its starting value so a test can build the tray again.
void reset_tray_for_tests() {
  tray_app.store(nullptr);
  tray_installed.store(false);
  visible_flag.store(true);
  state_value.store(0);
  std::lock_guard lock(installed_mutex);
  installed_toggle_text.clear();
}

}  // namespace orvanto
