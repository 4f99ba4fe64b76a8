#include "core/storage_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>

#include "core/folder_walk.h"
#include "platform/file_times.h"
#include "support/test_support.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;
using testing::run_task;
using testing::TempDir;
using testing::write_file;

std::size_t rebuild(const std::shared_ptr<StorageIndex>& index, const fs::path& root) {
  auto result = run_task(rebuild_storage_index(index, root.string()));
  EXPECT_TRUE(result.ok());
  return result.ok() ? *result : 0;
}

std::optional<AssetEntry> find(const std::shared_ptr<StorageIndex>& index, std::string id) {
  return run_task(storage_find_entry(index, std::move(id)));
}

void make_file(const fs::path& path, std::string_view bytes = "x") {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

AssetEntry entry(std::string id, std::int64_t modified, std::int64_t created,
                 std::string rel_path = "") {
  AssetEntry e;
  e.asset_id = id;
  e.folder = "Pixel 8";
  e.rel_path = rel_path.empty() ? "Pixel 8/" + id + "__x.jpg" : rel_path;
  e.size = 1;
  e.modified_ms = modified;
  e.created_ms = created;
  return e;
}

TEST(StorageIndexWalk, WhichFilesAreIndexedAndHow) {
  TempDir dir;
  struct Case {
    std::string rel_path;
    std::optional<std::string> id;  // none: not indexed
  };
  const Case cases[] = {
      {"Pixel 8/2025/08/abc__IMG_1.jpg", "abc"},
      {"Pixel 8/__IMG_1.jpg", std::nullopt},
      {"Pixel 8/IMG_1.jpg", std::nullopt},
      {"Pixel 8/p1__IMG_1.partial", std::nullopt},
      {"Pixel 8/p2__IMG_1.PARTIAL", "p2"},
      {"Pixel 8/p3__x.partial.jpg", "p3"},
      {"Pixel 8/.partial", std::nullopt},
      {"Pixel 8/empty__", "empty"},
      {"Pixel 8/two__IMG__1.jpg", "two"},
      {"top__a.jpg", "top"},
      {std::string("Pixel 8/bad\xff__a.jpg"), std::nullopt},
  };
  for (const auto& c : cases) make_file(dir / c.rel_path);
  // Links below the root are neither followed nor indexed.
  TempDir outside;
  make_file(outside / "far__a.jpg");
  fs::create_directory_symlink(outside.path(), dir / "linked");
  fs::create_symlink(outside / "far__a.jpg", dir / "link__a.jpg");
  // A folder that is not valid UTF-8 is left out of relPath and gives an empty folder.
  make_file(dir / std::string("\xfe\xff") / "inv__a.jpg");

  auto index = storage_index_new(dir.path().string());
  std::size_t indexed = 0;
  for (const auto& c : cases) indexed += c.id ? 1 : 0;
  EXPECT_EQ(rebuild(index, dir.path()), indexed + 1);
  for (const auto& c : cases) {
    if (!c.id) continue;
    auto found = find(index, *c.id);
    ASSERT_TRUE(found) << c.rel_path;
    EXPECT_EQ(found->rel_path, c.rel_path);
  }
  EXPECT_FALSE(find(index, "far"));
  EXPECT_FALSE(find(index, "link"));

  auto nested = find(index, "abc");
  EXPECT_EQ(nested->folder, "Pixel 8");
  EXPECT_EQ(nested->size, 1u);
  auto top = find(index, "top");
  EXPECT_EQ(top->folder, "top__a.jpg");
  auto invalid = find(index, "inv");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->rel_path, "inv__a.jpg");
  EXPECT_EQ(invalid->folder, "");
}

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(StorageIndexWalk, OneEntryPerIdAndFileTimes) {
  TempDir dir;
  const std::int64_t made_from_ms = wall_clock_ms();
  make_file(dir / "A/dup__a.jpg", "aaa");
  make_file(dir / "B/dup__a.jpg", "bbbbb");
  make_file(dir / "B/old__a.jpg");
  make_file(dir / "B/set__a.jpg");
  std::error_code error;
  ASSERT_TRUE(platform::set_modified_ms(dir / "B/old__a.jpg", -315619200000, error));  // 1960
  ASSERT_TRUE(platform::set_modified_ms(dir / "B/set__a.jpg", 1723000000123, error));

  auto index = storage_index_new(dir.path().string());
  EXPECT_EQ(rebuild(index, dir.path()), 3u);  // entries, not files
  const std::int64_t made_until_ms = wall_clock_ms();
  auto dup = find(index, "dup");
  EXPECT_TRUE(dup->size == 3u || dup->size == 5u);
  auto old = find(index, "old");
  auto set = find(index, "set");
  ASSERT_TRUE(old && set);
  EXPECT_EQ(old->modified_ms, 0);
  EXPECT_EQ(set->modified_ms, 1723000000123);

  // The creation time is the file's birth time where the file system records one: the moment
  // the test made the file, whatever modification time was set afterwards. Without a birth time
  // it falls back to the (clamped) modification time. The second of slack covers file systems
  // that stamp files from a coarser clock than the one read here.
  for (const auto* found : {&*old, &*set}) {
    std::error_code read_error;
    auto times = platform::read_file_times(dir / found->rel_path, read_error);
    ASSERT_TRUE(times) << read_error.message();
    if (times->created_ms) {
      EXPECT_GE(found->created_ms, made_from_ms - 1000) << found->rel_path;
      EXPECT_LE(found->created_ms, made_until_ms + 1000) << found->rel_path;
    } else {
      EXPECT_EQ(found->created_ms, found->modified_ms) << found->rel_path;
    }
  }
}

