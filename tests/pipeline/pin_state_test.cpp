// The capture pin's state steps as the board sees them: the commands it receives, the frames
// that are delivered or discarded across a pause, the exclusive claim of a channel, what a
// stopped pin leaves behind, and the dropped-frame counters a new run starts from.
#include "pipeline_world.h"

#include "protocol/protocol.h"

namespace pipeline_test {
namespace {

constexpr ULONG kChannel = 0;
constexpr ULONG kSlot = 3;
constexpr ClientFormat kSmallUyvy = {kUyvy, 16, 320, 240, kNtscInterval};

class PinStates : public PipelineWorld {
 protected:
  // The start and stop commands the board executed for the slot, in order ("S" start, "T" stop).
  std::string StartsAndStops(size_t board) {
    std::string commands;
    for (const sim::ReceivedBlock& block : SimBoard(board).ReceivedBlocks()) {
      if (block.verdict != sim::OutVerdict::Command || block.slot != kSlot) continue;
      if (block.command == CMD_START) commands += "S";
      if (block.command == CMD_STOP) commands += "T";
    }
    return commands;
  }
};

TEST_F(PinStates, RunPauseRunStartsOnceAndDiscardsFramesQueuedBeforeThePause) {
  size_t board = AddBoard();
  Pin& pin = CreatePin(OpenFilter(board, kChannel), kSmallUyvy);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // No client buffer yet: three frames wait in the queue.
  ASSERT_TRUE(WaitUntil([&] { return FramesCompleted(board, kSlot) >= 3; }));
  ULONG queued = FramesCompleted(board, kSlot);
  EXPECT_FALSE(QueueIsEmpty(&DriverBoard(board)->queues[kSlot]));

  ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(DriverBoard(board)->paused[kSlot], 1u);
  EXPECT_EQ(ContextOf(pin)->acq_state, ULONG(PIN_ACQ_PAUSED));
  // The board goes on sending; the paused slot neither queues nor counts its frames.
  uint64_t sent_before = SimBoard(board).GetSlotCounters(kSlot).sent;
  hosted::Sleep(300 * kMs);
  EXPECT_GT(SimBoard(board).GetSlotCounters(kSlot).sent, sent_before + 5);
  EXPECT_EQ(FramesCompleted(board, kSlot), queued);

  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(DriverBoard(board)->paused[kSlot], 0u);
  EXPECT_TRUE(QueueIsEmpty(&DriverBoard(board)->queues[kSlot])) << "frames from before the pause";
  for (ULONG i = 0; i < std::size(DriverBoard(board)->rings[kSlot].buffers); ++i) {
    EXPECT_NE(FrameState(board, kSlot, i), ULONG(FRAME_COMPLETE)) << "buffer " << i;
  }
  Buffer buffer(320 * 240 * 2);
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  ASSERT_TRUE(Delivered(pin, buffer));
  EXPECT_EQ(buffer.FrameInfo()->PictureNumber, LONGLONG(queued) + 1);
  EXPECT_EQ(buffer.FrameInfo()->DropCount, LONGLONG(queued));
  EXPECT_EQ(StartsAndStops(board), "S");
}

TEST_F(PinStates, RunPauseAcquirePauseRunStopsTheBoardAndStartsItAgain) {
  size_t board = AddBoard();
  Pin& pin = CreatePin(OpenFilter(board, kChannel), kSmallUyvy);
  Buffer buffer(320 * 240 * 2);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
    ASSERT_TRUE(Delivered(pin, buffer));
  }
  ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(StartsAndStops(board), "S");
  ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(StartsAndStops(board), "ST");
  EXPECT_FALSE(SimBoard(board).Acquiring(kSlot));
  EXPECT_EQ(ContextOf(pin)->acq_state, ULONG(PIN_ACQ_IDLE));
  EXPECT_EQ(ContextOf(pin)->opened, 1);
  ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(StartsAndStops(board), "STS");
  EXPECT_TRUE(SimBoard(board).Acquiring(kSlot));
  // The board's numbering and the driver's counts restart together: no negative drops for
  // the frames delivered before the stop.
  for (LONGLONG number = 1; number <= 2; ++number) {
    ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
    ASSERT_TRUE(Delivered(pin, buffer));
    EXPECT_EQ(buffer.FrameInfo()->PictureNumber, number);
    EXPECT_EQ(buffer.FrameInfo()->DropCount, 0);
    EXPECT_EQ(buffer.Header()->PresentationTime.Time, (number - 1) * kNtscInterval);
    EXPECT_EQ(buffer.Header()->DataUsed, 320u * 240 * 2);
  }
  EXPECT_EQ(Extension(board)->drop_count[kChannel], 0u);
}

TEST_F(PinStates, SecondFiltersPinIsRefusedAtAcquireWithSharingViolation) {
  size_t board = AddBoard();
  Filter& first_filter = OpenFilter(board, kChannel);
  Filter& second_filter = OpenFilter(board, kChannel);
  Pin& first = CreatePin(first_filter, kSmallUyvy);
  Pin& second = CreatePin(second_filter, kSmallUyvy);
  ASSERT_EQ(first.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(Extension(board)->open_count[kChannel], 1);

  size_t blocks_before = SimBoard(board).ReceivedBlocks().size();
  EXPECT_EQ(second.SetState(KSSTATE_ACQUIRE), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(SimBoard(board).ReceivedBlocks().size(), blocks_before) << "the refused pin spoke";
  EXPECT_EQ(Extension(board)->open_count[kChannel], 1);
  EXPECT_EQ(ContextOf(second)->opened, 0);
  KSSTATE state = KSSTATE_RUN;
  ASSERT_EQ(second.GetState(&state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
  EXPECT_EQ(DriverBoard(board)->pins[kSlot], hosted::ks::PinOf(first.File()));

  // The first pin keeps the channel and its frames.
  Buffer buffer(320 * 240 * 2);
  ASSERT_EQ(first.Queue(buffer), STATUS_PENDING);
  ASSERT_TRUE(Delivered(first, buffer));

  // Once it lets go, the second pin gets the channel.
  ASSERT_EQ(first.SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Extension(board)->open_count[kChannel], 0);
  ASSERT_EQ(second.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(second.Queue(buffer), STATUS_PENDING);
  ASSERT_TRUE(Delivered(second, buffer));
  EXPECT_EQ(buffer.FrameInfo()->PictureNumber, 1);
}

// A stopped pin releases the channel on the board and leaves nothing behind that would let a
// late frame ask it (or, once closed, its memory) to process.
TEST_F(PinStates, StopReleasesTheChannelAndTakesThePinOffTheBoard) {
  size_t board = AddBoard();
  Filter& filter = OpenFilter(board, kChannel);
  Pin& pin = CreatePin(filter, kSmallUyvy);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  PKSPIN ks_pin = hosted::ks::PinOf(pin.File());
  EXPECT_EQ(DriverBoard(board)->pins[kSlot], ks_pin);
  EXPECT_EQ(DriverBoard(board)->open[kSlot], 1u);
  ASSERT_TRUE(WaitUntil([&] { return FramesCompleted(board, kSlot) >= 2; }));

  ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(DriverBoard(board)->pins[kSlot], nullptr);
  EXPECT_EQ(DriverBoard(board)->open[kSlot], 0u);
  EXPECT_EQ(DriverBoard(board)->acquiring[kSlot], 0u);
  EXPECT_EQ(Extension(board)->open_count[kChannel], 0);
  EXPECT_EQ(ContextOf(pin)->opened, 0);
  EXPECT_EQ(ContextOf(pin)->acq_state, ULONG(PIN_ACQ_IDLE));
  EXPECT_EQ(StartsAndStops(board), "ST");
  pin.Close();
  hosted::Sleep(200 * kMs);
  EXPECT_EQ(hosted::ks::AttemptProcessingOnUnknownPins(), 0u);
}

// The way up from stop starts the channel's dropped-frame counters afresh: read before any
// frame of the new run, they are 0 and 0, not what the last run left.
TEST_F(PinStates, StopToAcquireResetsTheDroppedFrameCountersBeforeAnyNewFrame) {
  size_t board = AddBoard();
  Filter& filter = OpenFilter(board, kChannel);
  Pin& pin = CreatePin(filter, kSmallUyvy);
  auto counters = [&] {
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S frames{};
    EXPECT_EQ(filter.Get(PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                         &frames),
              STATUS_SUCCESS);
    return std::pair<LONGLONG, LONGLONG>(frames.PictureNumber, frames.DropCount);
  };
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(320 * 240 * 2);
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  ASSERT_TRUE(Delivered(pin, buffer));
  // A second without a buffer: the next frame delivered comes after a gap.
  hosted::Sleep(kSecond);
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  ASSERT_TRUE(Delivered(pin, buffer));
  std::pair<LONGLONG, LONGLONG> before = counters();
  ASSERT_GT(before.first, 1);
  ASSERT_GT(before.second, 0);

  ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);

  EXPECT_EQ(counters(), (std::pair<LONGLONG, LONGLONG>(0, 0)));
  EXPECT_EQ(StartsAndStops(board), "ST") << "no frame of a new run yet";
}

}  // namespace
}  // namespace pipeline_test
