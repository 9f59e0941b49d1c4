// The capture firmware download, the reset sequence and the command blocks.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hosted_kernel.h"
#include "sim_support.h"

namespace simtest {
namespace {

using simtest::PrintTo;

// The fixture only sets configuration 1, so each test starts in boot state without the capture
// firmware.
class BoardFirmwareTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(board_->SetConfiguration(1), TransferStatus::Ok);
  }
  // The ready answers that arrive within one second, by slot.
  std::vector<uint32_t> ReadyAnswers() {
    // Collects slot numbers until one second passes without a packet. Each packet must be a
    // response of kind 0x10, so a frame arriving here fails the test.
    std::vector<uint32_t> slots;
    // The limit is fixed once, so the whole collection shares one second rather than getting a
    // second per packet.
    const int64_t limit = hosted::Now() + kSecond;
    while (std::optional<Packet> p = TryNextPacket(limit)) {
      EXPECT_EQ(p->kind, Packet::Response);
      EXPECT_EQ(p->response_kind, 0x10u);
      slots.push_back(p->slot);
    }
    return slots;
  }
};

// A valid padded image starts the firmware. Four ready answers follow for slots 0 to 3 in order,
// and the log records the image as Firmware at its full padded length.
TEST_F(BoardFirmwareTest, RecognisedImageMakesEverySlotReportReadyInOrder) {
  const std::vector<uint8_t> image = PaddedImage();
  // 14,336 = 28 × 512, so the padding is 14,336 − 14,032 = 304 bytes.
  EXPECT_EQ(image.size(), 14336u);  // a 14,032-byte image and its padding
  ASSERT_EQ(Out(image), TransferStatus::Ok);
  EXPECT_EQ(ReadyAnswers(), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Running);
  const sim::Counters c = board_->GetCounters();
  EXPECT_EQ(c.firmware_images, 1u);
  EXPECT_EQ(c.firmware_started, 1u);
  EXPECT_EQ(c.responses_sent, 4u);
  ASSERT_EQ(board_->ReceivedBlocks().size(), 1u);
  EXPECT_EQ(board_->ReceivedBlocks()[0].verdict, sim::OutVerdict::Firmware);
  EXPECT_EQ(board_->ReceivedBlocks()[0].length, 14336u);
}

struct BadImageCase {
  const char* name;
  size_t flip_at;     // byte of the image to corrupt (SIZE_MAX: none)
  size_t cut_to;      // transfer length (0: whole padded image)
};

class BoardBadImageTest : public BoardFirmwareTest,
                          public ::testing::WithParamInterface<BadImageCase> {};

// Each corrupt or misshapen image is logged as FirmwareRejected and counted once. The board stays
// in boot state, and nothing answers within the second.
TEST_P(BoardBadImageTest, IsIgnoredAndCountedWithoutAnyAnswer) {
  std::vector<uint8_t> image = PaddedImage();
  // XOR with 0x01 flips the lowest bit of the chosen byte.
  if (GetParam().flip_at != SIZE_MAX) image[GetParam().flip_at] ^= 0x01;
  if (GetParam().cut_to != 0) image.resize(GetParam().cut_to);
  ASSERT_EQ(Out(image), TransferStatus::Ok);
  EXPECT_EQ(ReadyAnswers(), std::vector<uint32_t>{}) << GetParam().name;
  EXPECT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Boot);
  EXPECT_EQ(board_->GetCounters().firmware_rejected, 1u);
  EXPECT_EQ(board_->GetCounters().firmware_images, 0u);
  EXPECT_EQ(board_->ReceivedBlocks().at(0).verdict, sim::OutVerdict::FirmwareRejected);
}

// The rows flip a bit at byte 0, 12 or 5,000, or cut the transfer to 14,000 bytes (short of the
// 14,032-byte image), 32, 14,032 (whole but unpadded) or 14,335 (one byte short of 14,336).
INSTANTIATE_TEST_SUITE_P(Images, BoardBadImageTest,
                         ::testing::Values(BadImageCase{"signature", 0, 0},
                                           BadImageCase{"version word", 12, 0},
                                           BadImageCase{"body byte", 5000, 0},
                                           BadImageCase{"cut short", SIZE_MAX, 14000},
                                           BadImageCase{"header only", SIZE_MAX, 32},
                                           // whole and valid, but not padded to 512 bytes
                                           BadImageCase{"unpadded", SIZE_MAX, 14032},
                                           BadImageCase{"padding one short", SIZE_MAX, 14335}),
                         CaseName());

