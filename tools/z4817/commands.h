// The subcommands. Each returns the process's exit code and prints its own errors (one line,
// "z4817: ...").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "formats.h"
#include "session.h"

namespace z4817::tool {

// Exit codes (documented in --help and the README): 0 done, 1 the request failed (the board or
// driver said no, a file could not be written), 2 bad usage (nothing was done), 3 the driver
// left pool behind or a board did not start.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSystem = 3;

int RunInfo(Session& session, const Options& options);
int RunListFormats(Session& session, const Options& options);
int RunCtrl(Session& session, const Options& options);
int RunStandard(Session& session, const Options& options);
int RunVersion(Session& session, const Options& options);
int RunSerial(Session& session, const Options& options);
int RunEeprom(Session& session, const Options& options);
// Before the machine is built: checks the image file and key and asks before a write (unless
// --yes); on consent sets options.yes. Returns kExitOk to go on.
int CheckEeprom(Options& options);
int RunRegistry(Session& session, const Options& options);
// capture, stats and the demonstration run (no command).
int RunCapture(Session& session, const Options& options);

// The picture controls by the names the tool gives them.
struct Control {
  const char* name;
  ULONG id;
};
inline constexpr Control kControls[] = {
    {"brightness", KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS},
    {"contrast", KSPROPERTY_VIDEOPROCAMP_CONTRAST},
    {"saturation", KSPROPERTY_VIDEOPROCAMP_SATURATION},
    {"hue", KSPROPERTY_VIDEOPROCAMP_HUE},
    {"color", KSPROPERTY_VIDEOPROCAMP_COLORENABLE},
};

// Range and default of a procamp control, from the property's basic support.
struct ControlRange {
  int32_t minimum = 0;
  int32_t maximum = 0;
  int32_t step = 1;
  std::optional<int32_t> default_value;
};
bool ReadControlRange(client::Filter& filter, ULONG id, ControlRange* range);

// The channel's standard; its decoder's status (lines of the standard it decodes, and whether
// it says it is locked to a signal); the capture pin's ranges. False with `error` set.
bool ReadStandard(client::Filter& filter, bool* pal, std::string* error);
bool ReadVideoStatus(client::Filter& filter, uint32_t* lines, bool* locked, std::string* error);
bool ReadRanges(client::Filter& filter, std::vector<RangeInfo>* ranges, std::string* error);

// The board's serial number (0 when its EEPROM holds none). False when it cannot be asked.
bool ReadSerial(client::Filter& filter, uint32_t* serial);

// Prints "z4817: <message>" on stderr and returns `code`.
int Error(const std::string& message, int code = kExitFailed);

using Json = nlohmann::ordered_json;
// A command's result under --json: one object on stdout.
void PrintJson(const Json& json);
// Under --json, a run that failed before it printed its result prints its errors instead, so
// a script always finds one object on stdout: {"error": ..., "errors": [...], "exit_code": N}.
void PrintJsonFailure(int code);

}  // namespace z4817::tool
