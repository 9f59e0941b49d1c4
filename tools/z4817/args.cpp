// Command-line parsing. CLI11 takes the command line apart: options anywhere, glued short
// options (-n5, -o/tmp/x, -yv), --opt=V, commands in any case. What stays the tool's own is the
// wording: one clear line for anything wrong, with a suggestion when a name is close, the usage
// text and each command's help.
#include "args.h"

#include <CLI/CLI.hpp>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "commands.h"

namespace z4817::tool {

namespace {

// Each command with its one-line synopsis and its own help: what `z4817 help COMMAND` and
// `z4817 COMMAND --help` print.
struct CommandHelp {
  // The word CLI11 matches as a subcommand, which FindCommand and the unknown-command guess also
  // compare against.
  const char* name;
  // The usage form shown by PrintCommandHelp, with text as the help printed under it.
  const char* synopsis;
  const char* text;
};

// The Parser registers a subcommand for each entry in this order, and Closest searches it for
// unknown command words.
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
    {"serve", "serve",
     "Keeps the machine up until Ctrl-C or SIGTERM and serves info, list-formats, ctrl,\n"
     "standard, version, serial, capture and stats on the same root through it.\n"},
    {"help", "help [COMMAND]", "This text, or the help of one command.\n"},
};

// A complaint about the command line: the one line that says what is wrong.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Levenshtein distance with a single rolling row. Before row j is updated it holds the distance
// between a's first i-1 characters and b's first j; diagonal keeps the old row[j-1]. For example,
// "captur" to "capture" is 1 (one insertion), and "stast" to "stats" is 2 (two substitutions,
// since swaps are not a single step).
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      // Takes the cheapest of a deletion, an insertion, or a substitution that costs nothing when
      // the characters match.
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
  // The bound is exclusive: texts of up to 4 characters accept names 1 edit away and longer ones
  // accept 2. So "ifno" against "info" (distance 2) gets no guess, while "captue" against
  // "capture" (distance 1) does.
  size_t best_distance = text.size() <= 4 ? 2 : 3;
  for (const auto& entry : names) {
    std::string_view name = name_of(entry);
    size_t distance = Distance(text, name);
    // A name also qualifies, at any distance, when a text of at least 4 characters is a prefix of
    // it. "list-form" gives "list-formats" even at distance 3. A later prefix match replaces an
    // earlier one, and best_distance keeps the minimum, so a later name that is not a prefix needs
    // strictly fewer edits.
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
  // std::tolower is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const CommandHelp* FindCommand(std::string_view name) {
  for (const CommandHelp& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Accepts only a whole unsigned number, decimal or with a 0x/0X prefix for hexadecimal, at most
// max. More than 20 characters is refused up front, since the largest 64-bit value has 20 decimal
// digits. For example "0x1F" gives 31 and "12ab" gives nothing.
std::optional<uint64_t> Unsigned(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  // Base 16 needs something after "0x". A bare "0x" is read in base 10, stops at the 'x' and then
  // fails the whole-text check.
  int base = copy.size() > 2 && copy[0] == '0' && (copy[1] == 'x' || copy[1] == 'X') ? 16 : 10;
  // Signs are refused here because strtoull would accept "-1" and wrap it to a huge value.
  if (copy[0] == '-' || copy[0] == '+') return std::nullopt;
  unsigned long long value = std::strtoull(copy.c_str(), &end, base);
  // errno catches overflow (ERANGE), end catches trailing characters, and max is the caller's
  // range.
  if (errno != 0 || end != copy.c_str() + copy.size() || value > max) return std::nullopt;
  return value;
}

// Turns the user's channels 1 to 4 into indexes 0 to 3, in the order given; "all" in any case
// gives all four. For example "3,1" gives {2, 0}. An empty item such as the middle of "1,,2" fails
// Unsigned, while a trailing comma in "1," ends the loop and gives {0}.
std::vector<uint32_t> Channels(std::string_view text) {
  if (Lower(text) == "all") return {0, 1, 2, 3};
  std::vector<uint32_t> channels;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The cap of 1000 only bounds the parse; the 1 to 4 range check below does the real limiting.
    std::optional<uint64_t> number = Unsigned(item, 1000);
    if (!number || *number < 1 || *number > 4) {
      throw Usage("--channel takes 1, 2, 3, 4 or all (several as 1,3), not '" +
                  std::string(item) + "'");
    }
    // A repeated channel is refused rather than captured twice.
    for (uint32_t existing : channels) {
      if (existing == *number - 1) {
        throw Usage("--channel names channel " + std::to_string(*number) + " twice");
      }
    }
    channels.push_back(uint32_t(*number - 1));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  // Reached only when the text itself is empty.
  if (channels.empty()) throw Usage("--channel takes 1, 2, 3, 4 or all");
  return channels;
}

// Splits at the first x or X: "640x480" gives {640, 480}. A part that is 0, missing or not a
// number is refused, so "640" and "0x480" (width "0") both fail.
std::pair<uint32_t, uint32_t> Size(const std::string& text) {
  size_t x = text.find_first_of("xX");
  std::optional<uint64_t> w, h;
  if (x != std::string::npos) {
    w = Unsigned(std::string_view(text).substr(0, x), 100000);
    h = Unsigned(std::string_view(text).substr(x + 1), 100000);
  }
  if (!w || !h || *w == 0 || *h == 0) {
    throw Usage("--size wants WIDTHxHEIGHT, e.g. 640x480, not '" + text + "'");
  }
  return {uint32_t(*w), uint32_t(*h)};
}

// Takes any form strtod reads, such as "2.5" or "1e2", in the range above 0 up to 86400 (one day).
// NaN, infinity and trailing characters are refused.
double Seconds(const std::string& text) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > 86400) {
    throw Usage("--duration wants seconds, more than 0 and at most 86400, not '" + text + "'");
  }
  return seconds;
}

// Case-insensitive, with one leading dot allowed and "matroska" read as "mkv": ".MKV" gives "mkv".
std::string Container(const std::string& text) {
  std::string name = Lower(text);
  if (!name.empty() && name[0] == '.') name.erase(0, 1);
  if (name == "matroska") name = "mkv";
  if (name != "y4m" && name != "mjpeg" && name != "rgb" && name != "mkv") {
    throw Usage("--container wants y4m, mjpeg, rgb or mkv, not '" + text + "'");
  }
  return name;
}

// A number from `low` to `high`, or the complaint `wants`.
uint64_t Number(const std::string& text, uint64_t low, uint64_t high, const std::string& wants) {
  // Unsigned enforces high as its cap and the check below enforces low, so the message covers both
  // ends.
  std::optional<uint64_t> number = Unsigned(text, high);
  if (!number || *number < low) throw Usage(wants + ", not '" + text + "'");
  return *number;
}

// --http: "off", or ADDR:PORT with a numeric IPv4 address ("localhost" is 127.0.0.1) and a
// port from 0 (any free one) to 65535.
void HttpAddress(const std::string& text, Options* o) {
  const std::string wants = "--http wants ADDR:PORT (e.g. 127.0.0.1:8417) or off, not '" + text + "'";
  if (Lower(text) == "off") {
    o->http_off = true;
    return;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw Usage(wants);
  std::string host = text.substr(0, colon);
  std::optional<uint64_t> port = Unsigned(std::string_view(text).substr(colon + 1), 65535);
  if (!port) throw Usage(wants);
  if (Lower(host) == "localhost") host = "127.0.0.1";
  in_addr parsed{};
  // inet_pton with AF_INET accepts only a dotted IPv4 address, so host names other than localhost
  // are refused.
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) throw Usage(wants);
  // The browser's Host header must name the address: "any address" names none.
  if (parsed.s_addr == htonl(INADDR_ANY)) {
    throw Usage("--http wants the address the browser will use, not 0.0.0.0");
  }
  // A valid address also clears http_off, so the last --http on the line decides.
  o->http_off = false;
  o->http_host = host;
  o->http_port = uint16_t(*port);
}

std::string NotEmpty(const std::string& text, const char* complaint) {
  if (text.empty()) throw Usage(complaint);
  return text;
}

constexpr const char* kCaptureOptions = "Capture options";
constexpr const char* kOtherOptions = "Other options";
// PrintOptions prints only the capture and other groups, so options in this group are parsed but
// never listed.
constexpr const char* kHidden = "";  // testing aids, left out of --help

// The options and what each does to Options. Adding one is one line in the constructor: its
// names, the name of its value in --help (a flag has none), its --help group and text (lines
// after the first are indented under it), and what it sets.
class Parser {
 public:
  // `o` may be null when only the usage text is wanted.
  explicit Parser(Options* options) : app_("", "z4817"), o_(options ? options : &unused_) {
    app_.set_help_flag();
    // Each callback captures this pointer by value and runs while CLI11 parses. A Usage thrown
    // there stops the parse at that option and is caught in Parse.
    Options* const o = o_;
    Value("-c,--channel", "C", kCaptureOptions,
          "1, 2, 3, 4, several (1,3) or all (capture: 1; stats: all)",
          [o](const std::string& v) { o->channels = Channels(v); });
    Value("-f,--format", "F", kCaptureOptions,
          "UYVY YUY2 YV16 Y800 MJPG RGB24 RGB32 (default UYVY), in any\n"
          "case; ffmpeg's names too: uyvy422 yuyv422 yuv422p gray bgr24\n"
          "bgr0, and v4l2's YUYV GREY",
          [o](const std::string& v) { o->format = Format(v); });
    Value("-s,--size", "WxH", kCaptureOptions,
          "NTSC 640x480 640x240 320x240, PAL 704x576 704x288 352x288\n"
          "(default: the largest of the channel's standard)",
          [o](const std::string& v) { o->size = Size(v); });
    Value("-r,--rate", "R", kCaptureOptions,
          "frames a second: NTSC 30 15 10 6, PAL 25 12.5 8.33 5; or\n"
          "30000/1001, 40ms, or an interval in 100 ns units (333667)",
          [o](const std::string& v) { o->rate_text = v; });
    Value("-n,--count", "N", kCaptureOptions, "frames per channel",
          [o](const std::string& v) {
            // Frame counts run from 1 to 100,000,000.
            o->count = Number(v, 1, 100000000, "--count wants a number of frames from 1");
          });
    Value("-d,--duration", "S", kCaptureOptions, "seconds (default 5 when neither is given)",
          [o](const std::string& v) { o->duration = Seconds(v); });
    Value("-o,--output", "PATH", kCaptureOptions,
          ".y4m (UYVY YUY2 YV16 Y800), .mjpeg (MJPG), .rgb (RGB24\n"
          "RGB32; the ffmpeg command is printed), .mkv (any format,\n"
          "each frame at the driver's time, drops as gaps) or .png (a\n"
          "PNG a frame); with several channels PATH-chN.ext, or a folder;\n"
          "- writes one channel to standard output (messages go to\n"
          "stderr), a device or FIFO is written as given. An existing\n"
          "file is refused unless -y",
          [o](const std::string& v) { o->output = v; });
    Value("--container", "C", kCaptureOptions,
          "y4m, mjpeg, rgb or mkv: what - and devices carry, and the\n"
          "extension a PATH without one gets (-o - --container mkv)",
          [o](const std::string& v) { o->container = Container(v); });
    Value("--snapshot", "P.png", kCaptureOptions,
          "the first frame of each channel as PNG (P-chN.png if several)",
          [o](const std::string& v) { o->snapshot = v; });
    Value("--timestamps", "P.txt", kCaptureOptions,
          "each frame's presentation time from the driver (100 ns),\n"
          "picture number, dropped-frame count and arrival time (100 ns\n"
          "after the first frame), a line a frame (P-chN.txt if several)",
          [o](const std::string& v) { o->timestamps = v; });
    Value("--contact-sheet", "P.png", kCaptureOptions,
          "the last frame of each channel side by side, 2x2",
          [o](const std::string& v) { o->contact_sheet = v; });
    Value("--mosaic", "FILE", kCaptureOptions,
          "the four channels as one 2x2 video, labelled, .y4m or .mkv",
          [o](const std::string& v) { o->mosaic = v; });
    Flag("--no-progress", kCaptureOptions,
         "no progress line on a terminal, no status line a second\nelsewhere",
         [o] { o->progress = false; });
    Value("--key", "N", kOtherOptions, "the EEPROM maintenance key (eeprom needs it)",
          [o](const std::string& v) {
            // Any 32-bit value is taken here; the eeprom command judges the key.
            o->key = uint32_t(Number(v, 0, 0xFFFFFFFFull, "--key wants a number"));
          });
    Flag("-y,--yes", kOtherOptions,
         "replace existing output files; do not ask before writing\nthe EEPROM",
         [o] { o->yes = true; });
    // --force is still parsed but kept out of --help.
    Flag("--force", kHidden, "", [o] { o->force = true; });
    Flag("--json", kOtherOptions, "results as one JSON object on stdout",
         [o] { o->json = true; });
    Value("-b,--board", "B", kOtherOptions, "the board to talk to, 0.. (default 0)",
          [o](const std::string& v) {
            o->board = uint32_t(Number(v, 0, 7, "--board wants a board number from 0 to 7"));
          });
    Value("--boards", "N", kOtherOptions, "simulated boards on the bus, 1..8 (default 1)",
          [o](const std::string& v) {
            o->boards =
                uint32_t(Number(v, 1, 8, "--boards wants a number of boards from 1 to 8"));
            // boards_given lets ParseArguments check --board against --boards only when the latter
            // was given.
            o->boards_given = true;
          });
    Value("--root", "DIR", kOtherOptions,
          "the folder \\SystemRoot names: firmware, mode files and the\n"
          "registry (default: the per-user data folder, set up with the\n"
          "simulated board's firmware on first use)",
          [o](const std::string& v) {
            o->root = NotEmpty(v, "--root wants a folder");
            o->root_given = true;
          });
    Flag("--real-time", kOtherOptions, "wall-clock time (the default for capture and stats)",
         [o] { o->virtual_time = false; });
    Flag("--virtual-time", kOtherOptions,
         "simulated time, as fast as the machine runs (the default for\nthe other commands)",
         [o] { o->virtual_time = true; });
    Value("--driver-image", "PATH", kOtherOptions,
          "run this kernel image of the driver (z4817ev.sys, free or\n"
          "checked) instead of the driver built into the tool",
          [o](const std::string& v) {
            o->driver_image =
                NotEmpty(v, "--driver-image wants the path of a driver image (z4817ev.sys)");
          });
    Value("--http", "ADDR:PORT", kOtherOptions,
          "serve: the live view's address (default 127.0.0.1:8417;\n"
          "port 0 takes a free one; off: no live view)",
          [o](const std::string& v) { HttpAddress(v, o); });
    Flag("-v,--verbose", kOtherOptions, "show the driver's debug messages on stderr",
         [o] { o->verbose = true; });
    // This callback captures the parser rather than the Options, because help_ is a Parser member
    // that ParseArguments reads through Help().
    Flag("-h,--help", kOtherOptions, "this text (after a command: that command's help)",
         [this] { help_ = true; });
    // --version ends CLI11's parse with CallForVersion, which Parse catches to print this string
    // and exit.
    app_.set_version_flag("--version", "z4817 " Z4817_TOOL_VERSION, "the tool's version")
        ->group(kOtherOptions);
    // Each --sim-fault adds one fault; ParseSimFault says in why what was wrong with a word it
    // refuses.
    Value("--sim-fault", "WORD", kHidden, "", [o](const std::string& v) {
      std::string why;
      std::optional<SimFault> fault = ParseSimFault(v, &why);
      if (!fault) throw Usage("--sim-fault: " + why);
      o->faults.push_back(*fault);
    });

    // Words before any command that name none; each command's own words (its operands).
    app_.add_option("word", strays_);
    // At most one command. Extras are allowed so that unknown options collect in remaining()
    // instead of ending the parse, and Parse words them itself.
    app_.require_subcommand(0, 1);
    app_.allow_extras();
    for (const CommandHelp& command : kCommands) {
      CLI::App* sub = app_.add_subcommand(command.name, command.text);
      // ignore_case lets "INFO" match "info". fallthrough hands options given after the command to
      // the top-level app, and every command's words go into the same operands list.
      sub->ignore_case()->fallthrough();
      sub->add_option("operand", o->operands);
    }
  }

