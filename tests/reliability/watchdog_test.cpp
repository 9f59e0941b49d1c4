// The stream watchdog and the channel modes across a board that drops what it is sent: a
// firmware that hangs takes command blocks and forgets them, a reload brings every slot back in
// the firmware's own mode. A slot left in another mode than the driver's sends frames that are
// refused one by one while blocks keep coming, so the stream looks alive and the channel gets
// nothing for good. And the watchdog's own edges: giving up, a pin stopped under its reload,
// its thread refused.
#include "reliability_world.h"

namespace reliability_test {
namespace {

using pipeline_test::kNtscInterval;
using pipeline_test::kUyvy;
using pipeline_test::kY800;

constexpr ClientFormat kLarge = {kUyvy, 16, 640, 480, kNtscInterval};
constexpr ClientFormat kSmall = {kY800, 8, 320, 240, kNtscInterval};
// The board's words for 320x240 NTSC: format 1 (NTSC), scale 3 (quarter size).
constexpr uint32_t kNtscFormat = 1;
constexpr uint32_t kQuarterScale = 3;
constexpr int64_t kAnswerWait = 900 * kMs;

// One board plugged into a machine of its own; whatever the test leaves started is stopped,
// and nothing may be left behind.
class OneBoardTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    machine_ = std::make_unique<Machine>();
    machine_->Plug();
  }
  void TearDown() override {
    if (machine_->State(0) == BoardState::Started) machine_->StopDevice(0);
    EXPECT_EQ(LeftBehind(*machine_), "");
    machine_.reset();
    KernelTest::TearDown();
  }
  sim::Board& Sim() { return machine_->SimBoard(0); }
  hosted::ks::Device* Device() { return machine_->Device(0); }

  std::unique_ptr<Machine> machine_;
};

class ModeLossTest : public OneBoardTest {
 protected:
  void SetUp() override {
    OneBoardTest::SetUp();
    ASSERT_EQ(machine_->BringUp(0), STATUS_SUCCESS);
    hosted::dbglog::Clear();
  }
  // The board streams the slot in the size the client asked for.
  void ExpectSmallOnBoard(uint32_t slot) {
    const sim::wire::Mode mode = Sim().SlotMode(slot);
    EXPECT_EQ(mode.format, kNtscFormat);
    EXPECT_EQ(mode.scale, kQuarterScale);
  }
};

