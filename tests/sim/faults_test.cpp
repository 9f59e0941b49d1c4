// Every fault knob doing what it says, and the board's lifecycle under unplugging.
#include <atomic>

#include "hosted_kernel.h"
#include "sim_support.h"

namespace simtest {
namespace {

using simtest::PrintTo;

// Fixture for the fault knobs. SetUp counts disconnect callbacks, turns marker rows off and boots
// the board. StartSmall then starts 10-block frames on slot 0, and Block reads them one block at a
// time.
class BoardFaultTest : public SimTest {
 protected:
  // Timings below are stated at the bus's ceiling: a 16 KiB block takes 3,077 ticks.
  void SetUp() override {
    SimTest::SetUp();
    // The handler only bumps the counter. The disconnect tests compare it against 1, which shows
    // that one unplug fires it once and that a later Detach or Attach does not fire it again.
    board_->SetDisconnectHandler([this] { ++disconnects_; });
    // These cases tell a header block by its first word; the picture's marker rows have their
    // own tests.
    board_->SetMarkerRows(false);
    // Boot runs after both settings above, so they already hold when the board comes up.
    Boot();
  }
  // NTSC 320x240 planar on slot 0, acquiring: 10-block frames.
  void StartSmall() {
    // Scale 3 selects the small picture. Restart 0 matters because a set-mode without restart is
    // not acknowledged, so no answer packet sits ahead of the frame header that the tests read
    // first.
    ModeWords mode;
    mode.scale = 3;
    mode.restart = 0;
    // An ASSERT inside a void helper returns only from StartSmall. The calling test keeps running,
    // so a failure here also shows up as later mismatches.
    ASSERT_EQ(Out(CommandBlock(0, kSetMode, mode)), TransferStatus::Ok);
    ASSERT_EQ(Out(CommandBlock(0, kStart)), TransferStatus::Ok);
  }
  std::vector<uint8_t> Block() {
    // If the read fails, the EXPECT records it and a zero-filled vector of kBlock bytes is
    // returned. Le32 at any offset inside a block then stays in range.
    std::optional<std::vector<uint8_t>> b = ReadBlock();
    EXPECT_TRUE(b);
    return b.value_or(std::vector<uint8_t>(kBlock));
  }
  // Written by the handler set in SetUp and read with load().
  std::atomic<int> disconnects_{0};
};

// One parameter row: which answer is switched off, and which command is sent to show it.
struct SilenceCase {
  const char* name;
  // The test body reads this field this way: false switches off the set-mode acknowledgement, and
  // true switches off the status answer.
  bool mode_ack;
  uint32_t code;
};

class BoardSilenceTest : public BoardFaultTest, public ::testing::WithParamInterface<SilenceCase> {};

// A command whose answer is switched off still runs. commands_executed reaches 1, and for set mode
// slot 1 takes format 2. Yet no packet arrives within a second, while the other command type is
// still answered.
TEST_P(BoardSilenceTest, CommandIsExecutedButNotAnswered) {
  if (GetParam().mode_ack) board_->SetStatusAnswer(false); else board_->SetModeAcknowledge(false);
  ModeWords mode;
  mode.format = 2;
  // Only set mode carries mode words; get-status goes out with no payload.
  const std::optional<ModeWords> payload =
      GetParam().code == kSetMode ? std::optional<ModeWords>(mode) : std::nullopt;
  ASSERT_EQ(Out(CommandBlock(1, GetParam().code, payload)), TransferStatus::Ok);
  // Waits a full second, so an answer that came late would still be caught.
  EXPECT_FALSE(TryNextPacket(hosted::Now() + kSecond)) << GetParam().name;
  EXPECT_EQ(board_->GetCounters().commands_executed, 1u);
  if (GetParam().code == kSetMode) EXPECT_EQ(board_->SlotMode(1).format, 2u);
  // The other answer still works.
  const uint32_t other = GetParam().code == kSetMode ? kGetStatus : kSetMode;
  // Sends the command whose answer is still switched on. In the status row this resends format 2
  // to slot 1 and expects its acknowledgement.
  ASSERT_EQ(Out(CommandBlock(1, other, other == kSetMode ? std::optional<ModeWords>(mode) : std::nullopt)),
            TransferStatus::Ok);
  std::optional<Packet> p = TryNextPacket(hosted::Now() + kSecond);
  ASSERT_TRUE(p);
  // In these tests 0x01 is the kind a set-mode acknowledgement carries, and 0x20 is the kind of a
  // status answer.
  EXPECT_EQ(p->response_kind, other == kSetMode ? 0x01u : 0x20u);
}

INSTANTIATE_TEST_SUITE_P(Knobs, BoardSilenceTest,
                         ::testing::Values(SilenceCase{"no mode acknowledgement", false, kSetMode},
                                           SilenceCase{"no status answer", true, kGetStatus}),
                         CaseName());

// The stalled read takes nothing from the FIFO. After ClearHalt the nine remaining blocks of frame
// 1 arrive in order, and frame 1 still counts as sent.
TEST_F(BoardFaultTest, StalledReadTakesNoDataAndTheStreamResumesAfterClearHalt) {
  StartSmall();
  const std::vector<uint8_t> header = Block();
  ASSERT_EQ(Le32(header, 0), 0x4817DA4Au);
  // StallBulkIn(1) makes the next read stall and leaves the endpoint halted until it is cleared.
  board_->StallBulkIn(1);
  TransferStatus status = TransferStatus::Ok;
  EXPECT_FALSE(ReadBlock(std::nullopt, &status));
  EXPECT_EQ(status, TransferStatus::Stall);
  EXPECT_TRUE(board_->InHalted());
  EXPECT_FALSE(ReadBlock(std::nullopt, &status));
  EXPECT_EQ(status, TransferStatus::Stall) << "the endpoint stays halted";
  // 0x86 is the endpoint that the BulkIn reads in these tests use.
  board_->ClearHalt(0x86);
  // Blocks 1 to 9 of the 10-block frame must not begin with the header word; if one did, data
  // would have been skipped.
  for (int i = 1; i < 10; ++i) EXPECT_NE(Le32(Block(), 0), 0x4817DA4Au) << "block " << i;
  const Packet next = NextFrame(0);
  EXPECT_EQ(next.frame_number, 2u);
  // A count of 2 means frame 1, whole despite the stall, plus frame 2.
  EXPECT_EQ(board_->GetSlotCounters(0).sent, 2u) << "the stalled frame arrived whole";
}

// The FIFO moves by whole packets: a read that ends short carries whole packets only, and
// the rest of its block starts the next read, so the frame still arrives whole.
TEST_F(BoardFaultTest, ShortReadEndsAfterWholePacketsAndTheNextReadCarriesTheRest) {
  StartSmall();
  std::vector<uint8_t> packet = Block();
  ASSERT_EQ(Le32(packet, 0), 0x4817DA4Au);
  // The word at offset 12 is the announced packet size: 10 blocks of 16,384 bytes, which is
  // 163,840.
  const uint32_t size = Le32(packet, 12);
  ASSERT_EQ(size, 10u * kBlock);
  // EndBulkInShort(1, 5) makes the next read end after five 512-byte packets, that is 2,560 bytes.
  board_->EndBulkInShort(1, 5);
  std::vector<uint8_t> part(kBlock);
  // Two reads of up to one block each. The first ends short, and the second must carry the other
  // 16,384 − 2,560 = 13,824 bytes of the same block.
  uint32_t lengths[2] = {kBlock, kBlock};
  for (uint32_t& length : lengths) {
    // length goes in as the buffer capacity and comes back as the byte count delivered, so the
    // insert appends exactly what arrived.
    ASSERT_EQ(board_->BulkIn(0x86, part.data(), &length), TransferStatus::Ok);
    packet.insert(packet.end(), part.begin(), part.begin() + length);
  }
  EXPECT_EQ(lengths[0], 5u * 512);
  EXPECT_EQ(lengths[1], kBlock - 5u * 512);
  // packet already holds the header block plus one block assembled from the two reads; the
  // remaining eight blocks complete it.
  while (packet.size() < size) {
    std::vector<uint8_t> block = Block();
    packet.insert(packet.end(), block.begin(), block.end());
  }
  ASSERT_EQ(packet.size(), size);
  // Rebuilds the expected picture of frame 1 from the slot's mode and compares it with the
  // received bytes.
  const sim::wire::Mode mode = board_->SlotMode(0);
  const std::vector<uint8_t> image =
      sim::FrameImage(mode, sim::PictureInfo{0, 0, 1, sim::ControlsOfMode(mode), false});
  // The picture starts 512 bytes into the packet.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), packet.begin() + 512));
  EXPECT_EQ(board_->GetSlotCounters(0).sent, 1u);
  // Frame 2's header coming next shows that the short read left no stray bytes in front of it.
  EXPECT_EQ(NextFrame(0).frame_number, 2u) << "the next read starts at the next packet";
}

struct FailedPartWayCase {
  const char* name;
  bool cancel;         // cancelled at 1,000 ticks into its bus time, or stalled
  TransferStatus status;
};

class BoardReadFailedPartWayTest : public BoardFaultTest,
                                   public ::testing::WithParamInterface<FailedPartWayCase> {};

// A 16 KiB block takes 3,077 ticks at 53,248,000 B/s: by tick 1,000 ten whole 512-byte packets
// (and part of an eleventh) have left the FIFO. Those ten are lost with the failed read; the
// next read gets the rest of the block, and the frame never arrives whole.
TEST_P(BoardReadFailedPartWayTest, LosesThePacketsAlreadySent) {
  const FailedPartWayCase& c = GetParam();
  StartSmall();
  const std::vector<uint8_t> header = Block();
  ASSERT_EQ(Le32(header, 0), 0x4817DA4Au);
  // The word at offset 8 is the frame number, here 1.
  ASSERT_EQ(Le32(header, 8), 1u);
  TransferStatus status = TransferStatus::Ok;
  if (c.cancel) {
    // The deadline is 1,000 ticks from now. At 96.2 ticks per packet, ten whole packets (962
    // ticks) have left, and the eleventh is in flight when the read is cancelled.
    EXPECT_FALSE(ReadBlock(hosted::Now() + 1000, &status));
  } else {
    // StallBulkIn(1, 10) stalls the next read after ten packets, which gives the same loss as the
    // cancelled row.
    board_->StallBulkIn(1, 10);
    EXPECT_FALSE(ReadBlock(std::nullopt, &status));
    EXPECT_TRUE(board_->InHalted());
    // Clearing the halt lets the following BulkIn carry on from the eleventh packet.
    board_->ClearHalt(0x86);
  }
  EXPECT_EQ(status, c.status);
  // 10 × 512 = 5,120 bytes, the same in both rows.
  EXPECT_EQ(board_->GetCounters().bytes_lost_to_failed_reads, 10u * 512);

  std::vector<uint8_t> rest(kBlock);
  uint32_t length = kBlock;
  ASSERT_EQ(board_->BulkIn(0x86, rest.data(), &length), TransferStatus::Ok);
  // 16,384 − 5,120 = 11,264 bytes of the second block remain.
  ASSERT_EQ(length, kBlock - 10u * 512) << "the rest of the block, from the eleventh packet";
  const sim::wire::Mode mode = board_->SlotMode(0);
  const std::vector<uint8_t> image =
      sim::FrameImage(mode, sim::PictureInfo{0, 0, 1, sim::ControlsOfMode(mode), false});
  // These bytes start at packet offset 16,384 + 5,120, and the picture starts 512 bytes into the
  // packet, so 512 is subtracted.
  const size_t from = kBlock + 10 * 512 - 512;  // image offset of the eleventh packet
  EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + length, image.begin() + from));

