// The two files the driver reads, with any content: the board's mode file (read and checked
// by BoardInit) and the firmware image (f4817usb.bin, read, padded and sent by LoadFirmware).
// The outcome must follow from the files alone: a mode file of at most 176 bytes whose four
// records name a standard and a scale is taken as it is, any other gives every slot the
// default; the board receives the image rounded up to whole 512-byte packets with at least one
// zero byte after it, once when it recognises it and on each of the six attempts when it does
// not; a recognised image brings the board up, any other ends after the retries; nothing is
// left behind, and the stream's reads run again afterwards.
//
// A start costs 30 MB of frame memory (BoardInit's 24 frame buffers, each filled on allocation
// and on free), far more than the files' handling, so the two files are driven on their own:
//  - the mode file: BoardInit on a second device record, its fifth pool allocation (the first
//    after the mode file's read and check) failing, so that it stops before the frame memory
//    and gives everything back; what it made of the file shows in its messages ("using mode
//    format N" for each slot, or "using default" for each), and the frame limits the records
//    give must fit a frame buffer;
//  - the firmware: LoadFirmware, as a reload runs it, on one device that was started once
//    (DeviceStart in the hosted framework) and stays up, its board back in its boot firmware
//    for every input. The reads of the previous input are ended and started again.
// The lower device is the inline board (support/inline_usb.h), answering on the calling
// thread. fuzz_files_machine reads the same inputs and boots a whole hosted machine with the
// simulated board per input (about one input per 50 ms of which most is that frame memory);
// it checks the Board's records byte for byte after a whole start.
//
// Input: flags (1 a mode file exists, 2 the firmware is the input's rest instead of the
// default image), a 16-bit length (% 400) and the mode file's bytes, then the firmware.
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "framework.h"
#include "sim/firmware.h"
#include "support/fuzz_support.h"
#include "support/inline_usb.h"
// The driver's records last: its wire codes are macros named like the board's constants.
#include "support/driver_files.h"

namespace {

constexpr char16_t kFirmwarePath[] = u"\\SystemRoot\\system32\\drivers\\f4817usb.bin";
constexpr char16_t kRegistryPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\z4817ev";
constexpr size_t kAttempts = 6;

struct World {
  fuzz::InlineUsb usb;
  hosted::ks::Driver* driver = nullptr;
  hosted::ks::Device* device = nullptr;
  DeviceExtension* extension = nullptr;
  size_t pool = 0;  // pool blocks the started device holds between inputs
};

World& TheWorld() {
  static World* world = [] {
    fuzz::TheKernel();
    World* w = new World();
    w->usb.PlayBoard();
    fuzz::WriteFile(kFirmwarePath, sim::firmware::MakeImage());
    std::filesystem::remove(hosted::HostPath(ModeFilePath(0)));
    if (hosted::ks::LoadDriver(DriverEntry, kRegistryPath, &w->driver) != STATUS_SUCCESS ||
        hosted::ks::AddDevice(w->driver, w->usb.Device(), w->usb.Device(), &w->device) !=
            STATUS_SUCCESS ||
        hosted::ks::StartDevice(w->device) != STATUS_SUCCESS) {
      fuzz::Fail("the board does not come up");
    }
    w->extension = static_cast<DeviceExtension*>(hosted::ks::KsDeviceOf(w->device)->Context);
    if (w->extension == nullptr || w->extension->board == nullptr ||
        w->extension->board->index != 0 ||
        hosted::dbglog::Count("[R4817]: firmware downloaded successfully, retries 0\n") != 1) {
      fuzz::Fail("the board's firmware does not come up");
    }
    hosted::DrainDeferredWork();
    w->pool = hosted::verifier::Outstanding().size();
    return w;
  }();
  return *world;
}

// The pool allocation of BoardInit that comes first after the mode file: the board, its
// configuration mutex, its lock and its IRQL cell come before it.
constexpr uint64_t kFirstAllocationAfterModeFile = 5;

void CheckModeFile(bool exists, std::span<const uint8_t> file) {
  // The started device holds index 0: the record made here gets index 1 and its file.
  std::filesystem::path path = hosted::HostPath(ModeFilePath(1));
  std::filesystem::remove(path);
  if (exists) fuzz::WriteFile(ModeFilePath(1), file);
  std::array<ChannelMode, 4> modes{};
  bool usable = exists && fuzz::ModeFileUsable(file, &modes);

  DeviceExtension record;
  std::memset(&record, 0, sizeof(record));
  hosted::dbglog::Clear();
  hosted::verifier::FailAllocation(kFirstAllocationAfterModeFile);
  Board* board = BoardInit(&record);
  hosted::verifier::FailAllocation(0);
  FUZZ_CHECK(board == nullptr);
  size_t defaults = hosted::dbglog::Count("using default\n");
  FUZZ_CHECK(defaults == (usable ? 0 : CHANNEL_COUNT));
  if (usable) {
    for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) {
      char line[48];
      std::snprintf(line, sizeof line, "using mode format %d\n", LONG(modes[slot].format));
      size_t same = 0;
      for (const ChannelMode& m : modes) same += m.format == modes[slot].format;
      FUZZ_CHECK(hosted::dbglog::Count(line) == same);
      // Whatever the file says, a frame must fit the slot's buffers.
      FUZZ_CHECK(FrameTransferSize(&modes[slot]) <= FRAME_BUFFER_BYTES);
    }
  }
}

void CheckFirmware(World& w, const std::vector<uint8_t>& firmware) {
  fuzz::WriteFile(kFirmwarePath, firmware);
  // What the board must receive: the file rounded up to whole packets with zeros.
  std::vector<uint8_t> transfer = firmware;
  transfer.resize((firmware.size() / 512 + 1) * 512, 0);
  bool recognised = sim::firmware::Recognise(transfer).has_value();

  w.usb.RestartBoard();
  w.usb.downloads.clear();
  hosted::dbglog::Clear();
  NTSTATUS status = LoadFirmware(w.extension);
  size_t ready = hosted::dbglog::Count("[R4817]: firmware downloaded successfully, retries 0\n");
  size_t failed = hosted::dbglog::Count("R4817: firmware failed. max retries\n");
  FUZZ_CHECK(recognised ? status == STATUS_SUCCESS : status == STATUS_UNSUCCESSFUL);
  FUZZ_CHECK(recognised ? ready == 1 && failed == 0 : ready == 0 && failed == 1);
  FUZZ_CHECK(w.usb.downloads.size() == (recognised ? 1 : kAttempts));
  for (const std::vector<uint8_t>& sent : w.usb.downloads) FUZZ_CHECK(sent == transfer);
  // The stream's reads run whatever the download's outcome.
  FUZZ_CHECK(w.usb.PendingReads() == CHANNEL_COUNT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  World& w = TheWorld();
  fuzz::Input in(data, size);
  fuzz::FilesInput files = fuzz::ReadFilesInput(in);
  CheckModeFile(files.write_mode_file, files.mode_file);
  CheckFirmware(w, files.firmware);
  hosted::DrainDeferredWork();
  FUZZ_CHECK(hosted::verifier::Outstanding().size() == w.pool);
  fuzz::EndInput();
  return 0;
}
