// The worlds of the format tests: catalogue entries as client bytes, and a hosted machine with
// one simulated board whose filters a client opens, intersects and creates pins on.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The board's headers come first: its wire codes are constants with the driver's macro names.
#include "sim/board.h"
#include "machine.h"
#include "ks_client.h"
#include "hosted_kernel.h"
#include "support/kernel_test.h"
#include "formats/formats.h"

namespace formats_test {

inline const KS_DATARANGE_VIDEO& Entry(bool pal, size_t index) {
  return *reinterpret_cast<const KS_DATARANGE_VIDEO*>((pal ? PalRangeList : NtscRangeList)[index]);
}

template <typename Record>
std::vector<uint8_t> Bytes(const Record& record, size_t size = sizeof(Record)) {
  std::vector<uint8_t> bytes(size, 0);
  std::memcpy(bytes.data(), &record, std::min(size, sizeof(Record)));
  return bytes;
}

// A client's format for a catalogue entry as an application writes it: the entry's header and
// video info, with the size, height sign, interval and compression it chooses.
struct FormatChoice {
  bool pal = false;
  size_t index = 0;            // catalogue entry whose GUIDs and bitmap header start the format
  LONG width = 0;              // 0: the entry's
  LONG height = 0;             // 0: the entry's; negative asks for a top-down picture
  LONGLONG interval = -1;      // -1: the entry's
};

inline std::vector<uint8_t> MakeFormat(const FormatChoice& choice) {
  const KS_DATARANGE_VIDEO& entry = Entry(choice.pal, choice.index);
  KS_DATAFORMAT_VIDEOINFOHEADER format;
  std::memset(&format, 0, sizeof(format));
  std::memcpy(&format.DataFormat, &entry.DataRange, sizeof(KSDATAFORMAT));
  format.DataFormat.FormatSize = sizeof(format);
  format.VideoInfoHeader = entry.VideoInfoHeader;
  KS_BITMAPINFOHEADER& bitmap = format.VideoInfoHeader.bmiHeader;
  if (choice.width != 0) bitmap.biWidth = choice.width;
  if (choice.height != 0) bitmap.biHeight = choice.height;
  if (choice.interval != -1) format.VideoInfoHeader.AvgTimePerFrame = choice.interval;
  uint32_t height = bitmap.biHeight < 0 ? uint32_t(-bitmap.biHeight) : uint32_t(bitmap.biHeight);
  bitmap.biSizeImage = uint32_t(bitmap.biWidth) * height * bitmap.biBitCount / 8;
  format.DataFormat.SampleSize = bitmap.biSizeImage;
  return Bytes(format);
}

inline const KS_DATAFORMAT_VIDEOINFOHEADER& AsFormat(const std::vector<uint8_t>& bytes) {
  return *reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(bytes.data());
}

// Catalogue positions within one size.
enum Position : size_t { kUyvy, kRgb24, kRgb32, kYv16, kYuy2, kMjpg, kY800 };
inline size_t At(size_t size, Position position) { return size * RANGE_FORMATS + position; }

// One board on a hosted machine, started with the standard the test asks for.
class MachineWorld : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    machine_ = std::make_unique<z4817::machine::Machine>();
    z4817::machine::BoardSetup setup;
    setup.board.bandwidth_model = false;
    machine_->Plug(setup);
  }

  void TearDown() override {
    if (machine_ != nullptr) {
      std::string leaks = machine_->UnloadDriver();
      EXPECT_EQ(leaks, "");
      machine_.reset();
    }
    // Tests that switch a channel's list by hand leave the next machine NTSC lists.
    for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) SelectRangeList(channel, 0);
    KernelTest::TearDown();
  }

  // Starts the board with every channel on one standard ("PALDefault") and the "Deinterlace"
  // switch, then forgets the start's messages and blocks.
  void Start(bool pal, uint32_t deinterlace = 0) {
    hosted::SetServiceDword("z4817ev\\Parameters", "PALDefault", pal ? 1 : 0);
    hosted::SetServiceDword("z4817ev\\Parameters", "Deinterlace", deinterlace);
    ASSERT_EQ(machine_->BringUp(0), STATUS_SUCCESS);
    hosted::DrainDeferredWork();
    Mark();
  }

  // Forgets the log and the blocks the board took so far.
  void Mark() {
    hosted::dbglog::Clear();
    mark_ = machine_->SimBoard(0).ReceivedBlocks().size();
  }

  std::vector<sim::ReceivedBlock> BlocksSinceMark() const {
    std::vector<sim::ReceivedBlock> blocks = machine_->SimBoard(0).ReceivedBlocks();
    blocks.erase(blocks.begin(), blocks.begin() + std::min(mark_, blocks.size()));
    return blocks;
  }

  // The set-mode blocks the board executed since the mark.
  std::vector<sim::ReceivedBlock> SetModesSinceMark() const {
    std::vector<sim::ReceivedBlock> found;
    for (const sim::ReceivedBlock& block : BlocksSinceMark()) {
      if (block.command == sim::wire::CMD_SET_MODE) found.push_back(block);
    }
    return found;
  }

  ChannelMode Mode(ULONG channel) {
    ChannelMode mode{};
    EXPECT_EQ(GetChannelMode(machine_->DriverBoard(0), channel, &mode), 0);
    return mode;
  }

  DeviceExtension* Extension() { return machine_->Extension(0); }

  NTSTATUS OpenFilter(ULONG channel, z4817::client::Filter* filter) {
    std::u16string reference = hosted::Wide("z4817ev_chan" + std::to_string(channel + 1));
    return z4817::client::Filter::Open(machine_->Device(0), reference, filter);
  }

  // The log lines that carry one of the given fragments, in order.
  std::vector<std::string> LinesWith(std::initializer_list<const char*> fragments) const {
    std::vector<std::string> found;
    for (const std::string& line : LogLines()) {
      for (const char* fragment : fragments) {
        if (line.find(fragment) != std::string::npos) {
          found.push_back(line);
          break;
        }
      }
    }
    return found;
  }

  std::unique_ptr<z4817::machine::Machine> machine_;
  size_t mark_ = 0;
};

}  // namespace formats_test