  EXPECT_EQ(NextFrame(0).frame_number, 2u) << "the next packet starts at a block boundary";
  const sim::SlotCounters counters = board_->GetSlotCounters(0);
  EXPECT_EQ(counters.sent, 1u) << "only frame 2 reached the host whole";
  // Frame 1, now holed, is counted as discarded; EXPECT_GE allows more discards than that.
  EXPECT_GE(counters.discarded, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BoardReadFailedPartWayTest,
    ::testing::Values(FailedPartWayCase{"cancelled", true, TransferStatus::Cancelled},
                      FailedPartWayCase{"stalled after ten packets", false, TransferStatus::Stall}),
    CaseName());

// Cancelled at 90 ticks, before the first 96.2-tick packet has finished. Nothing leaves the FIFO,
// so frame 1 arrives whole, as in the stall test.
TEST_F(BoardFaultTest, ReadCancelledBeforeItsFirstPacketLosesNothing) {
  StartSmall();
  ASSERT_EQ(Le32(Block(), 0), 0x4817DA4Au);
  TransferStatus status = TransferStatus::Ok;
  EXPECT_FALSE(ReadBlock(hosted::Now() + 90, &status));  // a packet takes 96.2 ticks
  EXPECT_EQ(status, TransferStatus::Cancelled);
  EXPECT_EQ(board_->GetCounters().bytes_lost_to_failed_reads, 0u);
  for (int i = 1; i < 10; ++i) EXPECT_NE(Le32(Block(), 0), 0x4817DA4Au) << "block " << i;
  EXPECT_EQ(NextFrame(0).frame_number, 2u);
  EXPECT_EQ(board_->GetSlotCounters(0).sent, 2u) << "frame 1 arrived whole";
}

// A stalled bulk-out is refused before the board acts on it. Both starts stall and slot 0 stays
// idle; only after ClearHalt(0x02) does the third start get through.
TEST_F(BoardFaultTest, StalledBulkOutIsNotExecutedUntilTheHaltIsCleared) {
  board_->StallBulkOut(1);
  EXPECT_EQ(Out(CommandBlock(0, kStart)), TransferStatus::Stall);
  EXPECT_EQ(Out(CommandBlock(0, kStart)), TransferStatus::Stall);
  EXPECT_FALSE(board_->Acquiring(0));
  // The only block logged is the firmware image sent by Boot.
  EXPECT_EQ(board_->ReceivedBlocks().size(), 1u) << "only the image";
  board_->ClearHalt(0x02);
  EXPECT_EQ(Out(CommandBlock(0, kStart)), TransferStatus::Ok);
  EXPECT_TRUE(board_->Acquiring(0));
}

// IgnoreBulkOut(1, 2) makes the first two bulk-outs end with NoResponse, unexecuted and without
// halting the endpoint; the third runs normally.
TEST_F(BoardFaultTest, IgnoredBulkOutsAreNeverTakenThenTheNextOneIs) {
  board_->IgnoreBulkOut(1, 2);
  EXPECT_EQ(Out(CommandBlock(0, kStart)), TransferStatus::NoResponse);
  EXPECT_EQ(Out(CommandBlock(1, kStart)), TransferStatus::NoResponse);
  EXPECT_FALSE(board_->Acquiring(0));
  EXPECT_FALSE(board_->Acquiring(1));
  EXPECT_EQ(Out(CommandBlock(2, kStart)), TransferStatus::Ok);
  EXPECT_TRUE(board_->Acquiring(2));
  EXPECT_FALSE(board_->OutHalted());
}

// The board drops at a set time while a read is blocked. The read must end at exactly that time
// with Disconnected, the handler fires once, and vendor, bulk-out and descriptor requests all fail
// until the board is plugged back in.
TEST_F(BoardFaultTest, DisconnectAtATimeEndsABlockedReadAtThatMoment) {
  const int64_t at = hosted::Now() + 250 * kMs;
  board_->DisconnectAt(at);
  TransferStatus status = TransferStatus::Ok;
  EXPECT_FALSE(ReadBlock(std::nullopt, &status));  // nothing is acquiring: it waits
  EXPECT_EQ(status, TransferStatus::Disconnected);
  // The read ends at the disconnect time itself, not some time after it.
  EXPECT_EQ(hosted::Now(), at);
  EXPECT_EQ(disconnects_.load(), 1);
  EXPECT_FALSE(board_->Attached());
  std::vector<uint8_t> data;
  EXPECT_EQ(Vendor(0xC0, 0x30, 0, 0, data, 2), TransferStatus::Disconnected);
  EXPECT_EQ(Out(CommandBlock(0, kStart)), TransferStatus::Disconnected);
  EXPECT_TRUE(board_->GetDescriptor(1, 0, 0).empty());
  // Plugging back in with Detach then Attach gives a power-on board: boot firmware, configuration
  // 0, and no second handler call.
  board_->Detach();
  board_->Attach();
  EXPECT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Boot) << "power-on: no firmware";
  EXPECT_EQ(board_->Configuration(), 0);
  EXPECT_EQ(disconnects_.load(), 1);
}

