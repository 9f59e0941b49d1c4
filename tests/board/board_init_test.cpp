// The Board at device start: defaults from the registry, the mode file, frame sizes, board
// indexes, and every allocation failure BoardInit can meet.
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "board_support.h"
#include "hosted_kernel.h"
#include "support/kernel_test.h"

namespace {

using namespace board_test;

// Fixture whose device extension starts zeroed, so Start sees no interface information and all
// device events in their initial state unless a test sets them first.
class BoardInitTest : public KernelTest {
 protected:
  DeviceExtension device_{};

  // Wraps BoardInit's result so the index and memory are given back at scope end; a null result
  // becomes an empty handle, which tests check with ASSERT_TRUE or EXPECT_FALSE.
  BoardHandle Start() { return BoardHandle(BoardInit(&device_)); }

  // Checks all CHANNEL_COUNT slots against one mode and one limit, which is how the tests tell
  // that a start fell back to the default in every slot rather than in one.
  static void ExpectModes(const Board* board, const ModeWords& expected, ULONG frame_limit) {
    for (ULONG slot = 0; slot < CHANNEL_COUNT; slot++) {
      EXPECT_EQ(Words(board->modes[slot]), expected) << "slot " << slot;
      EXPECT_EQ(board->frame_limit[slot], frame_limit) << "slot " << slot;
    }
  }
};

// The messages of a mode file that cannot be opened, as ReadFileToBuffer prints them.
std::vector<std::string> MissingFileMessages() {
  // The failed open prints in two pieces, a prefix and the status line, and the handle shows as
  // sixteen zero digits because none was opened.
  return {"sx4817: ", "Open File : c0000034 Handle 0000000000000000"};
}

TEST_F(BoardInitTest, DefaultsWithoutRegistryOrModeFileAreNtscFullFrame) {
  const int64_t start = hosted::Now();
  BoardHandle board = Start();
  ASSERT_TRUE(board);

  EXPECT_EQ(board->index, 0u);
  EXPECT_EQ(board->device, &device_);
  ExpectModes(board.get(), kNtscDefault, 622592);

  // The whole log is compared in order: the registry reads come first (Deinterlace, then fdec
  // already turned from 0 into 1), then the failed open, then one "using default" per slot, then
  // the closing message.
  std::vector<std::string> expected = {"Deinterlace default 0\n", "fdec 1\n"};
  for (const std::string& line : MissingFileMessages()) expected.push_back(line);
  for (int slot = 0; slot < 4; slot++) expected.push_back("using default\n");
  expected.push_back("R4817: board initialized\n");
  EXPECT_EQ(hosted::dbglog::Messages(), expected);

  // Everything the parser and the pins rely on is in place.
  EXPECT_NE(board->lock, nullptr);
  EXPECT_NE(board->config_mutex, nullptr);
  EXPECT_NE(board->lock_irql, nullptr);
  for (ULONG slot = 0; slot < CHANNEL_COUNT; slot++) {
    EXPECT_EQ(board->acquiring[slot], 0u);
    EXPECT_EQ(board->open[slot], 0u);
    EXPECT_EQ(board->fill_index[slot], 0);
    // Each slot's ring holds FRAME_BUFFER_COUNT blocks, and every one must be allocated, free and
    // empty after a start.
    EXPECT_EQ(board->rings[slot].buffer_count, ULONG(FRAME_BUFFER_COUNT));
    for (const FrameBuffer& buffer : board->rings[slot].buffers) {
      EXPECT_NE(buffer.data, nullptr);
      EXPECT_EQ(buffer.state, ULONG(FRAME_FREE));
      EXPECT_EQ(buffer.received, 0u);
    }
    const FrameQueue& queue = board->queues[slot];
    EXPECT_EQ(queue.capacity, FRAME_QUEUE_CAPACITY);
    EXPECT_NE(queue.entries, nullptr);
    EXPECT_EQ(queue.read_pos, 0);
    EXPECT_EQ(queue.write_pos, 0);
    // Index 0 is the out record and 1 the in record; only the in record gets ParseStream as its
    // completion routine.
    for (int pipe = 0; pipe < 2; pipe++) {
      const PipeTransfer& transfer = pipe == 0 ? board->out_transfers[slot]
                                               : board->in_transfers[slot];
      EXPECT_EQ(transfer.length, ULONG(TRANSFER_BYTES));
      EXPECT_EQ(transfer.capacity, ULONG(TRANSFER_BYTES));
      EXPECT_NE(transfer.buffer, nullptr);
      ASSERT_NE(transfer.done, nullptr);
      // The completion event starts unsignalled, so no transfer reads as finished before one is
      // sent.
      EXPECT_EQ(KeReadStateEvent(transfer.done), 0);
      EXPECT_EQ(transfer.active, 0u);
      EXPECT_EQ(transfer.stopping, 0u);
      EXPECT_EQ(transfer.pipe, nullptr);  // no interface information yet
      EXPECT_EQ(transfer.urb, nullptr);
      EXPECT_EQ(transfer.device, &device_);
      EXPECT_EQ(transfer.board, board.get());
      EXPECT_EQ(transfer.on_complete, pipe == 1 ? &ParseStream : nullptr);
    }
  }
  // Neither the ready event nor any per-channel mode or status event is signalled by BoardInit
  // itself.
  EXPECT_EQ(KeReadStateEvent(&device_.ready_event), 0);
  for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
    EXPECT_EQ(KeReadStateEvent(&device_.mode_events[channel]), 0);
    EXPECT_EQ(KeReadStateEvent(&device_.status_events[channel]), 0);
  }
  // An unchanged hosted clock shows that BoardInit did not block on any of the events it created.
  EXPECT_EQ(hosted::Now(), start) << "BoardInit must not wait";
}