// Mended: a mode change that reached a hung firmware was believed once its wait expired; the
// channel's start then sent no mode, and the board streamed the slot at the size it had
// before, every frame refused as "bad payload".
TEST_F(ModeLossTest, ModeDroppedByAHungFirmwareIsSentAgainAtTheStart) {
  {
    Stream before;
    ASSERT_EQ(before.Open(Device(), 0, kLarge), STATUS_SUCCESS);
    ASSERT_EQ(before.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(before.Frames(2));
  }
  Stream after;
  Sim().FirmwareHangAt(hosted::Now(), 1000 * kMs);
  // The new format's mode goes out with the pin's creation and waits for its answer in vain.
  const int64_t start = hosted::Now();
  ASSERT_EQ(after.Open(Device(), 0, kSmall), STATUS_SUCCESS);
  // 900 ms from the block's arrival, which takes its few microseconds on the bus.
  EXPECT_GE(hosted::Now() - start, kAnswerWait);
  EXPECT_LT(hosted::Now() - start, kAnswerWait + 1 * kMs);
  EXPECT_EQ(LogCount("set mode expired\n"), 1u);
  hosted::Sleep(200 * kMs);  // the firmware is back
  ASSERT_EQ(after.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_TRUE(after.Frames(3, 1 * kSecond)) << LogText();
  EXPECT_EQ(LogCount("bad payload\n"), 0u);
  EXPECT_EQ(LogCount("set mode expired\n"), 1u);
  ExpectSmallOnBoard(3);
}

// Mended: the watchdog's reload left the modes of open, idle channels believed; such a
// channel's start sent no mode, and the board streamed its slot in the firmware's own mode.
TEST_F(ModeLossTest, WatchdogReloadLeavesAnIdleChannelToBeSentItsModeAtItsStart) {
  Stream running;
  Stream idle;
  ASSERT_EQ(running.Open(Device(), 0, kSmall), STATUS_SUCCESS);
  ASSERT_EQ(running.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(idle.Open(Device(), 1, kSmall), STATUS_SUCCESS);
  ASSERT_EQ(idle.pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_TRUE(running.Frames(2));
  Sim().FirmwareHangAt(hosted::Now(), sim::kForeverSpan);
  // The first step restarts the reads, the second reloads the firmware (3.8 s in, or a second
  // or two later when the reload's stop of the reads waits out a read: a loop guard only).
  for (int64_t waited = 0; LogCount("[R4817]: firmware downloaded successfully, retries 0\n") == 0;
       waited += 10 * kMs) {
    ASSERT_LT(waited, 10 * kSecond) << LogText();
    running.Collect();
    (void)running.QueueAll();
    hosted::Sleep(10 * kMs);
  }
  ASSERT_TRUE(running.Frames(2)) << LogText();
  ASSERT_EQ(idle.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_TRUE(idle.Frames(3, 1 * kSecond)) << LogText();
  EXPECT_EQ(LogCount("bad payload\n"), 0u);
  ExpectSmallOnBoard(2);
}

// Mended: after the watchdog's reload, a channel's mode that never reached the board was
// believed once its wait expired, and the start that followed made the board stream the slot
// in the firmware's own mode: blocks kept coming, so the watchdog saw a live stream while
// every frame of the channel was refused. The watchdog sends such a mode again.
TEST_F(ModeLossTest, WatchdogSendsAgainAModeTheBoardNeverTookAfterItsReload) {
  Stream running;
  ASSERT_EQ(running.Open(Device(), 0, kSmall), STATUS_SUCCESS);
  ASSERT_EQ(running.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(running.Frames(2));
  Sim().FirmwareHangAt(hosted::Now(), sim::kForeverSpan);
  // The reload's image is taken; the mode that follows it never is.
  Sim().IgnoreBulkOut(2);
  const uint64_t before = running.delivered;
  const int64_t start = hosted::Now();
  int64_t back = 0;
  for (; hosted::Now() - start < 8 * kSecond; hosted::Sleep(10 * kMs)) {
    running.Collect();
    (void)running.QueueAll();
    if (back == 0 && running.delivered > before) back = hosted::Now();
    if (back != 0 && running.delivered >= before + 3) break;
  }
  EXPECT_GE(running.delivered, before + 3) << LogText();
  EXPECT_EQ(LogCount("[z4817ev] watchdog: channel 0 has no confirmed mode, sending it again\n"),
            1u)
      << LogText();
  ExpectSmallOnBoard(3);
}

// The watchdog's limits as the driver's user knows them: a stream without a block for 1.5 s
// is frozen, each recovery step is given 1.5 s, three rounds of (read restart, reload).
constexpr int64_t kStall = 1500 * kMs;
constexpr int64_t kBoot = 250 * kMs;
constexpr int64_t kReadyStep = 15 * kMs;

class WatchdogTest : public OneBoardTest {
 protected:
  // The watchdog's times are asserted to the millisecond: its thread is never preempted for
  // long at a signal (the kernel's schedule would otherwise stall it for a second now and then).
  void SetUp() override {
    OneBoardTest::SetUp();
    hosted::schedule::Force(hosted::schedule::kPreemptAfterSetEvent, 0);
  }
  // Keeps the stream's buffers going until `until` holds or `limit` has passed; the time it
  // held at, or -1.
  template <typename Until>
  int64_t StreamUntil(Stream& stream, int64_t limit, Until until) {
    for (int64_t waited = 0; waited <= limit; waited += kMs) {
      stream.Collect();
      (void)stream.QueueAll();
      if (until()) return hosted::Now();
      hosted::Sleep(kMs);
    }
    return -1;
  }
  // The virtual time at which `message` was printed, seen by polling every millisecond.
  int64_t WhenLogged(Stream& stream, const std::string& message, int64_t limit) {
    return StreamUntil(stream, limit, [&] { return LogCount(message) > 0; });
  }
};

// After its rounds the watchdog says so once and leaves the device as it is: each step comes
// 1.5 s after the one before ended, nothing is tried after the third round, the pin stops and
// closes at once with every buffer home, and the device stops without anything left.
TEST_F(WatchdogTest, GivesUpAfterThreeRoundsAndTheDeviceStaysStoppable) {
  ASSERT_EQ(machine_->BringUp(0), STATUS_SUCCESS);
  Stream stream;
  ASSERT_EQ(stream.Open(Device(), 0, kSmall), STATUS_SUCCESS);
  ASSERT_EQ(stream.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(stream.Frames(2));
  hosted::dbglog::Clear();
  // The firmware hangs for good, and no image brings it back.
  Sim().SetFirmwareReadyAttempt(0);
  Sim().FirmwareHangAt(hosted::Now(), sim::kForeverSpan);
  const int64_t hang = hosted::Now();
  const uint64_t delivered = stream.delivered;
  // The watchdog's lines with the millisecond they were printed at.
  std::vector<std::pair<int64_t, std::string>> steps;
  size_t seen = 0;
  const int64_t end = StreamUntil(stream, 120 * kSecond, [&] {
    const std::vector<std::string> log = Log();
    for (; seen < log.size(); ++seen) {
      if (log[seen].rfind("[z4817ev] watchdog", 0) == 0) steps.push_back({hosted::Now(), log[seen]});
    }
    return !steps.empty() && steps.back().second.find("giving up") != std::string::npos;
  });
  ASSERT_GE(end, 0) << LogText();
  std::vector<std::string> lines;
  for (const auto& step : steps) lines.push_back(step.second);
  // The milliseconds a line says the stream has been without video.
  auto no_video_ms = [](const std::string& line) {
    const std::string head = line.substr(0, line.find(" ms"));
    return int64_t(std::stoll(head.substr(head.rfind(' ') + 1)));
  };
  const int64_t last_block = steps[0].first - no_video_ms(steps[0].second) * kMs;
  const std::string gave_up = "[z4817ev] watchdog: no video for " +
                              std::to_string(no_video_ms(lines.back())) +
                              " ms after 3 recovery rounds, giving up\n";
  // Counted from the same last block as the first step's figure (lines are seen to the ms).
  EXPECT_NEAR(double(no_video_ms(lines.back())), double((steps.back().first - last_block) / kMs),
              1.0);
  auto restart = [&](int round) {
    return " ms, restarting the reads (round " + std::to_string(round) + ")\n";
  };
  auto reload = [&](int round) {
    return "[z4817ev] watchdog: still no video, reloading the firmware (round " +
           std::to_string(round) + ")\n";
  };
  const std::string failed = "[z4817ev] watchdog: firmware reload failed\n";
  ASSERT_EQ(lines.size(), 10u) << LogText();
  const std::vector<std::string> expected = {
      lines[0], reload(1), failed, lines[3], reload(2), failed, lines[6], reload(3), failed,
      gave_up};
  ASSERT_EQ(lines.size(), expected.size());
  EXPECT_EQ(lines, expected);
  for (int round = 1; round <= 3; ++round) {
    EXPECT_NE(lines[size_t(3 * (round - 1))].find(restart(round)), std::string::npos) << round;
  }
  // The stall is seen on the watchdog's 250 ms look after 1.5 s without a block.
  EXPECT_GE(steps[0].first - last_block, kStall);
  EXPECT_LT(steps[0].first - last_block, kStall + 250 * kMs);
  EXPECT_GE(last_block, hang - 100 * kMs);
  // Each step 1.5 s after the end of the one before (seen to the millisecond): exactly after a
  // failed reload, whose line ends it; after a read restart, whose line starts it, plus the
  // restart itself: the stop of the reads waits up to 1 s for each of the four, and the next
  // look comes within 250 ms. A failed reload runs the download's six attempts, over 21 s.
  for (size_t i = 1; i < steps.size(); ++i) {
    const int64_t gap = steps[i].first - steps[i - 1].first;
    if (lines[i] == failed) {
      EXPECT_GT(gap, 21390 * kMs) << i;
    } else if (lines[i - 1] == failed) {
      EXPECT_GE(gap, kStall) << i;
      EXPECT_LT(gap, kStall + 1 * kMs) << i;
    } else {
      EXPECT_GE(gap, kStall) << i;
      EXPECT_LT(gap, kStall + 250 * kMs + 4 * kSecond) << i;
    }
  }
  EXPECT_EQ(LogCount("R4817: firmware failed. max retries\n"), 3u);
  // Nothing more is tried, however long the stream stays frozen.
  const size_t logged = Log().size();
  hosted::Sleep(10 * kStall);
  EXPECT_EQ(Log().size(), logged) << LogText();
  EXPECT_EQ(stream.delivered, delivered);
  const int64_t stop = hosted::Now();
  stream.Close();
  EXPECT_TRUE(stream.AllHome());
  EXPECT_FALSE(stream.pin.IsOpen());
  // The stop sends its command to a board that takes it: no wait.
  EXPECT_LT(hosted::Now() - stop, 1 * kMs);
  machine_->StopDevice(0);
  EXPECT_EQ(machine_->State(0), BoardState::Added);
}

// A pin stopped while the watchdog reloads the firmware waits for the download (its stop is a
// command) and then stops for good: the resume that follows the reload must not start its slot
// again, and the other channel comes back.
TEST_F(WatchdogTest, PinStoppedDuringTheReloadStaysStoppedAndTheOtherChannelComesBack) {
  ASSERT_EQ(machine_->BringUp(0), STATUS_SUCCESS);
  Stream kept;
  Stream stopped;
  ASSERT_EQ(kept.Open(Device(), 0, kSmall), STATUS_SUCCESS);
  ASSERT_EQ(stopped.Open(Device(), 1, kSmall), STATUS_SUCCESS);
  ASSERT_EQ(kept.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(stopped.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(kept.Frames(2));
  ASSERT_TRUE(stopped.Frames(2));
  Sim().SetFirmwareBoot(kBoot, kReadyStep);
  hosted::dbglog::Clear();
  Sim().FirmwareHangAt(hosted::Now(), sim::kForeverSpan);
  const int64_t reload =
      WhenLogged(kept, "[z4817ev] watchdog: still no video, reloading the firmware (round 1)\n",
                 5 * kSecond);
  ASSERT_GE(reload, 0) << LogText();
  ASSERT_EQ(LogCount("[R4817]: firmware downloaded successfully, retries 0\n"), 0u);
  stopped.Close();
  const int64_t stop_end = hosted::Now();
  EXPECT_TRUE(stopped.AllHome());
  EXPECT_FALSE(stopped.pin.IsOpen());
  // The stop's command waited for the download, not longer.
  EXPECT_EQ(LogCount("[R4817]: firmware downloaded successfully, retries 0\n"), 1u);
  // The firmware boots for 250 ms and its last slot reports 3 x 15 ms later; before the image
  // the step stops the reads, a few milliseconds when the bus completes the aborted ones late.
  // The step's line is seen within the millisecond after it.
  EXPECT_GT(stop_end - reload, kBoot + 3 * kReadyStep - 1 * kMs);
  EXPECT_LT(stop_end - reload, kBoot + 3 * kReadyStep + 50 * kMs);
  EXPECT_TRUE(kept.Frames(3, 3 * kSecond)) << LogText();
  hosted::Sleep(2 * kStall);
  EXPECT_FALSE(Sim().Acquiring(2)) << "the stopped channel's slot was started again";
  EXPECT_TRUE(Sim().Acquiring(3));
  EXPECT_EQ(LogCount("[z4817ev] watchdog: no video"), 0u);
}

// Without its thread there is no watchdog: the start says so, and the device streams, stops
// and unloads as it does with one.
TEST_F(WatchdogTest, ThreadThatCannotStartIsReportedAndTheDeviceWorksWithoutIt) {
  ASSERT_EQ(machine_->LoadDriver(), STATUS_SUCCESS);
  ASSERT_EQ(machine_->AddDevice(0), STATUS_SUCCESS);
  hosted::dbglog::Clear();
  const uint64_t threads = hosted::verifier::ThreadCreationCount();
  hosted::verifier::FailThreadCreation(1);
  ASSERT_EQ(machine_->StartDevice(0), STATUS_SUCCESS);
  hosted::verifier::FailThreadCreation(0);
  // The watchdog's is the start's only system thread.
  EXPECT_EQ(hosted::verifier::ThreadCreationCount(), threads + 1);
  EXPECT_EQ(LogCount("[z4817ev] firmware load pass\n"), 1u);
  EXPECT_EQ(LogCount("[z4817ev] watchdog not started c000009a\n"), 1u) << LogText();
  Stream stream;
  ASSERT_EQ(stream.Open(Device(), 0, kSmall), STATUS_SUCCESS);
  ASSERT_EQ(stream.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_TRUE(stream.Frames(10));
  stream.Close();
  EXPECT_TRUE(stream.AllHome());
  const int64_t stop = hosted::Now();
  machine_->StopDevice(0);
  EXPECT_EQ(machine_->State(0), BoardState::Added);
  // Nothing waits for a thread that never ran.
  EXPECT_EQ(hosted::Now() - stop, 0);
}

// Mended: the frames missed while the watchdog brought the stream back were counted at its
// steps and at its next look after the video came back, so the first frames after it were
// numbered without the span up to them, and a few frames later the numbers jumped again: a
// gap of frames that were in fact delivered, and a total short of the time without video.
TEST_F(WatchdogTest, GapAfterARecoveryIsTheTimeWithoutFramesAndComesAtOnce) {
  ASSERT_EQ(machine_->BringUp(0), STATUS_SUCCESS);
  Stream stream;
  ASSERT_EQ(stream.Open(Device(), 0, kSmall), STATUS_SUCCESS);
  ASSERT_EQ(stream.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(stream.Frames(5));
  // Every delivery with the time it was seen at, to a tenth of a millisecond.
  struct Seen {
    int64_t time;
    LONGLONG picture;
    LONGLONG dropped;
  };
  std::vector<Seen> seen;
  auto watch = [&](int64_t span) {
    for (int64_t waited = 0; waited < span; waited += kMs / 10) {
      const LONGLONG before = stream.last_picture;
      stream.Collect();
      (void)stream.QueueAll();
      if (stream.last_picture != before) {
        seen.push_back({hosted::Now(), stream.last_picture, stream.last_drop_count});
      }
      hosted::Sleep(kMs / 10);
    }
  };
  watch(200 * kMs);
  Sim().FirmwareHangAt(hosted::Now(), sim::kForeverSpan);
  watch(6 * kSecond);
  ASSERT_EQ(LogCount("[z4817ev] watchdog: still no video, reloading the firmware (round 1)\n"),
            1u);
  size_t back = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    if (seen[i].time - seen[i - 1].time > 1 * kSecond) back = i;
  }
  ASSERT_GT(back, 0u) << "no frames after the hang";
  // NTSC: 30000/1001 frames a second.
  const double frames = double(seen[back].time - seen[back - 1].time) / double(kNtscInterval);
  EXPECT_EQ(seen[back].picture - seen[back - 1].picture, LONGLONG(frames + 0.5))
      << "frames by time " << frames;
  EXPECT_EQ(seen[back].dropped - seen[back - 1].dropped,
            seen[back].picture - seen[back - 1].picture - 1);
  // Every frame before and after the gap follows the one before it; nothing more is dropped.
  ASSERT_GT(seen.size() - back, 30u);  // a second of frames: the watchdog has looked again
  for (size_t i = 1; i < seen.size(); ++i) {
    if (i == back) continue;
    EXPECT_EQ(seen[i].picture, seen[i - 1].picture + 1) << i;
    EXPECT_EQ(seen[i].dropped, seen[i - 1].dropped) << i;
  }
}

}  // namespace
}  // namespace reliability_test