TEST_F(BoardFaultTest, DisconnectAtTheNthTransferFailsThatTransfer) {
  // The second bulk-out fails with Disconnected. The first start had run, yet slot 0 loses
  // acquisition as well.
  board_->DisconnectAtTransfer(2, sim::TransferKind::BulkOut);
  EXPECT_EQ(Out(CommandBlock(0, kStart)), TransferStatus::Ok);
  EXPECT_EQ(Out(CommandBlock(1, kStart)), TransferStatus::Disconnected);
  EXPECT_FALSE(board_->Acquiring(1));
  EXPECT_FALSE(board_->Acquiring(0)) << "a board that lost power acquires nothing";
  EXPECT_EQ(disconnects_.load(), 1);
  EXPECT_EQ(board_->ReceivedBlocks().size(), 2u);
}

TEST_F(BoardFaultTest, OversizedHeaderAnnouncesMoreThanItSends) {
  // oversize_bytes 1 for one frame: the header announces 163,840 + 1 = 163,841 bytes, but only ten
  // blocks are sent, and the next header is back to 163,840.
  board_->SetFrameFaults(sim::FrameFaults{.oversize_bytes = 1, .frames = 1});
  StartSmall();
  EXPECT_EQ(Le32(Block(), 12), 163841u);
  // Reads the nine remaining blocks of frame 1.
  for (int i = 1; i < 10; ++i) Block();
  const std::vector<uint8_t> next = Block();
  EXPECT_EQ(Le32(next, 0), 0x4817DA4Au) << "the packet was ten blocks all the same";
  EXPECT_EQ(Le32(next, 12), 163840u) << "the knob covered one frame";
}

