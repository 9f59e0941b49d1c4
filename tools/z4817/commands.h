// The subcommands. Each returns the process's exit code and prints its own errors (one line,
// "z4817: ...").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "args.h"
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

// Prints "z4817: <message>" on stderr and returns `code`.
int Error(const std::string& message, int code = kExitFailed);

using Json = nlohmann::ordered_json;
// A command's result under --json: one object on stdout.
void PrintJson(const Json& json);
// Under --json, a run that failed before it printed its result prints its errors instead, so
// a script always finds one object on stdout: {"error": ..., "errors": [...], "exit_code": N}.
void PrintJsonFailure(int code);

}  // namespace z4817::tool
