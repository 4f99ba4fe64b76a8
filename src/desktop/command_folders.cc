/*
 * Hands storage paths to the desktop. The folder entry points first check the path on the blocking
 * pool: a missing path is an error, a folder goes to the default opener, and anything else is
 * shown selected in the file manager. When showing fails, reveal_in_file_manager opens the parent
 * folder through open_in_file_manager. The commands read storage_path under the config's read
 * lock, look entries up in the storage index, and turn failures into AppError texts in the reply.
 */
#include "desktop/command_folders.h"

#include "core/logger.h"
#include "core/storage_index.h"
#include "core/thumbnail.h"
#include "core/utf8.h"
#include "platform/opener.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnknownAssetText = "unknown assetId";
constexpr const char* kPhoneHasNoFilesText = "该手机还没有备份过文件";
constexpr const char* kNoParentText = "no parent dir";
// open_phone_folder looks among this many of the newest entries.
constexpr std::size_t kPhoneFolderSearch = 500;

std::string path_text(const fs::path& path) { return utf8::lossy(path.string()); }

enum class PathKind { Missing, Folder, Other };

// Whether the path exists and is a folder (links followed), or the check's own failure.
Task<Result<PathKind, AppError>> check_path(fs::path path) {
  auto check = [path]() -> Result<PathKind, AppError> {
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    // not_found is tested before the error code because status reports a missing path through that
    // code as well. Without this order, a missing path would come back as an I/O failure.
    if (status.type() == fs::file_type::not_found) return PathKind::Missing;
    if (error) return fail(AppError::io(error));
    // Because links are followed, a link to a folder counts as Folder; regular files, devices and
    // sockets all count as Other.
    return status.type() == fs::file_type::directory ? PathKind::Folder : PathKind::Other;
  };
  co_return co_await run_blocking(std::move(check));
}

Task<std::string> configured_storage_path(const SharedConfigHandle& config) {
  auto guard = co_await config->read();
  co_return guard->storage_path;
}

CommandReply reply_of(const Result<void, AppError>& result) {
  if (!result) return CommandReply::failure(fmt_app_error(result.error()));
  return CommandReply::success(nullptr);
}

// Opens a folder that is known to exist; the opener is watched on the blocking pool.
Task<Result<void, AppError>> open_folder(fs::path folder) {
  // Absolute, so the opener can never read it as an option.
  auto job = [folder]() {
    return platform::open_with_default_handler(fs::absolute(folder).string());
  };
  std::optional<std::string> failure;
  try {
    // An exception from the job becomes a failure text, just like an error the opener reports.
    failure = co_await run_blocking(std::move(job));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // xdg-open's message is bytes of its own; the reply must be valid text.
  if (failure) co_return fail(AppError::file_manager(utf8::lossy(*failure)));
  co_return Result<void, AppError>();
}

}  // namespace

Task<Result<void, AppError>> open_in_file_manager(fs::path path) {
  auto kind = co_await check_path(path);
  if (!kind) co_return fail(kind.error());
  if (*kind == PathKind::Missing) co_return fail(AppError::storage_path_missing(path_text(path)));
  // A program or a document is never handed to the opener: it is shown, not launched.
  if (*kind == PathKind::Other) co_return co_await reveal_in_file_manager(std::move(path));
  co_return co_await open_folder(std::move(path));
}

Task<Result<void, AppError>> reveal_in_file_manager(fs::path path) {
  auto kind = co_await check_path(path);
  if (!kind) co_return fail(kind.error());
  if (*kind == PathKind::Missing) co_return fail(AppError::storage_path_missing(path_text(path)));
  std::optional<fs::path> parent;
  // A bare name such as "photo.jpg" has no parent path, and for a root such as "/" the parent
  // equals the path. Both get no fallback folder.
  if (path.has_parent_path() && path.parent_path() != path) parent = path.parent_path();
  log_info(log_target::system, "reveal_in_file_manager: {}", path_text(path));
  fs::path absolute = fs::absolute(path);
  auto job = [absolute]() { return platform::show_item_in_file_manager(absolute); };
  bool revealed = false;
  try {
    revealed = co_await run_blocking(std::move(job));
  } catch (const std::exception&) {
    revealed = false;
  }
  log_info(log_target::system, "reveal_in_file_manager revealed={}", revealed);
  if (revealed) co_return Result<void, AppError>();
  // Without a parent the reply is a failure. Otherwise the parent is opened, and the open
  // re-checks that the parent exists.
  if (!parent) co_return fail(AppError::file_manager(kNoParentText));
  co_return co_await open_in_file_manager(*parent);
}

Task<void> tray_open_storage_folder(App& app) {
  // Before the setup hook the state is null and the tray item does nothing.
  if (!app.state) co_return;
  std::string root = co_await configured_storage_path(app.state->config);
  // Unlike open_storage_folder_command, only an empty string is skipped here; a path of blanks
  // goes on to the existence check.
  if (root.empty()) {
    log_warn(log_target::tray, "storage_path is empty, skip open_folder");
    co_return;
  }
  auto opened = co_await open_in_file_manager(root);
  if (!opened) {
    log_error(log_target::tray, "open_storage_folder failed: {}", fmt_app_error(opened.error()));
  }
}

void open_link_task(const std::string& address) {
  if (auto failure = platform::open_with_default_handler(address)) {
    log_warn(log_target::tray, "打开链接失败 {}: {}", address, *failure);
  }
}

Task<CommandReply> reveal_asset_command(App&, CommandArgs args) {
  AppState& state = args.state();
  auto entry = co_await storage_find_entry(state.storage_index, args.text("assetId"));
  if (!entry) co_return CommandReply::failure(kUnknownAssetText);
  std::string root = co_await configured_storage_path(state.config);
  // This joined path only names the file in the error text; the path revealed is the resolved one.
  fs::path file = fs::path(root) / fs::path(entry->rel_path);
  // Only a file inside the storage folder: an entry that leads out of it through a link or
  // ".." counts as missing.
  auto resolve = [root, rel = entry->rel_path]() { return resolve_in_storage(root, rel); };
  // The resolution follows links on disk, so it runs on the blocking pool.
  std::optional<fs::path> inside = co_await run_blocking(std::move(resolve));
  if (!inside)
    co_return CommandReply::failure(fmt_app_error(AppError::storage_path_missing(path_text(file))));
  co_return reply_of(co_await reveal_in_file_manager(*inside));
}

Task<CommandReply> open_phone_folder_command(App&, CommandArgs args) {
  AppState& state = args.state();
  std::string root = co_await configured_storage_path(state.config);
  // Only the newest 500 entries are searched. A phone with no entry among them gets the no-files
  // reply even if it has older entries.
  auto entries = co_await storage_recent_entries(state.storage_index, kPhoneFolderSearch);
  auto entry = find_entry_by_phone(std::move(entries), args.text("name"));
  if (!entry) co_return CommandReply::failure(kPhoneHasNoFilesText);
  co_return reply_of(co_await open_in_file_manager(fs::path(root) / fs::path(entry->folder)));
}

Task<CommandReply> open_storage_folder_command(App&, CommandArgs args) {
  std::string root = co_await configured_storage_path(args.state().config);
  // A setting of only blanks counts as not configured.
  if (utf8::trim(root).empty()) {
    co_return CommandReply::failure(fmt_app_error(AppError::storage_not_configured()));
  }
  co_return reply_of(co_await open_in_file_manager(root));
}

}  // namespace orvanto