  // Fills Options from argv; throws Usage, or CLI11's errors it does not word itself.
  void Parse(int argc, char** argv);
  bool Help() const { return help_; }
  // The option lines of --help, group by group.
  void PrintOptions(FILE* out) const;

 private:
  // An option with one string value. trigger_on_parse runs take as soon as that value is parsed,
  // in command-line order.
  void Value(const char* names, const char* value_name, const char* group, const char* help,
             std::function<void(const std::string&)> take) {
    app_.add_option_function<std::string>(names, std::move(take), help)
        ->type_name(value_name)
        ->group(group)
        ->trigger_on_parse();
  }
  void Flag(const char* names, const char* group, const char* help, std::function<void()> set) {
    app_.add_flag_callback(names, std::move(set), help)
        ->group(group)
        ->trigger_on_parse()
        ->disable_flag_override();
  }
  // Wraps ParseFormat so that an unknown name becomes a Usage listing the accepted formats.
  static std::optional<PixelFormat> Format(const std::string& text) {
    std::optional<PixelFormat> format = ParseFormat(text);
    if (!format) {
      throw Usage("unknown format '" + text + "' (formats: UYVY YUY2 YV16 Y800 MJPG RGB24 RGB32)");
    }
    return format;
  }
  // The option `spelling` (-n, --count) names, or null.
  const CLI::Option* Find(std::string_view spelling) const;
  // The line for an option no one knows, with the closest name when one is close.
  std::string UnknownOption(const std::string& word) const;
  // The line for what CLI11 found wrong, in the tool's words.
  std::string Complaint(const CLI::ParseError& error, const std::vector<std::string>& args) const;

