// info, list-formats, ctrl, standard, version, serial, eeprom and registry.
#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "hosted_kernel.h"
#include "json.h"
#include "output.h"
#include "ks_client.h"
#include "machine.h"
#include "sim/board.h"

namespace z4817::tool {

namespace {

// The driver's vendor method set: single mode fields and the board's maintenance.
const GUID kModeItemSet = {0xC9C5121F, 0x0B7F, 0x4694,
                           {0x90, 0x90, 0x21, 0x77, 0xD0, 0x3A, 0x07, 0x20}};
// Method ids within kModeItemSet used by this file. Each id goes both into the record header,
// through Identify, and into the id argument of CallMethod, so the two always name the same
// method.
constexpr ULONG kMethodWriteEeprom = 5;
constexpr ULONG kMethodVerifyEeprom = 6;
constexpr ULONG kMethodGetVersion = 7;
constexpr ULONG kMethodGetSerial = 8;
// Largest image the request record can carry, and the exact size a write needs without --force.
// LoadEepromImage rejects larger files, so copying an image into EepromRequest::data stays in
// bounds.
constexpr uint32_t kEepromBytes = 8192;
// Offset of the four serial-record bytes that CheckEeprom looks for. A full 8192-byte image covers
// 0x1FF0 to 0x1FF3.
constexpr uint32_t kSerialRecord = 0x1FF0;

// The method records as a client lays them out (little-endian, x86-64).
#pragma pack(push, 4)
struct VersionRequest {
  // The 24-byte header holds the KSMETHOD that Identify copies in. The selector (0 to 3) chooses
  // which value is asked for, and the answer comes back in value within the same buffer.
  uint8_t header[24];
  uint32_t selector;
  uint32_t value;
};
// The serial comes back in serial. The trailing field pads the record to 32 bytes, the same size
// as VersionRequest.
struct SerialRequest {
  uint8_t header[24];
  uint32_t serial;
  uint32_t alignment;
};
// Laid out byte for byte as 24 + 4 + 8192 = 8220, so length sits at 8220, result at 8224 and the
// padding brings the record to 8232. Packing to 4 keeps the compiler from adding any gap.
struct EepromRequest {
  uint8_t header[24];
  uint32_t key;
  uint8_t data[kEepromBytes];
  uint32_t length;
  int32_t result;
  uint32_t alignment;
};
#pragma pack(pop)
// These asserts pin the byte layout that RunEeprom relies on when it passes
// offsetof(EepromRequest, result) and sizeof(EepromRequest) as call sizes. A changed field size
// fails the build instead of shifting the records.
static_assert(sizeof(VersionRequest) == 32);
static_assert(sizeof(SerialRequest) == 32);
static_assert(sizeof(EepromRequest) == 8232);
// A write call sends only the first 8224 bytes, leaving out result and padding. A verify call
// sends all 8232 bytes so that result can come back.
static_assert(offsetof(EepromRequest, length) == 8220);
static_assert(offsetof(EepromRequest, result) == 8224);

// The method's identifier, copied into the record's header as a client does.
template <typename Record>
void Identify(Record* record, ULONG id) {
  // The method record starts zeroed and is marked as a send method. The static_assert makes sure
  // it fills the 24-byte header exactly, so the memcpy neither over- nor under-fills it.
  KSMETHOD method{};
  method.Set = kModeItemSet;
  method.Id = id;
  method.Flags = KSMETHOD_TYPE_SEND;
  static_assert(sizeof(method) == sizeof(record->header));
  std::memcpy(record->header, &method, sizeof(method));
}

// The five names RunRegistry accepts, in the order it prints them. Operands are matched to them
// without regard to case, and the spelling used here is what gets stored.
constexpr const char* kParameters[] = {"PALDefault", "MONODefault", "FDECDefault", "Deinterlace",
                                       "PreviewMode"};
// Key passed to hosted::SetServiceDword and GetServiceDword. The doubled backslash is a single
// backslash in the key path.
constexpr char kParametersKey[] = "z4817ev\\Parameters";

// Each char goes through unsigned char before tolower, because passing a negative char value to
// tolower is undefined.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Base 0 lets strtoll accept "16", "0x10" (16) and "020" (16 as octal). Empty or over-20-character
// text is rejected, as is trailing text such as "5x" (end stops short) and out-of-range values
// (errno ERANGE).
std::optional<int64_t> Integer(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  // The copy gives strtoll a NUL-terminated string, which a string_view does not guarantee.
  std::string copy(text);
  char* end = nullptr;
  // strtoll only sets errno on error, so it is cleared first or a stale value would reject a good
  // number.
  errno = 0;
  long long value = std::strtoll(copy.c_str(), &end, 0);
  if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// Prints zero-padded upper-case hex, e.g. Hex(0x1234, 4) gives "0x1234" and Hex(5) gives
// "0x00000005". Sixteen bytes hold "0x", eight digits and the NUL.
std::string Hex(uint32_t value, int digits = 8) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
  return text;
}

// The fallback applies only when no channels were given. Channel numbers are 0-based here and
// shown to the user plus 1.
std::vector<uint32_t> ChannelsOr(const Options& options, std::vector<uint32_t> fallback) {
  return options.channels.empty() ? fallback : options.channels;
}

// Set by PrintJson so that PrintJsonFailure does not add a second JSON line after a command has
// already printed its own.
bool g_json_printed = false;
// Error appends to this list. PrintJsonFailure reports the first entry as "error" and the whole
// list as "errors".
std::vector<std::string> g_errors;  // every error line of the run, in order

// What the vendor methods report about the board as a whole.
struct BoardFacts {
  // Formatting of the fields: firmware through FirmwareText, board_value in hex with its upper 16
  // bits shown as the hardware revision, driver and interface through VersionText. ok becomes true
  // only after all five requests succeed.
  uint32_t firmware = 0;
  uint32_t board_value = 0;
  uint32_t driver = 0;
  uint32_t interface = 0;
  uint32_t serial = 0;
  bool ok = false;
};

// Makes four version requests (selectors 0 to 3), then one serial request. It stops at the first
// failed call, leaving the fields filled so far and ok false, with the reason in *error.
bool ReadBoardFacts(client::Filter& filter, BoardFacts* facts, std::string* error) {
  // The selector number is also the index into this array, so the array order decides which field
  // each answer lands in.
  uint32_t* values[] = {&facts->firmware, &facts->board_value, &facts->driver,
                        &facts->interface};
  for (uint32_t selector = 0; selector < 4; selector++) {
    // Each pass uses a fresh zeroed record, so no answer from an earlier selector remains in
    // value.
    VersionRequest request{};
    Identify(&request, kMethodGetVersion);
    request.selector = selector;
    ULONG returned = 0;
    NTSTATUS status =
        filter.CallMethod(kModeItemSet, kMethodGetVersion, &request, sizeof(request), &returned);
    if (!NT_SUCCESS(status)) {
      *error = "the version request failed (" + StatusText(status) + ")";
      return false;
    }
    *values[selector] = request.value;
  }
  SerialRequest serial{};
  Identify(&serial, kMethodGetSerial);
  ULONG returned = 0;
  NTSTATUS status =
      filter.CallMethod(kModeItemSet, kMethodGetSerial, &serial, sizeof(serial), &returned);
  if (!NT_SUCCESS(status)) {
    *error = "the serial number request failed (" + StatusText(status) + ")";
    return false;
  }
  facts->serial = serial.serial;
  facts->ok = true;
  return true;
}

// The high 16 bits are the major number and the low 16 bits the minor, both in decimal: 0x00020005
// gives "2.5".
std::string VersionText(uint32_t value) {
  return std::to_string(value >> 16) + "." + std::to_string(value & 0xFFFF);
}

// Everything above the low byte is printed in decimal and the low byte as two hex digits: 0x0123
// gives "1.23" and 0x010A gives "1.0A".
std::string FirmwareText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%02X", value >> 8, value & 0xFF);
  return text;
}

}  // namespace

