// z4817: the command-line face of the hosted driver stack, to this board what v4l2-ctl is to a
// V4L2 device. Every run builds the machine afresh (kernel, bus, simulated boards, driver),
// does one thing through the driver's filters as a capture application would, and takes the
// machine down again; the system root keeps firmware, mode files, registry and EEPROMs.
#include <cstdio>
#include <exception>
#include <string_view>

#include "args.h"
#include "commands.h"
#include "output.h"
#include "session.h"

namespace {

using namespace z4817::tool;

int Run(Options options, const std::string& command_line) {
  const std::string& command = options.command;
  // Streams run against the wall clock unless asked otherwise; the rest is over in no time
  // either way and runs simulated.
  const bool streams = command.empty() || command == "capture" || command == "stats";
  const bool virtual_time = options.virtual_time.value_or(!streams);

  if (command == "eeprom") {
    if (int code = CheckEeprom(options); code != kExitOk) return code;
  }

  std::filesystem::path root = options.root_given ? options.root : DefaultRoot();
  bool installed = false;
  std::string error;
  if (!PrepareRoot(root, &installed, &error)) return Error(error);
  if (!LockRoot(root, command_line, &error)) return Error(error);
  std::vector<std::string> notes;
  SetAsideCorruptSettings(root, options.boards, &notes);
  for (const std::string& note : notes) std::fprintf(stderr, "z4817: %s\n", note.c_str());
  if (installed && !options.json) {
    std::fprintf(stderr, "z4817: set up %s with the simulated board's firmware\n", root.c_str());
  }

  Session session(options, root, virtual_time);
  int code = kExitOk;
  if (command == "registry") {
    // The parameters are read by the driver when it needs them; no board has to run.
    code = RunRegistry(session, options);
  } else if (!session.Start(&error)) {
    code = Error(error, kExitSystem);
  } else if (command == "info") {
    code = RunInfo(session, options);
  } else if (command == "list-formats") {
    code = RunListFormats(session, options);
  } else if (command == "ctrl") {
    code = RunCtrl(session, options);
  } else if (command == "standard") {
    code = RunStandard(session, options);
  } else if (command == "version") {
    code = RunVersion(session, options);
  } else if (command == "serial") {
    code = RunSerial(session, options);
  } else if (command == "eeprom") {
    code = RunEeprom(session, options);
  } else {
    code = RunCapture(session, options);
  }
  std::string leaks = session.Stop();
  if (!leaks.empty()) {
    code = Error("the driver left pool allocated when it unloaded:\n" + leaks, kExitSystem);
  }
  if (code == kExitOk && command.empty() && !options.json) {
    std::printf("files in %s\n", (root / "captures").c_str());
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // The driver's messages go to stderr as they happen; keep the tool's own lines in step.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ReportWriteSignalsAsErrors();
  std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) {
    for (int i = 1; i < argc; i++) {
      if (std::string_view(argv[i]) == "--json") PrintJsonFailure(kExitUsage);
    }
    return kExitUsage;
  }
  int code = kExitFailed;
  try {
    std::string command_line = "z4817";
    for (int i = 1; i < argc; i++) command_line += std::string(" ") + argv[i];
    code = Run(*options, command_line);
  } catch (const std::exception& failure) {
    code = Error(failure.what());
  }
  if (options->json) PrintJsonFailure(code);
  return code;
}
