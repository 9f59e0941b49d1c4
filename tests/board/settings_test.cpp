// Registry parameters, the whole-file routines and the mode file's save.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board_support.h"
#include "hosted_kernel.h"
#include "support/kernel_test.h"

namespace {

using namespace board_test;

// Adds no state of its own; all setup comes from KernelTest.
class SettingsTest : public KernelTest {};

// The service key under which every registry value in these tests is written.
const char kKey[] = "z4817ev\\Parameters";

struct RegistryValueCase {
  const char* name;
  ULONG type;  // REG_NONE: the value is not written
  std::vector<uint8_t> data;
  // Whether an unrelated value is written so the key exists without FDECDefault.
  bool key_exists;
  // What ReadRegistryDword must return for this case.
  ULONG expected;
};

class RegistryValueTest : public SettingsTest,
                          public ::testing::WithParamInterface<RegistryValueCase> {};

TEST_P(RegistryValueTest, OnlyDwordValuesAreRead) {
  const RegistryValueCase& c = GetParam();
  if (c.key_exists) {
    // An unrelated value creates the key, which tells "key present, value absent" apart from "no
    // key".
    hosted::SetServiceDword(kKey, "Other", 77);
  }
  if (c.type != REG_NONE) {
    hosted::SetServiceValue(kKey, "FDECDefault", c.type, c.data);
  }
  EXPECT_EQ(ReadRegistryDword(L"FDECDefault"), c.expected);
  // A read prints nothing, whether it finds the value or not.
  EXPECT_TRUE(hosted::dbglog::Messages().empty()) << hosted::dbglog::Text();
}

// DwordAllOnes shows the word returned whole as 0xFFFFFFFF; FourByteBinary has the right size but
// the wrong type and still reads 0.
INSTANTIATE_TEST_SUITE_P(
    Settings, RegistryValueTest,
    ::testing::Values(
        RegistryValueCase{"NoKey", REG_NONE, {}, false, 0},
        RegistryValueCase{"NoValue", REG_NONE, {}, true, 0},
        RegistryValueCase{"Dword", REG_DWORD, {5, 0, 0, 0}, true, 5},
        RegistryValueCase{"DwordAllOnes", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, true,
                          0xFFFFFFFFu},
        // Other types read as absent: a direct query would write them past the ULONG.
        RegistryValueCase{"LongBinary", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}, true, 0},
        RegistryValueCase{"FourByteBinary", REG_BINARY, {5, 0, 0, 0}, true, 0},
        RegistryValueCase{"String", REG_SZ, {'7', 0, 0, 0}, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, DeinterlaceDefaultIsPrintedAndReturned) {
  // With no value the default is 0; each call prints one line holding the value it returns.
  EXPECT_EQ(GetDeinterlaceDefault(), 0u);
  hosted::SetServiceDword(kKey, "Deinterlace", 3);
  EXPECT_EQ(GetDeinterlaceDefault(), 3u);
  EXPECT_EQ(hosted::dbglog::Messages(),
            (std::vector<std::string>{"Deinterlace default 0\n", "Deinterlace default 3\n"}));
}

// A test file in the same system-root folder as the mode files.
const wchar_t kTestFile[] = L"\\SystemRoot\\system32\\drivers\\test.bin";

TEST_F(SettingsTest, ReadFileToBufferReadsAWholeFile) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  WriteHostFile(hosted::HostPath(kTestFile), bytes);
  std::vector<uint8_t> buffer(176, 0xEE);
  ULONG size = ULONG(buffer.size());
  // Success returns 0 and replaces size, 176 on entry, with the file's length, 10.
  EXPECT_EQ(ReadFileToBuffer(kTestFile, buffer.data(), &size), 0);
  EXPECT_EQ(size, 10u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
  EXPECT_EQ(buffer[10], 0xEE) << "nothing beyond the file is written";

  const std::vector<std::string> messages = hosted::dbglog::Messages();
  // Three prefix-and-body pairs: the open, the read, and the success line.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], "sx4817: ");
  // A successful open prints status 0 and a handle that is not all zeros.
  EXPECT_EQ(messages[1].rfind("Open File : 0 Handle ", 0), 0u) << messages[1];
  EXPECT_NE(messages[1], "Open File : 0 Handle 0000000000000000");
  EXPECT_EQ(messages[2], "sx4817: ");
  EXPECT_EQ(messages[3], "Read Status : 0, Size : 10");
  EXPECT_EQ(messages[4], "sx4817: ");
  EXPECT_EQ(messages[5], "Read File \\SystemRoot\\system32\\drivers\\test.bin Success, Length : 10");
}

TEST_F(SettingsTest, ReadFileToBufferOfAMissingFileIsOne) {
  ULONG size = 176;
  uint8_t buffer[176] = {};
  EXPECT_EQ(ReadFileToBuffer(kTestFile, buffer, &size), 1);
  // When the open fails, size keeps its input value and only the open pair is logged.
  EXPECT_EQ(size, 176u);
  EXPECT_EQ(hosted::dbglog::Messages(),
            (std::vector<std::string>{"sx4817: ",
                                      "Open File : c0000034 Handle 0000000000000000"}));
}

struct LargeFileCase {
  const char* name;
  uint64_t bytes;
};

class LargeFileTest : public SettingsTest, public ::testing::WithParamInterface<LargeFileCase> {};

TEST_P(LargeFileTest, FileLargerThanTheBufferIsTwoWhateverItsLowBits) {
  const LargeFileCase& c = GetParam();
  // Sparse: the host allocates nothing for the length.
  const std::filesystem::path path = hosted::HostPath(kTestFile);
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream create(path, std::ios::binary); }
  // Grows the empty file without writing any data.
  std::filesystem::resize_file(path, c.bytes);

  std::vector<uint8_t> buffer(176, 0xEE);
  ULONG size = ULONG(buffer.size());
  // Returns 2 with size unchanged and the buffer untouched (all 176 bytes still 0xEE); only the
  // open and the refusal are logged, no read.
  EXPECT_EQ(ReadFileToBuffer(kTestFile, buffer.data(), &size), 2);
  EXPECT_EQ(size, 176u);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), 176);
  const std::vector<std::string> messages = hosted::dbglog::Messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "sx4817: ");
  EXPECT_EQ(messages[1].rfind("Open File : 0 Handle ", 0), 0u) << messages[1];
  EXPECT_EQ(messages[2], "sx4817: ");
  EXPECT_EQ(messages[3], "ReadFileToBuffer : Buffer too small");
  std::filesystem::remove(path);
}

