// The two files the driver reads at every start, with any content: the board's mode file
// (r4817dev0.bin, read by BoardInit) and the firmware image (f4817usb.bin, read and sent by
// LoadFirmware to the simulated board). One simulated board is plugged into the hosted
// machine and brought up, in virtual time, then the driver is unloaded. The outcome must follow
// from the files alone: a mode file of at most 176 bytes whose four records name a standard
// and a scale is taken as it is (the rest zero), any other the defaults; an image the board
// recognises brings it up, any other ends after the retries; nothing is left behind.
//
// The flags byte's upper bits pick the world around the files, which the inline board of
// fuzz_files does not have: bits 2-3 the bus's schedule (0 the gentle order, 1 to 3 that seed),
// bits 4-5 the firmware's boot time (250 ms, none, 700 ms, 1500 ms). A boot longer than the
// first three 900 ms waits comes up at the fourth attempt, each new image starting it again.
//
// Slow (a machine with its bus and board threads per input); fuzz_files reads the same inputs
// and drives the same start many times faster on the inline board.
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "machine.h"
#include "sim/firmware.h"
#include "support/fuzz_support.h"
// The driver's records last: its wire codes are macros named like the board's constants.
#include "support/driver_files.h"

namespace {

constexpr char16_t kModeFile[] = u"\\SystemRoot\\system32\\drivers\\r4817dev0.bin";
constexpr int64_t kMs = 10'000;
constexpr int64_t kBootTimes[4] = {sim::kDefaultBootTime, 0, 700 * kMs, 1500 * kMs};
// The attempt that sees the board ready, by boot time: only the 5 s waits of attempts 3 to 5
// outlast a 1500 ms boot.
constexpr int kReadyAttempt[4] = {0, 0, 0, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  fuzz::Input in(data, size);
  fuzz::FilesInput files = fuzz::ReadFilesInput(in);
  const std::vector<uint8_t>& firmware = files.firmware;
  std::filesystem::remove(hosted::HostPath(kModeFile));
  if (files.write_mode_file) fuzz::WriteFile(kModeFile, files.mode_file);
  fuzz::WriteFile(z4817::machine::kFirmwarePath, firmware);

  // What the board will make of the transfer: the file rounded up to whole packets with zeros.
  std::vector<uint8_t> transfer = firmware;
  transfer.resize((firmware.size() / 512 + 1) * 512, 0);
  bool recognised = sim::firmware::Recognise(transfer).has_value();
  std::array<ChannelMode, 4> file_modes{};
  bool usable = files.write_mode_file && fuzz::ModeFileUsable(files.mode_file, &file_modes);

  const uint8_t flags = size > 0 ? data[0] : 0;
  const unsigned bus = (flags >> 2) & 3;
  const unsigned boot = (flags >> 4) & 3;
  {
    z4817::machine::Machine machine;
    z4817::machine::BoardSetup setup;
    setup.port.schedule.seed = bus != 0 ? std::optional<uint64_t>(bus) : std::nullopt;
    setup.board.boot_time = kBootTimes[boot];
    size_t number = machine.Plug(setup);
    NTSTATUS status = machine.BringUp(number);
    size_t ready = hosted::dbglog::Count("[R4817]: firmware downloaded successfully, retries " +
                                         std::to_string(kReadyAttempt[boot]) + "\n");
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
