// The command blocks against the simulated board, with its firmware running: the slot each
// channel is sent as, the block's zero tail (the board refuses anything else), the mode
// change with and without acknowledgement, the video status request, the refused start and
// stop, the wait for a running download or for another command's answer, and a start whose
// block cannot be allocated.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_world.h"

namespace protocol_test {
namespace {

class CommandTest : public ProtocolWorld {
 protected:
  void SetUp() override {
    ProtocolWorld::SetUp();
    if (HasFatalFailure()) return;
    LoadFirmwareOnce();
    start_ = hosted::Now();
  }

  // The blocks the board took since the firmware came up (each one checked by the board:
  // magic, slot, code and zero tail), as (slot, command) pairs.
  std::vector<std::pair<uint32_t, uint32_t>> Commands() const {
    std::vector<std::pair<uint32_t, uint32_t>> found;
    for (const sim::ReceivedBlock& block : ReceivedSinceLoad()) {
      EXPECT_EQ(block.verdict, sim::OutVerdict::Command) << sim::OutVerdictName(block.verdict);
      EXPECT_EQ(block.length, 512u);
      EXPECT_EQ(block.magic, 0x4817C0DEu);
      found.emplace_back(block.slot, block.command);
    }
    return found;
  }

  const sim::ReceivedBlock LastBlock() const {
    std::vector<sim::ReceivedBlock> blocks = board_->ReceivedBlocks();
    EXPECT_FALSE(blocks.empty());
    return blocks.empty() ? sim::ReceivedBlock{} : blocks.back();
  }

  static sim::wire::Mode Wire(const ChannelMode& mode) {
    sim::wire::Mode wire;
    static_assert(sizeof(wire) == sizeof(mode));
    std::memcpy(&wire, &mode, sizeof(mode));
    return wire;
  }

  static ChannelMode PalMode(ULONG restart) {
    ChannelMode mode{};
    mode.format = 2;
    mode.scale = 3;
    mode.color = 3;
    mode.fdec = 2;
    mode.bright = ULONG(-20);
    mode.contrast = 100;
    mode.saturation = 120;
    mode.hue = 5;
    mode.reset_first_buffer = 1;
    mode.block_size = 4096;
    mode.restart = restart;
    return mode;
  }