// Reports PAL when any bit of KS_AnalogVideo_PAL_Mask is set. Every other value is reported as not
// PAL, which callers print as NTSC.
bool ReadStandard(client::Filter& filter, bool* pal, std::string* error) {
  KSPROPERTY_VIDEODECODER_S standard{};
  NTSTATUS status =
      filter.Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &standard);
  if (!NT_SUCCESS(status)) {
    *error = "the video standard could not be read (" + StatusText(status) + ")";
    return false;
  }
  *pal = (standard.Value & KS_AnalogVideo_PAL_Mask) != 0;
  return true;
}

// The decoder's status: the lines of the standard it decodes and whether it says it is locked
// to a signal.
bool ReadVideoStatus(client::Filter& filter, uint32_t* lines, bool* locked, std::string* error) {
  // Both values come from the single decoder status record. A nonzero SignalLocked counts as
  // locked.
  KSPROPERTY_VIDEODECODER_STATUS_S status_record{};
  NTSTATUS status = filter.Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS,
                               &status_record);
  if (!NT_SUCCESS(status)) {
    *error = "the video status could not be read (" + StatusText(status) + ")";
    return false;
  }
  *lines = status_record.NumberOfLines;
  *locked = status_record.SignalLocked != 0;
  return true;
}

// Reads pin 0's data ranges. ReadRange may decline a blob, and declined blobs are skipped
// silently, so *ranges can end up shorter than raw. The output is cleared only after the call
// succeeds, so a failure leaves the caller's vector as it was.
bool ReadRanges(client::Filter& filter, std::vector<RangeInfo>* ranges, std::string* error) {
  std::vector<std::vector<uint8_t>> raw;
  NTSTATUS status = filter.DataRanges(0, &raw);
  if (!NT_SUCCESS(status)) {
    *error = "the capture pin's formats could not be read (" + StatusText(status) + ")";
    return false;
  }
  ranges->clear();
  for (size_t i = 0; i < raw.size(); i++) {
    if (std::optional<RangeInfo> info = ReadRange(i, raw[i])) ranges->push_back(*info);
  }
  return true;
}

// Sends the same serial request as ReadBoardFacts but without the version requests and without
// error text. On failure *serial is left untouched.
bool ReadSerial(client::Filter& filter, uint32_t* serial) {
  SerialRequest request{};
  Identify(&request, kMethodGetSerial);
  ULONG returned = 0;
  if (!NT_SUCCESS(filter.CallMethod(kModeItemSet, kMethodGetSerial, &request, sizeof(request),
                                    &returned))) {
    return false;
  }
  *serial = request.serial;
  return true;
}

namespace {

// Sizes in the order the pin lists them.
std::vector<std::pair<uint32_t, uint32_t>> SizesOf(const std::vector<RangeInfo>& ranges) {
  // Removes duplicate sizes while keeping the first occurrence of each. For example, 720x480 in
  // two formats followed by 352x240 gives two sizes, 720x480 first.
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const RangeInfo& range : ranges) {
    auto size = std::make_pair(range.width, range.height);
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
  }
  return sizes;
}

}  // namespace