TEST_F(BoardInitTest, TransferRecordsTakeTheSelectedInterfacesPipes) {
  // Room for three pipe records; the interface reports two.
  struct {
    // The two extra records sit directly after the interface information, so its Pipes[1] is
    // more[0]; Pipes[0] feeds every out record and Pipes[1] every in record.
    USBD_INTERFACE_INFORMATION info;
    USBD_PIPE_INFORMATION more[2];
  } interface{};
  int out_pipe = 0;
  int in_pipe = 0;
  interface.info.NumberOfPipes = 2;
  interface.info.Pipes[0].PipeHandle = &out_pipe;
  interface.more[0].PipeHandle = &in_pipe;
  device_.interface_info = &interface.info;
  BoardHandle board = Start();
  ASSERT_TRUE(board);
  for (ULONG slot = 0; slot < CHANNEL_COUNT; slot++) {
    EXPECT_EQ(board->out_transfers[slot].pipe, &out_pipe);
    EXPECT_EQ(board->in_transfers[slot].pipe, &in_pipe);
  }

  // An interface that reports a single pipe leaves the bulk-in records without a handle.
  board.Reset();
  interface.info.NumberOfPipes = 1;
  board = Start();
  ASSERT_TRUE(board);
  for (ULONG slot = 0; slot < CHANNEL_COUNT; slot++) {
    EXPECT_EQ(board->out_transfers[slot].pipe, &out_pipe);
    EXPECT_EQ(board->in_transfers[slot].pipe, nullptr);
  }
  // Clears the pointer to the stack-local struct so nothing after this test can follow it.
  device_.interface_info = nullptr;
}

// The four registry values written before the start, and the default mode and frame limit every
// slot must then carry.
struct RegistryCase {
  const char* name;
  uint32_t pal, mono, fdec, deinterlace;
  ModeWords expected;
  ULONG frame_limit;
};

class RegistryDefaultsTest : public BoardInitTest,
                             public ::testing::WithParamInterface<RegistryCase> {};

