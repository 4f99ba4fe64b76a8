// The tray's entry points into the folder operations: they only log, with the fixed texts.
#include "desktop/command_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/app_context.h"
#include "core/logger.h"
#include "core/storage_index.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace orvanto {
namespace {

TEST(TrayFolderOperations, FailuresAreLoggedWithTheirTexts) {
  testing::TempDir dir;
  start_log_file(dir / "log.txt");
  // No opener anywhere: nothing can be launched by this test.
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.path() / "empty").c_str(), 1);

  testing::RecordingShell shell;
  Runtime runtime(2);
  App app{shell, runtime, build_app_context(), nullptr};
  auto config = std::make_shared<SharedConfig>(AppConfig{});
  app.state = std::make_shared<AppState>();
  app.state->config = config;
  app.state->storage_index = storage_index_new("");

  struct Case {
    std::string storage_path;
    std::string logged;
  };
  const Case cases[] = {
      {"", "[app_lib::tray][WARN] storage_path is empty, skip open_folder"},
      // Blanks are not trimmed here: the opener is asked for them and they do not exist.
      {"   ",
       "[app_lib::tray][ERROR] open_storage_folder failed: Storage path does not exist:    "},
      {dir.path().string(),
       "[app_lib::tray][ERROR] open_storage_folder failed: Failed to launch file manager: "
       "xdg-open was not found on PATH"},
  };
  for (const auto& c : cases) {
    testing::run_task(
        [&]() -> Task<void> { (co_await config->write())->storage_path = c.storage_path; }());
    runtime.block_on(tray_open_storage_folder(app));
    flush_log();
    EXPECT_NE(testing::read_file(dir / "log.txt").find(c.logged), std::string::npos) << c.logged;
  }
  open_link_task("https://orvanto.app/help");
  flush_log();
  EXPECT_NE(testing::read_file(dir / "log.txt")
                .find("[app_lib::tray][WARN] 打开链接失败 https://orvanto.app/help: xdg-open was "
                      "not found on PATH"),
            std::string::npos);
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace orvanto