// The BasicSupport reply is a KSPROPERTY_DESCRIPTION followed by MembersListCount lists, each a
// members header plus MembersCount entries of MembersSize bytes. Range lists set minimum, maximum
// and step, with a later one overwriting an earlier one. A values list flagged as default sets
// default_value. The function returns true only if a range was found, and default_value may be
// left unset.
bool ReadControlRange(client::Filter& filter, ULONG id, ControlRange* range) {
  std::vector<uint8_t> description;
  NTSTATUS status = filter.BasicSupport(PROPSETID_VIDCAP_VIDEOPROCAMP, id, &description,
                                        sizeof(KSPROPERTY_VIDEOPROCAMP_S));
  // A reply too short for the description head yields no range at all.
  if (!NT_SUCCESS(status) || description.size() < sizeof(KSPROPERTY_DESCRIPTION)) return false;
  KSPROPERTY_DESCRIPTION head;
  std::memcpy(&head, description.data(), sizeof(head));
  size_t offset = sizeof(head);
  bool have_range = false;
  for (ULONG list = 0; list < head.MembersListCount; list++) {
    KSPROPERTY_MEMBERSHEADER members;
    // A truncated list ends the walk instead of reading past the buffer. A range found before that
    // point still counts.
    if (offset + sizeof(members) > description.size()) break;
    std::memcpy(&members, description.data() + offset, sizeof(members));
    offset += sizeof(members);
    // The cast to size_t before multiplying keeps a large count times size from wrapping in ULONG
    // arithmetic.
    size_t bytes = size_t(members.MembersSize) * members.MembersCount;
    if (offset + bytes > description.size()) break;
    if ((members.MembersFlags == KSPROPERTY_MEMBER_RANGES ||
         members.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES) &&
        members.MembersSize >= sizeof(KSPROPERTY_STEPPING_LONG) && members.MembersCount > 0) {
      KSPROPERTY_STEPPING_LONG stepping;
      // Only the first stepping entry of a range list is read.
      std::memcpy(&stepping, description.data() + offset, sizeof(stepping));
      range->minimum = stepping.Bounds.SignedMinimum;
      range->maximum = stepping.Bounds.SignedMaximum;
      // SteppingDelta is unsigned, so it is cast to fit the signed step field.
      range->step = int32_t(stepping.SteppingDelta);
      have_range = true;
    } else if (members.MembersFlags == KSPROPERTY_MEMBER_VALUES &&
               (members.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) != 0 &&
               members.MembersSize >= sizeof(int32_t) && members.MembersCount > 0) {
      int32_t value;
      std::memcpy(&value, description.data() + offset, sizeof(value));
      range->default_value = value;
    }
    // Every list's payload is skipped, whatever its kind, so the next members header is read from
    // the right offset.
    offset += bytes;
  }
  return have_range;
}

