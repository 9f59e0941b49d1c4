// The stream parser over crafted 16 KiB blocks: frame assembly, the header checks that keep a
// hostile board from steering copies, the responses that wake command waiters, and the drop
// rules when the pin side falls behind.
#include "parser_world.h"

namespace acquisition_test {
namespace {

using Parser = ParserWorld;
using Strings = std::vector<std::string>;

// ---- Frame assembly ------------------------------------------------------------------------

struct FrameSizeCase {
  ULONG size;
  ULONG limit;
};

void PrintTo(const FrameSizeCase& c, std::ostream* out) {
  *out << "size " << c.size << ", limit " << c.limit;
}

class ParserFrameSize : public ParserWorld, public ::testing::WithParamInterface<FrameSizeCase> {};

TEST_P(ParserFrameSize, FrameOfSizeSCompletesExactlyAfterSOver16384Blocks) {
  const auto [size, limit] = GetParam();
  board_.frame_limit[2] = limit;
  ULONG blocks = size / kBlock;
  std::vector<uint8_t> image;
  for (ULONG b = 0; b < blocks; ++b) {
    Block block;
    block.Pattern(b + 7);
    if (b == 0) block.FrameHeader(0, 2, int32_t(size), 4242);
    image.insert(image.end(), block.Bytes().begin() + (b == 0 ? 512 : 0), block.Bytes().end());
    Feed(block);
    if (b + 1 < blocks) {
      ASSERT_EQ(Buffer(2, 0).state, ULONG(FRAME_FILLING)) << "after block " << b;
      ASSERT_EQ(Buffer(2, 0).received, (b + 1) * kBlock - 512) << "after block " << b;
      ASSERT_TRUE(Queued(2).empty()) << "frame complete early, after block " << b;
    }
  }
  EXPECT_EQ(Queued(2), (std::vector<FrameQueueEntry>{{0, 4242, 1}}));
  EXPECT_EQ(Buffer(2, 0).state, ULONG(FRAME_COMPLETE));
  EXPECT_EQ(Buffer(2, 0).received, size - 512);
  EXPECT_TRUE(BufferHolds(2, 0, image));
  EXPECT_EQ(board_.fill_index[2], 1);
  EXPECT_EQ(board_.frame_number[2], 1u);
  EXPECT_EQ(board_.need_header, 1u);
  EXPECT_EQ(hosted::ks::AttemptProcessingCount(Pin(2)), 1u);
  EXPECT_EQ(hosted::ks::AttemptProcessingTotal(), 1u);
  EXPECT_EQ(Messages(), Strings{});
}

INSTANTIATE_TEST_SUITE_P(Sizes, ParserFrameSize,
                         ::testing::Values(FrameSizeCase{16384, kNtscColourLimit},
                                           FrameSizeCase{81920, 81920},
                                           FrameSizeCase{622592, kNtscColourLimit},
                                           FrameSizeCase{819200, 819200}));

TEST_F(Parser, EveryQueuedFrameAsksItsOwnSlotsPinToProcessOnce) {
  for (uint32_t n = 0; n < 3; ++n) {
    for (uint32_t slot = 0; slot < 4; ++slot) FeedFrame(slot, 163840, n * 4 + slot);
  }
  for (ULONG slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(hosted::ks::AttemptProcessingCount(Pin(slot)), 3u) << "slot " << slot;
    EXPECT_EQ(Queued(slot),
              (std::vector<FrameQueueEntry>{{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}))
        << "slot " << slot;
  }
  EXPECT_EQ(hosted::ks::AttemptProcessingTotal(), 12u);
}

TEST_F(Parser, AHeaderRestartsAFrameThatWasInterrupted) {
  // Slot 1 is half way through a frame when the stream loses it (a BoardOpen elsewhere sets
  // need_header); its next header must start the frame afresh, not append to the remains.
  Block first;
  first.Pattern(1).FrameHeader(0, 1, 49152);
  Feed(first);
  Feed(Block().Pattern(2));
  board_.need_header = 1;
  std::vector<uint8_t> image = FeedFrame(1, 49152, 9);
  EXPECT_EQ(Queued(1), (std::vector<FrameQueueEntry>{{0, 0, 1}}));
  EXPECT_EQ(Buffer(1, 0).received, 49152u - 512);
  EXPECT_TRUE(BufferHolds(1, 0, image));
}

// ---- Header checks -------------------------------------------------------------------------

TEST_F(Parser, HeaderAtFrameLimitIsAcceptedAndOneByteMoreIsABadPayload) {
  Block exact;
  exact.FrameHeader(0, 1, int32_t(kNtscColourLimit), 77);
  Feed(exact);
  EXPECT_EQ(board_.payload_bytes[1], LONG(kNtscColourLimit));
  EXPECT_EQ(board_.image_bytes[1], 77u);
  EXPECT_EQ(board_.need_header, 0u);
  EXPECT_EQ(Buffer(1, 0).state, ULONG(FRAME_FILLING));
  EXPECT_EQ(Messages(), Strings{});

  board_.need_header = 1;
  Block over;
  over.FrameHeader(0, 2, int32_t(kNtscColourLimit + 1), 88);
  Feed(over);
  EXPECT_EQ(Messages(), Strings{"bad payload\n"});
  EXPECT_EQ(board_.stream_slot, 2u) << "a refused size still moves the stream's slot";
  EXPECT_EQ(board_.payload_bytes[2], 0);
  EXPECT_EQ(board_.image_bytes[2], 0u);
  EXPECT_EQ(board_.need_header, 1u);
  EXPECT_EQ(Buffer(2, 0).state, ULONG(FRAME_FREE));
  EXPECT_TRUE(Queued(2).empty());
}

// A refused header opens nothing: the blocks of its packet that follow are discarded, and a
// frame the slot had half filled before is never completed by them. The stream was searching
// with need_header clear (the last accepted header's slot was not acquiring) when the refused
// header moved it to slot 2, whose buffer still holds the first block of a frame the stream
// lost (a BoardOpen elsewhere set need_header).
class ParserRefusedHeader : public ParserWorld, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ParserRefusedHeader, DiscardsUntilTheNextAcceptedHeaderAndNeverFinishesAStaleFrame) {
  Block stale;
  stale.Pattern(11).FrameHeader(0, 2, 49152);
  Feed(stale);
  ASSERT_EQ(Buffer(2, 0).state, ULONG(FRAME_FILLING));
  board_.need_header = 1;
  board_.acquiring[1] = 0;
  Feed(Block().Pattern(12).FrameHeader(0, 1, 49152));
  ASSERT_EQ(board_.need_header, 0u);
  hosted::dbglog::Clear();

