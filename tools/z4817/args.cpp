// Command-line parsing: short, predictable options, one clear line for anything wrong.
#include "args.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace z4817::tool {

namespace {

constexpr const char* kCommands[] = {"info",   "list-formats", "capture", "ctrl",
                                     "standard", "stats",      "version", "serial",
                                     "eeprom", "registry"};

bool Fail(const std::string& message) {
  std::fprintf(stderr, "z4817: %s\n", message.c_str());
  return false;
}

std::optional<uint64_t> Unsigned(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  int base = copy.size() > 2 && copy[0] == '0' && (copy[1] == 'x' || copy[1] == 'X') ? 16 : 10;
  if (copy[0] == '-' || copy[0] == '+') return std::nullopt;
  unsigned long long value = std::strtoull(copy.c_str(), &end, base);
  if (errno != 0 || end != copy.c_str() + copy.size() || value > max) return std::nullopt;
  return value;
}

bool ParseChannels(std::string_view text, std::vector<uint32_t>* channels) {
  channels->clear();
  if (text == "all") {
    *channels = {0, 1, 2, 3};
    return true;
  }
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    std::optional<uint64_t> number = Unsigned(item, 1000);
    if (!number || *number < 1 || *number > 4) {
      return Fail("--channel takes 1, 2, 3, 4 or all (several as 1,3), not '" +
                  std::string(item) + "'");
    }
    for (uint32_t existing : *channels) {
      if (existing == *number - 1) return Fail("--channel names channel " +
                                               std::to_string(*number) + " twice");
    }
    channels->push_back(uint32_t(*number - 1));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  if (channels->empty()) return Fail("--channel takes 1, 2, 3, 4 or all");
  return true;
}

}  // namespace

