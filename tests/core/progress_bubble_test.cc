/*
 * Tests the progress bubble, which turns a receive session's begin, per-file byte reports, stored
 * files and stall marks into a status record that it emits to the shell as a "bubble-status" event
 * with a JSON payload. A manual clock drives time so the tests can check the ten-second fall from
 * done back to idle, the thirty-second quiet reset, speed and ETA derivation, and saturating byte
 * sums. A recording shell captures each emitted event. Byte reports only change state, while
 * begin, each stored file and each tick that is not idle emit a record.
 */
#include "core/progress_bubble.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/recording_shell.h"
#include "support/test_support.h"

namespace orvanto {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::RecordingShell;
using testing::run_task;

class ProgressBubbleTest : public ::testing::Test {
 protected:
  BubbleStatus snapshot() { return run_task(bubble_snapshot(bubble)); }
  // The recorded events are cleared first so that the returned count covers only what this one
  // tick emitted.
  std::size_t tick() {
    shell.clear();
    run_task(bubble_tick(bubble));
    return shell.events().size();
  }
  std::string last_payload() {
    auto events = shell.events();
    // Returns an empty string when nothing was recorded, so a caller never reads the back of an
    // empty vector.
    return events.empty() ? "" : events.back().payload;
  }

  ManualClock clock;
  RecordingShell shell;
  // Declared after clock and shell because members initialise in declaration order and the bubble
  // is built from both; its creation already emits the idle record that the first test checks.
  std::shared_ptr<ProgressBubble> bubble = progress_bubble_new(shell, clock);
};

TEST_F(ProgressBubbleTest, CreationEmitsTheIdleRecordWithAllTenKeys) {
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "bubble-status");
  EXPECT_EQ(events[0].window, "");
  EXPECT_EQ(events[0].payload,
            R"({"state":"idle","total":0,"done":0,"currentFile":null,"deviceName":null,)"
            R"("speedBps":0,"etaSeconds":null,"sessionTotalBytes":0,"sessionBytesSent":0,)"
            R"("lastSyncAt":null})");
  EXPECT_EQ(tick(), 0u);  // idle ticks are silent
}