TEST(StorageIndexRebuild, FollowsTheFolderItIsGivenAndEmptiesForAMissingOne) {
  TempDir first;
  TempDir second;
  make_file(first / "P/one__a.jpg");
  make_file(second / "P/two__a.jpg");
  auto index = storage_index_new(first.path().string());
  EXPECT_EQ(rebuild(index, first.path()), 1u);

  // The user picked another folder: the next rebuild walks it at once.
  EXPECT_EQ(rebuild(index, second.path()), 1u);
  EXPECT_FALSE(find(index, "one"));
  EXPECT_TRUE(find(index, "two"));
  EXPECT_EQ(index->root(), second.path().string());

  fs::path missing = second / "not-yet";
  EXPECT_EQ(rebuild(index, missing), 0u);
  EXPECT_EQ(run_task(storage_entry_count(index)), 0u);
  make_file(missing / "P/three__a.jpg");
  EXPECT_EQ(rebuild(index, missing), 1u);
  EXPECT_EQ(rebuild(index, ""), 0u);
}

TEST(StorageIndexRebuild, ReadsTheConfiguredFolderThroughTheConfiguration) {
  TempDir dir;
  make_file(dir / "P/cfg__a.jpg");
  AppConfig config;
  config.storage_path = dir.path().string();
  auto shared = std::make_shared<SharedConfig>(config);
  auto index = storage_index_new("elsewhere");
  auto result = run_task(rebuild_storage_index(index, shared));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 1u);

  config.storage_path = "   ";
  auto blank = std::make_shared<SharedConfig>(config);
  EXPECT_EQ(*run_task(rebuild_storage_index(index, blank)), 0u);
}