// Without firmware, the start and get-status blocks are accepted on the bus with Ok, but neither
// is executed or answered; both are counted.
TEST_F(BoardFirmwareTest, CommandBlocksBeforeTheFirmwareAreIgnoredAndCounted) {
  ASSERT_EQ(Out(CommandBlock(0, kStart)), TransferStatus::Ok);
  ASSERT_EQ(Out(CommandBlock(3, kGetStatus)), TransferStatus::Ok);
  EXPECT_EQ(ReadyAnswers(), std::vector<uint32_t>{});
  EXPECT_FALSE(board_->Acquiring(0));
  EXPECT_EQ(board_->GetCounters().commands_without_firmware, 2u);
  EXPECT_EQ(board_->GetCounters().commands_executed, 0u);
}

struct ReadyCase {
  // The first attempt whose image is answered. The third row uses 0, which gives no answers at
  // all.
  uint32_t ready_attempt;
  int attempts;
  std::vector<int> answered;  // attempts (1-based) after which four answers came
};

class BoardReadyKnobTest : public BoardFirmwareTest,
                           public ::testing::WithParamInterface<ReadyCase> {};

// Each attempt downloads the image, collects the answers and runs the recovery sequence. answered
// records the attempts that got all four answers.
TEST_P(BoardReadyKnobTest, AnswersOnlyFromTheChosenAttempt) {
  board_->SetFirmwareReadyAttempt(GetParam().ready_attempt);
  std::vector<int> answered;
  for (int attempt = 1; attempt <= GetParam().attempts; ++attempt) {
    ASSERT_EQ(Out(PaddedImage()), TransferStatus::Ok);
    const std::vector<uint32_t> slots = ReadyAnswers();
    if (!slots.empty()) {
      EXPECT_EQ(slots, (std::vector<uint32_t>{0, 1, 2, 3}));
      answered.push_back(attempt);
    }
    // The host's recovery sequence between attempts.
    ASSERT_EQ(VendorOut(0x40, 1), TransferStatus::Ok);
    ASSERT_EQ(VendorOut(0x50), TransferStatus::Ok);
    ASSERT_EQ(VendorOut(0x10), TransferStatus::Ok);
  }
  EXPECT_EQ(answered, GetParam().answered);
  // Each attempt counts as an image, whether answered or not.
  EXPECT_EQ(board_->GetCounters().firmware_images, static_cast<uint64_t>(GetParam().attempts));
}

// {1, 2}: every attempt is answered. {4, 6}: answers start from attempt 4. {0, 6}: nothing is ever
// answered.
INSTANTIATE_TEST_SUITE_P(Attempts, BoardReadyKnobTest,
                         ::testing::Values(ReadyCase{1, 2, {1, 2}}, ReadyCase{4, 6, {4, 5, 6}},
                                           ReadyCase{0, 6, {}}));

// Holding the CPU stops acquisition. While held, vendor reads and request 0x10 stall, and an image
// is accepted on the bus but logged as CpuHeld. After 0x50 the board is back in boot, reports
// version bytes 0x00 0x01, and takes a fresh image.
TEST_F(BoardFirmwareTest, CpuHeldInResetServesOnlyTheResetRequestsAndTakesNoImage) {
  Boot();
  ASSERT_EQ(Out(CommandBlock(2, kStart)), TransferStatus::Ok);
  ASSERT_EQ(VendorOut(0x40, 1), TransferStatus::Ok);
  EXPECT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Held);
  EXPECT_FALSE(board_->Acquiring(2)) << "holding the CPU stops acquisition";
  std::vector<uint8_t> data;
  EXPECT_EQ(Vendor(0xC0, 0x22, 0x51, 0, data, 8), TransferStatus::Stall);
  EXPECT_EQ(Vendor(0xC0, 0x30, 0, 0, data, 2), TransferStatus::Stall);
  EXPECT_EQ(VendorOut(0x10), TransferStatus::Stall);
  ASSERT_EQ(Out(PaddedImage()), TransferStatus::Ok);
  // The count is 1 although three vendor requests also stalled, so the stalled requests are not
  // counted in it.
  EXPECT_EQ(board_->GetCounters().transfers_while_held, 1u);
  EXPECT_EQ(board_->ReceivedBlocks().back().verdict, sim::OutVerdict::CpuHeld);
  ASSERT_EQ(VendorOut(0x50), TransferStatus::Ok);
  EXPECT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Boot);
  ASSERT_EQ(Vendor(0xC0, 0x30, 0, 0, data, 2), TransferStatus::Ok);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x00, 0x01}));
  ASSERT_EQ(Out(PaddedImage()), TransferStatus::Ok);
  EXPECT_EQ(ReadyAnswers(), (std::vector<uint32_t>{0, 1, 2, 3}));
}

