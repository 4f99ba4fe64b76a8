#include "core/paired_phones.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace orvanto {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::run_task;
using testing::write_file;

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  std::int64_t unix_ms_now() const override { return now; }
  std::int64_t now = 1000;
};

class PairedPhonesTest : public ::testing::Test {
 protected:
  std::shared_ptr<PairedPhoneStore> load() { return PairedPhoneStore::load(path_, clock_); }
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "paired_phones.json";
  FakeClock clock_;
};

TEST_F(PairedPhonesTest, LoadsRecordsInEitherFormAndWritesThemBackComplete) {
  write_file(path_, R"([{"lastSeenMs":5,"name":"Pixel","deviceId":"a","firstSeenMs":1,"x":0},
                       ["b","iPhone","2.1","desk",2,9],
                       {"deviceId":"a","name":"Pixel 8","firstSeenMs":1,"lastSeenMs":7}])");
  auto store = load();
  auto phones = run_task(store->list_phones());
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].device_id, "b");  // newest first
  EXPECT_EQ(phones[1].name, "Pixel 8");  // the later record of the same id wins
  EXPECT_FALSE(phones[1].app_version.has_value());

  run_task(store->remove_phone("unknown"));  // still rewrites the file
  EXPECT_EQ(read_file(path_),
            "[\n  {\n    \"deviceId\": \"a\",\n    \"name\": \"Pixel 8\",\n    \"appVersion\": null,\n"
            "    \"note\": null,\n    \"firstSeenMs\": 1,\n    \"lastSeenMs\": 7\n  },\n  {\n"
            "    \"deviceId\": \"b\",\n    \"name\": \"iPhone\",\n    \"appVersion\": \"2.1\",\n"
            "    \"note\": \"desk\",\n    \"firstSeenMs\": 2,\n    \"lastSeenMs\": 9\n  }\n]");
}

TEST_F(PairedPhonesTest, AnInvalidFileIsKeptAsideNotSilentlyDestroyed) {
  std::string bad = R"([{"deviceId":"a","name":"ok","firstSeenMs":1,"lastSeenMs":1},{"deviceId":"b"}])";
  write_file(path_, bad);
  auto store = load();
  EXPECT_TRUE(run_task(store->list_phones()).empty());
  EXPECT_EQ(read_file(path_), bad);  // untouched until the first change

  run_task(store->upsert_phone("c", "New", std::nullopt));
  EXPECT_EQ(read_file(dir_ / "paired_phones.json.invalid"), bad);
  auto reloaded = run_task(load()->list_phones());
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0].device_id, "c");
}

TEST_F(PairedPhonesTest, MissingFileIsAnEmptyTableAndTheFirstChangeCreatesIt) {
  auto store = load();
  EXPECT_TRUE(run_task(store->list_phones()).empty());
  EXPECT_FALSE(std::filesystem::exists(path_));
  run_task(store->set_note("nobody", "x"));
  EXPECT_EQ(read_file(path_), "[]");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "paired_phones.json.invalid"));
}

TEST_F(PairedPhonesTest, UpsertKeepsHistoryAndNeverBlanksAName) {
  auto store = load();
  run_task(store->upsert_phone("p", " ", std::nullopt));
  clock_.now = 2000;
  run_task(store->upsert_phone("p", "Pixel", std::string("3.0")));
  clock_.now = 3000;
  run_task(store->upsert_phone("p", "  ", std::nullopt));
  auto phone = run_task(store->list_phones()).at(0);
  EXPECT_EQ(phone.name, "Pixel");
  EXPECT_EQ(phone.app_version, "3.0");
  EXPECT_EQ(phone.first_seen_ms, 1000);
  EXPECT_EQ(phone.last_seen_ms, 3000);
}

TEST_F(PairedPhonesTest, NotesAreTrimmedAndBlankMeansNone) {
  auto store = load();
  run_task(store->upsert_phone("p", "Pixel", std::nullopt));
  run_task(store->set_note("p", "  desk  "));
  EXPECT_EQ(run_task(store->list_phones()).at(0).note, "desk");
  run_task(store->set_note("p", " \t "));
  EXPECT_FALSE(run_task(store->list_phones()).at(0).note.has_value());
  run_task(store->remove_phone("p"));
  EXPECT_EQ(read_file(path_), "[]");
}