namespace {

// Asked before the machine exists, so that the wait for an answer is nobody's business but
// the user's: no platform thread is running yet.
bool Confirm(const std::string& question) {
  // The prompt goes to stderr so that stdout keeps only the command's output.
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  char answer[16] = {};
  // EOF or a read error counts as an empty answer, which is a no. Only an answer whose first
  // character is y or Y is a yes.
  if (std::fgets(answer, sizeof(answer), stdin) == nullptr) answer[0] = '\0';
  // When the answer comes from a pipe, no newline is echoed, so one is printed to keep the next
  // stderr line separate from the prompt.
  if (!isatty(STDIN_FILENO)) std::fprintf(stderr, "\n");
  return answer[0] == 'y' || answer[0] == 'Y';
}

// Reads and checks the image file named by `eeprom write|verify FILE`.
int LoadEepromImage(const Options& options, std::vector<uint8_t>* image) {
  // Checks the usage and the key first. For read, it only checks that the target file may be
  // created or replaced and returns with the image left empty. For write and verify, it loads the
  // file into *image. The result is an exit code, where kExitOk means the caller may go on.
  if (options.operands.size() != 2 ||
      (options.operands[0] != "write" && options.operands[0] != "verify" &&
       options.operands[0] != "read")) {
    return Error("usage: z4817 eeprom read|write|verify FILE --key N [--yes] [--force]",
                 kExitUsage);
  }
  const std::filesystem::path file = options.operands[1];
  if (!options.key) {
    return Error("eeprom " + options.operands[0] + " needs the maintenance key: --key N",
                 kExitUsage);
  }
  // A backup is taken into a new file (or an existing one with -y), not read from one.
  if (options.operands[0] == "read") {
    // An empty string from CheckReplace means the file may be written. Anything else is the reason
    // it may not.
    if (std::string refusal = CheckReplace(file, options.yes); !refusal.empty()) {
      return Error(refusal, kExitUsage);
    }
    return kExitOk;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error("cannot read " + file.string() + ": " + std::strerror(errno));
  // Takes every byte of the file in binary mode, with no text translation.
  image->assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty image or one over 8192 bytes is refused. For example, a 9000-byte file fails here.
  if (image->empty() || image->size() > kEepromBytes) {
    return Error(file.string() + " has " + std::to_string(image->size()) +
                 " bytes; an EEPROM image has 1 to 8192");
  }
  return kExitOk;
}

// One channel's entry in a per-channel listing: its number (from 1) and its standard; the
// command adds what it found out about the channel.
Json ChannelEntry(uint32_t channel, bool pal) {
  // The channel is shown 1-based, so channel 0 appears as "channel": 1.
  return Json{{"channel", channel + 1}, {"standard", pal ? "PAL" : "NTSC"}};
}

// Prints, with --json, the board's per-channel listing.
void PrintChannels(const Options& options, const Json& channels) {
  // Text output is printed by each command as it goes. Only the JSON form is gathered and printed
  // once, here.
  if (options.json) PrintJson(Json{{"board", options.board}, {"channels", channels}});
}

}  // namespace

// Writes "z4817: " plus the message to stderr, records it for PrintJsonFailure and returns code,
// so callers can write return Error(...).
int Error(const std::string& message, int code) {
  std::fprintf(stderr, "z4817: %s\n", message.c_str());
  g_errors.push_back(message);
  return code;
}

// Each JSON document goes out as a single line followed by a newline.
void PrintJson(const Json& json) {
  std::printf("%s\n", JsonLine(json).c_str());
  g_json_printed = true;
}

// Does nothing on success or when a command already printed JSON. Otherwise it prints an error
// object, using "failed" when no message was recorded.
void PrintJsonFailure(int code) {
  if (g_json_printed || code == kExitOk) return;
  PrintJson(Json{{"error", g_errors.empty() ? std::string("failed") : g_errors.front()},
                 {"errors", g_errors},
                 {"exit_code", code}});
}

// ---- info -------------------------------------------------------------------------------

int RunInfo(Session& session, const Options& options) {
  // For each board, opens a filter on channel 0 for the board facts, then one filter per channel.
  // Any failure ends the whole command, so JSON is printed only when every board and channel was
  // read; text lines printed earlier remain.
  Json boards = Json::array();
  for (uint32_t b = 0; b < session.BoardCount(); b++) {
    client::Filter first;
    std::string error;
    if (!session.OpenFilter(b, 0, &first, &error)) return Error(error);
    BoardFacts facts;
    if (!ReadBoardFacts(first, &facts, &error)) return Error(error);
    Json board = {{"board", b},
                  {"serial", facts.serial},
                  {"firmware_version", FirmwareText(facts.firmware)},
                  {"board_value", Hex(facts.board_value)},
                  {"driver_version", VersionText(facts.driver)},
                  {"interface_version", VersionText(facts.interface)}};
    if (!options.json) {
      // A serial of 0 is shown as "none", and the hardware revision is the upper 16 bits of
      // board_value.
      std::printf("board %u: serial %s, firmware %s, board %s (hardware revision %u), driver %s, "
                  "interface %s\n",
                  b, facts.serial != 0 ? std::to_string(facts.serial).c_str() : "none",
                  FirmwareText(facts.firmware).c_str(), Hex(facts.board_value).c_str(),
                  facts.board_value >> 16, VersionText(facts.driver).c_str(),
                  VersionText(facts.interface).c_str());
    }
    Json channels = Json::array();
    // All four channels are always listed; options.channels is not consulted here.
    for (uint32_t c = 0; c < 4; c++) {
      client::Filter filter;
      if (!session.OpenFilter(b, c, &filter, &error)) return Error(error);
      bool pal = false;
      std::vector<RangeInfo> ranges;
      uint32_t lines = 0;
      bool locked = false;
      // The reads stop at the first failure, so error comes from whichever read failed, prefixed
      // with the 1-based channel number.
      if (!ReadStandard(filter, &pal, &error) || !ReadRanges(filter, &ranges, &error) ||
          !ReadVideoStatus(filter, &lines, &locked, &error)) {
        return Error("channel " + std::to_string(c + 1) + ": " + error);
      }
      std::string sizes;
      Json size_list = Json::array();
      for (auto [w, h] : SizesOf(ranges)) {
        std::string size = std::to_string(w) + "x" + std::to_string(h);
        sizes += (sizes.empty() ? "" : " ") + size;
        size_list.push_back({{"width", w}, {"height", h}});
      }
      if (!options.json) {
        std::printf("  channel %u  filter z4817ev_chan%u  %s  %zu formats, sizes %s; video "
                    "status: %u lines, %s\n", c + 1, c + 1, pal ? "PAL " : "NTSC",
                    ranges.size(), sizes.c_str(), lines,
                    locked ? "signal locked" : "no signal lock reported");
      }
      channels.push_back({{"channel", c + 1},
                          {"filter", "z4817ev_chan" + std::to_string(c + 1)},
                          {"standard", pal ? "PAL" : "NTSC"},
                          {"formats", uint64_t(ranges.size())},
                          {"sizes", size_list},
                          {"lines", lines},
                          {"signal_locked", locked}});
    }
    board["channels"] = channels;
    boards.push_back(board);
  }
  if (options.json) PrintJson(Json{{"boards", boards}});
  return kExitOk;
}

// ---- list-formats -----------------------------------------------------------------------

int RunListFormats(Session& session, const Options& options) {
  // Lists channel 0 unless channels were given. The standard is taken from the first range's pal
  // flag rather than from ReadStandard, so a pin with no ranges is shown as NTSC. The same rates
  // from RatesOf are listed under every size.
  Json channels = Json::array();
  for (uint32_t c : ChannelsOr(options, {0})) {
    client::Filter filter;
    std::string error;
    if (!session.OpenFilter(options.board, c, &filter, &error)) return Error(error);
    std::vector<RangeInfo> ranges;
    if (!ReadRanges(filter, &ranges, &error)) return Error(error);
    bool pal = !ranges.empty() && ranges[0].pal;
    std::vector<Rate> rates = RatesOf(pal);
    if (!options.json) {
      std::printf("board %u channel %u (z4817ev_chan%u), %s:\n", options.board, c + 1, c + 1,
                  pal ? "PAL" : "NTSC");
    }
    Json formats = Json::array();
    // Formats are grouped in kAllFormats order. A range whose format is not in kAllFormats is
    // never printed.
    for (PixelFormat format : kAllFormats) {
      bool any = false;
      // Checking first means a format heading appears only when at least one range has that
      // format.
      for (const RangeInfo& range : ranges) any = any || range.format == format;
      if (!any) continue;
      if (!options.json) std::printf("\t'%s'\n", FormatName(format));
      for (const RangeInfo& range : ranges) {
        if (range.format != format) continue;
        Json intervals = Json::array();
        if (!options.json) {
          std::printf("\t\tSize: Discrete %ux%u  (buffer %u bytes)\n", range.width,
                      range.height, range.image_bytes);
        }
        for (const Rate& rate : rates) {
          if (!options.json) {
            // Intervals are in 100 ns units, so dividing by 1e7 gives seconds: 400000 prints as
            // 0.040s.
            std::printf("\t\t\tInterval: Discrete %.3fs (%s fps)  [%lld]\n",
                        double(rate.interval) / 1e7, RateText(rate).c_str(),
                        static_cast<long long>(rate.interval));
          }
          intervals.push_back({{"interval_100ns", rate.interval}, {"fps", Fps(rate)}});
        }
        formats.push_back({{"format", FormatName(format)},
                           {"width", range.width},
                           {"height", range.height},
                           {"buffer_bytes", range.image_bytes},
                           {"intervals", intervals}});
      }
    }
    Json entry = ChannelEntry(c, pal);
    entry["formats"] = formats;
    channels.push_back(entry);
  }
  PrintChannels(options, channels);
  return kExitOk;
}

// ---- ctrl -------------------------------------------------------------------------------

int RunCtrl(Session& session, const Options& options) {
  // Every operand names a control, with a value to set.
  std::vector<std::pair<const Control*, std::optional<int64_t>>> requests;
  // Each operand is name or name=value. When there is no '=', substr(0, npos) takes the whole
  // operand as the name. The colour spellings map to "color".
  for (const std::string& operand : options.operands) {
    size_t equals = operand.find('=');
    std::string name = Lower(operand.substr(0, equals));
    if (name == "colour" || name == "colorenable" || name == "colourenable") name = "color";
    const Control* control = nullptr;
    // The lowered name is compared exactly with each control's name, and a later match would
    // replace an earlier one.
    for (const Control& c : kControls) {
      if (name == c.name) control = &c;
    }
    if (control == nullptr) {
      return Error("unknown control '" + operand.substr(0, equals) +
                       "' (controls: brightness contrast saturation hue color)",
                   kExitUsage);
    }
    std::optional<int64_t> value;
    if (equals != std::string::npos) {
      value = Integer(std::string_view(operand).substr(equals + 1));
      // The range check makes the int32_t conversion when setting lossless. For example,
      // 3000000000 is refused here.
      if (!value || *value < INT32_MIN || *value > INT32_MAX) {
        return Error("control " + std::string(control->name) + " wants a whole number, not '" +
                         operand.substr(equals + 1) + "'",
                     kExitUsage);
      }
    }
    requests.emplace_back(control, value);
  }
  // True if any operand carried a value. This is reported as "set" in the JSON output.
  bool setting = false;
  for (auto& request : requests) setting = setting || request.second.has_value();

  // All of the assignments or none: every value is checked against its control's range on
  // every channel before anything is set, and a set that fails after others succeeded puts
  // those back.
  const std::vector<uint32_t> chosen = ChannelsOr(options, {0});
  // One filter per chosen channel, kept open across all three passes so that undo can reach any
  // channel set earlier.
  std::vector<client::Filter> filters(chosen.size());
  // Records which filter and control were set, and the value read just before setting, so undo can
  // put it back.
  struct Done {
    size_t filter;
    const Control* control;
    int32_t previous;
  };
  std::vector<Done> done;
  // Restores values in reverse order, so if a control was set twice on one channel, the value from
  // before the first set is the one left. Failures while restoring are ignored.
  auto undo = [&]() {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      KSPROPERTY_VIDEOPROCAMP_S record{};
      record.Value = it->previous;
      record.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
      filters[it->filter].Set(PROPSETID_VIDCAP_VIDEOPROCAMP, it->control->id, record);
    }
  };
  // The first pass opens every filter and checks every given value against that channel's range.
  // It returns before any Set call, so a bad value changes nothing. Controls named without a value
  // are not checked.
  for (size_t f = 0; f < chosen.size(); f++) {
    const uint32_t c = chosen[f];
    std::string error;
    if (!session.OpenFilter(options.board, c, &filters[f], &error)) return Error(error);
    for (auto& [control, value] : requests) {
      if (!value) continue;
      ControlRange range;
      if (!ReadControlRange(filters[f], control->id, &range)) {
        return Error("channel " + std::to_string(c + 1) + ": the range of " + control->name +
                     " could not be read; nothing was set");
      }
      // For example, with a range of -100..100, brightness=150 fails here and nothing is set.
      if (*value < range.minimum || *value > range.maximum) {
        return Error("channel " + std::to_string(c + 1) + ": " + control->name + " " +
                     std::to_string(*value) + " is out of range " +
                     std::to_string(range.minimum) + ".." + std::to_string(range.maximum) +
                     (requests.size() > 1 ? "; nothing was set" : ""));
      }
    }
  }
  // The second pass reads each old value, then sets the new one. An entry is added to done only
  // after its Set succeeds.
  for (size_t f = 0; f < chosen.size(); f++) {
    const uint32_t c = chosen[f];
    client::Filter& filter = filters[f];
    for (auto& [control, value] : requests) {
      if (!value) continue;
      KSPROPERTY_VIDEOPROCAMP_S old{};
      // Reading the old value first is what makes restoring possible. If the read fails, the
      // values set on earlier entries are put back.
      NTSTATUS status = filter.Get(PROPSETID_VIDCAP_VIDEOPROCAMP, control->id, &old);
      if (!NT_SUCCESS(status)) {
        undo();
        return Error("channel " + std::to_string(c + 1) + ": " + control->name +
                     " could not be read (" + StatusText(status) + "); nothing was set");
      }
      KSPROPERTY_VIDEOPROCAMP_S record{};
      record.Value = int32_t(*value);
      record.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
      status = filter.Set(PROPSETID_VIDCAP_VIDEOPROCAMP, control->id, record);
      if (!NT_SUCCESS(status)) undo();
      const std::string none = done.empty() ? "" : "; nothing was set";
      // STATUS_NOT_SUPPORTED when enabling color is reported as the channel being set to MJPG.
      if (status == STATUS_NOT_SUPPORTED && control->id == KSPROPERTY_VIDEOPROCAMP_COLORENABLE) {
        return Error("channel " + std::to_string(c + 1) +
                     ": color cannot be switched while the channel is set to MJPG" + none);
      }
      if (!NT_SUCCESS(status)) {
        return Error("channel " + std::to_string(c + 1) + ": setting " + control->name +
                     " failed (" + StatusText(status) + ")" + none);
      }
      done.push_back({f, control, old.Value});
    }
  }

