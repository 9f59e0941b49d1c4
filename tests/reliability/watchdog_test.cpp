// The stream and its modes across a board that drops what it is sent: a firmware that hangs
// takes command blocks and forgets them, a reload brings every slot back in the firmware's own
// mode. A slot left in another mode than the driver's sends frames that are refused one by one
// while blocks keep coming, so the stream looks alive and the channel gets nothing for good.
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

class ModeLossTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    machine_ = std::make_unique<Machine>();
    machine_->Plug();
    ASSERT_EQ(machine_->BringUp(0), STATUS_SUCCESS);
    hosted::dbglog::Clear();
  }
  void TearDown() override {
    if (machine_->State(0) == BoardState::Started) machine_->StopDevice(0);
    EXPECT_EQ(LeftBehind(*machine_), "");
    machine_.reset();
    KernelTest::TearDown();
  }
  sim::Board& Sim() { return machine_->SimBoard(0); }
  hosted::ks::Device* Device() { return machine_->Device(0); }
  // The board streams the slot in the size the client asked for.
  void ExpectSmallOnBoard(uint32_t slot) {
    const sim::wire::Mode mode = Sim().SlotMode(slot);
    EXPECT_EQ(mode.format, kNtscFormat);
    EXPECT_EQ(mode.scale, kQuarterScale);
  }

  std::unique_ptr<Machine> machine_;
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
  // The first step restarts the reads, the second reloads the firmware.
  for (int64_t waited = 0; LogCount("[R4817]: firmware downloaded successfully, retries 0\n") == 0;
       waited += 10 * kMs) {
    ASSERT_LT(waited, 5 * kSecond) << LogText();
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

}  // namespace
}  // namespace reliability_test
