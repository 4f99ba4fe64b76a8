// The dashboard's storage totals, the index rebuild and the pairing code, each through the
// command handler as a page calls it; the walks against `find` reading sizes on the same tree.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "bench_util.h"
#include "core/app_config.h"
#include "core/paired_phones.h"
#include "core/progress_bubble.h"
#include "core/storage_index.h"
#include "desktop/commands.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
using namespace orvanto;

namespace {

// Invokes a command and waits for its reply.
CommandReply call(App& app, const std::string& name) {
  // The promise sits behind a shared pointer so the reply callback, a copyable std::function,
  // keeps it alive however long the handler holds the callback. get then blocks this thread until
  // the handler replies.
  auto reply = std::make_shared<std::promise<CommandReply>>();
  CommandInvocation invocation;
  invocation.name = name;
  invocation.args = Json::object();
  invocation.window = "dashboard";
  invocation.reply = [reply](CommandReply r) { reply->set_value(std::move(r)); };
  invoke_dispatch(app, std::move(invocation));
  return reply->get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
  // The file count comes from the first argument, 100000 by default.
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  // The same tree as the index benchmark.
  fs::path root = bench::library_tree(files);
  fs::path home = fs::temp_directory_path() / "orvanto-commands-bench";
  fs::create_directories(home);

  // The app is wired with a recording shell in place of windows, and its state is built from a
  // fresh config whose storage path is the benchmark tree, so the commands read the same files as
  // find.
  testing::RecordingShell shell;
  Runtime runtime(4);
  App app{shell, runtime, build_app_context(), nullptr};
  AppConfig settings;
  settings.storage_path = root.string();
  settings.device_name = "Study PC";
  settings.device_id = new_device_id();
  settings.auth_token = new_auth_token();
  auto config = std::make_shared<SharedConfig>(settings);
  auto index = storage_index_new(root.string());
  auto bubble = progress_bubble_new(shell, system_clock());
  // Paired phones and the config path live in the bench's own folder, apart from the tree being
  // walked.
  auto phones = PairedPhoneStore::load(home / "paired_phones.json");
  auto control = http_server_control_new(config, index, bubble, phones);
  app.state = std::make_shared<AppState>(
      AppState{home / "config.json", config, nullptr, control, index, bubble, phones});

  std::string stats_reply;
  std::string rebuild_reply;
  auto stats = [&] { stats_reply = to_compact_json(call(app, "get_storage_stats").value); };
  auto rebuild = [&] { rebuild_reply = to_compact_json(call(app, "rebuild_index").value); };
  stats();
  rebuild();  // warm the caches the same way for everyone
  // Each command is timed as the median of seven calls; the find baseline reads every file's size
  // as well as walking the tree.
  double stats_ms = bench::median_ms(7, stats);
  double rebuild_ms = bench::median_ms(7, rebuild);
  double find_ms = bench::median_ms(
      7, [&] { bench::shell("find '" + root.string() + "' -type f -printf '%s\\n' > /dev/null"); });

  std::string qr_reply;
  // The pairing code does not depend on the tree, so it gets its own warm-up call and a median
  // over 51 runs.
  auto qr = [&] { qr_reply = to_compact_json(call(app, "get_pairing_qr").value); };
  qr();
  double qr_ms = bench::median_ms(51, qr);

  std::printf("files: %d\n", files);
  std::printf("get_storage_stats: %.1f ms  %s\n", stats_ms, stats_reply.c_str());
  std::printf("rebuild_index:     %.1f ms  %s\n", rebuild_ms, rebuild_reply.c_str());
  std::printf("find -printf size: %.1f ms\n", find_ms);
  // A ratio above 1 means the command took longer than find; for example, 120 ms against 80 ms
  // gives 1.50.
  std::printf("ratios: stats %.2f, rebuild %.2f\n", stats_ms / find_ms, rebuild_ms / find_ms);
  std::printf("get_pairing_qr:    %.2f ms  (%zu bytes of reply)\n", qr_ms, qr_reply.size());
  return 0;
}
