// z4817: the command-line face of the hosted driver stack.
//
// `z4817 bringup` plugs a simulated board into the hosted USB bus and brings it up with the
// driver's own routines in the order device start uses: the USB configuration, the Board from
// the registry defaults and the board's mode file, the firmware download; then it acquires on
// every channel for a few seconds, taking frames off the queues as a pin would, stops the
// channels (which saves the mode file) and releases everything. The driver's messages are
// printed as they happen.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.h"
#include "sim/firmware.h"
#include "usb_bus.h"
#include "hosted_kernel.h"
#include "board/board.h"
#include "acquisition/acquisition.h"
#include "protocol/protocol.h"
#include "usb/usb_layer.h"

namespace {

constexpr int64_t kMs = 10000;  // platform clock units per millisecond

struct Options {
  std::filesystem::path root;
  bool virtual_time = false;
  bool quiet = false;
  double seconds = 3;
};

void Usage(FILE *out) {
  std::fprintf(out,
               "usage: z4817 bringup [--root DIR] [--seconds S] [--virtual-time] [--quiet]\n"
               "\n"
               "Brings a simulated capture board up through the driver (USB configuration,\n"
               "board record from the registry and the mode file, firmware download), acquires\n"
               "on all four channels for S seconds (default 3) and shuts the channels down.\n"
               "\n"
               "  --root DIR       the folder \\SystemRoot names (default: the per-user data\n"
               "                   folder, ~/.local/share/z4817ev); the firmware image and the\n"
               "                   registry live there and are created when missing\n"
               "  --virtual-time   run as fast as the machine can (default: real time)\n"
               "  --quiet          do not print the driver's messages\n");
}

std::filesystem::path DefaultRoot() {
  if (const char *data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
    return std::filesystem::path(data) / "z4817ev";
  }
  if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "z4817ev";
  }
  return std::filesystem::temp_directory_path() / "z4817ev";
}

std::optional<Options> ParseArguments(int argc, char **argv) {
  Options options;
  int i = 1;
  if (i < argc && std::string_view(argv[i]) == "bringup") i++;
  for (; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (arg == "--root" && i + 1 < argc) {
      options.root = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      char *end = nullptr;
      options.seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(options.seconds > 0) || options.seconds > 3600) {
        std::fprintf(stderr, "z4817: --seconds wants a number of seconds from 0 to 3600\n");
        return std::nullopt;
      }
    } else if (arg == "--virtual-time") {
      options.virtual_time = true;
    } else if (arg == "--real-time") {
      options.virtual_time = false;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      std::fprintf(stderr, "z4817: unknown argument '%s' (see z4817 --help)\n", argv[i]);
      return std::nullopt;
    }
  }
  if (options.root.empty()) options.root = DefaultRoot();
  return options;
}

const char *StandardName(ULONG format) {
  return format == MODE_FORMAT_PAL ? "PAL" : format == MODE_FORMAT_NTSC ? "NTSC" : "?";
}

// Releases what the bring-up built, in the reverse order of building it.
struct Bringup {
  DeviceExtension device{};
  DEVICE_OBJECT functional_device{};

  ~Bringup() {
    if (device.board != nullptr) {
      StopReadPipe(&device);
      hosted::DrainDeferredWork();
      BoardReleaseIndex(device.board->index);
      BoardFree(device.board);
      device.board = nullptr;
    }
    if (device.interface_info != nullptr) {
      ExFreePool(device.interface_info);
      device.interface_info = nullptr;
    }
  }
};

