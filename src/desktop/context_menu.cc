/*
 * Pops up the tray's menu over a window for a page and remembers the last menu shown. The popup is
 * posted to the UI thread while a blocking-pool thread waits on a promise for its result, and only
 * a successful popup replaces the mutex-guarded slot that context_menu_slot copies out.
 */
#include "desktop/context_menu.h"

#include <future>
#include <mutex>

#include "desktop/tray.h"

namespace orvanto {
namespace {

std::mutex slot_mutex;
std::optional<std::vector<MenuItem>> slot;

}  // namespace

Task<CommandReply> show_context_menu_command(App& app, CommandArgs args) {
  std::vector<MenuItem> menu = build_menu();
  std::string window = args.window();
  // Menus belong to the UI thread; a pool thread waits for its answer so no runtime worker does.
  auto pop_up = [&app, window, menu]() -> Result<void, std::string> {
    // Shared so the posted UI job and the waiting pool thread both hold the promise.
    auto answer = std::make_shared<std::promise<Result<void, std::string>>>();
    auto future = answer->get_future();
    app.shell.post_to_ui(
        [&app, window, menu, answer] { answer->set_value(app.shell.popup_menu(window, menu)); });
    return future.get();
  };
  auto popped = co_await run_blocking(std::move(pop_up));
  if (!popped) co_return CommandReply::failure(std::move(popped.error()));
  {
    std::lock_guard lock(slot_mutex);
    // Reached only after a successful popup, so a failure leaves the previous menu in the slot.
    slot = std::move(menu);
  }
  co_return CommandReply::success(nullptr);
}

std::optional<std::vector<MenuItem>> context_menu_slot() {
  std::lock_guard lock(slot_mutex);
  return slot;
}

}  // namespace orvanto