// An image sent while the firmware runs stops acquisition and resets the modes. Four ready answers
// then follow, after any frame already on its way, then silence, and firmware_started reaches 2.
TEST_F(BoardFirmwareTest, ImageWhileRunningRestartsTheFirmwareAndItsModes) {
  Boot();
  ModeWords pal;
  pal.format = 2;
  ASSERT_EQ(Out(CommandBlock(1, kSetMode, pal)), TransferStatus::Ok);
  ASSERT_EQ(Out(CommandBlock(1, kStart)), TransferStatus::Ok);
  Packet ack = NextPacket();
  EXPECT_EQ(ack.response_kind, 0x01u);
  ASSERT_EQ(Out(PaddedImage()), TransferStatus::Ok);
  EXPECT_FALSE(board_->Acquiring(1));
  EXPECT_EQ(board_->SlotMode(1), sim::wire::Mode{});
  std::vector<uint32_t> slots;
  // HasFailure ends the loop once any check has failed, so a failing NextPacket cannot keep it
  // spinning.
  while (slots.size() < 4 && !HasFailure()) {
    Packet p = NextPacket();
    if (p.kind == Packet::Frame) continue;  // a frame already on its way finishes first
    EXPECT_EQ(p.response_kind, 0x10u);
    slots.push_back(p.slot);
  }
  EXPECT_EQ(slots, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_FALSE(TryNextPacket(hosted::Now() + kSecond)) << "the restarted firmware sends nothing more";
  EXPECT_EQ(board_->GetCounters().firmware_started, 2u);
}

// InstallFirmware writes the built image to the drivers folder that HostPath maps. It returns true
// only when it creates the file and leaves an existing file untouched.
TEST_F(BoardFirmwareTest, InstallFirmwarePutsAValidImageInTheSystemRootOnce) {
  const std::filesystem::path file = hosted::HostPath(u"\\SystemRoot\\system32\\drivers\\f4817usb.bin");
  // The file must be absent at the start; otherwise the first call would not be expected to
  // succeed.
  ASSERT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(sim::InstallFirmware());
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(bytes, sim::firmware::MakeImage());
  ASSERT_TRUE(sim::firmware::Recognise(bytes).has_value());
  EXPECT_EQ(sim::firmware::Recognise(bytes)->version, 0x0207);
  // Overwrites the file with the 4-byte "mine", so any rewrite by the second call would change its
  // size.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "mine";
  EXPECT_FALSE(sim::InstallFirmware()) << "an existing file is left alone";
  EXPECT_EQ(std::filesystem::file_size(file), 4u);
}

// ---- Command blocks --------------------------------------------------------------------------

class BoardCommandTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Boot();
  }
  // Waits one second for a single packet; an empty result means no answer.
  std::optional<Packet> Answer() { return TryNextPacket(hosted::Now() + kSecond); }
};

// The test never sets block size or restart, so the expectations below show that default mode
// words carry 16,384 and restart 1.
TEST_F(BoardCommandTest, SetModeWithRestartIsAcknowledgedForItsSlotAndStored) {
  ModeWords mode;
  mode.format = 2;
  mode.scale = 3;
  mode.color = 4;
  mode.fdec = 5;
  mode.bright = -7;
  ASSERT_EQ(Out(CommandBlock(2, kSetMode, mode)), TransferStatus::Ok);
  std::optional<Packet> ack = Answer();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->kind, Packet::Response);
  EXPECT_EQ(ack->slot, 2u);
  EXPECT_EQ(ack->response_kind, 0x01u);
  const sim::wire::Mode stored = board_->SlotMode(2);
  EXPECT_EQ(stored.format, 2u);
  EXPECT_EQ(stored.scale, 3u);
  EXPECT_EQ(stored.color, 4u);
  EXPECT_EQ(stored.fdec, 5u);
  EXPECT_EQ(stored.bright, -7);
  EXPECT_EQ(stored.block_size, 16384u);
  EXPECT_EQ(stored.restart, 1u);
  EXPECT_EQ(board_->ReceivedBlocks().back().mode, stored);

  // The second set-mode has restart off, so it is stored (hue 12) but gets no acknowledgement.
  mode.restart = 0;
  mode.hue = 12;
  ASSERT_EQ(Out(CommandBlock(2, kSetMode, mode)), TransferStatus::Ok);
  EXPECT_FALSE(Answer()) << "a mode without restart is not acknowledged";
  EXPECT_EQ(board_->SlotMode(2).hue, 12);
}