  CLI::App app_;
  Options unused_;
  // Points at the caller's Options, or at unused_ when the constructor was given null.
  Options* o_;
  bool help_ = false;
  // Positional words met before any command; the first of them is reported as an unknown command.
  std::vector<std::string> strays_;
};

// CLI11 keeps names without dashes, so this matches the exact "-x" or "--name" spelling against
// each non-positional option.
const CLI::Option* Parser::Find(std::string_view spelling) const {
  for (const CLI::Option* option : app_.get_options()) {
    if (option->get_positional()) continue;
    for (const std::string& name : option->get_snames()) {
      if (spelling == "-" + name) return option;
    }
    for (const std::string& name : option->get_lnames()) {
      if (spelling == "--" + name) return option;
    }
  }
  return nullptr;
}

std::string Parser::Complaint(const CLI::ParseError& error,
                              const std::vector<std::string>& args) const {
  // A value missing at the end of the line: the last word is the option that wanted it (the
  // last letter of a group of short options).
  if (!args.empty()) {
    // This is the original order, not the reversed one, so back() is the last word typed. In a
    // group such as "-yo" only the last letter can want a value, so "-yo" is looked up as "-o".
    std::string last = args.back();
    if (last.size() > 2 && last[0] == '-' && last[1] != '-') last = std::string("-") + last.back();
    const CLI::Option* option = Find(last);
    // expected_min above 0 means the option takes a value. For example "capture -o" gives "-o
    // needs a value (see z4817 --help)".
    if (option != nullptr && option->get_expected_min() > 0) {
      return last + " needs a value (see z4817 --help)";
    }
  }
  return error.what();
}

std::string Parser::UnknownOption(const std::string& word) const {
  // Drops any "=value", so "--formt=UYVY" is judged as "--formt". Only long names are candidates,
  // and "--formt" is 1 edit from "--format".
  const std::string arg = word.substr(0, word.find('='));
  std::vector<std::string> names;
  for (const CLI::Option* option : app_.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  std::string guess =
      Closest(arg, names, [](const std::string& name) { return std::string_view(name); });
  return "unknown option '" + arg + "' (" + (guess.empty() ? "" : "did you mean " + guess + "? ") +
         "see z4817 --help)";
}

void Parser::Parse(int argc, char** argv) {
  // Before CLI11 sees them: a flag given a value is refused (CLI11 would take --json=true), and
  // --opt= gives the option an empty value (CLI11 would take the next word instead).
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    // Only words starting with "--" that contain "=" are looked up, by the part before the "=".
    const CLI::Option* option = arg.rfind("--", 0) == 0 && equals != std::string::npos
                                    ? Find(std::string_view(arg).substr(0, equals))
                                    : nullptr;
    // expected_min of 0 marks a flag, so "--json=1" is refused here.
    if (option != nullptr && option->get_expected_min() == 0) {
      throw Usage(arg.substr(0, equals) + " takes no value");
    }
    // "--output=" becomes "--output" followed by an empty word, so the option gets an empty value
    // instead of swallowing the next word.
    if (option != nullptr && equals + 1 == arg.size()) {
      args.push_back(arg.substr(0, equals));
      args.emplace_back();
    } else {
      args.push_back(arg);
    }
  }
  // CLI11 stops at a bad value, a missing one or --version; an unknown option it passed on the
  // way was given first, and is the one told.
  try {
    // CLI11's vector overload takes the arguments in reverse order, popping them from the back,
    // hence rbegin and rend.
    app_.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::CallForVersion& version) {
    // A word in remaining() is an unknown option met before the point where CLI11 stopped, so it
    // is reported ahead of whatever stopped it. Otherwise --version prints its line and exits with
    // 0.
    if (!app_.remaining().empty()) throw Usage(UnknownOption(app_.remaining().front()));
    std::printf("%s\n", version.what());
    std::exit(0);
  } catch (const CLI::ParseError& error) {
    if (!app_.remaining().empty()) throw Usage(UnknownOption(app_.remaining().front()));
    // A ParseError is reworded by Complaint, for example a value missing at the end of the line.
    throw Usage(Complaint(error, args));
  } catch (const Usage&) {
    // A Usage thrown by an option's callback is re-thrown unchanged unless an earlier unknown
    // option takes priority.
    if (!app_.remaining().empty()) throw Usage(UnknownOption(app_.remaining().front()));
    throw;
  }
  // With at most one command allowed, this leaves command empty when none was given.
  for (const CLI::App* sub : app_.get_subcommands()) o_->command = sub->get_name();

  // Of an unknown option and a word that names no command, the first one given is told.
  auto position = [&](const std::string& word) {
    // The index of the first equal word in args; a word not found gives args.size() and so sorts
    // last.
    return size_t(std::find(args.begin(), args.end(), word) - args.begin());
  };
  std::vector<std::string> unknown = app_.remaining();
  // Words CLI11 leaves as operands that are still meant as options (---json); a dash and a
  // digit is a number (hue -5).
  for (const std::vector<std::string>* words : {&strays_, &o_->operands}) {
    for (const std::string& word : *words) {
      // A single "-" (standard output) and a dash followed by a digit such as "-5" stay operands.
      if (word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1]))) {
        unknown.push_back(word);
      }
    }
  }
  std::sort(unknown.begin(), unknown.end(), [&](const std::string& a, const std::string& b) {
    return position(a) < position(b);
  });
  // The unknown option is reported when there is no stray word or when it was typed before the
  // first one.
  const bool option_first =
      !unknown.empty() && (strays_.empty() || position(unknown[0]) < position(strays_[0]));
  if (option_first) throw Usage(UnknownOption(unknown[0]));
  if (!strays_.empty()) {
    const std::string& word = strays_[0];
    // The word is lowercased before the guess, so "Captur" suggests "capture".
    std::string guess = Closest(Lower(word), kCommands,
                                [](const CommandHelp& c) { return std::string_view(c.name); });
    throw Usage("unknown command '" + word + "' (" +
                (guess.empty() ? "" : "did you mean " + guess + "? ") +
                "commands: info list-formats capture stats ctrl standard version serial "
                "eeprom registry)");
  }
}