int Run(const Options &options) {
  std::error_code error;
  std::filesystem::create_directories(options.root / "system32" / "drivers", error);
  if (error) {
    std::fprintf(stderr, "z4817: cannot use %s as the system root: %s\n",
                 options.root.c_str(), error.message().c_str());
    return 1;
  }
  if (sim::firmware::InstallImage(options.root / "system32" / "drivers" /
                                  sim::firmware::kFileName)) {
    std::printf("installed the simulated board's firmware in %s\n", options.root.c_str());
  }

  hosted::KernelOptions kernel_options;
  kernel_options.clock = options.virtual_time ? hosted::ClockMode::Virtual
                                              : hosted::ClockMode::Real;
  kernel_options.system_root = options.root;
  kernel_options.verbose = !options.quiet;
  hosted::Kernel kernel(kernel_options);

  sim::Board board_model;
  hosted::usb::Port port(board_model);
  int result = 0;
  {
    Bringup up;
    up.device.lower_device = port.LowerDevice();
    up.device.functional_device = &up.functional_device;
    IoInitializeRemoveLock(&up.device.remove_lock, 0, 0, 0);
    up.device.connected = 1;

    if (InitUsbDevice(&up.device) != 0 || up.device.interface_info == nullptr) {
      std::fprintf(stderr, "z4817: the board's USB configuration failed\n");
      return 1;
    }
    if (up.device.full_speed) {
      std::fprintf(stderr, "z4817: the board is attached at USB 1.x speed\n");
      return 1;
    }
    up.device.board = BoardInit(&up.device);
    if (up.device.board == nullptr) {
      std::fprintf(stderr, "z4817: the board record could not be created\n");
      return 1;
    }
    Board *board = up.device.board;
    std::printf("board %u: mode file %s\n", board->index,
                board->index < MODE_FILE_BOARDS ? "in use" : "none (more than eight boards)");
    for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
      ChannelMode mode;
      GetChannelMode(board, channel, &mode);
      std::printf("channel %u (slot %u): %s scale %u color 0x%x fdec %u, frames up to %u bytes\n",
                  channel + 1, ChannelSlot[channel], StandardName(mode.format), mode.scale,
                  mode.color, mode.fdec, FrameTransferSize(&mode));
    }

    if (LoadFirmware(&up.device) != 0) {
      std::fprintf(stderr, "z4817: the firmware download failed\n");
      return 1;
    }
    std::printf("firmware running: version 0x%04x\n", board_model.FirmwareVersion());

    for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
      ChannelMode mode;
      GetChannelMode(board, channel, &mode);
      mode.restart = 1;
      SetMode(board, channel, &mode);
      StartAcquire(board, channel);
    }

    // Take frames off the queues as the pins would, every 10 ms.
    ULONG delivered[CHANNEL_COUNT] = {};
    ULONG last_number[CHANNEL_COUNT] = {};
    const int64_t end = hosted::Now() + int64_t(options.seconds * 1000) * kMs;
    while (hosted::Now() < end) {
      hosted::Sleep(10 * kMs);
      for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
        ULONG image_bytes = 0;
        ULONG number = 0;
        LONG index;
        while ((index = TakeFrame(board, channel, &image_bytes, &number)) >= 0) {
          delivered[channel]++;
          last_number[channel] = number;
          ReleaseFrame(board, channel, index);
        }
      }
    }

    for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) StopAcquire(board, channel);
    std::printf("\n%.1f s of capture:\n", options.seconds);
    for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
      ULONG dropped = last_number[channel] > delivered[channel]
                          ? last_number[channel] - delivered[channel] : 0;
      sim::SlotCounters sent = board_model.GetSlotCounters(ChannelSlot[channel]);
      std::printf("channel %u: %u frames taken, %u dropped by the driver; the board sent %llu "
                  "and dropped %llu it had no bus time for\n",
                  channel + 1, delivered[channel], dropped, (unsigned long long)sent.sent,
                  (unsigned long long)sent.dropped);
      if (delivered[channel] == 0) result = 1;
    }
  }
  std::string leaks = hosted::verifier::LeakReport();
  if (!leaks.empty()) {
    std::fprintf(stderr, "z4817: pool left allocated:\n%s", leaks.c_str());
    result = 1;
  }
  std::printf("mode file and registry in %s\n", options.root.c_str());
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  // The driver's messages go to stderr as they happen; keep the tool's own lines in step.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) return 2;
  return Run(*options);
}