TEST_F(BoardFaultTest, TruncatedFrameEndsEarlyAndTheNextHeaderFollows) {
  // truncate_blocks 3: frame 1 sends 10 − 3 = 7 blocks (the header plus six) while its header
  // still claims ten. The eighth block read is frame 2's header, and frame 1 counts as truncated.
  board_->SetFrameFaults(sim::FrameFaults{.truncate_blocks = 3, .frames = 1});
  StartSmall();
  const std::vector<uint8_t> first = Block();
  EXPECT_EQ(Le32(first, 12), 163840u) << "the header still announces the whole frame";
  for (int i = 1; i < 7; ++i) EXPECT_NE(Le32(Block(), 0), 0x4817DA4Au);
  const std::vector<uint8_t> next = Block();
  EXPECT_EQ(Le32(next, 0), 0x4817DA4Au);
  EXPECT_EQ(Le32(next, 8), 2u);
  EXPECT_EQ(board_->GetSlotCounters(0).truncated, 1u);
  EXPECT_EQ(board_->GetSlotCounters(0).sent, 0u);
}

TEST_F(BoardFaultTest, HeaderInsideABlockShiftsTheWholePacket) {
  // header_offset 100 starts the packet 100 bytes into a block, so 100 + 163,840 bytes spill into
  // an eleventh block. The picture (320 × 240 × 2 = 153,600 bytes) must still decode, and the next
  // frame is aligned again.
  board_->SetFrameFaults(sim::FrameFaults{.header_offset = 100, .frames = 1});
  StartSmall();
  const Packet p = NextFrame(0);
  EXPECT_EQ(p.header_offset, 100u);
  EXPECT_EQ(p.size, 163840u);
  EXPECT_EQ(p.blocks, 11u);
  ASSERT_EQ(p.image.size(), 320u * 240 * 2);
  EXPECT_EQ(p.image[80 * 320 + 22], 180) << "white bar intact";
  const Packet q = NextFrame(0);
  EXPECT_EQ(q.header_offset, 0u);
  EXPECT_EQ(q.blocks, 10u);
}