void Parser::PrintOptions(FILE* out) const {
  // Options in any other group, including the hidden ones, are skipped.
  for (const char* group : {kCaptureOptions, kOtherOptions}) {
    std::fprintf(out, "%s:\n", group);
    for (const CLI::Option* option : app_.get_options()) {
      if (option->get_group() != group) continue;
      std::string line = "  ";
      const auto& shorts = option->get_snames();
      const auto& longs = option->get_lnames();
      // Options without a short name get four spaces, so long names line up: "  -c, --channel C"
      // and "      --container C". A line shorter than 26 characters is padded to column 26; a
      // longer one puts its description on the next line, indented 26.
      line += shorts.empty() ? "    " : "-" + shorts[0] + (longs.empty() ? "  " : ", ");
      if (!longs.empty()) line += "--" + longs[0];
      if (option->get_expected_min() > 0) line += " " + option->get_type_name();
      constexpr size_t kColumn = 26;
      line += line.size() < kColumn ? std::string(kColumn - line.size(), ' ')
                                    : "\n" + std::string(kColumn, ' ');
      for (char c : option->get_description()) {
        line += c;
        // Each newline in a description is followed by 26 spaces, so later lines sit under the
        // first.
        if (c == '\n') line += std::string(kColumn, ' ');
      }
      std::fprintf(out, "%s\n", line.c_str());
    }
    if (group == kCaptureOptions) std::fprintf(out, "\n");
  }
}

}  // namespace

