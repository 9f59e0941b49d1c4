// Command-line parsing: short, predictable options, one clear line for anything wrong.
#include "args.h"

#include "commands.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <algorithm>
#include <cctype>

namespace z4817::tool {

namespace {

// Each command with its one-line synopsis and its own help: what `z4817 help COMMAND` and
// `z4817 COMMAND --help` print.
struct CommandHelp {
  const char* name;
  const char* synopsis;
  const char* text;
};

constexpr CommandHelp kCommands[] = {
    {"info", "info",
     "Boards, filters, firmware and board versions, serial numbers and each channel's\n"
     "standard and sizes.\n"},
    {"list-formats", "list-formats [-c C]",
     "Every format, size and frame interval a channel offers (default channel 1).\n"},
    {"capture", "capture [-c C] [-f F] [-s WxH] [-r R] [-n N | -d S] -o PATH [-y]",
     "Streams channels to files. See \"Capture options\" in z4817 --help; in short:\n"
     "  -o PATH     .y4m (UYVY YUY2 YV16 Y800), .mjpeg (MJPG), .rgb (RGB24 RGB32), .mkv\n"
     "              (any format, at the driver's times) or .png;\n"
     "              - streams one channel to standard output (messages go to stderr);\n"
     "              a device (/dev/null, a FIFO) is written as given\n"
     "  --container mkv   what - and devices carry (also y4m, mjpeg, rgb)\n"
     "  -y          replace output files that exist (otherwise they are refused)\n"
     "  --snapshot P.png, --contact-sheet P.png, --mosaic F.mkv, --no-progress\n"
     "Ctrl-C or SIGTERM stops the capture; the files keep whole frames only.\n"},
    {"stats", "stats [-c C] [-f F] [-s WxH] [-r R] [-n N | -d S]",
     "Streams without files and reports frames and dropped frames (default: all channels,\n"
     "2 s).\n"},
    {"ctrl", "ctrl [-c C] [NAME[=VALUE]...]",
     "Lists or sets picture controls: brightness, contrast, saturation, hue, color.\n"},
    {"standard", "standard [-c C] [NTSC|PAL]",
     "Shows or sets the video standard of channels.\n"},
    {"version", "version", "Firmware, board and driver version numbers.\n"},
    {"serial", "serial", "The board's serial number.\n"},
    {"eeprom", "eeprom read|write|verify FILE --key N [-y] [--force]",
     "read takes a backup of the FX2 boot EEPROM (8192 bytes) into FILE, checked by the\n"
     "driver's compare; write puts FILE into the EEPROM and reads it back; verify compares.\n"
     "All need the maintenance key: --key 60413. A write asks first unless -y, and takes\n"
     "only an 8192-byte image with the serial number record at 0x1FF0 (AA BB CC DD ...)\n"
     "unless --force.\n"},
    {"registry", "registry [NAME[=VALUE]...]",
     "Shows or sets the driver's parameters: PALDefault, MONODefault, FDECDefault,\n"
     "Deinterlace, PreviewMode.\n"},
    {"help", "help [COMMAND]", "This text, or the help of one command.\n"},
};

// Options by their long name, with the short letter of those that have one and whether they
// take a value; suggestions for mistyped options come from here.
struct OptionName {
  const char* name;
  char letter;
  bool value;
};

constexpr OptionName kOptionNames[] = {
    {"--channel", 'c', true},   {"--format", 'f', true},     {"--size", 's', true},
    {"--rate", 'r', true},      {"--count", 'n', true},      {"--duration", 'd', true},
    {"--output", 'o', true},    {"--snapshot", 0, true},     {"--contact-sheet", 0, true},
    {"--no-progress", 0, false}, {"--key", 0, true},         {"--yes", 'y', false},
    {"--json", 0, false},       {"--board", 'b', true},      {"--boards", 0, true},
    {"--root", 0, true},        {"--real-time", 0, false},   {"--virtual-time", 0, false},
    {"--verbose", 'v', false},  {"--help", 'h', false},      {"--version", 0, false},
    {"--sim-fault", 0, true},   {"--force", 0, false},       {"--timestamps", 0, true},
    {"--container", 0, true},   {"--mosaic", 0, true},
};

size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The closest of `names` to `text` when it is close enough to be a slip of the keyboard.
template <typename Names, typename NameOf>
std::string Closest(std::string_view text, const Names& names, NameOf name_of) {
  std::string best;
  size_t best_distance = text.size() <= 4 ? 2 : 3;
  for (const auto& entry : names) {
    std::string_view name = name_of(entry);
    size_t distance = Distance(text, name);
    if (distance < best_distance ||
        (name.size() > text.size() && name.substr(0, text.size()) == text && text.size() >= 4)) {
      best = std::string(name);
      best_distance = std::min(distance, best_distance);
    }
  }
  return best;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const CommandHelp* FindCommand(std::string_view name) {
  for (const CommandHelp& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

bool Fail(const std::string& message) {
  Error(message, kExitUsage);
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
  if (Lower(text) == "all") {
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
      "  eeprom read FILE        back the FX2 boot EEPROM up into FILE (8192 bytes)\n"
      "  eeprom write FILE       write an 8192-byte image with its serial number record into\n"
      "                          the FX2 boot EEPROM (--force: any image up to 8192 bytes)\n"
      "  eeprom verify FILE      compare the FX2 boot EEPROM with FILE\n"
      "                          (all need the maintenance key: --key 60413)\n"
      "  registry [NAME[=VALUE]...]\n"
      "                          show or set the driver's parameters: PALDefault,\n"
      "                          MONODefault, FDECDefault, Deinterlace, PreviewMode\n"
      "  help [COMMAND]          this text, or one command's (also: COMMAND --help)\n"
      "\n"
      "Capture options:\n"
      "  -c, --channel C         1, 2, 3, 4, several (1,3) or all (capture: 1; stats: all)\n"
      "  -f, --format F          UYVY YUY2 YV16 Y800 MJPG RGB24 RGB32 (default UYVY), in any\n"
      "                          case; ffmpeg's names too: uyvy422 yuyv422 yuv422p gray bgr24\n"
      "                          bgr0, and v4l2's YUYV GREY\n"
      "  -s, --size WxH          NTSC 640x480 640x240 320x240, PAL 704x576 704x288 352x288\n"
      "                          (default: the largest of the channel's standard)\n"
      "  -r, --rate R            frames a second: NTSC 30 15 10 6, PAL 25 12.5 8.33 5; or\n"
      "                          30000/1001, 40ms, or an interval in 100 ns units (333667)\n"
      "  -n, --count N           frames per channel\n"
      "  -d, --duration S        seconds (default 5 when neither is given)\n"
      "  -o, --output PATH       .y4m (UYVY YUY2 YV16 Y800), .mjpeg (MJPG), .rgb (RGB24\n"
      "                          RGB32; the ffmpeg command is printed), .mkv (any format,\n"
      "                          each frame at the driver's time, drops as gaps) or .png (a\n"
      "                          PNG a frame); with several channels PATH-chN.ext, or a folder;\n"
      "                          - writes one channel to standard output (messages go to\n"
      "                          stderr), a device or FIFO is written as given. An existing\n"
      "                          file is refused unless -y\n"
      "      --container C       y4m, mjpeg, rgb or mkv: what - and devices carry, and the\n"
      "                          extension a PATH without one gets (-o - --container mkv)\n"
      "      --snapshot P.png    the first frame of each channel as PNG (P-chN.png if several)\n"
      "      --timestamps P.txt  each frame's presentation time from the driver (100 ns),\n"
      "                          picture number, dropped-frame count and arrival time (100 ns\n"
      "                          after the first frame), a line a frame (P-chN.txt if several)\n"
      "      --contact-sheet P.png\n"
      "                          the last frame of each channel side by side, 2x2\n"
      "      --mosaic FILE       the four channels as one 2x2 video, labelled, .y4m or .mkv\n"
      "      --no-progress       no progress line on a terminal, no status line a second\n"
      "                          elsewhere\n"
      "\n"
      "Other options:\n"
      "      --key N             the EEPROM maintenance key (eeprom needs it)\n"
      "  -y, --yes               replace existing output files; do not ask before writing\n"
      "                          the EEPROM\n"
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
      "  -h, --help              this text (after a command: that command's help)\n"
      "      --version           the tool's version\n"
      "Short options take their value glued or apart (-n5, -n 5); long ones --opt=V or apart.\n"
      "\n"
      "Examples:\n"
      "  z4817 capture -c all -f MJPG -d 10 -o /tmp/cam.mjpeg\n"
      "  z4817 capture -c 2 -f YUY2 -s 320x240 -r 10 -n 50 -o ch2.y4m\n"
      "  z4817 ctrl -c 1 brightness=20 hue=-10\n"
      "  z4817 capture -c 1 -s 320x240 -o - | ffplay -\n"
      "\n"
      "Exit codes:\n"
      "  0  done\n"
      "  1  the request failed: the board or driver said no, a file could not be written\n"
      "  2  bad usage: nothing was done\n"
      "  3  a board did not start, or the driver left memory behind\n"
      "With --json, a failure prints {\"error\": ..., \"errors\": [...], \"exit_code\": N} on\n"
      "stdout.\n");
}

void PrintCommandHelp(FILE* out, std::string_view name) {
  const CommandHelp* command = FindCommand(name);
  if (command == nullptr) return;
  std::fprintf(out, "usage: z4817 %s [OPTIONS]\n\n%s\nSee z4817 --help for every option and the exit codes.\n",
               command->synopsis, command->text);
}

std::optional<Options> ParseArguments(int argc, char** argv) {
  // Glued short options are taken apart first: -n1 is -n 1, -o/tmp/x is -o /tmp/x, -yv is -y -v.
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    const bool short_option = arg.size() > 2 && arg[0] == '-' && arg[1] != '-' &&
                              std::isalpha(static_cast<unsigned char>(arg[1]));
    auto letter_option = [](char letter) -> const OptionName* {
      for (const OptionName& option : kOptionNames) {
        if (option.letter == letter) return &option;
      }
      return nullptr;
    };
    const OptionName* first = short_option ? letter_option(arg[1]) : nullptr;
    bool all_flags = short_option;
    for (char letter : short_option ? arg.substr(1) : std::string_view()) {
      const OptionName* option = letter_option(letter);
      all_flags = all_flags && option != nullptr && !option->value;
    }
    if (first == nullptr || (!first->value && !all_flags)) {
      args.emplace_back(arg);
    } else if (first->value) {
      args.push_back(std::string(arg.substr(0, 2)));
      args.emplace_back(arg.substr(2));
    } else {
      for (char letter : arg.substr(1)) args.push_back(std::string("-") + letter);
    }
  }
  Options options;
  bool commanded = false;
  bool help = false;
  const int count = int(args.size());
  for (int i = 0; i < count; i++) {
    std::string_view arg = args[i];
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
      if (i + 1 >= count) return Fail(std::string(arg) + " needs a value (see z4817 --help)");
      *out = args[++i];
      return true;
    };
    auto flag = [&]() {
      if (has_inline) return Fail(std::string(arg) + " takes no value");
      return true;
    };
    std::string_view v;
    if (arg == "-h" || arg == "--help") {
      if (!flag()) return std::nullopt;
      help = true;
    } else if (arg == "--version") {
      if (!flag()) return std::nullopt;
      std::printf("z4817 %s\n", Z4817_TOOL_VERSION);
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
    } else if (arg == "--container") {
      if (!take(&v)) return std::nullopt;
      std::string name = Lower(v);
      if (!name.empty() && name[0] == '.') name.erase(0, 1);
      if (name == "matroska") name = "mkv";
      if (name != "y4m" && name != "mjpeg" && name != "rgb" && name != "mkv") {
        Fail("--container wants y4m, mjpeg, rgb or mkv, not '" + std::string(v) + "'");
        return std::nullopt;
      }
      options.container = name;
    } else if (arg == "--timestamps") {
      if (!take(&v)) return std::nullopt;
      options.timestamps = std::string(v);
    } else if (arg == "--contact-sheet") {
      if (!take(&v)) return std::nullopt;
      options.contact_sheet = std::string(v);
    } else if (arg == "--mosaic") {
      if (!take(&v)) return std::nullopt;
      options.mosaic = std::string(v);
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
    } else if (arg == "--force") {
      if (!flag()) return std::nullopt;
      options.force = true;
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
      std::string why;
      std::optional<SimFault> fault = ParseSimFault(v, &why);
      if (!fault) {
        Fail("--sim-fault: " + why);
        return std::nullopt;
      }
      options.faults.push_back(*fault);
    } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      std::string guess = Closest(arg, kOptionNames,
                                  [](const OptionName& o) { return std::string_view(o.name); });
      Fail("unknown option '" + std::string(arg) + "' (" +
           (guess.empty() ? "" : "did you mean " + guess + "? ") + "see z4817 --help)");
      return std::nullopt;
    } else if (!commanded) {
      std::string name = Lower(arg);
      if (FindCommand(name) == nullptr) {
        std::string guess = Closest(name, kCommands,
                                    [](const CommandHelp& c) { return std::string_view(c.name); });
        Fail("unknown command '" + std::string(arg) + "' (" +
             (guess.empty() ? "" : "did you mean " + guess + "? ") +
             "commands: info list-formats capture stats ctrl standard version serial "
             "eeprom registry)");
        return std::nullopt;
      }
      options.command = name;
      commanded = true;
    } else {
      options.operands.emplace_back(arg);
    }
  }
  if (options.command == "help" || help) {
    std::string topic = options.command == "help"
                            ? (options.operands.empty() ? "" : Lower(options.operands[0]))
                            : options.command;
    if (options.command == "help" && options.operands.size() > 1) {
      Fail("help takes one command, not '" + options.operands[1] + "'");
      return std::nullopt;
    }
    if (!topic.empty() && FindCommand(topic) == nullptr) {
      Fail("no help on '" + topic + "': it is not a command (see z4817 --help)");
      return std::nullopt;
    }
    if (topic.empty()) {
      PrintUsage(stdout);
    } else {
      PrintCommandHelp(stdout, topic);
    }
    std::exit(0);
  }
  // Commands that take no operand say so rather than ignore one.
  static const char* const kNoOperands[] = {"", "info", "list-formats", "capture", "stats",
                                            "version", "serial"};
  for (const char* name : kNoOperands) {
    if (options.command == name && !options.operands.empty()) {
      Fail((options.command.empty() ? std::string("unexpected argument '")
                                    : options.command + " takes no argument '") +
           options.operands[0] + "' (see z4817 " +
           (options.command.empty() ? std::string("--help") : "help " + options.command) + ")");
      return std::nullopt;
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