TEST_P(RegistryDefaultsTest, SwitchesShapeTheDefaultMode) {
  const RegistryCase& c = GetParam();
  // Zero values are written too: a present zero must read like an absent value.
  hosted::SetServiceDword("z4817ev\\Parameters", "PALDefault", c.pal);
  hosted::SetServiceDword("z4817ev\\Parameters", "MONODefault", c.mono);
  hosted::SetServiceDword("z4817ev\\Parameters", "FDECDefault", c.fdec);
  hosted::SetServiceDword("z4817ev\\Parameters", "Deinterlace", c.deinterlace);
  BoardHandle board = Start();
  ASSERT_TRUE(board);
  ExpectModes(board.get(), c.expected, c.frame_limit);
  const std::vector<std::string> messages = hosted::dbglog::Messages();
  ASSERT_GE(messages.size(), 2u);
  // The fdec line prints expected[3], not c.fdec, because a zero becomes 1: AllZero writes 0 and
  // the log reads "fdec 1".
  EXPECT_EQ(messages[0], "Deinterlace default " + std::to_string(c.deinterlace) + "\n");
  EXPECT_EQ(messages[1], "fdec " + std::to_string(c.expected[3]) + "\n");
  EXPECT_EQ(hosted::dbglog::Count("using default\n"), 4u);
}

// Worked cases: PalOnly sets format 2 and limit 819200; mono plus deinterlace make scale and
// colour 4, giving 311296 for NTSC and 409600 for PAL; fdec 0 becomes 1 while 5 and 7 are kept;
// AnyNonzeroSwitches shows 7, 0x100 and 9 each act as set.
INSTANTIATE_TEST_SUITE_P(
    Board, RegistryDefaultsTest,
    ::testing::Values(
        RegistryCase{"AllZero", 0, 0, 0, 0, {1, 1, 3, 1, 0, 92, 128, 0, 0, 4096, 0}, 622592},
        RegistryCase{"PalMonoFdec5Deinterlace", 1, 1, 5, 1,
                     {2, 4, 4, 5, 0, 92, 128, 0, 0, 4096, 0}, 409600},
        RegistryCase{"Fdec7KeptUnchecked", 0, 0, 7, 0,
                     {1, 1, 3, 7, 0, 92, 128, 0, 0, 4096, 0}, 622592},
        RegistryCase{"PalOnly", 1, 0, 0, 0, {2, 1, 3, 1, 0, 92, 128, 0, 0, 4096, 0}, 819200},
        RegistryCase{"MonoDeinterlaceNtsc", 0, 1, 0, 1,
                     {1, 4, 4, 1, 0, 92, 128, 0, 0, 4096, 0}, 311296},
        RegistryCase{"AnyNonzeroSwitches", 7, 0x100, 2, 9,
                     {2, 4, 4, 2, 0, 92, 128, 0, 0, 4096, 0}, 409600}),
    [](const auto& info) { return std::string(info.param.name); });

// One word of one record to overwrite in an otherwise valid four-record file.
struct BadFileCase {
  const char* name;
  int slot;     // record to spoil
  int word;     // 0 format, 1 scale
  ULONG value;
};