// 2^31 would be negative as a signed 32-bit value, 2^32 has zero low bits, and 2^32 + 100 has low
// bits 100, which would fit; all are refused, so the full length is compared.
INSTANTIATE_TEST_SUITE_P(Settings, LargeFileTest,
                         ::testing::Values(LargeFileCase{"OneByteTooMany", 177},
                                           LargeFileCase{"TwoGiB", uint64_t(1) << 31},
                                           LargeFileCase{"TwoGiBPlus100", (uint64_t(1) << 31) + 100},
                                           LargeFileCase{"FourGiB", uint64_t(1) << 32},
                                           LargeFileCase{"FourGiBPlus100", (uint64_t(1) << 32) + 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, WriteBufferToFileReplacesTheFileWith176Bytes) {
  const std::filesystem::path path = hosted::HostPath(kTestFile);
  WriteHostFile(path, std::vector<uint8_t>(300, 0x11));
  std::vector<uint8_t> source(400);
  for (size_t i = 0; i < source.size(); i++) source[i] = uint8_t(i * 7);
  // Only the first 176 of the 400 source bytes are written, and the old 300-byte file is cut to
  // that length.
  EXPECT_EQ(WriteBufferToFile(kTestFile, source.data()), 0);
  EXPECT_EQ(ReadHostFile(path), std::vector<uint8_t>(source.begin(), source.begin() + 176));

  std::filesystem::remove(path);
  // With the file gone, the write creates it anew.
  EXPECT_EQ(WriteBufferToFile(kTestFile, source.data()), 0);
  EXPECT_EQ(ReadHostFile(path).size(), 176u);

  // A missing folder returns 1, and none of the three calls logs anything.
  EXPECT_EQ(WriteBufferToFile(L"\\SystemRoot\\no such folder\\r4817dev0.bin", source.data()), 1);
  EXPECT_TRUE(hosted::dbglog::Messages().empty()) << hosted::dbglog::Text();
}

TEST_F(SettingsTest, SaveConfigWritesOnlyTheBoardsFileInSlotOrder) {
  const std::array<ModeWords, 4> slots = {{{2, 1, 2, 1, 5, 90, 120, 3, 0, 4096, 0},
                                           {1, 2, 4, 2, 0, 92, 128, 0, 0, 16384, 1},
                                           {1, 3, 2, 3, 0xFFFFFF81, 92, 128, 0xFFFFFFC0, 1, 4096, 0},
                                           {1, 4, 0x3205, 5, 0, 255, 0, 64, 0, 4096, 1}}};
  ChannelMode modes[4];
  for (int slot = 0; slot < 4; slot++) modes[slot] = Mode(slots[slot]);
  DeviceExtension device{};
  const std::filesystem::path folder = hosted::HostPath(L"\\SystemRoot\\system32\\drivers");
  std::filesystem::create_directories(folder);

  EXPECT_EQ(SaveConfig(&device, 2, modes), 0);
  EXPECT_EQ(hosted::dbglog::Messages(), std::vector<std::string>{"save config\n"});
  EXPECT_EQ(ReadHostFile(ModeFileHostPath(2)), ModeFileBytes(slots));
  std::vector<std::string> files;
  // The folder holds only r4817dev2.bin, so only this board's file was written.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"r4817dev2.bin"});

  // Indexes 8, 9 and 0xFFFFFFFF are refused with -1, log "save config" then "too many boards", and
  // create no file.
  for (ULONG index : {8u, 9u, 0xFFFFFFFFu}) {
    hosted::dbglog::Clear();
    EXPECT_EQ(SaveConfig(&device, index, modes), -1);
    EXPECT_EQ(hosted::dbglog::Messages(),
              (std::vector<std::string>{"save config\n", "too many boards\n"}));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SettingsTest, SavedModesComeBackAtTheNextStartWithChannelZeroLast) {
  DeviceExtension device{};
  ChannelMode channel0{};
  {
    BoardHandle board(BoardInit(&device));
    ASSERT_TRUE(board);
    // Give every slot a different picture so the order shows.
    for (ULONG slot = 0; slot < CHANNEL_COUNT; slot++) {
      // Distinct bright and hue values per slot make any mix-up of slot order visible.
      board->modes[slot].bright = slot + 1;
      board->modes[slot].hue = 10 * slot;
    }
    // Slot 3 is channel 0; making it PAL gives it limit 819200 at the next start.
    board->modes[3].format = MODE_FORMAT_PAL;
    ASSERT_EQ(GetChannelMode(board.get(), 0, &channel0), 0);

    hosted::dbglog::Clear();
    KeWaitForSingleObject(board->config_mutex, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(SaveConfig(&device, board->index, board->modes), 0);
    KeReleaseMutex(board->config_mutex, FALSE);
    EXPECT_EQ(hosted::dbglog::Messages(), std::vector<std::string>{"save config\n"});

    const std::vector<uint8_t> file = ReadHostFile(ModeFileHostPath(board->index));
    ASSERT_EQ(file.size(), 176u);
    // Offset 132 = 3 × 44 is slot 3's record, which equals channel 0's mode: slots are saved in
    // order, so channel 0 comes last.
    EXPECT_EQ(0, std::memcmp(file.data() + 132, &channel0, 44));
    EXPECT_EQ(0, std::memcmp(file.data(), board->modes, 176));
  }
  // The first board has released index 0, so this start reads the file just saved.
  BoardHandle again(BoardInit(&device));
  ASSERT_TRUE(again);
  ChannelMode reread{};
  ASSERT_EQ(GetChannelMode(again.get(), 0, &reread), 0);
  EXPECT_EQ(Words(reread), Words(channel0));
  // Slot 3 now has format 2, scale 1, colour 3, which gives 819200.
  EXPECT_EQ(again->frame_limit[3], 819200u);
  EXPECT_EQ(hosted::dbglog::Count("using mode format 2\n"), 1u);
  // Exactly one slot carries format 2 and the other three format 1.
  EXPECT_EQ(hosted::dbglog::Count("using mode format 1\n"), 3u);
}

}  // namespace
