#include "app/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/app_config.h"
#include "core/app_context.h"
#include "core/device_names.h"
#include "core/json_reader.h"
#include "core/log_forwarding.h"
#include "core/logger.h"
#include "core/paired_phones.h"
#include "core/progress_bubble.h"
#include "core/runtime.h"
#include "core/storage_index.h"
#include "core/ui_language.h"
#include "desktop/commands.h"
#include "desktop/notify.h"
#include "desktop/tray.h"
#include "http/http_server.h"
#include "lan/discovery.h"
#include "lan/firewall.h"
#include "lan/network_watcher.h"
#include "platform/app_folders.h"
#include "platform/process_resources.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;

sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// SIGTERM and SIGINT take the same path as the tray's quit.
void start_signal_watcher(Shell& shell) {
  std::thread([&shell] {
    sigset_t set = quit_signals();
    int signal = 0;
    while (sigwait(&set, &signal) == 0) shell.request_exit(0);
  }).detach();
}

// The context is built on a thread with an 8 MiB stack, joined at once.
AppContext build_context_on_large_stack() {
  struct Job {
    AppContext context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        static_cast<Job*>(data)->context = build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  return job.context;
}

void start_logging(const AppContext& context) {
  if (auto local = platform::local_app_data_dir()) {
    start_log_file(*local / context.identity.identifier / "logs" /
                   (context.identity.product_name + ".log"));
  }
}

Task<void> startup_http_task(App& app, std::shared_ptr<HttpServerControl> control,
                             std::uint16_t port) {
  auto started = co_await http_server_start(control, port);
  if (started) {
    log_info(log_target::app, "HTTP server started on port {}", port);
    log_sink_send_record("info", "startup", fmt::format("HTTP 启动成功 port={}", port));
    co_return;
  }
  std::string message = fmt_app_error(started.error());
  log_error(log_target::app, "Failed to start HTTP server: {}", message);
  // The user reads it in the UI language; the records keep their own texts.
  NoticeTexts recorded = start_failed_notice(port, message, kRecordLanguageIndex);
  NoticeTexts shown = start_failed_notice(port, message, current_language_index());
  // Showing a notification waits for the desktop's notification service: not on a worker.
  co_await run_blocking([&recorded, &shown] { notify_error(recorded, shown); });
  log_sink_send_record("error", "startup",
                       fmt::format("HTTP 启动失败 port={} err={}", port, message));
  (void)app;
}

// The pages start in the system's language; the tray, the folder chooser and the notification
// take the same one until a page reports its own.
void adopt_system_ui_language() {
  set_ui_language(ui_language_for_locale(
      {std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")}));
}

// A fresh install has nowhere to open until the first upload: the default storage folder is made
// at start. Never a folder the user chose, which may sit on a drive that is not plugged in.
void make_default_storage_folder(const std::string& storage_path) {
  if (storage_path != default_storage_path()) return;
  std::error_code error;
  if (fs::create_directories(storage_path, error)) {
    log_info(log_target::app, "Created the default storage folder {}", storage_path);
  } else if (error) {
    log_warn(log_target::app, "Cannot create the default storage folder {}: {}", storage_path,
             error.message());
  }
}

// The exit event, before the shell lets go of its windows and pages: the HTTP port first, so a
// new start can take it at once, then the goodbye on the LAN. The shell's clean-up after this
// gets half a second; then the process ends whatever is left (the pages' processes end in about
// a tenth of that).
void on_exit_event(App& app, int code) {
  if (app.state) {
    http_server_stop(app.state->server_control);
    if (app.state->discovery_service) send_goodbye(*app.state->discovery_service);
  }
  std::thread([code] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    flush_log();
    std::_Exit(code);
  }).detach();
}

}  // namespace

void prepare_process_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = quit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void on_locale_changed(const std::string& payload_json) {
  auto parsed = parse_json_strict(payload_json);
  if (!parsed || !parsed->is_object()) return;
  const JsonNode* chosen = parsed->find("effective");
  if (chosen == nullptr || !chosen->is_string()) chosen = parsed->find("locale");
  if (chosen == nullptr || !chosen->is_string()) return;
  set_ui_language(chosen->text);
}

Result<void, std::string> setup_hook(App& app) {
  Shell& shell = app.shell;
  Runtime& runtime = app.runtime;

  adopt_system_ui_language();

  // 1. Log forwarding.
  log_sink_init();
  log_sink_send_record("info", "startup", "PC Orvanto 启动");

  // 2. config.json.
  auto path = config_file_path();
  if (!path) return fail(fmt_app_error(path.error()));
  auto loaded = runtime.block_on(load_or_init_config(*path, ConfigDefaults::system()));
  if (!loaded) return fail(fmt_app_error(loaded.error()));
  auto [config_value, config_path] = std::move(*loaded);
  make_default_storage_folder(config_value.storage_path);

  // 3. Firewall rules; a failure is only a warning.
  if (auto firewall = configure_firewall(config_value.server_port); !firewall) {
    log_warn(log_target::app, "⚠️  防火墙配置警告: {}", firewall.error());
    log_warn(log_target::app, "   如果手机无法发现此设备，请手动在 Windows 安全中心允许 Orvanto");
  }

  // 4. The one live configuration.
  auto config = std::make_shared<SharedConfig>(config_value);

  // 5-6. Discovery and the network watcher.
  auto discovery = discovery_start(runtime, config);
  runtime.spawn_detached(network_watcher_task(config, discovery));

  // 7. The storage index and its first rebuild; the UI thread waits for the walk.
  auto index = storage_index_new(config_value.storage_path);
  if (!config_value.storage_path.empty()) {
    // Before the server runs, so no upload can be writing one of them.
    (void)sweep_stale_partial_files(config_value.storage_path, system_clock().unix_ms_now());
    auto rebuilt = runtime.block_on(rebuild_storage_index(index, config_value.storage_path));
    if (rebuilt) {
      log_info(log_target::app, "📁 索引重建完成: {} 个 asset", *rebuilt);
    } else {
      log_warn(log_target::app, "📁 索引重建失败: {}", rebuilt.error());
    }
  }

  // 8. The progress state and its ticker.
  auto bubble = progress_bubble_new(shell, system_clock());
  runtime.spawn_detached(bubble_ticker_task(bubble));

  // 9. Paired phones, beside config.json.
  fs::path phones_path = config_path.has_parent_path()
                             ? config_path.parent_path() / "paired_phones.json"
                             : fs::path("paired_phones.json");
  auto phones = PairedPhoneStore::load(phones_path);

  // 10-11. The HTTP side's record and the application state.
  auto control = http_server_control_new(config, index, bubble, phones);
  app.state = std::make_shared<AppState>(
      AppState{config_path, config, discovery, control, index, bubble, phones});

  // 12. The bubble, on every start.
  if (shell.has_window(kMainWindow)) show_bubble(shell);

  // 13. The tray; an error ends start-up.
  if (auto tray = build_tray(app); !tray) return fail(tray.error());

  // 14-15. Language changes from the pages; the handle for error notifications.
  shell.listen("locale-changed", on_locale_changed);
  set_notification_app(app);

  // 16. Start the HTTP server in the background.
  runtime.spawn_detached(startup_http_task(app, app.state->server_control, config_value.server_port));

  // 17. Show the bubble again now that the tray exists.
  show_bubble_for_app(shell);
  return {};
}

void run(Shell& shell) {
  // Every connection and upload holds descriptors; 1024 is too few for a busy LAN.
  (void)platform::raise_open_files_limit();
  platform::return_large_blocks_at_once();
  AppContext context = build_context_on_large_stack();
  start_logging(context);
  start_signal_watcher(shell);

  Runtime runtime(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  App app{shell, runtime, context, nullptr};

  ShellHandlers handlers;
  handlers.setup = [&app]() -> Result<void, std::string> {
    auto result = setup_hook(app);
    if (!result) {
      log_error(log_target::app, "Failed to setup app: {}", result.error());
      flush_log();
      std::string line = "Failed to setup app: " + result.error() + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      std::_Exit(1);
    }
    return result;
  };
  handlers.on_close_requested = [&shell](const std::string& window) {
    (void)shell.hide_window(window);
  };
  handlers.on_menu = [&app](const std::string& item) { on_menu_event(app, item); };
  handlers.on_tray_click = [&app](TrayClick click) { on_tray_icon_event(app, click); };
  handlers.on_command = [&app](CommandInvocation invocation) {
    return invoke_dispatch(app, std::move(invocation));
  };

  handlers.on_exit = [&app](int code) { on_exit_event(app, code); };

  int code = shell.run(app.context, std::move(handlers));

  // End without running static destructors while tasks may still be live.
  flush_log();
  std::_Exit(code);
}

}  // namespace orvanto
