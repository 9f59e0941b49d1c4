// z4817: the command-line face of the hosted driver stack, to this board what v4l2-ctl is to a
// V4L2 device. Every run builds the machine afresh (kernel, bus, simulated boards, driver),
// does one thing through the driver's filters as a capture application would, and takes the
// machine down again; the system root keeps firmware, mode files, registry and EEPROMs. While
// z4817 serve keeps a machine up on the root, the commands that only use filters go to it.
#include <cstdio>
#include <exception>
#include <string_view>

#include "args.h"
#include "commands.h"
#include "output.h"
#include "remote.h"
#include "service.h"
#include "session.h"

namespace {

using namespace z4817::tool;

// The commands a running z4817 serve takes instead of a machine of their own: all but serve.
bool Servable(const std::string& command) {
  for (const char* name : {"", "info", "list-formats", "ctrl", "standard", "version", "serial",
                           "capture", "stats", "eeprom", "registry"}) {
    if (command == name) return true;
  }
  return false;
}

int Dispatch(Session& session, const Options& options) {
  const std::string& command = options.command;
  if (command == "info") return RunInfo(session, options);
  if (command == "list-formats") return RunListFormats(session, options);
  if (command == "ctrl") return RunCtrl(session, options);
  if (command == "standard") return RunStandard(session, options);
  if (command == "version") return RunVersion(session, options);
  if (command == "serial") return RunSerial(session, options);
  if (command == "eeprom") return RunEeprom(session, options);
  if (command == "registry") return RunRegistry(session, options);
  if (command == "serve") return RunServe(session, options);
  return RunCapture(session, options);
}

int Run(Options options, const std::string& command_line) {
  const std::string& command = options.command;
  // Streams run against the wall clock unless asked otherwise; the rest is over in no time
  // either way and runs simulated. A service runs in real time whatever it is asked.
  const bool streams = command.empty() || command == "capture" || command == "stats";
  const bool virtual_time = command != "serve" && options.virtual_time.value_or(!streams);

  std::filesystem::path root = options.root_given ? options.root : DefaultRoot();
  std::string error;
  // A service on the root takes the commands it serves; its machine is the one that answers.
  std::shared_ptr<z4817::client::Connection> service;
  if (Servable(command)) {
    service = z4817::client::Connection::Open(ServiceSocket(root).string(), &error);
    if (!service && !error.empty()) return Error(error);
  }
  const uint32_t boards = service ? service->Boards() : options.boards;
  if (options.board >= boards) return Error(NoSuchBoard(options.board, boards), kExitUsage);
  if (command == "eeprom") {
    if (int code = CheckEeprom(options); code != kExitOk) return code;
  }
  if (service) {
    if (!options.faults.empty() || !options.driver_image.empty()) {
      return Error("z4817 serve runs the machine on " + root.string() +
                       ": give --sim-fault and --driver-image to it, not to its clients",
                   kExitUsage);
    }
    Session session(options, root, virtual_time, service);
    int code = Dispatch(session, options);
    if (code == kExitOk && command.empty() && !options.json) {
      std::printf("files in %s\n", (root / "captures").c_str());
    }
    return code;
  }

  bool installed = false;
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
  } else {
    code = Dispatch(session, options);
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