// For board 3 and boards 2 this gives "there is no board 3: 2 boards on the bus (boards 0..1, see
// --boards)".
std::string NoSuchBoard(uint32_t board, uint32_t boards) {
  return "there is no board " + std::to_string(board) + ": " + std::to_string(boards) +
         " board" + (boards == 1 ? "" : "s") + " on the bus (boards 0.." +
         std::to_string(boards - 1) + ", see --boards)";
}

void PrintUsage(FILE* out) {
  // The parser is built only for its option lines, so its callbacks would write into its own
  // unused Options.
  Parser parser(nullptr);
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
      "  serve                   keep the machine up; the other commands on the root use it\n"
      "  registry [NAME[=VALUE]...]\n"
      "                          show or set the driver's parameters: PALDefault,\n"
      "                          MONODefault, FDECDefault, Deinterlace, PreviewMode\n"
      "  help [COMMAND]          this text, or one command's (also: COMMAND --help)\n"
      "\n");
  parser.PrintOptions(out);
  std::fprintf(out,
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
  // A name that is not a command prints nothing; ParseArguments refuses such names before calling
  // this.
  if (command == nullptr) return;
  std::fprintf(out, "usage: z4817 %s [OPTIONS]\n\n%s\nSee z4817 --help for every option and the exit codes.\n",
               command->synopsis, command->text);
}

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  Parser parser(&options);
  try {
    parser.Parse(argc, argv);
    if (options.command == "help" || parser.Help()) {
      // "help capture" takes the lowercased operand, "capture --help" takes the command, and a
      // bare "help" or "--help" leaves the topic empty, which prints the full usage.
      std::string topic = options.command == "help"
                              ? (options.operands.empty() ? "" : Lower(options.operands[0]))
                              : options.command;
      // help takes at most one operand; a second one is refused by name.
      if (options.command == "help" && options.operands.size() > 1) {
        throw Usage("help takes one command, not '" + options.operands[1] + "'");
      }
      if (!topic.empty() && FindCommand(topic) == nullptr) {
        throw Usage("no help on '" + topic + "': it is not a command (see z4817 --help)");
      }
      if (topic.empty()) {
        PrintUsage(stdout);
      } else {
        PrintCommandHelp(stdout, topic);
      }
      // Help of either kind ends the process with 0 here, so the checks below run only for real
      // commands.
      std::exit(0);
    }
    // Commands that take no operand say so rather than ignore one.
    static const char* const kNoOperands[] = {"", "info", "list-formats", "capture", "stats",
                                              "version", "serial", "serve"};
    // Commands not listed here (ctrl, standard, eeprom, registry, help) take operands. The first
    // operand of any other command is named in the message.
    for (const char* name : kNoOperands) {
      if (options.command == name && !options.operands.empty()) {
        throw Usage((options.command.empty() ? std::string("unexpected argument '")
                                             : options.command + " takes no argument '") +
                    options.operands[0] + "' (see z4817 " +
                    (options.command.empty() ? std::string("--help")
                                             : "help " + options.command) +
                    ")");
      }
    }
    // Without --boards the machine may be a service's with more: checked once it is known.
    if (options.boards_given && options.board >= options.boards) {
      throw Usage(NoSuchBoard(options.board, options.boards));
    }
  } catch (const Usage& usage) {
    // Every Usage from parsing or from the checks above ends here with the usage exit code, and
    // the caller gets no Options.
    Error(usage.what(), kExitUsage);
    return std::nullopt;
  }
  return options;
}

}  // namespace z4817::tool