TEST_F(ProgressBubbleTest, NothingToSendShowsDoneThenIdleAfterTenSeconds) {
  clock.set_unix_ms(1'700'000'000'000);
  run_task(bubble_progress_begin(bubble, "Pixel 8", 0, 0));
  EXPECT_EQ(last_payload(),
            R"({"state":"done","total":0,"done":0,"currentFile":null,"deviceName":"Pixel 8",)"
            R"("speedBps":0,"etaSeconds":null,"sessionTotalBytes":0,"sessionBytesSent":0,)"
            R"("lastSyncAt":1700000000000})");
  // 9 999 ms after reaching done, a tick stays silent; the extra millisecond reaches exactly 10 s,
  // and that tick emits the switch to idle, which keeps the device name and the last sync time.
  clock.advance(9'999ms);
  EXPECT_EQ(tick(), 0u);
  clock.advance(1ms);
  EXPECT_EQ(tick(), 1u);
  auto status = snapshot();
  EXPECT_EQ(status.state, BubblePhase::Idle);
  EXPECT_EQ(status.device_name, "Pixel 8");
  EXPECT_EQ(status.last_sync_at, 1'700'000'000'000);
  EXPECT_EQ(tick(), 0u);
}

TEST_F(ProgressBubbleTest, ProgressSpeedEtaAndCompletion) {
  run_task(bubble_progress_begin(bubble, "Pixel 8", 3, 1000));
  EXPECT_EQ(snapshot().state, BubblePhase::Receiving);

  // Within the first millisecond the speed cannot be measured and stays as it was.
  run_task(bubble_progress_update(bubble, "k1", 100));
  EXPECT_EQ(snapshot().speed_bps, 0u);
  EXPECT_EQ(snapshot().eta_seconds, std::nullopt);

  shell.clear();
  // Speed is bytes over elapsed time: 500 bytes after 1 000 ms gives 500 B/s, and the 500 of the 1
  // 000 announced bytes still to come at that speed give an ETA of 1 s.
  clock.advance(1000ms);
  run_task(bubble_progress_update(bubble, "k1", 500));
  run_task(bubble_progress_update(bubble, "k1", 300));  // a smaller report never lowers it
  EXPECT_TRUE(shell.events().empty());                  // updates send nothing
  auto status = snapshot();
  EXPECT_EQ(status.session_bytes_sent, 500u);
  EXPECT_EQ(status.speed_bps, 500u);
  EXPECT_EQ(status.eta_seconds, 1u);

  // k1's 500 plus k2's 800 make 1 300, which is held at the announced 1 000; with nothing left to
  // send the ETA becomes null.
  run_task(bubble_progress_update(bubble, "k2", 800));  // 1300 > 1000 announced
  status = snapshot();
  EXPECT_EQ(status.session_bytes_sent, 1000u);
  EXPECT_EQ(status.eta_seconds, std::nullopt);

  run_task(bubble_file_done(bubble, "a.jpg", "Pixel 8"));
  run_task(bubble_file_done(bubble, "b.jpg", "Pixel 8"));
  EXPECT_EQ(snapshot().state, BubblePhase::Receiving);
  clock.set_unix_ms(1'800'000'000'000);
  run_task(bubble_file_done(bubble, "c.jpg", "Pixel 8"));
  status = snapshot();
  EXPECT_EQ(status.state, BubblePhase::Done);
  EXPECT_EQ(status.done, 3u);
  EXPECT_EQ(status.current_file, "c.jpg");
  EXPECT_EQ(status.last_sync_at, 1'800'000'000'000);
  // Counted since the shell.clear() before the byte reports: one event for each of the three files
  // and none for the reports.
  EXPECT_EQ(shell.events().size(), 3u);  // one event per stored file

  // A file beyond the announced count raises the total with it.
  run_task(bubble_file_done(bubble, "d.jpg", std::nullopt));
  status = snapshot();
  EXPECT_EQ(status.done, 4u);
  EXPECT_EQ(status.total, 4u);
  EXPECT_EQ(status.state, BubblePhase::Done);
  EXPECT_EQ(status.device_name, "Pixel 8");
}

TEST_F(ProgressBubbleTest, TickerEmitsEverySecondAndResetsAfterThirtyQuietSeconds) {
  run_task(bubble_progress_begin(bubble, "Pixel 8", 2, 100));
  clock.advance(29'999ms);
  // At 29 999 ms a tick still emits a receiving record; 1 ms later, 30 s without activity, the
  // tick resets to idle with a zero total but keeps the device name.
  EXPECT_EQ(tick(), 1u);
  EXPECT_EQ(snapshot().state, BubblePhase::Receiving);
  clock.advance(1ms);
  EXPECT_EQ(tick(), 1u);
  auto status = snapshot();
  EXPECT_EQ(status.state, BubblePhase::Idle);
  EXPECT_EQ(status.total, 0u);
  EXPECT_EQ(status.device_name, "Pixel 8");

  // After a stall reset the next stored file completes a session of one.
  run_task(bubble_file_done(bubble, "late.jpg", "Pixel 8"));
  status = snapshot();
  EXPECT_EQ(status.done, 1u);
  EXPECT_EQ(status.total, 1u);
  EXPECT_EQ(status.state, BubblePhase::Done);
}

TEST_F(ProgressBubbleTest, BrokenBodyMakesTheNextTickReset) {
  run_task(bubble_progress_begin(bubble, "Pixel 8", 2, 100));
  run_task(bubble_mark_stalled(bubble));
  EXPECT_EQ(snapshot().state, BubblePhase::Receiving);
  // The stall mark alone leaves the state as it was; the next tick carries out the reset and emits
  // once.
  EXPECT_EQ(tick(), 1u);
  EXPECT_EQ(snapshot().state, BubblePhase::Idle);
  // Marking an idle bubble changes nothing.
  run_task(bubble_mark_stalled(bubble));
  EXPECT_EQ(tick(), 0u);
}

TEST_F(ProgressBubbleTest, ByteSumsSaturate) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  run_task(bubble_progress_begin(bubble, "P", 2, 0));
  clock.advance(1ms);
  // Two sizes of max - 1 would wrap an unsigned sum, so the total is expected to stop at max.
  run_task(bubble_progress_update(bubble, "a", max - 1));
  run_task(bubble_progress_update(bubble, "b", max - 1));
  auto status = snapshot();
  EXPECT_EQ(status.session_bytes_sent, max);
  EXPECT_EQ(status.speed_bps, max);  // max bytes in 1 ms: the speed saturates as well
}

TEST_F(ProgressBubbleTest, FailedEmitsDoNotStopStateChanges) {
  // Every emit fails from here on, which checks that the bubble's state still moves on to Done.
  shell.fail_emits = true;
  run_task(bubble_progress_begin(bubble, "P", 1, 10));
  run_task(bubble_file_done(bubble, "a", "P"));
  EXPECT_EQ(snapshot().state, BubblePhase::Done);
}

}  // namespace
}  // namespace orvanto