TEST_F(BoardFaultTest, GarbageBlocksBetweenPacketsCarryNoMarkerWhenAskedNotTo) {
  // With garbage_markers false, two noise blocks precede each of two frames. Neither marker word
  // may appear at any byte offset in them, and fewer than kBlock/64 (256 of 16,384) bytes may be
  // zero.
  board_->SetFrameFaults(sim::FrameFaults{.garbage_blocks = 2, .frames = 2, .garbage_markers = false});
  StartSmall();
  for (int packet = 0; packet < 2; ++packet) {
    for (int g = 0; g < 2; ++g) {
      const std::vector<uint8_t> noise = Block();
      size_t zeros = 0;
      // Scans every byte offset, not only word-aligned ones, so an unaligned marker is found too.
      for (size_t i = 0; i + 4 <= noise.size(); ++i) {
        const uint32_t w = Le32(noise, i);
        ASSERT_NE(w, 0x4817DA4Au) << "at " << i;
        ASSERT_NE(w, 0x4817ACACu) << "at " << i;
        zeros += noise[i] == 0;
      }
      EXPECT_LT(zeros, kBlock / 64) << "noise, not filler";
    }
    const std::vector<uint8_t> header = Block();
    EXPECT_EQ(Le32(header, 0), 0x4817DA4Au);
    for (int i = 1; i < 10; ++i) Block();
  }
  // 2 noise blocks × 2 frames = 4.
  EXPECT_EQ(board_->GetCounters().garbage_blocks_sent, 4u);
  EXPECT_EQ(Le32(Block(), 0), 0x4817DA4Au) << "the third frame comes clean";
}