// Anyone on the LAN may register: the table keeps a bounded number of phones, dropping the
// one seen least recently, but never the phone that registered last (even when the wall clock
// went back and its time is the oldest).
TEST_F(PairedPhonesTest, TheTableKeepsTheMostRecentlySeenPhonesUpToItsSize) {
  auto store = PairedPhoneStore::load(path_, clock_, 3);
  for (const char* id : {"a", "b", "c"}) {
    clock_.now += 10;
    run_task(store->upsert_phone(id, id, std::nullopt));
  }
  clock_.now += 10;
  run_task(store->upsert_phone("a", "a again", std::nullopt));  // a is now the newest
  clock_.now += 10;
  run_task(store->upsert_phone("d", "d", std::nullopt));  // b goes
  clock_.now = 1;
  run_task(store->upsert_phone("e", "e", std::nullopt));  // c goes, not e
  auto ids = [](const std::vector<PairedPhone>& phones) {
    std::vector<std::string> out;
    for (const auto& phone : phones) out.push_back(phone.device_id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(run_task(store->list_phones())), (std::vector<std::string>{"a", "d", "e"}));
  // The file holds the same table, in its usual form.
  auto saved = parse_paired_phones(read_file(path_));
  ASSERT_TRUE(saved);
  EXPECT_EQ(ids(*saved), (std::vector<std::string>{"a", "d", "e"}));

  // A file with more records than the table holds keeps the most recently seen.
  auto smaller = PairedPhoneStore::load(path_, clock_, 2);
  EXPECT_EQ(ids(run_task(smaller->list_phones())), (std::vector<std::string>{"a", "d"}));
}

// Registering takes no token, so made-up phones can fill the table at will: they push out the
// phones without a note, never one the user wrote a note on while another has none.
TEST_F(PairedPhonesTest, APhoneWithANoteOutlastsAFloodOfNewcomers) {
  auto store = PairedPhoneStore::load(path_, clock_, 3);
  run_task(store->upsert_phone("mine", "My phone", std::nullopt));
  run_task(store->set_note("mine", "kitchen tablet"));
  for (int i = 0; i < 300; ++i) {
    clock_.now += 10;
    run_task(store->upsert_phone("fake" + std::to_string(i), "x", std::nullopt));
  }
  clock_.now += 10;
  run_task(store->upsert_phone("mine", "My phone", std::nullopt));  // comes back
  auto phones = run_task(store->list_phones());
  ASSERT_EQ(phones.size(), 3u);
  EXPECT_EQ(phones[0].device_id, "mine");
  EXPECT_EQ(phones[0].note, "kitchen tablet");
  EXPECT_EQ(phones[0].first_seen_ms, 1000);
  EXPECT_EQ(phones[1].device_id, "fake299");
  EXPECT_EQ(phones[2].device_id, "fake298");

  // When every other record has a note, the least recently seen of them makes room.
  run_task(store->set_note("fake298", "a"));
  run_task(store->set_note("fake299", "b"));
  clock_.now += 10;
  run_task(store->upsert_phone("new", "n", std::nullopt));
  phones = run_task(store->list_phones());
  ASSERT_EQ(phones.size(), 3u);
  EXPECT_EQ(phones[0].device_id, "new");
  EXPECT_EQ(phones[1].device_id, "mine");
  EXPECT_EQ(phones[2].device_id, "fake299");
}

// An oversized file (40 000 records: one phone in a hundred with a note) keeps the noted
// phones first, then the ones seen most recently. How long it takes is measured in bench/.
TEST_F(PairedPhonesTest, AnOversizedFileKeepsTheNotedPhonesThenTheNewest) {
  std::vector<PairedPhone> records;
  for (int i = 0; i < 40000; ++i) {
    std::optional<std::string> note;
    if (i % 100 == 0) note = "note " + std::to_string(i);
    records.push_back({"id" + std::to_string(i), "Phone", "2.0", note, i, i});
  }
  write_file(path_, serialize_paired_phones(records));
  auto phones = run_task(PairedPhoneStore::load(path_, clock_, 500)->list_phones());
  ASSERT_EQ(phones.size(), 500u);
  std::size_t noted = 0;
  std::int64_t oldest_without_note = 40000;
  for (const auto& phone : phones) {
    if (phone.note) {
      ++noted;
    } else {
      oldest_without_note = std::min(oldest_without_note, phone.last_seen_ms);
    }
  }
  EXPECT_EQ(noted, 400u);
  // The hundred newest without a note: 39 899 to 39 999, but for 39 900.
  EXPECT_EQ(oldest_without_note, 39899);
  EXPECT_EQ(phones.front().device_id, "id39999");
}

TEST_F(PairedPhonesTest, TextsAreCutToTheTableLimitsAtACharacterBoundary) {
  auto store = load();
  std::string long_name;
  for (std::size_t i = 0; i < kMaxPhoneNameBytes; ++i) long_name += "\xe6\x89\x8b";  // 手
  run_task(store->upsert_phone(std::string(1000, 'd'), long_name, std::string(100, '9')));
  auto phones = run_task(store->list_phones());
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].device_id, std::string(kMaxDeviceIdBytes, 'd'));
  EXPECT_EQ(phones[0].name.size(), kMaxPhoneNameBytes / 3 * 3);
  EXPECT_EQ(phones[0].app_version, std::string(kMaxAppVersionBytes, '9'));
}

}  // namespace
}  // namespace orvanto