// Without restart a 4,096-byte block size is stored, even though the same value with restart is
// rejected among the bad blocks below.
TEST_F(BoardCommandTest, SetModeWithoutRestartTakesAnyBlockSize) {
  ModeWords mode;
  mode.restart = 0;
  mode.block_size = 4096;
  ASSERT_EQ(Out(CommandBlock(1, kSetMode, mode)), TransferStatus::Ok);
  EXPECT_EQ(board_->ReceivedBlocks().back().verdict, sim::OutVerdict::Command);
  EXPECT_EQ(board_->SlotMode(1).block_size, 4096u);
  EXPECT_FALSE(Answer());
}

TEST_F(BoardCommandTest, GetStatusAnswersTheSlotsStatusAndTheBoardWord) {
  ModeWords pal;
  pal.format = 2;
  ASSERT_EQ(Out(CommandBlock(3, kSetMode, pal)), TransferStatus::Ok);
  ASSERT_EQ(Answer()->response_kind, 0x01u);
  ASSERT_EQ(Out(CommandBlock(3, kGetStatus)), TransferStatus::Ok);
  std::optional<Packet> idle = Answer();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->response_kind, 0x20u);
  EXPECT_EQ(idle->slot, 3u);
  EXPECT_EQ(idle->status, 0x11u);       // signal, 50 Hz, not acquiring
  EXPECT_EQ(idle->aux, 0x00020000u);    // hardware revision 2, board 0

  ASSERT_EQ(Out(CommandBlock(3, kStart)), TransferStatus::Ok);
  // One second at 50 Hz yields 25 frames, none of them read. The status answer still comes ahead
  // of them, carrying 25 in the upper 16 bits with 0x13, which is the idle 0x11 plus 0x02 while
  // acquiring.
  hosted::Sleep(kSecond);  // 25 PAL frames, never read: the status is answered first
  ASSERT_EQ(Out(CommandBlock(3, kGetStatus)), TransferStatus::Ok);
  Packet p = NextPacket();
  ASSERT_EQ(p.kind, Packet::Response);
  EXPECT_EQ(p.status, (25u << 16) | 0x13u);
}

TEST_F(BoardCommandTest, StartSendsFramesAndStopEndsThem) {
  ASSERT_EQ(Out(CommandBlock(0, kStart)), TransferStatus::Ok);
  EXPECT_TRUE(board_->Acquiring(0));
  Packet frame = NextFrame(0);
  EXPECT_EQ(frame.frame_number, 1u);
  ASSERT_EQ(Out(CommandBlock(0, kStop)), TransferStatus::Ok);
  EXPECT_FALSE(board_->Acquiring(0));
  // Whatever was captured before the stop and not yet sent is gone; nothing follows.
  std::optional<Packet> after = TryNextPacket(hosted::Now() + kSecond);
  EXPECT_FALSE(after);
  const sim::SlotCounters c = board_->GetSlotCounters(0);
  EXPECT_EQ(c.sent, 1u);
  // Every captured frame is either sent or discarded, so stopping leaves no frame unaccounted for.
  EXPECT_EQ(c.captured, c.sent + c.discarded);
}

struct BadBlockCase {
  const char* name;
  std::vector<uint8_t> block;
  sim::OutVerdict verdict;
};

// Returns a copy with one byte replaced; at() throws if the index lies past the end.
std::vector<uint8_t> Patched(std::vector<uint8_t> b, size_t at, uint8_t value) {
  b.at(at) = value;
  return b;
}

class BoardBadBlockTest : public BoardCommandTest,
                          public ::testing::WithParamInterface<BadBlockCase> {};