  // The third pass reads back and prints. With no operands every control is shown; otherwise only
  // the named ones, in kControls order rather than operand order.
  Json channels = Json::array();
  for (size_t f = 0; f < chosen.size(); f++) {
    const uint32_t c = chosen[f];
    client::Filter& filter = filters[f];
    if (!options.json) std::printf("channel %u:\n", c + 1);
    Json controls = Json::array();
    for (const Control& control : kControls) {
      bool asked = requests.empty();
      for (auto& request : requests) asked = asked || request.first == &control;
      if (!asked) continue;
      KSPROPERTY_VIDEOPROCAMP_S record{};
      NTSTATUS status = filter.Get(PROPSETID_VIDCAP_VIDEOPROCAMP, control.id, &record);
      if (!NT_SUCCESS(status)) {
        return Error("channel " + std::to_string(c + 1) + ": " + control.name +
                     " could not be read (" + StatusText(status) + ")");
      }
      ControlRange range;
      // A range that cannot be read only drops min, max and default from the output; it is not an
      // error here.
      bool ranged = ReadControlRange(filter, control.id, &range);
      if (!options.json) {
        std::printf("  %-10s = %-4d", control.name, int(record.Value));
        if (ranged) {
          std::printf("  range %d..%d", range.minimum, range.maximum);
          if (range.default_value) std::printf("  default %d", *range.default_value);
        }
        std::printf("\n");
      }
      Json item = {{"name", control.name}, {"value", int64_t(record.Value)}};
      if (ranged) {
        item["min"] = int64_t(range.minimum);
        item["max"] = int64_t(range.maximum);
        if (range.default_value) item["default"] = int64_t(*range.default_value);
      }
      controls.push_back(item);
    }
    channels.push_back({{"channel", c + 1}, {"controls", controls}});
  }
  if (options.json) {
    PrintJson(Json{{"board", options.board}, {"set", setting}, {"channels", channels}});
  }
  return kExitOk;
}