TEST_F(BoardFaultTest, GarbageBlocksHoldBothMarkersAndEveryOtherOneBeginsWithOne) {
  // With the markers left on, each noise block holds both marker words after its first word. The
  // first noise block of each frame also begins with one: frame 1's with the header word, and
  // frame 2's with the word counted as a response marker.
  board_->SetFrameFaults(sim::FrameFaults{.garbage_blocks = 2, .frames = 2});
  StartSmall();
  std::vector<uint32_t> starts;
  for (int packet = 0; packet < 2; ++packet) {
    for (int g = 0; g < 2; ++g) {
      const std::vector<uint8_t> noise = Block();
      starts.push_back(Le32(noise, 0));
      size_t frame_markers = 0, response_markers = 0;
      // Starts at offset 4, so the leading word, which is checked separately through starts, is
      // not counted.
      for (size_t i = 4; i + 4 <= noise.size(); ++i) {
        frame_markers += Le32(noise, i) == 0x4817DA4Au;
        response_markers += Le32(noise, i) == 0x4817ACACu;
      }
      EXPECT_GE(frame_markers, 1u) << "garbage block " << g << " of packet " << packet;
      EXPECT_GE(response_markers, 1u) << "garbage block " << g << " of packet " << packet;
    }
    const std::vector<uint8_t> header = Block();
    EXPECT_EQ(Le32(header, 0), 0x4817DA4Au);
    EXPECT_EQ(Le32(header, 8), uint32_t(packet + 1)) << "the real header follows the noise";
    for (int i = 1; i < 10; ++i) Block();
  }
  // starts holds, in order, the leading words of frame 1's two noise blocks and then frame 2's.
  EXPECT_EQ(starts[0], 0x4817DA4Au);
  EXPECT_NE(starts[1], 0x4817DA4Au);
  EXPECT_NE(starts[1], 0x4817ACACu);
  EXPECT_EQ(starts[2], 0x4817ACACu);
  EXPECT_NE(starts[3], 0x4817DA4Au);
  EXPECT_NE(starts[3], 0x4817ACACu);
  EXPECT_EQ(board_->GetCounters().garbage_blocks_sent, 4u);
}

// ---- Lifecycle ------------------------------------------------------------------------------

class BoardLifecycleTest : public SimTest {};

