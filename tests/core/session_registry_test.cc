/*
 * Tests the session registry, which keeps at most one upload session per device and answers with a
 * 16-character session id and one 24-digit lowercase hex token per file key, then authorises each
 * upload by session id, file key and token. A manual clock checks that another device is refused
 * as busy until the active session has been idle for 60 s, that an authorised upload resets that
 * idle time, and that an expired session nobody swept still works. Further tests cover counting of
 * finished files, snapshot totals with saturated bytes and the random hex helper.
 */
#include "core/session_registry.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/recording_shell.h"
#include <cctype>

namespace orvanto {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// The two files differ in their optional fields, one with a timestamp and one with an album name,
// so authorisation can be seen to return the file for the right key.
FileMap two_files() {
  return {{"k1", FileDto{"id1", "a.jpg", 10, 1723000000000, std::nullopt}},
          {"k2", FileDto{"id2", "b.jpg", 20, std::nullopt, "Trips"}}};
}

class SessionRegistryTest : public ::testing::Test {
 protected:
  // On refusal the failure is recorded and an empty SessionCreated is returned, so the calling
  // test goes on to its own checks.
  SessionCreated open(const std::string& device, const std::string& alias, FileMap files) {
    auto created = registry.create_session(device, alias, std::move(files));
    EXPECT_TRUE(created.ok());
    return created.ok() ? created.value() : SessionCreated{};
  }
  ManualClock clock;
  SessionRegistry registry{clock};
};

TEST_F(SessionRegistryTest, CreatesIdAndOneTokenPerFileKey) {
  auto created = open("dev-a", "Pixel 8", two_files());
  EXPECT_EQ(created.session_id.size(), 16u);
  ASSERT_EQ(created.tokens.size(), 2u);
  for (const auto& [key, token] : created.tokens) {
    EXPECT_EQ(token.size(), 24u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Distinct tokens per key, so a token works only for its own file, as the refusal table checks.
  EXPECT_NE(created.tokens.at("k1"), created.tokens.at("k2"));

  auto file = registry.authorize_upload(created.session_id, "k2", created.tokens.at("k2"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->id, "id2");
  EXPECT_EQ(file->album_name, "Trips");
}

TEST_F(SessionRegistryTest, AuthorizeRefusals) {
  FileMap files = two_files();
  auto created = open("dev-a", "A", files);
  // A token listed for a key whose file entry is gone cannot happen through create_session,
  // so the table covers what a phone can send.
  const std::string& good = created.tokens.at("k1");
  std::string case_changed = good;
  // Uppercasing checks that tokens compare case-sensitively; the case is added only if uppercasing
  // changed the token, since a token of digits alone would stay the same and be accepted.
  for (char& c : case_changed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string session, key, token;
    UploadAuthError expected;
  };
  // An unknown session id gives SessionNotFound; an unknown key, another key's token, a token one
  // character short or long, and an empty token each give InvalidToken.
  std::vector<Case> cases = {
      {"0000000000000000", "k1", good, UploadAuthError::SessionNotFound},
      {created.session_id, "k9", good, UploadAuthError::InvalidToken},
      {created.session_id, "k1", created.tokens.at("k2"), UploadAuthError::InvalidToken},
      {created.session_id, "k1", good.substr(0, 23), UploadAuthError::InvalidToken},
      {created.session_id, "k1", good + "0", UploadAuthError::InvalidToken},
      {created.session_id, "k1", "", UploadAuthError::InvalidToken},
  };
  if (case_changed != good) {
    cases.push_back({created.session_id, "k1", case_changed, UploadAuthError::InvalidToken});
  }
  for (const auto& c : cases) {
    auto result = registry.authorize_upload(c.session, c.key, c.token);
    ASSERT_FALSE(result.ok()) << c.key << " " << c.token;
    EXPECT_EQ(result.error(), c.expected) << c.key << " " << c.token;
  }
  EXPECT_EQ(upload_auth_error_text(UploadAuthError::SessionNotFound), "session_not_found");
  EXPECT_EQ(upload_auth_error_text(UploadAuthError::InvalidToken), "invalid_token");
  EXPECT_EQ(upload_auth_error_text(UploadAuthError::FileNotFound), "file_not_found");
}

TEST_F(SessionRegistryTest, OtherDeviceIsBusyUntilTheSessionIdlesSixtySeconds) {
  auto a = open("dev-a", "Phone A", two_files());

  // At 59.9 s idle the second device is still refused, and the error names the owner's alias.
  clock.advance(59'900ms);
  auto busy = registry.create_session("dev-b", "Phone B", two_files());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().owner, "Phone A");
  ASSERT_TRUE(registry.active_session_snapshot().has_value());

  // At exactly 60.0 s idle the new device takes over, and the old session id is gone, so its
  // tokens get SessionNotFound.
  clock.advance(100ms);  // 60.0 s idle
  auto b = registry.create_session("dev-b", "Phone B", two_files());
  ASSERT_TRUE(b.ok());
  auto late = registry.authorize_upload(a.session_id, "k1", a.tokens.at("k1"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), UploadAuthError::SessionNotFound);
}

TEST_F(SessionRegistryTest, ActivityKeepsASessionAliveAndIdleSessionsStillWorkUnswept) {
  auto a = open("dev-a", "A", two_files());
  clock.advance(50s);
  // A successful authorisation counts as activity, so at 100 s since creation the session has been
  // idle only 50 s and still blocks dev-b.
  ASSERT_TRUE(registry.authorize_upload(a.session_id, "k1", a.tokens.at("k1")).ok());
  clock.advance(50s);  // 100 s since creation, 50 s since the last activity
  EXPECT_FALSE(registry.create_session("dev-b", "B", two_files()).ok());

  // Past the limit with nobody sweeping, the phone can go on with its tokens.
  clock.advance(120s);
  EXPECT_TRUE(registry.authorize_upload(a.session_id, "k2", a.tokens.at("k2")).ok());
  EXPECT_TRUE(registry.mark_file_done(a.session_id, "k2").has_value());
}

TEST_F(SessionRegistryTest, SameDeviceReplacesItsSession) {
  auto first = open("dev-a", "A", two_files());
  auto second = open("dev-a", "A", two_files());
  // The same device opening again replaces its session: a new id, with the old tokens refused.
  EXPECT_NE(first.session_id, second.session_id);
  EXPECT_FALSE(registry.authorize_upload(first.session_id, "k1", first.tokens.at("k1")).ok());
  EXPECT_TRUE(registry.authorize_upload(second.session_id, "k1", second.tokens.at("k1")).ok());
  // Two phones that both send no deviceId count as one device.
  registry.remove_session(second.session_id);
  // Empty device ids compare equal, so the second empty-id session replaces the first instead of
  // being refused as busy.
  open("", "X", two_files());
  EXPECT_TRUE(registry.create_session("", "Y", two_files()).ok());
  EXPECT_EQ(registry.active_session_snapshot()->alias, "Y");
}

TEST_F(SessionRegistryTest, DoneSetCountsEachKeyOnce) {
  auto a = open("dev-a", "A", two_files());
  auto first = registry.mark_file_done(a.session_id, "k1");
  // A key marked twice counts once; all_done turns true only when done reaches total.
  auto again = registry.mark_file_done(a.session_id, "k1");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->done, 1u);
  EXPECT_FALSE(again->all_done);
  auto last = registry.mark_file_done(a.session_id, "k2");
  EXPECT_EQ(last->done, 2u);
  EXPECT_EQ(last->total, 2u);
  EXPECT_TRUE(last->all_done);

  registry.remove_session(a.session_id);
  EXPECT_FALSE(registry.mark_file_done(a.session_id, "k1").has_value());
  registry.remove_session(a.session_id);  // unknown ids are fine
  EXPECT_FALSE(registry.active_session_snapshot().has_value());
}

TEST_F(SessionRegistryTest, SnapshotCountsAndSaturatesBytes) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Bytes cover every file, finished or not: max - 5 plus 10 stops at max instead of wrapping.
  FileMap files = {{"a", FileDto{"1", "a", max - 5, std::nullopt, std::nullopt}},
                   {"b", FileDto{"2", "b", 10, std::nullopt, std::nullopt}}};
  auto created = open("dev", "Pixel", files);
  (void)registry.mark_file_done(created.session_id, "a");
  auto snapshot = registry.active_session_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->session_id, created.session_id);
  EXPECT_EQ(snapshot->device_id, "dev");
  EXPECT_EQ(snapshot->total, 2u);
  EXPECT_EQ(snapshot->done, 1u);
  EXPECT_EQ(snapshot->bytes, max);
}

TEST(RandomHexString, LengthsAndAlphabet) {
  // Length zero gives an empty string.
  EXPECT_EQ(random_hex_string(0), "");
  std::string many = random_hex_string(4096);
  EXPECT_EQ(many.size(), 4096u);
  EXPECT_EQ(many.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Every digit shows up in 4096 draws unless the source is broken.
  for (char digit : std::string("0123456789abcdef")) {
    EXPECT_NE(many.find(digit), std::string::npos) << digit;
  }
}

}  // namespace
}  // namespace orvanto