// ---- standard ---------------------------------------------------------------------------

int RunStandard(Session& session, const Options& options) {
  // Takes zero operands (read the standard) or one (set it). Without --channel it works on all
  // four channels.
  if (options.operands.size() > 1) return Error("standard takes one of NTSC or PAL", kExitUsage);
  std::optional<bool> set_pal;
  if (!options.operands.empty()) {
    std::string name = Lower(options.operands[0]);
    if (name == "ntsc") set_pal = false;
    else if (name == "pal") set_pal = true;
    else return Error("unknown standard '" + options.operands[0] + "' (standards: NTSC PAL)",
                      kExitUsage);
  }
  Json channels = Json::array();
  for (uint32_t c : ChannelsOr(options, {0, 1, 2, 3})) {
    client::Filter filter;
    std::string error;
    if (!session.OpenFilter(options.board, c, &filter, &error)) return Error(error);
    if (set_pal) {
      KSPROPERTY_VIDEODECODER_S record{};
      // The standard is set to exactly PAL_B or NTSC_M, whichever matches the request.
      record.Value = *set_pal ? KS_AnalogVideo_PAL_B : KS_AnalogVideo_NTSC_M;
      NTSTATUS status =
          filter.Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, record);
      // STATUS_NOT_SUPPORTED from the set is reported as the channel being busy capturing.
      if (status == STATUS_NOT_SUPPORTED) {
        return Error("channel " + std::to_string(c + 1) +
                     ": the standard cannot change while the channel is capturing");
      }
      if (!NT_SUCCESS(status)) {
        return Error("channel " + std::to_string(c + 1) + ": setting the standard failed (" +
                     StatusText(status) + ")");
      }
    }
    bool pal = false;
    // The standard is read back, so the output shows what the driver reports rather than what was
    // asked for.
    if (!ReadStandard(filter, &pal, &error)) return Error(error);
    std::vector<RangeInfo> ranges;
    if (!ReadRanges(filter, &ranges, &error)) return Error(error);
    std::string sizes;
    Json size_list = Json::array();
    for (auto [w, h] : SizesOf(ranges)) {
      sizes += (sizes.empty() ? "" : " ") + std::to_string(w) + "x" + std::to_string(h);
      size_list.push_back({{"width", w}, {"height", h}});
    }
    if (!options.json) {
      // The line count printed here follows the pal flag and is not read from the decoder status.
      std::printf("channel %u: %s (%s lines), sizes %s\n", c + 1, pal ? "PAL" : "NTSC",
                  pal ? "625" : "525", sizes.c_str());
    }
    Json entry = ChannelEntry(c, pal);
    entry["sizes"] = size_list;
    channels.push_back(entry);
  }
  PrintChannels(options, channels);
  return kExitOk;
}

// ---- version, serial --------------------------------------------------------------------

int RunVersion(Session& session, const Options& options) {
  // Board facts are read through channel 0. ReadBoardFacts also fetches the serial, but this
  // command does not print it.
  client::Filter filter;
  std::string error;
  if (!session.OpenFilter(options.board, 0, &filter, &error)) return Error(error);
  BoardFacts facts;
  if (!ReadBoardFacts(filter, &facts, &error)) return Error(error);
  if (options.json) {
    PrintJson(Json{{"board", options.board},
                   {"firmware", uint64_t(facts.firmware)},
                   {"firmware_version", FirmwareText(facts.firmware)},
                   {"board_value", uint64_t(facts.board_value)},
                   {"hardware_revision", uint64_t(facts.board_value >> 16)},
                   {"driver", uint64_t(facts.driver)},
                   {"driver_version", VersionText(facts.driver)},
                   {"interface", uint64_t(facts.interface)},
                   {"interface_version", VersionText(facts.interface)}});
  } else {
    std::printf("board %u\n", options.board);
    // The firmware hex uses 4 digits, the other values 8.
    std::printf("  firmware   %s  (%s)\n", FirmwareText(facts.firmware).c_str(),
                Hex(facts.firmware, 4).c_str());
    std::printf("  board      %s  (hardware revision %u)\n", Hex(facts.board_value).c_str(),
                facts.board_value >> 16);
    std::printf("  driver     %s  (%s)\n", VersionText(facts.driver).c_str(),
                Hex(facts.driver).c_str());
    std::printf("  interface  %s  (%s)\n", VersionText(facts.interface).c_str(),
                Hex(facts.interface).c_str());
  }
  return kExitOk;
}