// Holds every thread of the blocking pool until released, so a rebuild's walk waits in the
// queue and the test can act while the walk is in flight.
class BlockedPool {
 public:
  BlockedPool() : gate_(promise_.get_future().share()) {
    for (int i = 0; i < 64; ++i) asio::post(blocking_pool(), [gate = gate_] { gate.wait(); });
  }
  ~BlockedPool() { release(); }
  void release() {
    if (!released_) promise_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> gate_;
  bool released_ = false;
};

TEST(StorageIndexRebuild, UploadDuringAWalkSurvivesAndConcurrentRequestsShareTheWalk) {
  TempDir dir;
  make_file(dir / "P/disk__a.jpg");
  auto index = storage_index_new(dir.path().string());
  asio::io_context io;
  auto work = asio::make_work_guard(io);

  BlockedPool pool;
  auto first = asio::co_spawn(io, rebuild_storage_index(index, dir.path().string()),
                              asio::use_future);
  io.poll();
  // An upload finishes while the walk is queued; its file is not on disk, so only the
  // bookkeeping of the rebuild can keep it.
  auto inserted = asio::co_spawn(
      io, storage_insert_entry(index, entry("upload", 5, 6, "P/upload__b.jpg")), asio::use_future);
  io.poll();
  ASSERT_EQ(inserted.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto second = asio::co_spawn(io, rebuild_storage_index(index, dir.path().string()),
                               asio::use_future);
  io.poll();
  EXPECT_EQ(index->walks_started(), 1u);

  pool.release();
  // Run until no work is left, not just until both results are in: a pool thread still holds
  // work on `io` for a moment after handing a result over, and `io` must outlive that.
  work.reset();
  io.run();
  EXPECT_EQ(*first.get(), 2u);
  EXPECT_EQ(*second.get(), 2u);
  EXPECT_EQ(index->walks_started(), 1u);
  EXPECT_TRUE(find(index, "upload"));
  EXPECT_TRUE(find(index, "disk"));

  // Once no walk runs, a rebuild starts afresh and reflects the disk alone.
  EXPECT_EQ(rebuild(index, dir.path()), 1u);
  EXPECT_EQ(index->walks_started(), 2u);
}

TEST(StorageIndexQueries, RecentAndPagedOrderAndLimits) {
  auto index = storage_index_new("");
  EXPECT_TRUE(run_task(storage_recent_entries(index, 3)).empty());
  EXPECT_EQ(run_task(storage_page_entries(index, 0, 10)).total, 0u);

  run_task(storage_insert_entry(index, entry("a", 300, 10)));
  run_task(storage_insert_entry(index, entry("b", 100, 30)));
  run_task(storage_insert_entry(index, entry("c", 200, 20)));

  auto ids = [](const std::vector<AssetEntry>& entries) {
    std::string text;
    for (const auto& e : entries) text += e.asset_id;
    return text;
  };
  EXPECT_EQ(ids(run_task(storage_recent_entries(index, 0))), "");
  EXPECT_EQ(ids(run_task(storage_recent_entries(index, 2))), "bc");
  EXPECT_EQ(ids(run_task(storage_recent_entries(index, 10))), "bca");

  struct PageCase {
    std::size_t offset, limit;
    std::string ids;
  };
  const PageCase pages[] = {{0, 10, "acb"}, {1, 1, "c"}, {2, 5, "b"}, {3, 5, ""}, {9, 5, ""}};
  for (const auto& p : pages) {
    auto page = run_task(storage_page_entries(index, p.offset, p.limit));
    EXPECT_EQ(page.total, 3u);
    EXPECT_EQ(ids(page.entries), p.ids) << p.offset << "," << p.limit;
  }

  // An insertion with a known id replaces the entry.
  run_task(storage_insert_entry(index, entry("a", 50, 5)));
  EXPECT_EQ(run_task(storage_entry_count(index)), 3u);
  EXPECT_EQ(find(index, "a")->modified_ms, 50);
}

TEST(StorageIndexQueries, OffersHeldByIdOrByStoredName) {
  TempDir dir;
  // What uploads of these offers wrote: an id with "__" and an id that sanitising changes.
  make_file(dir / "P" / stored_file_name("a__b", "x.jpg"));
  make_file(dir / "P" / stored_file_name("c:d", "y.jpg"));
  make_file(dir / "P" / stored_file_name("plain", "z.jpg"));
  auto index = storage_index_new(dir.path().string());
  rebuild(index, dir.path());

  std::vector<OfferedFile> offers = {
      {"a__b", stored_file_name("a__b", "x.jpg")},
      {"c:d", stored_file_name("c:d", "y.jpg")},
      {"plain", stored_file_name("plain", "other.jpg")},
      {"new", stored_file_name("new", "n.jpg")},
      {"a__c", stored_file_name("a__c", "x.jpg")},
  };
  EXPECT_EQ(run_task(storage_offers_held(index, offers)),
            (std::vector<bool>{true, true, true, false, false}));

  auto missing = run_task(storage_missing_ids(index, {"plain", "new", "new", "c:d"}));
  EXPECT_EQ(missing, (std::unordered_set<std::string>{"new", "c:d"}));

  // An upload's entry is found by its stored name as well.
  run_task(storage_insert_entry(index, entry("e__f", 1, 1, "P/e__f__w.jpg")));
  EXPECT_EQ(run_task(storage_offers_held(index, {{"e__g", "e__f__w.jpg"}})),
            std::vector<bool>{true});
}

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kOld = kNow - 25 * 3'600'000, kFresh = kNow - 23 * 3'600'000;

void age(int dir_fd, const char* name, std::int64_t ms) {
  timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(dir_fd, name, times, AT_SYMLINK_NOFOLLOW), 0) << name;
}
void age(const fs::path& path, std::int64_t ms) { age(AT_FDCWD, path.c_str(), ms); }

// Only the program's own temporary files go, and only old ones: a user's file and a file that
// an earlier version stored under a ".partial" name stay, whatever their age.
TEST(StalePartialSweep, RemovesOnlyItsOwnOldTemporaryFilesAndNeverFollowsLinks) {
  testing::TempDir dir;
  fs::path root = dir / "storage";
  fs::path outside = dir / "outside";
  const std::string ours_a = ".orvanto-upload-00000000000000aa.partial";
  const std::string ours_b = ".orvanto-upload-00000000000000bb.partial";
  struct Case {
    std::string path;
    std::int64_t modified;
    bool kept;
  };
  const Case cases[] = {
      {"P/2024/01/" + ours_a, kOld, false},
      {ours_b, kOld, false},
      {"P/2024/01/.orvanto-upload-00000000000000cc.partial", kFresh, true},
      {"P/2024/01/a__x.jpg.partial", kOld, true},  // an earlier version's temporary name
      {"P/g__top.partial", kOld, true},             // a backup stored under that name
      {"Videos/movie.partial", kOld, true},         // the user's own
      {"P/2024/01/c__z.jpg", kOld, true},
      {"P/.orvanto-upload-00000000000000DD.partial", kOld, true},
      {".partial", kOld, true},
  };
  for (const auto& c : cases) {
    make_file(root / c.path);
    age(root / c.path, c.modified);
  }
  fs::create_directories(root / "P" / ours_a);  // a folder of that name
  age(root / "P" / ours_a, kOld);
  make_file(outside / ours_a);
  age(outside / ours_a, kOld);
  fs::create_directory_symlink(outside, root / "P/linked");
  make_file(outside / "target");
  fs::create_symlink(outside / "target", root / "P/2024" / ours_b);
  age(root / "P/2024" / ours_b, kOld);

  EXPECT_EQ(sweep_stale_partial_files(root, kNow), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.path), c.kept) << c.path;
  EXPECT_TRUE(fs::is_directory(root / "P" / ours_a));
  EXPECT_TRUE(fs::exists(outside / ours_a));
  EXPECT_TRUE(fs::is_symlink(root / "P/2024" / ours_b));
  EXPECT_TRUE(fs::exists(outside / "target"));
  EXPECT_EQ(sweep_stale_partial_files(dir / "missing", kNow), 0u);
}