  Feed(Block().Pattern(13).FrameHeader(0, 2, GetParam()));
  EXPECT_EQ(Messages(), Strings{"bad payload\n"});
  EXPECT_EQ(board_.need_header, 1u);
  Feed(Block().Pattern(14));
  Feed(Block().Pattern(15));
  EXPECT_TRUE(Queued(2).empty()) << "the refused packet's blocks completed the stale frame";
  EXPECT_EQ(Buffer(2, 0).received, kBlock - 512) << "refused data was counted";
  EXPECT_EQ(hosted::ks::AttemptProcessingCount(Pin(2)), 0u);

  std::vector<uint8_t> image = FeedFrame(2, 49152, 16);
  EXPECT_EQ(Queued(2), (std::vector<FrameQueueEntry>{{0, 0, 1}}));
  EXPECT_TRUE(BufferHolds(2, 0, image));
  EXPECT_EQ(Messages(), Strings{"bad payload\n"});
}

INSTANTIATE_TEST_SUITE_P(Refusals, ParserRefusedHeader,
                         ::testing::Values(int32_t(kNtscColourLimit + 1), int32_t(100),
                                           int32_t(-16384)));

class ParserSmallSize : public ParserWorld, public ::testing::WithParamInterface<int32_t> {};

// Without the lower bound, size - 512 wraps to a huge unsigned target: the frame never
// completes and every later block of the stream is swallowed into it.
TEST_P(ParserSmallSize, HeaderSizeBelowTheHeaderItselfIsRefusedAsBadPayload) {
  Block block;
  block.Pattern(3).FrameHeader(0, 1, GetParam());
  Feed(block);
  EXPECT_EQ(Messages(), Strings{"bad payload\n"});
  EXPECT_EQ(board_.payload_bytes[1], 0);
  EXPECT_EQ(board_.need_header, 1u);
  EXPECT_EQ(Buffer(1, 0).state, ULONG(FRAME_FREE));
  // The stream is not stuck: the next good frame of the slot arrives whole.
  hosted::dbglog::Clear();
  std::vector<uint8_t> image = FeedFrame(1, 32768, 4);
  EXPECT_EQ(Queued(1), (std::vector<FrameQueueEntry>{{0, 0, 1}}));
  EXPECT_TRUE(BufferHolds(1, 0, image));
  EXPECT_EQ(Messages(), Strings{});
}

INSTANTIATE_TEST_SUITE_P(Sizes, ParserSmallSize,
                         ::testing::Values(511, 1, 0, -1, -16384, INT32_MIN));

struct TailCase {
  ULONG offset;
  bool accepted;
};

void PrintTo(const TailCase& c, std::ostream* out) {
  *out << "marker at " << c.offset << (c.accepted ? ", accepted" : ", refused");
}

class ParserHeaderNearEnd : public ParserWorld, public ::testing::WithParamInterface<TailCase> {};

// A marker found less than 512 bytes before the block's end: its size and slot words may lie
// past the block, and the image would start beyond it (a negative count, then a huge copy).
TEST_P(ParserHeaderNearEnd, ParserRefusesHeaderTooCloseToBlockEnd) {
  const auto [offset, accepted] = GetParam();
  board_.stream_slot = 3;
  Block block;
  block.FrameHeader(offset, 1, 32768, 5);
  Feed(block);
  if (accepted) {
    EXPECT_EQ(Messages(), Strings{});
    EXPECT_EQ(board_.stream_slot, 1u);
    EXPECT_EQ(board_.need_header, 0u);
    EXPECT_EQ(Buffer(1, 0).state, ULONG(FRAME_FILLING));
    EXPECT_EQ(Buffer(1, 0).received, 0u) << "no image bytes in the header's own block";
  } else {
    EXPECT_EQ(Messages(), Strings{"bad payload\n"});
    EXPECT_EQ(board_.stream_slot, 3u);
    EXPECT_EQ(board_.need_header, 1u);
    EXPECT_EQ(board_.payload_bytes[1], 0);
    EXPECT_EQ(Buffer(1, 0).state, ULONG(FRAME_FREE));
    EXPECT_EQ(Buffer(1, 0).received, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, ParserHeaderNearEnd,
                         ::testing::Values(TailCase{kBlock - 512, true},
                                           TailCase{kBlock - 511, false},
                                           TailCase{kBlock - 100, false},
                                           TailCase{kBlock - 13, false}));

TEST_F(Parser, HeaderForSlotFourIsABadChannelAndLeavesStreamSlot) {
  for (uint32_t slot : {4u, 0x80000000u, 0xFFFFFFFFu}) {
    hosted::dbglog::Clear();
    board_.stream_slot = 2;
    Block block;
    block.FrameHeader(0, slot, 32768).FrameHeader(4096, 1, 32768);
    Feed(block);
    EXPECT_EQ(Messages(), Strings{"bad channel\n"}) << "slot " << slot;
    EXPECT_EQ(board_.stream_slot, 2u) << "slot " << slot;
    EXPECT_EQ(board_.need_header, 1u) << "the rest of the block is not searched";
    EXPECT_EQ(Buffer(1, 0).state, ULONG(FRAME_FREE));
  }
}

TEST_F(Parser, StreamSlotOutOfRangeAtEntryIsResetToZero) {
  board_.stream_slot = 9;
  Feed(Block());
  EXPECT_EQ(Messages(), Strings{"invalid channel\n"});
  EXPECT_EQ(board_.stream_slot, 0u);
}

TEST_F(Parser, HeaderFoundLaterInTheBlockTakesTheRestAsImage) {
  Block block;
  block.Pattern(5).FrameHeader(1000, 0, 32768);
  Feed(block);
  EXPECT_EQ(Buffer(0, 0).received, kBlock - 1512);
  Feed(Block().Pattern(6));
  EXPECT_EQ(Buffer(0, 0).received, 2 * kBlock - 1512);
  EXPECT_TRUE(Queued(0).empty()) << "1000 bytes of the image are still to come";
  Feed(Block().Pattern(7));
  EXPECT_EQ(Buffer(0, 0).received, 3 * kBlock - 1512);
  EXPECT_EQ(Queued(0), (std::vector<FrameQueueEntry>{{0, 0, 1}}));
}

// Noise full of the markers' last byte and of markers missing one byte must not stop or
// mislead the search: the first whole marker wins, at any alignment.
TEST_F(Parser, SearchSkipsNearMissMarkersAndFindsTheFirstWholeOneAtAnOddOffset) {
  Block block;
  for (ULONG i = 0; i < 4000; ++i) block.Word(i, 0x48484848);
  block.Word(100, 0x4817DA4B).Word(200, 0x4917DA4A).Word(300, 0x4817ACAD).Word(401, 0x4816ACAC);
  block.Word(3997, 0x48174848);
  block.FrameHeader(4001, 2, 32768);
  Feed(block);
  EXPECT_EQ(board_.stream_slot, 2u);
  EXPECT_EQ(Buffer(2, 0).received, kBlock - 4001 - 512);
  EXPECT_EQ(Messages(), Strings{});
}

// ---- Responses -----------------------------------------------------------------------------

TEST_F(Parser, ResponseAtOffsetZeroSignalsItsEventAndHidesALaterHeader) {
  Block block;
  block.Response(0, 2, kModeAck).FrameHeader(4096, 1, 32768);
  Feed(block);
  for (ULONG channel = 0; channel < 4; ++channel) {
    EXPECT_EQ(Signalled(device_.mode_events[channel]), channel == 1) << "channel " << channel;
    EXPECT_FALSE(Signalled(device_.status_events[channel]));
  }
  EXPECT_FALSE(Signalled(device_.ready_event));
  EXPECT_EQ(board_.need_header, 1u);
  EXPECT_EQ(board_.stream_slot, 0u);
  EXPECT_EQ(Buffer(1, 0).state, ULONG(FRAME_FREE));
  EXPECT_EQ(Messages(), Strings{});
}

TEST_F(Parser, FirmwareReadySignalsOnlyWhenAllFourSlotsReportedThenOnEveryReport) {
  for (uint32_t slot : {0u, 1u, 2u}) {
    Feed(Block().Response(0, slot, kFirmwareReady));
    EXPECT_FALSE(Signalled(device_.ready_event)) << "after slot " << slot;
  }
  Feed(Block().Response(0, 2, kFirmwareReady));
  EXPECT_FALSE(Signalled(device_.ready_event)) << "slot 2 twice is still three slots";
  Feed(Block().Response(0, 3, kFirmwareReady));
  EXPECT_TRUE(Signalled(device_.ready_event));
  EXPECT_EQ(board_.ready_mask, 0xFu);
  KeClearEvent(&device_.ready_event);
  Feed(Block().Response(0, 1, kFirmwareReady));
  EXPECT_TRUE(Signalled(device_.ready_event)) << "the mask is never cleared";
  KeClearEvent(&device_.ready_event);
  Feed(Block().Response(0, 7, kFirmwareReady));
  EXPECT_FALSE(Signalled(device_.ready_event)) << "a response for slot 7 is ignored";
  EXPECT_EQ(board_.ready_mask, 0xFu);
}

TEST_F(Parser, VideoStatusFromSlotThreeIsStoredAndWakesChannelZero) {
  Feed(Block().Response(0, 3, kVideoStatus, 0x1234ABCD, 0x00C0FFEE));
  EXPECT_EQ(board_.video_status[3], 0x1234ABCDu);
  EXPECT_EQ(board_.video_status_aux, 0x00C0FFEEu);
  for (ULONG channel = 0; channel < 4; ++channel) {
    EXPECT_EQ(Signalled(device_.status_events[channel]), channel == 0) << "channel " << channel;
    EXPECT_FALSE(Signalled(device_.mode_events[channel]));
  }
  EXPECT_EQ(board_.video_status[0] | board_.video_status[1] | board_.video_status[2], 0u);
}

TEST_F(Parser, ResponseOfUnknownKindOrSlotChangesNothing) {
  Feed(Block().Response(0, 1, 0x99, 5, 6));
  Feed(Block().Response(0, 4, kVideoStatus, 5, 6));
  EXPECT_EQ(board_.video_status_aux, 0u);
  EXPECT_EQ(board_.ready_mask, 0u);
  for (ULONG channel = 0; channel < 4; ++channel) {
    EXPECT_FALSE(Signalled(device_.status_events[channel]));
    EXPECT_FALSE(Signalled(device_.mode_events[channel]));
  }
  EXPECT_EQ(Messages(), Strings{});
}

// A response marker in the last searched bytes of a block: its words would lie past the
// block, so it is not believed.
TEST_F(Parser, ResponseCutByTheBlockEndIsIgnored) {
  Feed(Block().Response(kBlock - 13, 0, kVideoStatus, 1, 2));
  Feed(Block().Response(kBlock - 19, 0, kVideoStatus, 1, 2));
  EXPECT_FALSE(Signalled(device_.status_events[3]));
  EXPECT_EQ(board_.video_status[0], 0u);
  EXPECT_EQ(board_.video_status_aux, 0u);
  Feed(Block().Response(kBlock - 20, 0, kVideoStatus, 5, 6));
  EXPECT_TRUE(Signalled(device_.status_events[3])) << "20 bytes before the end still fit";
  EXPECT_EQ(board_.video_status[0], 5u);
  EXPECT_EQ(board_.video_status_aux, 6u);
}

// ---- Drops ---------------------------------------------------------------------------------

TEST_F(Parser, PausedSlotReceivesWholeFramesAndDropsThemUncounted) {
  board_.paused[1] = 1;
  FeedFrame(1, 49152, 1);
  FeedFrame(1, 49152, 2);
  EXPECT_TRUE(Queued(1).empty());
  EXPECT_EQ(board_.frame_number[1], 0u);
  EXPECT_EQ(board_.fill_index[1], 0);
  EXPECT_EQ(Buffer(1, 0).state, ULONG(FRAME_FREE));
  EXPECT_EQ(Buffer(1, 0).received, 0u);
  EXPECT_EQ(hosted::ks::AttemptProcessingTotal(), 0u);
  board_.paused[1] = 0;
  FeedFrame(1, 49152, 3);
  EXPECT_EQ(Queued(1), (std::vector<FrameQueueEntry>{{0, 0, 1}}));
}

TEST_F(Parser, SlotNotAcquiringDiscardsItsFrames) {
  board_.acquiring[0] = 0;
  FeedFrame(0, 49152, 1);
  EXPECT_TRUE(Queued(0).empty());
  EXPECT_EQ(Buffer(0, 0).state, ULONG(FRAME_FREE));
  EXPECT_EQ(board_.frame_number[0], 0u);
  EXPECT_EQ(Messages(), Strings{});
}

TEST_F(Parser, FullQueueGivesUpItsOldestFrameToTheNewOne) {
  std::vector<std::vector<uint8_t>> images;
  for (uint32_t n = 0; n < 7; ++n) images.push_back(FeedFrame(2, 49152, n, 100 + n));
  EXPECT_EQ(Queued(2), (std::vector<FrameQueueEntry>{{1, 101, 2},
                                                    {2, 102, 3},
                                                    {3, 103, 4},
                                                    {4, 104, 5},
                                                    {5, 105, 6},
                                                    {0, 106, 7}}));
  EXPECT_TRUE(BufferHolds(2, 0, images[6]));
  EXPECT_TRUE(BufferHolds(2, 1, images[1]));
  EXPECT_EQ(board_.fill_index[2], 1);
  EXPECT_EQ(board_.frame_number[2], 7u);
  for (ULONG i = 0; i < FRAME_BUFFER_COUNT; ++i) {
    EXPECT_EQ(Buffer(2, i).state, ULONG(FRAME_COMPLETE)) << "buffer " << i;
  }
  EXPECT_EQ(hosted::ks::AttemptProcessingCount(Pin(2)), 7u);
}

TEST_F(Parser, BufferHeldByThePinIsNotWrittenUntilReleased) {
  std::vector<std::vector<uint8_t>> images;
  for (uint32_t n = 0; n < 6; ++n) images.push_back(FeedFrame(1, 49152, n));
  ULONG image_bytes = 0, number = 0;
  ASSERT_EQ(TakeFrame(&board_, 2, &image_bytes, &number), 0) << "channel 2 is slot 1";
  ASSERT_EQ(number, 1u);
  // Buffer 0 is next in order and in the pin's hands: the whole next frame is discarded.
  FeedFrame(1, 49152, 50);
  EXPECT_TRUE(BufferHolds(1, 0, images[0]));
  EXPECT_EQ(Buffer(1, 0).state, ULONG(FRAME_COMPLETE));
  EXPECT_EQ(Queued(1).size(), 5u);
  EXPECT_EQ(board_.frame_number[1], 6u);
  // Released in the middle of a frame: the rest of that frame is searched and discarded.
  Block first;
  first.Pattern(60).FrameHeader(0, 1, 49152);
  Feed(first);
  ASSERT_EQ(ReleaseFrame(&board_, 2, 0), 0);
  Feed(Block().Pattern(61));
  Feed(Block().Pattern(62));
  EXPECT_EQ(Buffer(1, 0).state, ULONG(FRAME_FREE));
  EXPECT_EQ(Queued(1).size(), 5u);
  // The next header brings the next frame into the released buffer.
  std::vector<uint8_t> image = FeedFrame(1, 49152, 70);
  EXPECT_EQ(Queued(1).back(), (FrameQueueEntry{0, 0, 7}));
  EXPECT_TRUE(BufferHolds(1, 0, image));
  EXPECT_EQ(Messages(), Strings{});
}

TEST_F(Parser, BufferWithoutMemoryIsRefusedAndTheSlotWaitsForAHeader) {
  board_.rings[2].buffers[0].data = nullptr;
  FeedFrame(2, 49152, 1);
  EXPECT_EQ(Messages(),
            Strings{"R4817: refusing to copy to null user buffer, chn 2, idx 0\n"});
  EXPECT_EQ(Buffer(2, 0).state, ULONG(FRAME_FREE));
  EXPECT_EQ(board_.need_header, 1u);
  EXPECT_TRUE(Queued(2).empty());
}

// A board that keeps sending image data past its header's size within the slot's limit: the
// copy never runs past the frame memory, whatever the counts say.
TEST_F(Parser, DataBeyondTheSlotLimitIsCountedButNotCopied) {
  board_.frame_limit[0] = 32768;
  Block first;
  first.Pattern(1).FrameHeader(0, 0, 32768);
  Feed(first);
  board_.frame_limit[0] = 16384;  // the mode shrank while the frame was in flight
  Feed(Block().Pattern(2));
  EXPECT_EQ(Queued(0), (std::vector<FrameQueueEntry>{{0, 0, 1}}));
  EXPECT_EQ(Buffer(0, 0).received, 32768u - 512);
  std::vector<uint8_t> zeros(kBlock, 0);
  EXPECT_EQ(std::memcmp(Buffer(0, 0).data + kBlock - 512, zeros.data(), kBlock), 0);
}

}  // namespace
}  // namespace acquisition_test