int RunSerial(Session& session, const Options& options) {
  // With --json, the serial is printed even when it is 0. Error is still returned in that case,
  // and since JSON was already printed, PrintJsonFailure adds nothing.
  client::Filter filter;
  std::string error;
  if (!session.OpenFilter(options.board, 0, &filter, &error)) return Error(error);
  BoardFacts facts;
  if (!ReadBoardFacts(filter, &facts, &error)) return Error(error);
  if (options.json) {
    PrintJson(Json{{"board", options.board}, {"serial", uint64_t(facts.serial)}});
  } else if (facts.serial != 0) {
    std::printf("%u\n", facts.serial);
  }
  // The driver answers 0 when the EEPROM holds no serial record or could not be read.
  if (facts.serial == 0) {
    return Error("board " + std::to_string(options.board) +
                 " has no serial number (no serial record in its EEPROM, or it could not be "
                 "read)");
  }
  return kExitOk;
}

// ---- eeprom -----------------------------------------------------------------------------

int CheckEeprom(Options& options) {
  // Validates the eeprom operands and the image. For write, it also checks the size and the serial
  // record, then asks for confirmation. Setting options.yes afterwards lets RunEeprom's own --yes
  // check pass without asking again.
  std::vector<uint8_t> image;
  if (int code = LoadEepromImage(options, &image); code != kExitOk) return code;
  if (options.operands[0] != "write") return kExitOk;
  const std::string file = options.operands[1];
  // The boot EEPROM is what the board starts from: only a whole image (as eeprom read takes
  // it) that keeps a serial number record goes in, unless the user insists.
  const uint8_t signature[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  bool present = false;
  // Looks only at the bytes from 0x1FF0 that fall inside the image, so an image shorter than
  // 0x1FF1 bytes never counts as having the record.
  for (size_t i = 0; i < 4 && kSerialRecord + i < image.size(); i++) {
    present = present || image[kSerialRecord + i] == signature[i];
  }
  // The size check comes before the record check, so with both wrong and no --force, the size is
  // the reported reason.
  if (image.size() != kEepromBytes && !options.force) {
    return Error(file + " has " + std::to_string(image.size()) + " bytes, not the " +
                     std::to_string(kEepromBytes) +
                     " of an EEPROM image (eeprom read takes one; --force writes it anyway)",
                 kExitUsage);
  }
  if (!present && !options.force) {
    return Error(file + " has no serial number record at 0x1FF0, so the board would lose its "
                 "serial number (--force writes it anyway)",
                 kExitUsage);
  }
  // Under --force, a warning is given only when the image reaches into the record area without the
  // record. A shorter image leaves that area untouched.
  if (!present && image.size() > kSerialRecord) {
    std::fprintf(stderr, "z4817: warning: %s covers the serial number record at 0x1FF0 "
                 "without one; the board will have no serial number\n", file.c_str());
  }
  // --yes skips the question. Any answer other than y or Y ends the command without writing.
  if (!options.yes &&
      !Confirm("Write " + std::to_string(image.size()) + " bytes from " + file +
               " into the FX2 boot EEPROM of board " + std::to_string(options.board) + "?")) {
    return Error("nothing written (answer y, or pass --yes)");
  }
  options.yes = true;
  return kExitOk;
}

// For read, the image comes from the simulated board and a verify then confirms it before the file
// is written. Verify only compares. Write sends the image and then verifies it. All three share
// one zeroed record, and the header is re-identified before each call.
int RunEeprom(Session& session, const Options& options) {
  std::vector<uint8_t> image;
  const bool read = options.operands[0] == "read";
  if (read) {
    // The driver offers a compare of the EEPROM, not a read: the bytes come from the board's
    // side of the cable and the driver's verify then confirms them before the file is kept.
    image = session.Machine().SimBoard(options.board).EepromImage();
  } else if (int code = LoadEepromImage(options, &image); code != kExitOk) {
    return code;
  }
  const bool write = options.operands[0] == "write";
  const std::filesystem::path file = options.operands[1];
  client::Filter filter;
  std::string error;
  if (!session.OpenFilter(options.board, 0, &filter, &error)) return Error(error);

  auto request = std::make_unique<EepromRequest>();
  // Zero filling means bytes of data past length go out as zeros.
  std::memset(request.get(), 0, sizeof(*request));
  // Dereferencing needs --key to be present. LoadEepromImage is where a missing key is refused.
  request->key = *options.key;
  std::memcpy(request->data, image.data(), image.size());
  request->length = uint32_t(image.size());

  if (write) {
    // options.yes is normally set by CheckEeprom after the user confirms.
    if (!options.yes) return Error("nothing written (answer y, or pass --yes)");
    Identify(request.get(), kMethodWriteEeprom);
    ULONG returned = 0;
    NTSTATUS status = filter.CallMethod(kModeItemSet, kMethodWriteEeprom, request.get(),
                                        offsetof(EepromRequest, result), &returned);
    if (!NT_SUCCESS(status)) {
      // A status of all ones is reported as the driver refusing the maintenance key.
      return Error(status == NTSTATUS(0xFFFFFFFF)
                       ? "the driver refused the maintenance key " + std::to_string(*options.key)
                       : "the EEPROM write failed (" + StatusText(status) + ")");
    }
  }
  // The write method reports success whatever became of each chunk, so a write is only
  // known good once read back.
  Identify(request.get(), kMethodVerifyEeprom);
  // result starts at -1, the value read as "differs", so a verify that leaves it unchanged does
  // not report a match.
  request->result = -1;
  ULONG returned = 0;
  NTSTATUS status = filter.CallMethod(kModeItemSet, kMethodVerifyEeprom, request.get(),
                                      sizeof(EepromRequest), &returned);
  if (!NT_SUCCESS(status)) {
    return Error(status == NTSTATUS(0xFFFFFFFF)
                     ? "the driver refused the maintenance key " + std::to_string(*options.key)
                     : "the EEPROM verify failed (" + StatusText(status) + ")");
  }
  const int32_t result = request->result;
  // A read keeps the file only when the verify matched. WriteWholeFile receives --yes, which
  // governs replacing an existing file.
  if (read && result == 0) {
    std::string error;
    if (!WriteWholeFile(file, image, options.yes, &error)) return Error(error);
  }
  // A result of 0 means "matches", -1 means "differs", and any other value means "unreadable".
  std::string verdict = result == 0 ? "matches" : result == -1 ? "differs" : "unreadable";
  if (options.json) {
    PrintJson(Json{{"board", options.board},
                   {"operation", options.operands[0]},
                   {"bytes", uint64_t(image.size())},
                   {"result", int64_t(result)},
                   {"verdict", verdict}});
  } else if (result == 0) {
    std::printf("%s %u bytes; the EEPROM of board %u matches %s\n",
                write ? "wrote" : read ? "read" : "compared", unsigned(image.size()),
                options.board, file.c_str());
  }
  if (result == 0) return kExitOk;
  if (result == -1) {
    return Error(std::string(write ? "after writing, " : "") + "the EEPROM of board " +
                 std::to_string(options.board) + " differs from " + file.string());
  }
  return Error("the EEPROM of board " + std::to_string(options.board) +
               " could not be read back (request result " + std::to_string(result) + ")");
}

// ---- registry ---------------------------------------------------------------------------

int RunRegistry(Session& session, const Options& options) {
  // Operands are name or name=value. Values run from 0 to 0xFFFFFFFF in any base that Integer
  // accepts, so Deinterlace=0x1 is valid. All values are written first, then every asked-for
  // parameter is read back.
  std::vector<std::pair<std::string, std::optional<uint32_t>>> requests;
  for (const std::string& operand : options.operands) {
    size_t equals = operand.find('=');
    std::string name = Lower(operand.substr(0, equals));
    const char* canonical = nullptr;
    for (const char* parameter : kParameters) {
      // Names match without regard to case, and the request keeps the spelling from kParameters.
      if (Lower(parameter) == name) canonical = parameter;
    }
    if (canonical == nullptr) {
      return Error("unknown parameter '" + operand.substr(0, equals) +
                       "' (parameters: PALDefault MONODefault FDECDefault Deinterlace "
                       "PreviewMode)",
                   kExitUsage);
    }
    std::optional<uint32_t> value;
    if (equals != std::string::npos) {
      std::optional<int64_t> number = Integer(std::string_view(operand).substr(equals + 1));
      // Negative values and values over 32 bits are refused before the conversion to uint32_t.
      if (!number || *number < 0 || *number > 0xFFFFFFFFll) {
        return Error(std::string(canonical) + " wants a number from 0 to 4294967295, not '" +
                         operand.substr(equals + 1) + "'",
                     kExitUsage);
      }
      value = uint32_t(*number);
    }
    requests.emplace_back(canonical, value);
  }
  for (auto& [name, value] : requests) {
    // Values are written in operand order, so when a name is given twice, the last value is the
    // one stored.
    if (value) hosted::SetServiceDword(kParametersKey, name, *value);
  }
  Json values = Json::object();
  for (const char* parameter : kParameters) {
    bool asked = requests.empty();
    for (auto& request : requests) asked = asked || request.first == parameter;
    if (!asked) continue;
    // A value that is not present prints as 0, with a note in text mode.
    std::optional<uint32_t> value = hosted::GetServiceDword(kParametersKey, parameter);
    if (options.json) {
      values[parameter] = uint64_t(value.value_or(0));
    } else {
      std::printf("%-12s = %u%s\n", parameter, value.value_or(0),
                  value ? "" : "  (not set: 0)");
    }
  }
  // The three defaults shape a board's modes only while it has no saved modes: a board that
  // ran before keeps what its mode file says, whatever they are set to now.
  bool defaults = requests.empty();
  // Saved modes are looked for only when no operands were given or one of the three defaults was
  // named.
  for (auto& request : requests) {
    defaults = defaults || request.first == "PALDefault" || request.first == "MONODefault" ||
               request.first == "FDECDefault";
  }
  Json saved = Json::array();
  // At most 8 boards are checked, and never more than options.boards.
  for (uint32_t b = 0; defaults && b < options.boards && b < 8; b++) {
    const std::filesystem::path mode = ModeFile(session.Root(), b);
    std::error_code code;
    // An error while checking is treated the same as the file not being there.
    if (!std::filesystem::exists(mode, code)) continue;
    saved.push_back(mode.string());
    if (!options.json) {
      std::printf("note: board %u uses its saved modes in %s, not PALDefault, MONODefault "
                  "and FDECDefault (change a used board with z4817 standard and ctrl, or "
                  "remove the file)\n", b, mode.c_str());
    }
  }
  if (options.json) {
    // The saved mode files are listed in JSON only when at least one exists.
    if (!saved.empty()) values["saved_modes_override_defaults"] = saved;
    PrintJson(values);
  }
  return kExitOk;
}

}  // namespace z4817::tool