// Sets the soft open-files limit for the span of a test.
class OpenFilesLimit {
 public:
  explicit OpenFilesLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Many folders side by side: the sweep must not need a descriptor per folder.
TEST(StalePartialSweep, ReachesEveryFolderUnderALowOpenFilesLimit) {
  testing::TempDir dir(testing::memory_temp_parent());
  fs::path root = dir / "storage";
  const std::string ours = ".orvanto-upload-0123456789abcdef.partial";
  for (int n = 0; n < 1500; ++n) {
    fs::path file = root / "P" / std::to_string(n) / ours;
    make_file(file);
    age(file, kOld);
  }
  std::size_t removed = 0;
  {
    OpenFilesLimit limit(64);
    removed = sweep_stale_partial_files(root, kNow);
  }
  EXPECT_EQ(removed, 1500u);
}

// 30 000 nested folders: the sweep and the index walk go down to their depth limit, on a small
// stack, and neither crashes nor runs out of descriptors.
TEST(FolderShapes, ADeepTreeEndsNoWalk) {
  testing::TempDir dir(testing::memory_temp_parent());
  fs::path root = dir / "storage";
  const char* ours = ".orvanto-upload-0123456789abcdef.partial";
  auto put = [&](int dir_fd, const char* name) {
    int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    age(dir_fd, name, kOld);
  };
  testing::make_deep_tree(root, 30000, [&](std::size_t level, int dir_fd) {
    if (level == 2) put(dir_fd, "a__shallow.jpg");
    if (level == kMaxFolderDepth) put(dir_fd, "b__deep.jpg");
    if (level == 2 || level == kMaxFolderDepth || level == 20000) put(dir_fd, ours);
    if (level == 20000) put(dir_fd, "c__deepest.jpg");
  });

  std::size_t removed = 0;
  StorageTable table;
  testing::run_on_small_stack([&] {
    removed = sweep_stale_partial_files(root, kNow);
    table = walk_storage_folder(root);
  });
  EXPECT_EQ(removed, 2u);  // at levels 2 and 256; level 20 000 lies past the limit
  std::set<std::string> ids;
  for (const auto& [id, entry] : table.entries) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  testing::remove_deep_tree(root);
}

TEST(StorageNaming, RelPathSlashAndNameInParens) {
  EXPECT_EQ(rel_path_slash("Pixel 8/2025/abc__x.jpg"), "Pixel 8/2025/abc__x.jpg");
  EXPECT_EQ(rel_path_slash(fs::path("a") / std::string("\xff") / "b__c.jpg"), "a/b__c.jpg");
  EXPECT_EQ(rel_path_slash("/abs/x__y.jpg"), "/abs/x__y.jpg");

  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"2025_Phone_Album (Pixel 8)", "Pixel 8"},
      {"Pixel 8", "Pixel 8"},
      {"A (B) (C)", "B) (C"},
      {"x ( )", "x ( )"},
      {"2025年手机相册 (小米 13)  ", "小米 13"},
      {"()", "()"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name_in_parens(c.in), c.out) << c.in;
}