void PrintUsage(FILE* out) {
  std::fprintf(out,
      "usage: z4817 [COMMAND] [OPTIONS]\n"
      "\n"
      "Runs the z4817ev driver, hosted, against simulated four-input capture boards and\n"
      "talks to it the way a capture application does.\n"
      "\n"
      "Commands:\n"
      "  (none)                  capture 3 s of all four channels of board 0 (UYVY, smallest\n"
      "                          size) into DATA/captures with a contact sheet\n"
      "  info                    boards, filters, firmware and board versions, serial numbers,\n"
      "                          standards\n"
      "  list-formats            every format, size and frame interval a channel offers\n"
      "  capture                 stream channels to files (see the capture options)\n"
      "  stats                   stream without files and report frames and dropped frames\n"
      "  ctrl [NAME[=VALUE]...]  list or set picture controls: brightness, contrast,\n"
      "                          saturation, hue, color\n"
      "  standard [NTSC|PAL]     show or set the video standard of channels\n"
      "  version                 firmware, board and driver version numbers\n"
      "  serial                  the board's serial number\n"
      "  eeprom write FILE       write FILE (at most 8192 bytes) into the FX2 boot EEPROM\n"
      "  eeprom verify FILE      compare the FX2 boot EEPROM with FILE\n"
      "  registry [NAME[=VALUE]...]\n"
      "                          show or set the driver's parameters: PALDefault,\n"
      "                          MONODefault, FDECDefault, Deinterlace, PreviewMode\n"
      "\n"
      "Capture options:\n"
      "  -c, --channel C         1, 2, 3, 4, several (1,3) or all (capture: 1; stats: all)\n"
      "  -f, --format F          UYVY YUY2 YV16 Y800 MJPG RGB24 RGB32 (default UYVY)\n"
      "  -s, --size WxH          NTSC 640x480 640x240 320x240, PAL 704x576 704x288 352x288\n"
      "                          (default: the largest of the channel's standard)\n"
      "  -r, --rate R            frames a second: NTSC 30 15 10 6, PAL 25 12.5 8.33 5; or\n"
      "                          30000/1001, 40ms, or an interval in 100 ns units (333667)\n"
      "  -n, --count N           frames per channel\n"
      "  -d, --duration S        seconds (default 5 when neither is given)\n"
      "  -o, --output PATH       .y4m (UYVY YUY2 YV16 Y800), .mjpeg (MJPG), .rgb (RGB24\n"
      "                          RGB32; the ffmpeg command is printed) or .png (a PNG a\n"
      "                          frame); with several channels PATH-chN.ext, or a folder\n"
      "      --snapshot P.png    the first frame of each channel as PNG (P-chN.png if several)\n"
      "      --contact-sheet P.png\n"
      "                          the last frame of each channel side by side, 2x2\n"
      "      --no-progress       no progress line (it is shown only on a terminal anyway)\n"
      "\n"
      "Other options:\n"
      "      --key N             the EEPROM maintenance key (eeprom needs it)\n"
      "  -y, --yes               do not ask before writing the EEPROM\n"
      "      --json              results as one JSON object on stdout\n"
      "  -b, --board B           the board to talk to, 0.. (default 0)\n"
      "      --boards N          simulated boards on the bus, 1..8 (default 1)\n"
      "      --root DIR          the folder \\SystemRoot names: firmware, mode files and the\n"
      "                          registry (default: the per-user data folder, set up with the\n"
      "                          simulated board's firmware on first use)\n"
      "      --real-time         wall-clock time (the default for capture and stats)\n"
      "      --virtual-time      simulated time, as fast as the machine runs (the default for\n"
      "                          the other commands)\n"
      "      --driver-image PATH run this kernel image of the driver (z4817ev.sys, free or\n"
      "                          checked) instead of the driver built into the tool\n"
      "  -v, --verbose           show the driver's debug messages on stderr\n"
      "  -h, --help              this text\n"
      "\n"
      "Examples:\n"
      "  z4817 capture -c all -f MJPG -d 10 -o /tmp/cam.mjpeg\n"
      "  z4817 capture -c 2 -f YUY2 -s 320x240 -r 10 -n 50 -o ch2.y4m\n"
      "  z4817 ctrl -c 1 brightness=20 hue=-10\n");
}

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  bool commanded = false;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_inline = false;
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      if (size_t equals = arg.find('='); equals != std::string_view::npos) {
        value = arg.substr(equals + 1);
        arg = arg.substr(0, equals);
        has_inline = true;
      }
    }
    // The option's value: after '=' or the next argument.
    auto take = [&](std::string_view* out) {
      if (has_inline) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) return Fail(std::string(arg) + " needs a value (see z4817 --help)");
      *out = argv[++i];
      return true;
    };
    auto flag = [&]() {
      if (has_inline) return Fail(std::string(arg) + " takes no value");
      return true;
    };
    std::string_view v;
    if (arg == "-h" || arg == "--help") {
      PrintUsage(stdout);
      std::exit(0);
    } else if (arg == "-c" || arg == "--channel") {
      if (!take(&v) || !ParseChannels(v, &options.channels)) return std::nullopt;
    } else if (arg == "-f" || arg == "--format") {
      if (!take(&v)) return std::nullopt;
      options.format = ParseFormat(v);
      if (!options.format) {
        Fail("unknown format '" + std::string(v) +
             "' (formats: UYVY YUY2 YV16 Y800 MJPG RGB24 RGB32)");
        return std::nullopt;
      }
    } else if (arg == "-s" || arg == "--size") {
      if (!take(&v)) return std::nullopt;
      size_t x = v.find_first_of("xX");
      std::optional<uint64_t> w, h;
      if (x != std::string_view::npos) {
        w = Unsigned(v.substr(0, x), 100000);
        h = Unsigned(v.substr(x + 1), 100000);
      }
      if (!w || !h || *w == 0 || *h == 0) {
        Fail("--size wants WIDTHxHEIGHT, e.g. 640x480, not '" + std::string(v) + "'");
        return std::nullopt;
      }
      options.size = std::make_pair(uint32_t(*w), uint32_t(*h));
    } else if (arg == "-r" || arg == "--rate") {
      if (!take(&v)) return std::nullopt;
      options.rate_text = std::string(v);
    } else if (arg == "-n" || arg == "--count") {
      if (!take(&v)) return std::nullopt;
      options.count = Unsigned(v, 100000000);
      if (!options.count || *options.count == 0) {
        Fail("--count wants a number of frames from 1, not '" + std::string(v) + "'");
        return std::nullopt;
      }
    } else if (arg == "-d" || arg == "--duration") {
      if (!take(&v)) return std::nullopt;
      std::string text(v);
      char* end = nullptr;
      double seconds = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) ||
          seconds <= 0 || seconds > 86400) {
        Fail("--duration wants seconds, more than 0 and at most 86400, not '" + text + "'");
        return std::nullopt;
      }
      options.duration = seconds;
    } else if (arg == "-o" || arg == "--output") {
      if (!take(&v)) return std::nullopt;
      options.output = std::string(v);
    } else if (arg == "--snapshot") {
      if (!take(&v)) return std::nullopt;
      options.snapshot = std::string(v);
    } else if (arg == "--contact-sheet") {
      if (!take(&v)) return std::nullopt;
      options.contact_sheet = std::string(v);
    } else if (arg == "--no-progress") {
      if (!flag()) return std::nullopt;
      options.progress = false;
    } else if (arg == "--key") {
      if (!take(&v)) return std::nullopt;
      std::optional<uint64_t> key = Unsigned(v, 0xFFFFFFFFull);
      if (!key) {
        Fail("--key wants a number, not '" + std::string(v) + "'");
        return std::nullopt;
      }
      options.key = uint32_t(*key);
    } else if (arg == "-y" || arg == "--yes") {
      if (!flag()) return std::nullopt;
      options.yes = true;
    } else if (arg == "--json") {
      if (!flag()) return std::nullopt;
      options.json = true;
    } else if (arg == "-b" || arg == "--board") {
      if (!take(&v)) return std::nullopt;
      std::optional<uint64_t> board = Unsigned(v, 7);
      if (!board) {
        Fail("--board wants a board number from 0 to 7, not '" + std::string(v) + "'");
        return std::nullopt;
      }
      options.board = uint32_t(*board);
    } else if (arg == "--boards") {
      if (!take(&v)) return std::nullopt;
      std::optional<uint64_t> boards = Unsigned(v, 8);
      if (!boards || *boards == 0) {
        Fail("--boards wants a number of boards from 1 to 8, not '" + std::string(v) + "'");
        return std::nullopt;
      }
      options.boards = uint32_t(*boards);
    } else if (arg == "--root") {
      if (!take(&v)) return std::nullopt;
      if (v.empty()) {
        Fail("--root wants a folder");
        return std::nullopt;
      }
      options.root = std::string(v);
      options.root_given = true;
    } else if (arg == "--real-time") {
      if (!flag()) return std::nullopt;
      options.virtual_time = false;
    } else if (arg == "--virtual-time") {
      if (!flag()) return std::nullopt;
      options.virtual_time = true;
    } else if (arg == "--driver-image") {
      if (!take(&v)) return std::nullopt;
      if (v.empty()) {
        Fail("--driver-image wants the path of a driver image (z4817ev.sys)");
        return std::nullopt;
      }
      options.driver_image = std::string(v);
    } else if (arg == "-v" || arg == "--verbose") {
      if (!flag()) return std::nullopt;
      options.verbose = true;
    } else if (arg == "--sim-fault") {
      if (!take(&v)) return std::nullopt;
      options.faults.emplace_back(v);
    } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      Fail("unknown option '" + std::string(arg) + "' (see z4817 --help)");
      return std::nullopt;
    } else if (!commanded) {
      bool known = false;
      for (const char* name : kCommands) known = known || arg == name;
      if (!known) {
        Fail("unknown command '" + std::string(arg) +
             "' (commands: info list-formats capture stats ctrl standard version serial "
             "eeprom registry)");
        return std::nullopt;
      }
      options.command = std::string(arg);
      commanded = true;
    } else {
      options.operands.emplace_back(arg);
    }
  }
  if (options.board >= options.boards) {
    Fail("there is no board " + std::to_string(options.board) + ": " +
         std::to_string(options.boards) + " board" + (options.boards == 1 ? "" : "s") +
         " on the bus (boards 0.." + std::to_string(options.boards - 1) + ", see --boards)");
    return std::nullopt;
  }
  return options;
}

}  // namespace z4817::tool