// A reader thread blocks in BulkIn on a configured board that has no firmware. Detach from the
// main thread must end that read with Disconnected at the moment of unplugging.
TEST_F(BoardLifecycleTest, UnplugWakesABlockedReadWithDisconnected) {
  ASSERT_EQ(board_->SetConfiguration(1), TransferStatus::Ok);
  std::atomic<int> result{-1};
  // A plain int64 is fine here because it is only read after Join, which orders the reader's write
  // before that read.
  int64_t ended = 0;
  sim::Board* board = board_.get();
  hosted::Thread reader("reader", [&] {
    std::vector<uint8_t> block(kBlock);
    uint32_t length = kBlock;
    result = static_cast<int>(board->BulkIn(0x86, block.data(), &length));
    ended = hosted::Now();
  });
  // Gives the reader time to block. The check below requires the read to end at the unplug time
  // itself.
  hosted::Sleep(5 * kMs);
  const int64_t unplugged = hosted::Now();
  board_->Detach();
  reader.Join();
  EXPECT_EQ(result.load(), static_cast<int>(TransferStatus::Disconnected));
  EXPECT_EQ(ended, unplugged);
  EXPECT_FALSE(board_->Attached());
}

// The cancelled read ends exactly at its limit, and the endpoint stays usable afterwards: the
// image sent next produces a ready answer.
TEST_F(BoardLifecycleTest, CancelInWakesABlockedReadWithCancelledAndTheEndpointStaysUsable) {
  ASSERT_EQ(board_->SetConfiguration(1), TransferStatus::Ok);
  TransferStatus status = TransferStatus::Ok;
  const int64_t limit = hosted::Now() + 40 * kMs;
  EXPECT_FALSE(ReadBlock(limit, &status));
  EXPECT_EQ(status, TransferStatus::Cancelled);
  EXPECT_EQ(hosted::Now(), limit);
  ASSERT_EQ(Out(PaddedImage()), TransferStatus::Ok);
  EXPECT_EQ(NextPacket().response_kind, 0x10u);
}

// Attach on an attached board, and a second Detach, each bug-check with a message that names the
// transition.
TEST_F(BoardLifecycleTest, AttachingTwiceOrDetachingTwiceIsABugCheck) {
  const std::string twice = hosted::testing::ExpectBugCheck([&] { board_->Attach(); });
  EXPECT_NE(twice.find("invalid transition Attached -> Attached"), std::string::npos) << twice;
  board_->Detach();
  const std::string again = hosted::testing::ExpectBugCheck([&] { board_->Detach(); });
  EXPECT_NE(again.find("invalid transition Detached -> Detached"), std::string::npos) << again;
}

TEST_F(BoardLifecycleTest, PowerCutLosesFirmwareModesAndAcquisitionUntilTheNextImage) {
  Boot();
  ModeWords mode;
  mode.format = 2;
  ASSERT_EQ(Out(CommandBlock(1, kSetMode, mode)), TransferStatus::Ok);
  ASSERT_EQ(NextPacket().response_kind, 0x01u);
  ASSERT_EQ(Out(CommandBlock(1, kStart)), TransferStatus::Ok);
  ASSERT_EQ(NextFrame(1).frame_number, 1u);
  std::vector<uint8_t> chunk = {0x00, 0x40, 0xA1, 0xB2};
  // Vendor request 0x23 writes these four bytes. After the power cycle, request 0x22 at index
  // 0x0040 returns the last two.
  ASSERT_EQ(Vendor(0x40, 0x23, 0x51, 0x51, chunk, 4), TransferStatus::Ok);

  // Powering down drops the firmware, the acquisition and the slot modes together.
  board_->PowerDown();
  EXPECT_FALSE(board_->Powered());
  EXPECT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Boot);
  EXPECT_FALSE(board_->Acquiring(1));
  EXPECT_EQ(board_->SlotMode(1), sim::wire::Mode{});
  // Suspended: nothing is answered, a read waits until the host gives up on it.
  std::vector<uint8_t> version;
  EXPECT_EQ(Vendor(0xC0, 0x30, 0, 0, version, 2), TransferStatus::NoResponse);
  EXPECT_TRUE(version.empty());
  EXPECT_EQ(Out(CommandBlock(1, kGetStatus)), TransferStatus::NoResponse);
  // The two requests are the vendor read and the command block just above.
  EXPECT_EQ(board_->GetCounters().unanswered_while_unpowered, 2u);
  TransferStatus status = TransferStatus::Ok;
  const int64_t limit = hosted::Now() + 100 * kMs;
  // A read while unpowered waits until its deadline and ends Cancelled at exactly the limit.
  EXPECT_FALSE(ReadBlock(limit, &status));
  EXPECT_EQ(status, TransferStatus::Cancelled);
  EXPECT_EQ(hosted::Now(), limit);

  // After power returns, configuration 1 is kept, but the board runs boot firmware version 0x0100,
  // so the next start is logged as NoFirmware.
  board_->PowerUp();
  EXPECT_EQ(board_->Configuration(), 1) << "the hub restores the configuration on resume";
  EXPECT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Boot);
  EXPECT_EQ(board_->FirmwareVersion(), 0x0100u);
  ASSERT_EQ(Out(CommandBlock(1, kStart)), TransferStatus::Ok);
  EXPECT_EQ(board_->ReceivedBlocks().back().verdict, sim::OutVerdict::NoFirmware);
  EXPECT_FALSE(TryNextPacket(hosted::Now() + kSecond)) << "nothing of the old stream is left";
  std::vector<uint8_t> back;
  ASSERT_EQ(Vendor(0xC0, 0x22, 0x51, 0x0040, back, 2), TransferStatus::Ok);
  EXPECT_EQ(back, (std::vector<uint8_t>{0xA1, 0xB2})) << "the EEPROM keeps its contents";
  // The next image brings the capture firmware back, with the default modes.
  ASSERT_EQ(Out(PaddedImage()), TransferStatus::Ok);
  // One ready answer for each of slots 0 to 3.
  for (uint32_t slot = 0; slot < 4; ++slot) EXPECT_EQ(NextPacket().response_kind, 0x10u);
  EXPECT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Running);
  EXPECT_EQ(board_->SlotMode(1), sim::wire::Mode{});
}