TEST(StorageNaming, RecentItemsAndEntryByPhone) {
  std::vector<AssetEntry> entries = {
      entry("abc", 1, 30, "Pixel 8/abc__x__y.jpg"),
      entry("d", 1, 20, "2025_Phone_Album (Pixel 8)/d__IMG_2.jpg"),
      entry("e", 1, 10, "noname.jpg"),
      entry("f", 1, 5, "Pixel 8/f__"),
  };
  entries[1].folder = "2025_Phone_Album (Pixel 8)";
  entries[2].folder = "Other";
  auto items = collect_recent_items(entries);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (RecentItem{"abc", "x__y.jpg", "Pixel 8", 1, 30}));
  EXPECT_EQ(items[1].client_name, "Pixel 8");
  EXPECT_EQ(items[1].name, "IMG_2.jpg");
  EXPECT_EQ(items[2].name, "noname.jpg");
  EXPECT_EQ(items[3].name, "");
  EXPECT_EQ(to_compact_json(recent_item_to_json(items[0])),
            R"({"assetId":"abc","name":"x__y.jpg","clientName":"Pixel 8","size":1,"receivedMs":30})");

  std::vector<AssetEntry> reordered = {entries[2], entries[1], entries[0]};
  EXPECT_EQ(find_entry_by_phone(reordered, "Pixel 8")->asset_id, "d");
  EXPECT_FALSE(find_entry_by_phone(entries, "pixel 8"));
}

}  // namespace
}  // namespace orvanto