  // The mode file's 176 bytes as the Board's modes stand now.
  std::vector<uint8_t> ModeFileOfBoard() {
    std::vector<uint8_t> bytes(sizeof(board()->modes));
    std::memcpy(bytes.data(), board()->modes, bytes.size());
    return bytes;
  }
};

// Channel c is slot 3 - c on the wire and in every Board array.
TEST_F(CommandTest, StartAndStopAddressTheChannelsSlot) {
  for (ULONG channel = 0; channel < 4; channel++) {
    SCOPED_TRACE(channel);
    const uint32_t slot = 3 - channel;

    EXPECT_EQ(StartAcquire(board(), channel), 0);
    EXPECT_EQ(board()->acquiring[slot], 1u);
    EXPECT_TRUE(board_->Acquiring(slot));

    EXPECT_EQ(StopAcquire(board(), channel), 0);
    EXPECT_EQ(board()->acquiring[slot], 0u);
    EXPECT_FALSE(board_->Acquiring(slot));
    for (const FrameBuffer& buffer : board()->rings[slot].buffers) {
      EXPECT_EQ(buffer.state, ULONG(FRAME_FREE));
      EXPECT_EQ(buffer.received, 0u);
    }
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{slot, CMD_START}, {slot, CMD_STOP}};
    EXPECT_EQ(Commands(), expected);
    EXPECT_EQ(ReadSystemFile(kModeFile0), ModeFileOfBoard());

    // The next channel's blocks are counted from a fresh download.
    LoadFirmwareOnce();
  }
  EXPECT_EQ(LogCount("R4817: CMD_START error\n") + LogCount("CMD_STOP error\n"), 0u);
}

TEST_F(CommandTest, SetModeWithoutRestartSendsCallersBlockSizeAndDoesNotWait) {
  ChannelMode mode = PalMode(0);
  const ULONG frame_limit = board()->frame_limit[3];

  EXPECT_EQ(SetMode(board(), 0, &mode), 0);

  EXPECT_EQ(Elapsed(), 0);
  sim::ReceivedBlock block = LastBlock();
  EXPECT_EQ(block.verdict, sim::OutVerdict::Command);
  EXPECT_EQ(block.slot, 3u);
  EXPECT_EQ(block.command, CMD_SET_MODE);
  EXPECT_EQ(block.mode, Wire(PalMode(0)));
  EXPECT_EQ(mode.block_size, 4096u);
  EXPECT_EQ(Wire(board()->modes[3]), Wire(PalMode(0)));
  EXPECT_EQ(board()->frame_limit[3], frame_limit);
  EXPECT_EQ(board_->SlotMode(3), Wire(PalMode(0)));
  EXPECT_EQ(LogCount("set mode expired\n"), 0u);
}

TEST_F(CommandTest, SetModeWithRestartSends16384AndReturnsOnAcknowledgement) {
  ChannelMode mode = PalMode(1);

  EXPECT_EQ(SetMode(board(), 3, &mode), 0);

  EXPECT_LT(Elapsed(), 900 * kMs);
  sim::ReceivedBlock block = LastBlock();
  EXPECT_EQ(block.verdict, sim::OutVerdict::Command);
  EXPECT_EQ(block.slot, 0u);
  EXPECT_EQ(block.mode.block_size, 16384u);  // the word at offset 48
  sim::wire::Mode sent = Wire(PalMode(1));
  sent.block_size = 16384;
  EXPECT_EQ(block.mode, sent);
  // The caller's copy carries the forced size, the stored one the size the caller gave.
  EXPECT_EQ(mode.block_size, 16384u);
  EXPECT_EQ(board()->modes[0].block_size, 4096u);
  EXPECT_EQ(board()->frame_limit[0], FrameTransferSize(&mode));
  for (PipeTransfer& transfer : board()->in_transfers) {
    EXPECT_EQ(ReadShared(&transfer.length), 16384u);
  }
  EXPECT_EQ(LogCount("set mode expired\n"), 0u);
  EXPECT_EQ(KeReadStateEvent(&device_.mode_events[3]), 0);
}

TEST_F(CommandTest, SetModeWithoutAcknowledgementExpiresAfterExactly900msAndSucceeds) {
  board_->SetModeAcknowledge(false);
  ChannelMode mode = PalMode(1);

  EXPECT_EQ(SetMode(board(), 2, &mode), 0);

  EXPECT_EQ(Elapsed(), 900 * kMs);
  EXPECT_EQ(LogCount("set mode expired\n"), 1u);
  EXPECT_EQ(LastBlock().slot, 1u);
  EXPECT_EQ(LastBlock().command, CMD_SET_MODE);
}

TEST_F(CommandTest, GetVideoStatusAlwaysAsksSlot3AndHandsOutItsAnswer) {
  board_->SetVideoStatusAux(0xA5A50001);
  ChannelMode mode = PalMode(0);
  ASSERT_EQ(SetMode(board(), 0, &mode), 0);
  ULONG status = 0xFFFFFFFF;
  ULONG aux = 0xFFFFFFFF;

  EXPECT_EQ(GetVideoStatus(board(), &status, &aux), 0);

  EXPECT_EQ(LastBlock().slot, 3u);
  EXPECT_EQ(LastBlock().command, CMD_GET_STATUS);
  // Signal present, PAL, idle, no frames yet.
  EXPECT_EQ(status, sim::wire::kStatusSignal | sim::wire::kStatus50Hz);
  EXPECT_EQ(aux, 0xA5A50001u);
  EXPECT_LT(Elapsed(), 900 * kMs);
  EXPECT_EQ(KeReadStateEvent(&device_.status_events[0]), 0);
}

TEST_F(CommandTest, GetVideoStatusWithoutAnswerFailsAfter900msWithZeros) {
  board_->SetStatusAnswer(false);
  ULONG status = 0xFFFFFFFF;
  ULONG aux = 0xFFFFFFFF;

  EXPECT_EQ(GetVideoStatus(board(), &status, &aux), -1);

  EXPECT_EQ(status, 0u);
  EXPECT_EQ(aux, 0u);
  EXPECT_EQ(Elapsed(), 900 * kMs);
  EXPECT_EQ(LogCount("vid status expired\n"), 1u);
  EXPECT_EQ(LastBlock().slot, 3u);
}

// A board whose answers leave 1 s after the command: each wait gives up at 900 ms and the
// answer comes 100 ms later. That late answer is not the next request's: the next one waits
// its own 900 ms and gives up again, instead of taking the old answer at once (a mode the board
// never acknowledged reported as taken, an old status handed out as the current one).
TEST_F(CommandTest, AnAnswerAfterItsWaitGaveUpDoesNotAnswerTheNextRequest) {
  struct Case {
    const char* name;
    std::function<LONG()> request;
    LONG result;
    const char* expired;
  };
  ULONG status = 0, aux = 0;
  const Case cases[] = {
      {"mode change",
       [&] {
         ChannelMode mode = PalMode(1);
         return SetMode(board(), 2, &mode);
       },
       0, "set mode expired\n"},
      {"video status", [&] { return GetVideoStatus(board(), &status, &aux); }, -1,
       "vid status expired\n"},
  };
  board_->SetAnswerDelay(1000 * kMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosted::dbglog::Clear();
    EXPECT_EQ(c.request(), c.result);
    hosted::Sleep(200 * kMs);  // the answer has come meanwhile
    const int64_t before = hosted::Now();
    EXPECT_EQ(c.request(), c.result);
    EXPECT_EQ(hosted::Now() - before, 900 * kMs);
    EXPECT_EQ(LogCount(c.expired), 2u);
  }
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(aux, 0u);
}

TEST_F(CommandTest, StartOfAcquiringSlotAndStopOfIdleSlotAreRefusedWithoutABlock) {
  ASSERT_EQ(StartAcquire(board(), 1), 0);

  EXPECT_EQ(StartAcquire(board(), 1), -2);
  EXPECT_EQ(LogCount("already acquiring\n"), 1u);

  std::filesystem::remove(hosted::HostPath(kModeFile0));
  EXPECT_EQ(StopAcquire(board(), 2), -2);
  // The mode file is written even for the refused stop.
  EXPECT_EQ(LogCount("save config\n"), 1u);
  EXPECT_EQ(ReadSystemFile(kModeFile0), ModeFileOfBoard());

  std::vector<std::pair<uint32_t, uint32_t>> expected = {{2, CMD_START}};
  EXPECT_EQ(Commands(), expected);
  EXPECT_EQ(board()->acquiring[2], 1u);
  EXPECT_EQ(board()->acquiring[1], 0u);
  EXPECT_EQ(StopAcquire(board(), 1), 0);
}

TEST_F(CommandTest, BadChannelsAreRefusedWithoutABlock) {
  ChannelMode mode = PalMode(0);

  EXPECT_EQ(StartAcquire(board(), 4), -1);
  EXPECT_EQ(StopAcquire(board(), 4), -1);
  EXPECT_EQ(SetMode(board(), -1, &mode), -1);
  EXPECT_EQ(SetMode(board(), 4, &mode), -1);

  std::vector<std::string> expected = {"start acquire failed, bad channel 4\n",
                                       "stop acquire failed, bad channel 4\n"};
  EXPECT_EQ(Log(), expected);
  EXPECT_TRUE(Commands().empty());
}

// A start whose block cannot be allocated sends nothing; the slot must not stay marked
// acquiring, or every later start of the channel would be refused.
TEST_F(CommandTest, StartWithoutMemoryLeavesTheSlotIdleForTheNextStart) {
  hosted::verifier::FailAllocation(1);

  EXPECT_EQ(StartAcquire(board(), 0), -1);

  EXPECT_EQ(LogCount("out of mem\n"), 1u);
  EXPECT_EQ(board()->acquiring[3], 0u);
  EXPECT_TRUE(Commands().empty());

  EXPECT_EQ(StartAcquire(board(), 0), 0);
  EXPECT_EQ(board()->acquiring[3], 1u);
  std::vector<std::pair<uint32_t, uint32_t>> expected = {{3, CMD_START}};
  EXPECT_EQ(Commands(), expected);
  EXPECT_EQ(StopAcquire(board(), 0), 0);
}

// The download holds the command_mutex through all its attempts: a mode change issued in the
// middle goes out only after the image that brought the board up.
TEST_F(CommandTest, SetModeDuringADownloadWaitsForItsEnd) {
  board_->SetFirmwareReadyAttempt(2);
  port_->ClearRequests();
  NTSTATUS loaded = STATUS_PENDING;
  ChannelMode mode = PalMode(0);
  {
    hosted::Thread loader("loader", [&] { loaded = LoadFirmware(&device_); });
    hosted::Sleep(100 * kMs);

    EXPECT_EQ(SetMode(board(), 0, &mode), 0);
  }

  EXPECT_EQ(loaded, STATUS_SUCCESS);
  std::vector<sim::ReceivedBlock> blocks = board_->ReceivedBlocks();
  ASSERT_GE(blocks.size(), 3u);
  const size_t n = blocks.size();
  EXPECT_EQ(blocks[n - 3].verdict, sim::OutVerdict::FirmwareNotReady);
  EXPECT_EQ(blocks[n - 2].verdict, sim::OutVerdict::Firmware);
  EXPECT_EQ(blocks[n - 1].verdict, sim::OutVerdict::Command);
  EXPECT_EQ(blocks[n - 1].command, CMD_SET_MODE);
  EXPECT_GE(blocks[n - 2].time - start_, 1515 * kMs);
  EXPECT_GE(blocks[n - 1].time, blocks[n - 2].time);
}

// A mode change keeps the command_mutex through its acknowledgement wait: a start issued
// while the board has not answered goes out only once the 900 ms have passed.
TEST_F(CommandTest, StartDuringAnUnansweredModeChangeGoesOutAfterIts900msWait) {
  board_->SetModeAcknowledge(false);
  ChannelMode mode = PalMode(1);
  LONG changed = -5;
  LONG started = -5;
  {
    hosted::Thread changer("mode change", [&] { changed = SetMode(board(), 1, &mode); });
    hosted::Sleep(100 * kMs);

    started = StartAcquire(board(), 2);

    EXPECT_EQ(Elapsed(), 900 * kMs);
  }

  EXPECT_EQ(changed, 0);
  EXPECT_EQ(started, 0);
  EXPECT_EQ(LogCount("set mode expired\n"), 1u);
  std::vector<sim::ReceivedBlock> blocks = ReceivedSinceLoad();
  ASSERT_EQ(Commands(), (std::vector<std::pair<uint32_t, uint32_t>>{{2, CMD_SET_MODE},
                                                                    {1, CMD_START}}));
  EXPECT_EQ(blocks[0].time - start_, 0);
  EXPECT_EQ(blocks[1].time - blocks[0].time, 900 * kMs);
}

// The watchdog's resume of a slot and the pin's stop of it meet behind a command that holds
// the command_mutex (an unanswered mode change): the stop, queued first, goes out first, and
// the resume that comes after it finds the slot stopped and sends nothing. The board must not
// be left streaming a slot nobody acquires.
TEST_F(CommandTest, ResumeBehindAStopOfItsSlotSendsNoStart) {
  ASSERT_EQ(StartAcquire(board(), 0), 0);
  board_->SetModeAcknowledge(false);
  ChannelMode mode = PalMode(1);
  LONG stopped = -5;
  LONG resumed = -5;
  {
    hosted::Thread changer("mode change", [&] { (void)SetMode(board(), 1, &mode); });
    hosted::Sleep(100 * kMs);
    hosted::Thread stopper("stop", [&] { stopped = StopAcquire(board(), 0); });
    hosted::Sleep(100 * kMs);

    resumed = ResumeAcquire(board(), 0);
  }

  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(resumed, -2) << "the slot was stopped when the resume got its turn";
  EXPECT_EQ(board()->acquiring[3], 0u);
  EXPECT_FALSE(board_->Acquiring(3)) << "the board streams a slot nobody acquires";
  EXPECT_EQ(Commands(), (std::vector<std::pair<uint32_t, uint32_t>>{
                            {3, CMD_START}, {2, CMD_SET_MODE}, {3, CMD_STOP}}));
}

}  // namespace
}  // namespace protocol_test
