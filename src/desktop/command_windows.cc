/*
 * Runs the show_dashboard_window command by moving the dashboard steps onto the UI thread and
 * awaiting them from a coroutine. on_ui_thread turns a job posted through the shell into an
 * awaitable, and show_dashboard holds the steps themselves for callers already on the UI thread.
 */
#include "desktop/command_windows.h"

#include <memory>

#include "core/app_context.h"
#include "desktop/window_placement.h"

namespace orvanto {
namespace {

using ShowResult = Result<void, std::string>;

// Runs `work` on the UI thread and resumes the calling task with its result on the task's own
// executor, without holding a thread while it waits.
Task<ShowResult> on_ui_thread(Shell& shell, std::function<ShowResult()> work) {
  auto executor = co_await asio::this_coro::executor;
  // initiate runs inside async_initiate before that call returns, so capturing shell and work by
  // reference is enough; work is then moved into the posted UI job.
  auto initiate = [&shell, &work, executor](auto handler) {
    using Handler = decltype(handler);
    // The completion handler sits in a shared_ptr so both the UI job and the return job can carry
    // it.
    auto waiting = std::make_shared<Handler>(std::move(handler));
    shell.post_to_ui([waiting, executor, work = std::move(work)] {
      ShowResult result = work();
      // Posting the result to the captured executor resumes the task there rather than on the UI
      // thread.
      asio::post(executor, [waiting, result = std::move(result)]() mutable {
        (*waiting)(std::move(result));
      });
    });
  };
  auto pending = asio::async_initiate<decltype(asio::use_awaitable), void(ShowResult)>(
      std::move(initiate), asio::use_awaitable);
  co_return co_await std::move(pending);
}

}  // namespace

Result<void, std::string> show_dashboard(Shell& shell, const std::optional<std::string>& nav) {
  // A missing dashboard window gives success with nothing done.
  if (!shell.has_window(kDashboardWindow)) return {};
  make_room_for_dashboard(shell);
  if (auto shown = shell.show_window(kDashboardWindow); !shown) return shown;
  if (auto focused = shell.focus_window(kDashboardWindow); !focused) return focused;
  (void)shell.unminimize_window(kDashboardWindow);
  // The navigation event, when given, goes out before the refresh.
  if (nav) (void)shell.emit("dashboard-nav", *nav);
  (void)shell.emit("dashboard-refresh", nullptr);
  return {};
}

Task<CommandReply> show_dashboard_window_command(App& app, CommandArgs args) {
  Shell& shell = app.shell;
  std::optional<std::string> nav = args.optional_text("nav");
  std::function<ShowResult()> work = [&shell, nav] { return show_dashboard(shell, nav); };
  ShowResult shown = co_await on_ui_thread(shell, std::move(work));
  if (!shown) co_return CommandReply::failure(shown.error());
  co_return CommandReply::success(nullptr);
}

}  // namespace orvanto