TEST_F(BoardLifecycleTest, PowerDownTwiceOrUpTwiceIsABugCheck) {
  // A PowerUp on a powered board, and a second PowerDown, each bug-check with a message.
  const std::string up = hosted::testing::ExpectBugCheck([&] { board_->PowerUp(); });
  EXPECT_NE(up.find("PowerUp on a powered board"), std::string::npos) << up;
  board_->PowerDown();
  const std::string down = hosted::testing::ExpectBugCheck([&] { board_->PowerDown(); });
  EXPECT_NE(down.find("PowerDown on an unpowered board"), std::string::npos) << down;
}

// A port reset clears the halt and drops the rest of the frame that was in flight. Configuration,
// running firmware and acquisition on slot 3 survive, so frame 2 is next and frame 1 counts as
// discarded.
TEST_F(BoardLifecycleTest, PortResetLosesThePacketInFlightButKeepsFirmwareAndAcquisition) {
  ASSERT_EQ(board_->SetConfiguration(1), TransferStatus::Ok);
  ASSERT_EQ(Out(PaddedImage()), TransferStatus::Ok);
  // Consumes the four ready answers so the frame header is the next thing read.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(NextPacket().response_kind, 0x10u);
  ModeWords mode;
  mode.scale = 3;
  mode.restart = 0;
  ASSERT_EQ(Out(CommandBlock(3, kSetMode, mode)), TransferStatus::Ok);
  ASSERT_EQ(Out(CommandBlock(3, kStart)), TransferStatus::Ok);
  std::optional<std::vector<uint8_t>> header = ReadBlock();
  ASSERT_TRUE(header);
  ASSERT_EQ(Le32(*header, 8), 1u);
  // Stalls in the middle of frame 1, so the rest of it is still pending when the port is reset.
  board_->StallBulkIn(1);
  EXPECT_FALSE(ReadBlock());
  EXPECT_TRUE(board_->InHalted());
  board_->ResetPort();
  EXPECT_FALSE(board_->InHalted());
  EXPECT_EQ(board_->Configuration(), 1);
  EXPECT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Running);
  EXPECT_TRUE(board_->Acquiring(3));
  const Packet next = NextFrame(3);
  EXPECT_EQ(next.frame_number, 2u) << "the rest of frame 1 went with the reset";
  EXPECT_EQ(board_->GetSlotCounters(3).discarded, 1u);
  EXPECT_EQ(board_->GetSlotCounters(3).sent, 1u);
}

}  // namespace
}  // namespace simtest