class BadModeFileTest : public BoardInitTest,
                        public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadModeFileTest, OneBadRecordSendsAllFourSlotsToTheDefault) {
  const BadFileCase& c = GetParam();
  std::array<ModeWords, 4> slots = {{{2, 1, 2, 1, 5, 90, 120, 3, 0, 4096, 0},
                                     {1, 2, 4, 2, 0, 92, 128, 0, 0, 4096, 0},
                                     {1, 3, 2, 3, 0, 92, 128, 0, 0, 4096, 0},
                                     {1, 4, 3, 5, 0, 92, 128, 0, 0, 4096, 1}}};
  // Word 0 is the format and word 1 the scale; the cases put 0 or 3 in a format and 0, 5 or
  // 0x80000001 in a scale, and each is refused.
  slots[c.slot][c.word] = c.value;
  WriteHostFile(ModeFileHostPath(0), ModeFileBytes(slots));
  BoardHandle board = Start();
  ASSERT_TRUE(board);
  // The three untouched records are dropped too: the file is judged as a whole, so every slot
  // takes the NTSC default and limit 622592.
  ExpectModes(board.get(), kNtscDefault, 622592);
  EXPECT_EQ(hosted::dbglog::Count("using default\n"), 4u);
  const std::string text = hosted::dbglog::Text();
  // No slot logs a format of its own, so none of the valid records was taken.
  EXPECT_EQ(text.find("using mode format"), std::string::npos) << text;
  // The read itself succeeded with all 176 bytes (4 records of 11 four-byte words); the refusal
  // comes from checking the contents.
  EXPECT_NE(text.find("Read File \\SystemRoot\\system32\\drivers\\r4817dev0.bin Success, "
                      "Length : 176"),
            std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(Board, BadModeFileTest,
                         ::testing::Values(BadFileCase{"ThirdScale5", 2, 1, 5},
                                           BadFileCase{"FirstScale0", 0, 1, 0},
                                           BadFileCase{"SecondFormat0", 1, 0, 0},
                                           BadFileCase{"LastFormat3", 3, 0, 3},
                                           BadFileCase{"ThirdScaleHuge", 2, 1, 0x80000001}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardInitTest, ValidModeFileKeepsEachSlotsModeAndLimit) {
  const std::array<ModeWords, 4> slots = {{{2, 1, 2, 1, 5, 90, 120, 3, 0, 4096, 0},
                                           {1, 2, 4, 2, 0, 92, 128, 0, 0, 16384, 1},
                                           {1, 3, 2, 3, 0, 92, 128, 0, 1, 4096, 0},
                                           {1, 4, 0x3205, 5, 0, 92, 128, 0, 0, 4096, 0}}};
  // Limits traced through FrameTransferSize: slot 0, format 2 scale 1 colour 2, gives 819200; slot
  // 1, format 1 scale 2 grey, 163840; slot 2, format 1 scale 3, 163840; slot 3's colour 0x3205 has
  // low byte 5, not grey, so format 1 scale 4 gives 622592.
  const ULONG limits[4] = {819200, 163840, 163840, 622592};
  WriteHostFile(ModeFileHostPath(0), ModeFileBytes(slots));
  BoardHandle board = Start();
  ASSERT_TRUE(board);
  for (ULONG slot = 0; slot < CHANNEL_COUNT; slot++) {
    EXPECT_EQ(Words(board->modes[slot]), slots[slot]) << "slot " << slot;
    EXPECT_EQ(board->frame_limit[slot], limits[slot]) << "slot " << slot;
  }
  const std::vector<std::string> messages = hosted::dbglog::Messages();
  // The last five lines are one "using mode format" per slot in slot order, then the closing
  // message; slot 0 prints 2 because its format word is 2.
  const std::vector<std::string> tail(messages.end() - 5, messages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"using mode format 2\n", "using mode format 1\n",
                                           "using mode format 1\n", "using mode format 1\n",
                                           "R4817: board initialized\n"}));
  EXPECT_EQ(hosted::dbglog::Count("using default\n"), 0u);

  // Channel 0 is slot 3: the fourth record of the file; channel 3 the first.
  for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
    ChannelMode mode{};
    EXPECT_EQ(GetChannelMode(board.get(), channel, &mode), 0);
    EXPECT_EQ(Words(mode), slots[3 - channel]) << "channel " << channel;
  }
  // Filled with nines so any write by a failing call shows in the final compare.
  ChannelMode untouched = Mode({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  // One past the last channel, the top ULONG value and a null board each return -1 and leave the
  // mode as it was.
  EXPECT_EQ(GetChannelMode(board.get(), 4, &untouched), -1);
  EXPECT_EQ(GetChannelMode(board.get(), 0xFFFFFFFFu, &untouched), -1);
  EXPECT_EQ(GetChannelMode(nullptr, 0, &untouched), -1);
  EXPECT_EQ(Words(untouched), (ModeWords{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
}

// Channel c maps to slot 3 - c and SlotChannel undoes it, so going from channel to slot and back
// returns c.
TEST(ChannelSlotTable, ChannelsAndSlotsAreMirrored) {
  for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
    EXPECT_EQ(ChannelSlot[channel], 3 - channel);
    EXPECT_EQ(SlotChannel[ChannelSlot[channel]], channel);
  }
}

struct FileSizeCase {
  const char* name;
  size_t bytes;
  bool accepted;
};

class ModeFileSizeTest : public BoardInitTest,
                         public ::testing::WithParamInterface<FileSizeCase> {};

TEST_P(ModeFileSizeTest, ShortFilesAreAcceptedLongOnesRefused) {
  const FileSizeCase& c = GetParam();
  const std::array<ModeWords, 4> slots = {{{2, 2, 2, 1, 1, 2, 3, 4, 0, 4096, 0},
                                           {2, 3, 2, 1, 1, 2, 3, 4, 0, 4096, 0},
                                           {1, 2, 2, 1, 1, 2, 3, 4, 0, 4096, 0},
                                           {1, 3, 2, 1, 1, 2, 3, 4, 0, 4096, 0}}};
  std::vector<uint8_t> bytes = ModeFileBytes(slots);
  // Either cuts the 176-byte image short or pads it with 0x5A bytes up to the case's length.
  bytes.resize(c.bytes, 0x5A);
  WriteHostFile(ModeFileHostPath(0), bytes);
  BoardHandle board = Start();
  ASSERT_TRUE(board);

  const std::vector<std::string> messages = hosted::dbglog::Messages();
  if (c.accepted) {
    // The bytes the file does not cover stay zero.
    std::vector<uint8_t> image(MODE_FILE_BYTES, 0);
    // A 140-byte file is three whole 44-byte records plus the format and scale of the fourth, so
    // slot 3 keeps colour, fdec and the rest at zero, and still no slot falls back to the default.
    std::copy(bytes.begin(), bytes.end(), image.begin());
    EXPECT_EQ(0, std::memcmp(board->modes, image.data(), MODE_FILE_BYTES));
    EXPECT_EQ(hosted::dbglog::Count("using default\n"), 0u);
    // The length printed is the file's, not the buffer's: 140 for the short case.
    EXPECT_EQ(hosted::dbglog::Count("Read File \\SystemRoot\\system32\\drivers\\r4817dev0.bin "
                                    "Success, Length : " +
                                    std::to_string(c.bytes)),
              1u);
  } else {
    ExpectModes(board.get(), kNtscDefault, 622592);
    EXPECT_EQ(hosted::dbglog::Count("using default\n"), 4u);
    ASSERT_GE(messages.size(), 6u);
    // After Deinterlace, fdec and the open's two lines, the size refusal is the fifth and sixth
    // message.
    EXPECT_EQ(messages[4], "sx4817: ");
    EXPECT_EQ(messages[5], "ReadFileToBuffer : Buffer too small");
  }
}

INSTANTIATE_TEST_SUITE_P(Board, ModeFileSizeTest,
                         ::testing::Values(FileSizeCase{"Bytes140", 140, true},
                                           FileSizeCase{"Bytes176", 176, true},
                                           FileSizeCase{"Bytes177", 177, false},
                                           FileSizeCase{"Bytes200", 200, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardInitTest, FileOfFourGiBPlus100IsRefusedNotTakenFor100Bytes) {
  // A sparse file whose low 32 bits of length read 100: a 32-bit comparison would take it.
  const std::filesystem::path path = ModeFileHostPath(0);
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream create(path, std::ios::binary); }
  // The length 2^32 + 100 cut to 32 bits is 100, below 176, so a refusal shows that the full
  // length is compared.
  std::filesystem::resize_file(path, (uint64_t(1) << 32) + 100);
  BoardHandle board = Start();
  ASSERT_TRUE(board);
  ExpectModes(board.get(), kNtscDefault, 622592);
  EXPECT_EQ(hosted::dbglog::Count("ReadFileToBuffer : Buffer too small"), 1u);
  EXPECT_EQ(hosted::dbglog::Count("using default\n"), 4u);
  // Releases the board before the file is removed.
  board.Reset();
  std::filesystem::remove(path);
}

TEST(FrameTransferSizeTable, EveryFormatScaleAndColour) {
  struct Row {
    ULONG format, scale, color, bytes;
  };
  const Row rows[] = {
      {1, 1, 3, 622592},      {1, 1, 4, 311296},      {1, 4, 2, 622592},
      {1, 4, 4, 311296},      {1, 2, 3, 311296},      {1, 2, 4, 163840},
      {1, 3, 3, 163840},      {1, 3, 4, 81920},       {2, 1, 3, 819200},
      {2, 1, 4, 409600},      {2, 4, 15, 819200},     {2, 4, 4, 409600},
      {2, 2, 3, 409600},      {2, 2, 4, 212992},      {2, 3, 3, 212992},
      {2, 3, 4, 114688},
      // Only the low byte of the colour counts: MJPG is not grey, 0x104 is.
      {1, 1, 0x3205, 622592}, {1, 1, 0x104, 311296},
      // Any other combination is 640x240.
      {0, 1, 3, 311296},      {3, 1, 4, 163840},      {1, 0, 3, 311296},
      {2, 5, 3, 311296},      {2, 0xFFFFFFFF, 4, 163840},
  };
  for (const Row& row : rows) {
    // Only format, scale and colour vary between rows; the other eight words stay fixed.
    const ChannelMode mode = Mode({row.format, row.scale, row.color, 1, 0, 92, 128, 0, 0, 4096, 0});
    EXPECT_EQ(FrameTransferSize(&mode), row.bytes)
        << "format " << row.format << " scale " << row.scale << " color " << row.color;
  }
  // A null mode yields a size of 0.
  EXPECT_EQ(FrameTransferSize(nullptr), 0u);
}

TEST_F(BoardInitTest, BoardsBeyondEightRunOnDefaultsWithoutAFile) {
  const std::array<ModeWords, 4> pal = {{{2, 1, 3, 1, 0, 92, 128, 0, 0, 4096, 0},
                                         {2, 1, 3, 1, 0, 92, 128, 0, 0, 4096, 0},
                                         {2, 1, 3, 1, 0, 92, 128, 0, 0, 4096, 0},
                                         {2, 1, 3, 1, 0, 92, 128, 0, 0, 4096, 0}}};
  // Files for indexes 8 and 9 exist too, so the defaults boards 8 and 9 get come from the index
  // limit, not from a missing file.
  for (unsigned index = 0; index < 10; index++) {
    WriteHostFile(ModeFileHostPath(index), ModeFileBytes(pal));
  }
  std::vector<BoardHandle> boards;
  for (unsigned n = 0; n < 8; n++) {
    boards.push_back(Start());
    ASSERT_TRUE(boards.back());
    EXPECT_EQ(boards.back()->index, n);
    // Format 2 comes only from the PAL file, so each of the first eight boards read its own file.
    EXPECT_EQ(boards.back()->modes[0].format, 2u) << "board " << n << " reads its file";
  }
  EXPECT_EQ(hosted::dbglog::Count("too many boards\n"), 0u);
  for (unsigned n = 8; n < 10; n++) {
    // Clearing per board leaves only this start's lines; "too many boards" stands where the
    // file-open lines would be, so no file is opened.
    hosted::dbglog::Clear();
    boards.push_back(Start());
    ASSERT_TRUE(boards.back());
    EXPECT_EQ(boards.back()->index, n);
    ExpectModes(boards.back().get(), kNtscDefault, 622592);
    EXPECT_EQ(hosted::dbglog::Messages(),
              (std::vector<std::string>{"Deinterlace default 0\n", "fdec 1\n",
                                        "too many boards\n", "using default\n",
                                        "using default\n", "using default\n",
                                        "using default\n", "R4817: board initialized\n"}));
  }
  // Removes the ten mode files so later tests start without them.
  for (unsigned index = 0; index < 10; index++) {
    std::filesystem::remove(ModeFileHostPath(index));
  }
}

TEST_F(BoardInitTest, StoppedBoardsIndexGoesToTheNextBoardNotARunningBoards) {
  // Board A's file says PAL, board B's NTSC with scale 2: each must keep reading its own.
  const ModeWords pal = {2, 1, 3, 1, 0, 92, 128, 0, 0, 4096, 0};
  const ModeWords ntsc_half = {1, 2, 3, 1, 0, 92, 128, 0, 0, 4096, 0};
  WriteHostFile(ModeFileHostPath(0), ModeFileBytes({pal, pal, pal, pal}));
  WriteHostFile(ModeFileHostPath(1), ModeFileBytes({ntsc_half, ntsc_half, ntsc_half, ntsc_half}));

  BoardHandle a = Start();
  BoardHandle b = Start();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->index, 0u);
  EXPECT_EQ(b->index, 1u);
  // Releases index 0 while b keeps index 1.
  a.Reset();

  hosted::dbglog::Clear();
  BoardHandle c = Start();
  ASSERT_TRUE(c);
  // The lowest free index is reused: C takes 0, reads r4817dev0.bin exactly once and gets its PAL
  // mode.
  EXPECT_EQ(c->index, 0u) << "C must take A's index, not B's";
  EXPECT_EQ(Words(c->modes[0]), pal);
  EXPECT_EQ(hosted::dbglog::Count("Read File \\SystemRoot\\system32\\drivers\\r4817dev0.bin "
                                  "Success, Length : 176"),
            1u);
  BoardHandle d = Start();
  ASSERT_TRUE(d);
  // With 0 and 1 taken, D gets 2, and b still holds its NTSC scale-2 mode, so C's start did not
  // touch a running board.
  EXPECT_EQ(d->index, 2u);
  EXPECT_EQ(Words(b->modes[0]), ntsc_half);
}

TEST_F(BoardInitTest, ConcurrentStartsTakeDistinctIndexes) {
  std::vector<DeviceExtension> devices(8);
  std::vector<Board*> started(8, nullptr);
  {
    std::vector<std::unique_ptr<hosted::Thread>> threads;
    for (size_t n = 0; n < devices.size(); n++) {
      threads.push_back(std::make_unique<hosted::Thread>(
          "start " + std::to_string(n), [&, n] { started[n] = BoardInit(&devices[n]); }));
    }
    for (auto& thread : threads) thread->Join();
  }
  std::vector<BoardHandle> boards;
  std::set<ULONG> indexes;
  for (Board* board : started) {
    ASSERT_NE(board, nullptr);
    boards.emplace_back(board);
    indexes.insert(board->index);
  }
  // Eight concurrent starts take exactly the indexes 0 to 7, none repeated.
  EXPECT_EQ(indexes, (std::set<ULONG>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Which allocation of BoardInit fails, and what BoardInit must do about it.
struct AllocationStep {
  std::string what;
  // Whether BoardInit still returns a board when this allocation fails.
  bool board_returned;
  std::string message;  // printed when the allocation fails ("" = nothing)
};

// BoardInit's allocations, in order, on a clean run.
std::vector<AllocationStep> BoardInitAllocations() {
  // The first four steps are the Board record and its three objects; only the mutex failure prints
  // nothing.
  std::vector<AllocationStep> steps = {
      {"Board", false, "OUT of memory!\n"},
      {"config_mutex", false, ""},
      {"spin lock", false, "out of memory\n"},
      {"lock_irql", false, "out of memory\n"},
  };
  // For each slot and pipe the completion event is allocated before the transfer buffer: 4 × 2 × 2
  // = 16 steps.
  for (int slot = 0; slot < 4; slot++) {
    for (int pipe = 0; pipe < 2; pipe++) {
      const std::string record = "slot " + std::to_string(slot) + " pipe " + std::to_string(pipe);
      steps.push_back({record + " done event", false, "out of memory!\n"});
      steps.push_back({record + " buffer", false, "out of memory!\n"});
    }
  }
  // A frame block that fails still leaves a board; a queue's storage that fails ends the start.
  for (int channel = 0; channel < 4; channel++) {
    for (int n = 0; n < FRAME_BUFFER_COUNT; n++) {
      steps.push_back({"channel " + std::to_string(channel) + " frame " + std::to_string(n), true,
                       "out of memory!!!!!!!!!!!!!!!!!!!!!!!!!\n"});
    }
    steps.push_back({"channel " + std::to_string(channel) + " queue", false, "out of memory\n"});
  }
  return steps;
}

TEST_F(BoardInitTest, QueueWithoutStorageFailsTheStartInsteadOfLeavingCapacityZero) {
  // Channel 0's queue storage: the 27th allocation (4 records of the Board, 16 of the
  // transfer records, 6 frame blocks of channel 0).
  hosted::verifier::FailAllocation(27);
  BoardHandle board = Start();
  // Called with 0 right after the start so later allocations in this test are not failed.
  hosted::verifier::FailAllocation(0);
  EXPECT_FALSE(board);
  const std::vector<std::string> messages = hosted::dbglog::Messages();
  ASSERT_GE(messages.size(), 2u);
  // The closing message is printed before the queue storage is allocated, so the failure message
  // follows it.
  EXPECT_EQ(messages[messages.size() - 2], "R4817: board initialized\n");
  EXPECT_EQ(messages.back(), "out of memory\n");
  // An empty leak report shows that everything allocated before the failure was freed.
  EXPECT_EQ(hosted::verifier::LeakReport(), "");
  board = Start();
  ASSERT_TRUE(board);
  // Index 0 again shows that the failed start gave its index back.
  EXPECT_EQ(board->index, 0u) << "the failed start gave its index back";
}

TEST_F(BoardInitTest, EveryAllocationFailureIsReportedAndLeavesNothingBehind) {
  const std::vector<AllocationStep> steps = BoardInitAllocations();
  {
    const uint64_t before = hosted::verifier::AllocationCount();
    BoardHandle board = Start();
    ASSERT_TRUE(board);
    // A clean start must make exactly as many allocations as the list has steps, or the failure
    // numbers below would hit the wrong allocation.
    ASSERT_EQ(hosted::verifier::AllocationCount() - before, steps.size());
  }
  ASSERT_EQ(hosted::verifier::LeakReport(), "");

  // Fails each allocation in turn, counted from 1, with a fresh log for each start.
  for (size_t n = 1; n <= steps.size(); n++) {
    const AllocationStep& step = steps[n - 1];
    SCOPED_TRACE("allocation " + std::to_string(n) + ": " + step.what);
    hosted::dbglog::Clear();
    hosted::verifier::FailAllocation(n);
    BoardHandle board = Start();
    hosted::verifier::FailAllocation(0);
    EXPECT_EQ(bool(board), step.board_returned);
    const std::vector<std::string> messages = hosted::dbglog::Messages();
    if (step.message.empty()) {
      // The mutex fails silently, before the mode file is looked at.
      EXPECT_EQ(messages, (std::vector<std::string>{"Deinterlace default 0\n", "fdec 1\n"}));
    } else {
      // The step's message appears once; only for a failure that ends the start must it also be
      // the last line.
      EXPECT_EQ(hosted::dbglog::Count(step.message), 1u) << hosted::dbglog::Text();
      if (!step.board_returned) {
        EXPECT_EQ(messages.back(), step.message) << "the failure ends BoardInit";
      }
    }
    // Allocations 1 to 20 are the Board record, its three objects and the sixteen transfer
    // allocations; the closing message appears only once all of them succeed.
    EXPECT_EQ(hosted::dbglog::Count("R4817: board initialized\n"), n > 20 ? 1u : 0u);
    if (board) {
      // The one frame block that failed is null; all others and all queues exist.
      const size_t frame = n - 21;
      const ULONG slot = ChannelSlot[frame / 7];
      size_t nulls = 0;
      for (const FrameRing& ring : board->rings) {
        for (const FrameBuffer& buffer : ring.buffers) nulls += buffer.data == nullptr;
      }
      EXPECT_EQ(nulls, 1u);
      EXPECT_EQ(board->rings[slot].buffers[frame % 7].data, nullptr);
      for (const FrameQueue& queue : board->queues) EXPECT_EQ(queue.capacity, 7);
    }
    // Releases any returned board before the leak check so its memory counts as freed.
    board.Reset();
    EXPECT_EQ(hosted::verifier::LeakReport(), "");
  }

  // Every failure gave its index back.
  BoardHandle board = Start();
  ASSERT_TRUE(board);
  // Index 0 after every failure shows that each failed start returned its index.
  EXPECT_EQ(board->index, 0u);
}

}  // namespace