// A malformed block is logged with its verdict and counted as rejected. It changes no slot's
// acquisition or mode and is never answered.
TEST_P(BoardBadBlockTest, IsIgnoredLoggedAndCounted) {
  ASSERT_EQ(Out(GetParam().block), TransferStatus::Ok);
  EXPECT_FALSE(Answer()) << GetParam().name;
  for (uint32_t slot = 0; slot < 4; ++slot) {
    EXPECT_FALSE(board_->Acquiring(slot));
    EXPECT_EQ(board_->SlotMode(slot), sim::wire::Mode{});
  }
  EXPECT_EQ(board_->GetCounters().blocks_rejected, 1u);
  EXPECT_EQ(board_->GetCounters().commands_executed, 0u);
  const std::vector<sim::ReceivedBlock> log = board_->ReceivedBlocks();
  ASSERT_EQ(log.size(), 2u);  // the image, then this block
  EXPECT_EQ(log[1].verdict, GetParam().verdict)
      << GetParam().name << ": got " << sim::OutVerdictName(log[1].verdict);
}

// Default mode words.
ModeWords Ntsc() { return ModeWords{}; }
// Default words (restart on, going by the expectations above) with only the block size changed.
ModeWords RestartWithBlockSize(uint32_t block_size) {
  ModeWords mode;
  mode.block_size = block_size;
  return mode;
}

// The rows cover a bad first byte, slot 4, an unknown code, non-zero bytes after each command's
// fields, lengths other than 512, and block sizes other than 16,384 with restart set.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BoardBadBlockTest,
    ::testing::Values(
        BadBlockCase{"wrong magic", Patched(CommandBlock(0, kGetStatus), 0, 0xDF), sim::OutVerdict::BadMagic},
        BadBlockCase{"slot 4", CommandBlock(4, kGetStatus), sim::OutVerdict::BadSlot},
        BadBlockCase{"unknown code", CommandBlock(0, 0xC4817050), sim::OutVerdict::BadCommand},
        BadBlockCase{"set mode byte 56", Patched(CommandBlock(0, kSetMode, Ntsc()), 56, 1), sim::OutVerdict::NonZeroRest},
        BadBlockCase{"set mode byte 511", Patched(CommandBlock(0, kSetMode, Ntsc()), 511, 1), sim::OutVerdict::NonZeroRest},
        BadBlockCase{"start byte 12", Patched(CommandBlock(0, kStart), 12, 1), sim::OutVerdict::NonZeroRest},
        BadBlockCase{"status byte 300", Patched(CommandBlock(0, kGetStatus), 300, 0x80), sim::OutVerdict::NonZeroRest},
        BadBlockCase{"511 bytes", [] { auto b = CommandBlock(0, kGetStatus); b.resize(511); return b; }(), sim::OutVerdict::BadLength},
        BadBlockCase{"1024 bytes", [] { auto b = CommandBlock(0, kGetStatus); b.resize(1024); return b; }(), sim::OutVerdict::BadLength},
        BadBlockCase{"restart block size 4096", CommandBlock(0, kSetMode, RestartWithBlockSize(4096)), sim::OutVerdict::BadBlockSize},
        BadBlockCase{"restart block size 0", CommandBlock(0, kSetMode, RestartWithBlockSize(0)), sim::OutVerdict::BadBlockSize},
        BadBlockCase{"restart block size 16385", CommandBlock(0, kSetMode, RestartWithBlockSize(16385)), sim::OutVerdict::BadBlockSize}),
                         CaseName());

// Every block is logged in arrival order with its slot, command and time, including the bad-slot
// block in the middle; the times never decrease.
TEST_F(BoardCommandTest, LogKeepsEveryBlockInArrivalOrder) {
  ASSERT_EQ(Out(CommandBlock(1, kStart)), TransferStatus::Ok);
  ASSERT_EQ(Out(CommandBlock(5, kStop)), TransferStatus::Ok);
  ASSERT_EQ(Out(CommandBlock(1, kStop)), TransferStatus::Ok);
  const std::vector<sim::ReceivedBlock> log = board_->ReceivedBlocks();
  // The image sent by Boot, plus the three blocks above.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].verdict, sim::OutVerdict::Command);
  EXPECT_EQ(log[1].slot, 1u);
  EXPECT_EQ(log[1].command, kStart);
  EXPECT_EQ(log[2].verdict, sim::OutVerdict::BadSlot);
  EXPECT_EQ(log[3].command, kStop);
  EXPECT_LE(log[1].time, log[2].time);
  EXPECT_LE(log[2].time, log[3].time);
}

}  // namespace
}  // namespace simtest
