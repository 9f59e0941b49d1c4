// The two files the driver reads at every start, with any content: the board's mode file
// (r4817dev0.bin, read by BoardInit) and the firmware image (f4817usb.bin, read and sent by
// LoadFirmware to the simulated board). One simulated board is plugged into the hosted
// machine and brought up, in virtual time, then the driver is unloaded. The outcome must follow
// from the files alone: a mode file of at most 176 bytes whose four records name a standard
// and a scale is taken as it is (the rest zero), any other the defaults; an image the board
// recognises brings it up, any other ends after the retries; nothing is left behind.
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "machine.h"
#include "sim/firmware.h"
#include "support/fuzz_support.h"
// The driver's records last: its wire codes are macros named like the board's constants.
#include "board/board.h"

namespace {

constexpr wchar_t kModeFile[] = L"\\SystemRoot\\system32\\drivers\\r4817dev0.bin";

void WriteFile(const wchar_t* kernel_path, std::span<const uint8_t> bytes) {
  std::filesystem::path path = hosted::HostPath(kernel_path);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What BoardInit must make of the file: the four records, or nothing (the defaults).
bool ModeFileUsable(std::span<const uint8_t> file, std::array<ChannelMode, 4>* modes) {
  if (file.size() > MODE_FILE_BYTES) return false;
  std::memset(modes->data(), 0, sizeof(ChannelMode) * 4);
  std::memcpy(modes->data(), file.data(), file.size());
  for (const ChannelMode& m : *modes) {
    if (m.format < MODE_FORMAT_NTSC || m.format > MODE_FORMAT_PAL || m.scale < 1 || m.scale > 4) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte();
  std::span<const uint8_t> mode_file = in.Bytes(in.U16() % 400);
  std::vector<uint8_t> firmware;
  if (flags & 2) {
    std::span<const uint8_t> rest = in.Rest();
    firmware.assign(rest.begin(), rest.end());
  } else {
    firmware = sim::firmware::MakeImage();
  }
  std::filesystem::remove(hosted::HostPath(kModeFile));
  if (flags & 1) WriteFile(kModeFile, mode_file);
  WriteFile(hosted::host::kFirmwarePath, firmware);

  // What the board will make of the transfer: the file rounded up to whole packets with zeros.
  std::vector<uint8_t> transfer = firmware;
  transfer.resize((firmware.size() / 512 + 1) * 512, 0);
  bool recognised = sim::firmware::Recognise(transfer).has_value();
  std::array<ChannelMode, 4> file_modes{};
  bool usable = (flags & 1) && ModeFileUsable(mode_file, &file_modes);

  {
    hosted::host::Machine machine;
    size_t number = machine.Plug();
    NTSTATUS status = machine.BringUp(number);
    size_t ready = hosted::dbglog::Count("[R4817]: firmware downloaded successfully, retries 0\n");
    size_t failed = hosted::dbglog::Count("R4817: firmware failed. max retries\n");
    FUZZ_CHECK(status == STATUS_SUCCESS || !recognised);
    FUZZ_CHECK(recognised ? ready == 1 && failed == 0 : ready == 0 && failed == 1);
    Board* board = machine.DriverBoard(number);
    if (board != nullptr) {
      for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) {
        if (usable) {
          FUZZ_CHECK(std::memcmp(&board->modes[slot], &file_modes[slot], sizeof(ChannelMode)) == 0);
        } else {
          FUZZ_CHECK(board->modes[slot].format == MODE_FORMAT_NTSC);
          FUZZ_CHECK(board->modes[slot].scale == 1);
        }
        // Whatever the file says, a frame must fit the slot's buffers.
        FUZZ_CHECK(board->frame_limit[slot] <= FRAME_BUFFER_BYTES);
      }
    }
    std::string leaks = machine.UnloadDriver();
    FUZZ_CHECK(leaks.empty());
  }
  hosted::DrainDeferredWork();
  return 0;
}
