// Setting up and tearing down the hosted machine for one run of the tool.
#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "hosted_kernel.h"
#include "machine.h"
#include "sim/board.h"
#include "sim/firmware.h"

namespace z4817::tool {

namespace {

// With this unit a fault given as 0.25 seconds becomes 2,500,000 clock units, and one of 2 seconds
// becomes 20,000,000.
constexpr int64_t kSecond = 10'000'000;  // platform clock units
// What the driver prints when a board's firmware download has failed for good.
constexpr char kFirmwareFailed[] = "[z4817ev] firmware load failed\n";

// PrepareRoot installs the image at this path and Start looks at the same path when a board fails,
// so the two always agree on where the firmware lives.
std::filesystem::path FirmwareFile(const std::filesystem::path& root) {
  return root / "system32" / "drivers" / sim::firmware::kFileName;
}

}  // namespace

// The cast prints an error status, which is negative as a signed NTSTATUS, as its unsigned bit
// pattern. Sixteen bytes hold "0x", eight digits and the terminator; STATUS_SUCCESS reads
// "0x00000000".
std::string StatusText(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return text;
}

// A variable that is set but empty counts as unset. The search runs XDG_DATA_HOME, then
// HOME/.local/share, then the temporary directory, and each gets z4817ev appended.
std::filesystem::path DefaultRoot() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
    return std::filesystem::path(data) / "z4817ev";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "z4817ev";
  }
  return std::filesystem::temp_directory_path() / "z4817ev";
}

// Every check uses the error_code overloads, so filesystem failures come back as text and do not
// throw.
bool PrepareRoot(const std::filesystem::path& root, bool* installed, std::string* error) {
  std::error_code code;
  *installed = false;
  bool exists = std::filesystem::exists(root, code);
  // A plain file (or anything else that is not a directory) at the root is refused before any
  // directories are created beneath it.
  if (exists && !std::filesystem::is_directory(root, code)) {
    *error = "cannot use " + root.string() + " as the system root: it is not a folder";
    return false;
  }
  // A root counts as fresh only when it is missing or empty. A root that already holds only an
  // eeprom folder is not fresh, so it gets no firmware.
  bool fresh = !exists || std::filesystem::is_empty(root, code);
  // This also creates the root itself. A directory that already exists is not an error, so `code`
  // is set only by a real failure.
  std::filesystem::create_directories(root / "system32" / "drivers", code);
  if (code) {
    *error = "cannot use " + root.string() + " as the system root: " + code.message();
    return false;
  }
  // Only a new system root gets the firmware: one whose image was removed or replaced shows
  // what the driver does without it.
  if (fresh) {
    // Any exception from the install becomes the error line, and the root is left in place without
    // its image.
    try {
      *installed = sim::firmware::InstallImage(FirmwareFile(root));
    } catch (const std::exception& failure) {
      *error = "cannot install the board's firmware in " + root.string() + ": " +
               failure.what();
      return false;
    }
  }
  return true;
}

// The kernel is always created. With a service there is no local machine, and the board count
// comes from the service.
Session::Session(const Options& options, std::filesystem::path root, bool virtual_time,
                 std::shared_ptr<client::Connection> service)
    : options_(options), root_(std::move(root)), boards_(options.boards),
      service_(std::move(service)) {
  hosted::KernelOptions kernel_options;
  // A client of the service waits on its socket, in the service's time: the wall clock.
  kernel_options.clock = virtual_time && !service_ ? hosted::ClockMode::Virtual
                                                   : hosted::ClockMode::Real;
  kernel_options.system_root = root_;
  kernel_options.verbose = options.verbose;
  // The kernel exists before the machine is made; the destructor releases them in the opposite
  // order.
  kernel_ = std::make_unique<hosted::Kernel>(kernel_options);
  if (service_) {
    // The service's count replaces options.boards.
    boards_ = service_->Boards();
    return;
  }
  z4817::machine::MachineOptions machine_options;
  // The firmware is placed only by PrepareRoot, on a fresh root, never by the machine.
  machine_options.install_firmware = false;
  if (!options.driver_image.empty()) machine_options.driver_image = options.driver_image;
  machine_ = std::make_unique<z4817::machine::Machine>(machine_options);
}

Session::~Session() {
  // Stop unloads the driver and saves the EEPROMs while the machine and kernel still exist. Only
  // then is the machine released, and the kernel last.
  Stop();
  machine_.reset();
  kernel_.reset();
}

std::filesystem::path Session::EepromFile(uint32_t board) const {
  // For example, board 2 maps to root/eeprom/board2.bin.
  return root_ / "eeprom" / ("board" + std::to_string(board) + ".bin");
}

// Every fault in the options applies to every board. Timed kinds fall to the default case here and
// are handled by ApplyTimedFaults.
void Session::ApplyFaults(uint32_t board) {
  sim::Board& sim = machine_->SimBoard(board);
  for (const SimFault& fault : options_.faults) {
    switch (fault.kind) {
      case SimFault::Kind::FirmwareNeverReady: sim.SetFirmwareReadyAttempt(0); break;
      case SimFault::Kind::NoModeAck: sim.SetModeAcknowledge(false); break;
      case SimFault::Kind::NoStatus: sim.SetStatusAnswer(false); break;
      case SimFault::Kind::LateAnswer: sim.SetAnswerDelay(int64_t(fault.value * kSecond)); break;
      case SimFault::Kind::BootTime:
        // Only the boot time is changed; the ready step stays at the simulator's default.
        sim.SetFirmwareBoot(int64_t(fault.value * kSecond), sim::kDefaultReadyStep);
        break;
      default: break;
    }
  }
}

// The faults that happen at a moment count from the end of the start, when the command begins.
void Session::ApplyTimedFaults(uint32_t board) {
  sim::Board& sim = machine_->SimBoard(board);
  const int64_t now = hosted::Now();
  for (const SimFault& fault : options_.faults) {
    // With fault.at 2 and a span of 0.5, `at` is now + 20,000,000 and `span` is 5,000,000. A fault
    // with no span lasts kForeverSpan.
    const int64_t at = now + int64_t(fault.at * kSecond);
    const int64_t span = fault.span ? int64_t(*fault.span * kSecond) : sim::kForeverSpan;
    switch (fault.kind) {
      case SimFault::Kind::UnplugAfter: sim.DisconnectAt(at); break;
      case SimFault::Kind::FirmwareHang: sim.FirmwareHangAt(at, span); break;
      case SimFault::Kind::Silence: sim.SilenceAt(at, span); break;
      default: break;
    }
  }
}

bool Session::Start(std::string* error) {
  // A client of the service has nothing of its own to start.
  if (service_) return true;
  std::error_code code;
  for (uint32_t b = 0; b < boards_; b++) {
    z4817::machine::BoardSetup setup;
    setup.board.board_number = b;
    for (const SimFault& fault : options_.faults) {
      // One FullSpeed fault anywhere in the list makes every board full speed.
      if (fault.kind == SimFault::Kind::FullSpeed) setup.board.full_speed = true;
    }
    // Each board is plugged and its saved EEPROM is loaded before the driver loads, so the driver
    // reads the image the last run left.
    size_t index = machine_->Plug(setup);
    // The board's EEPROM as the last run left it.
    std::ifstream eeprom(EepromFile(b), std::ios::binary);
    if (eeprom) {
      std::vector<uint8_t> image((std::istreambuf_iterator<char>(eeprom)),
                                 std::istreambuf_iterator<char>());
      // An empty image, or one over 8192 bytes, is ignored and the board keeps its default
      // contents.
      if (!image.empty() && image.size() <= 8192) machine_->SimBoard(index).LoadEepromImage(image);
    }
    ApplyFaults(b);
  }
  std::filesystem::path firmware = FirmwareFile(root_);
  // The driver loads only after every board has been plugged.
  NTSTATUS loaded = machine_->LoadDriver();
  if (!NT_SUCCESS(loaded)) {
    *error = "the driver did not load (" + StatusText(loaded) + ")";
    if (!machine_->LoadError().empty()) *error += ": " + machine_->LoadError();
    return false;
  }
  for (uint32_t b = 0; b < boards_; b++) {
    // The driver starts a device whose firmware did not come up (it retries at the next open);
    // its log says so, and without firmware no channel delivers anything.
    const size_t failures_before = hosted::dbglog::Count(kFirmwareFailed);
    NTSTATUS status = machine_->BringUp(b);
    const bool firmware_failed = hosted::dbglog::Count(kFirmwareFailed) > failures_before;
    if (NT_SUCCESS(status) && !firmware_failed) continue;
    std::string why;
    // The first matching cause wins: a missing image, then an image the board rejects, then a
    // full-speed port, then a firmware that never became ready or a board that never answered.
    if (!std::filesystem::exists(firmware, code)) {
      why = "there is no firmware image at " + firmware.string() +
            " (start with a new --root, or copy f4817usb.bin there)";
    } else {
      std::ifstream file(firmware, std::ios::binary);
      std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
      if (!sim::firmware::Recognise(image)) {
        why = firmware.string() + " is not a firmware image the board accepts";
      } else if (!machine_->SimBoard(b).HighSpeed()) {
        why = "the board is attached at USB 1.1 speed; it needs a USB 2.0 port";
      } else {
        why = firmware_failed
                  ? "its firmware never reported ready; the board does not answer"
                  : "the board did not answer (run with --verbose for the driver's messages)";
      }
    }
    *error = "board " + std::to_string(b) + " did not start" +
             (NT_SUCCESS(status) ? std::string() : " (" + StatusText(status) + ")") + ": " + why;
    // Start stops at the first board that fails; later boards are not brought up, and no timed
    // fault is applied.
    return false;
  }
  // Timed faults are set only once all boards are up, so their moments count from the end of the
  // start.
  for (uint32_t b = 0; b < boards_; b++) ApplyTimedFaults(b);
  return true;
}

std::string Session::Stop() {
  // Stop is idempotent through stopped_. A client session has no machine and returns "".
  if (stopped_ || !machine_) return "";
  stopped_ = true;
  std::string leaks;
  // Unloading returns the driver's leak report, and that report is the result of Stop.
  if (machine_->DriverLoaded()) leaks = machine_->UnloadDriver();
  std::error_code code;
  // The error is ignored. If the directory cannot be made, each ofstream fails to open and its
  // write does nothing.
  std::filesystem::create_directories(root_ / "eeprom", code);
  for (uint32_t b = 0; b < machine_->BoardCount(); b++) {
    std::vector<uint8_t> image = machine_->SimBoard(b).EepromImage();
    // Truncation replaces the previous image entirely.
    std::ofstream out(EepromFile(b), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  return leaks;
}

uint64_t Session::BoardDrops(uint32_t board, uint32_t channel) {
  // Slots run in the opposite order to channels: channel 0 reads slot 3, and channel 3 reads slot
  // 0.
  if (!service_) return machine_->SimBoard(board).GetSlotCounters(3 - channel).dropped;
  uint64_t dropped = 0;
  (void)service_->BoardDrops(board, 3 - channel, &dropped);  // 0 once the service is gone
  return dropped;
}

// What a failed request to the service says: its own words when it refused, else the status.
static std::string ServiceFailure(client::Connection& service, NTSTATUS status) {
  // A refusal from the service carries its own words; any other failure falls back to the status
  // code.
  std::string why = service.LastError();
  return why.empty() ? "the service could not answer (" + StatusText(status) + ")" : why;
}

bool Session::BoardEeprom(uint32_t board, std::vector<uint8_t>* image, std::string* error) {
  if (!service_) {
    *image = machine_->SimBoard(board).EepromImage();
    return true;
  }
  NTSTATUS status = service_->BoardEeprom(board, image);
  if (NT_SUCCESS(status)) return true;
  *error = ServiceFailure(*service_, status);
  return false;
}

bool Session::Parameter(const std::string& name, bool set, std::optional<uint32_t>* value,
                        std::string* error) {
  if (!service_) {
    // A set with no value stores 0. The value is then read back, so *value holds what the registry
    // now has.
    if (set) hosted::SetServiceDword(kDriverParametersKey, name, value->value_or(0));
    *value = hosted::GetServiceDword(kDriverParametersKey, name);
    return true;
  }
  NTSTATUS status = service_->Parameter(name, set, value);
  if (NT_SUCCESS(status)) return true;
  *error = ServiceFailure(*service_, status);
  return false;
}

bool Session::OpenFilter(uint32_t board, uint32_t channel, client::Filter* filter,
                         std::string* error) {
  if (service_) {
    std::string why;
    // Each filter gets its own connection, so a service that stopped since the session began shows
    // up here.
    std::shared_ptr<client::Connection> connection = client::Connection::Open(
        (root_ / client::wire::kSocketName).string(), &why);
    if (!connection) {
      *error = why.empty() ? "the service on " + root_.string() + " has stopped" : why;
      return false;
    }
    // Channel numbers here start at 0 and reference names at 1, so channel 0 opens
    // "z4817ev_chan1", which the service maps back to channel 0.
    std::u16string reference = hosted::Wide("z4817ev_chan" + std::to_string(channel + 1));
    NTSTATUS status = client::Filter::Open(connection, board, reference, filter);
    if (!NT_SUCCESS(status)) {
      *error = "cannot open channel " + std::to_string(channel + 1) + " of board " +
               std::to_string(board) + " (" + StatusText(status) + ")";
      if (!connection->LastError().empty()) *error += ": " + connection->LastError();
      return false;
    }
    return true;
  }
  hosted::ks::Device* device = machine_->Device(board);
  // Device is null for a board that was not started.
  if (device == nullptr) {
    *error = "board " + std::to_string(board) + " has no device (it is not started)";
    return false;
  }
  std::u16string reference = hosted::Wide("z4817ev_chan" + std::to_string(channel + 1));
  NTSTATUS status = client::Filter::Open(device, reference, filter);
  if (!NT_SUCCESS(status)) {
    *error = "cannot open channel " + std::to_string(channel + 1) + " of board " +
             std::to_string(board) + " (" + StatusText(status) + ")";
    return false;
  }
  return true;
}

bool LockRoot(const std::filesystem::path& root, const std::string& command_line,
              std::string* error) {
  const std::filesystem::path path = root / "z4817.lock";
  // O_CREAT lets the first run make the file. On success the descriptor is never closed, which
  // holds the lock for the life of the process.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = "cannot lock " + root.string() + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    char text[512] = {};
    // The holder's line is read before closing. Only the first 511 bytes are read, leaving room
    // for the zero that ends `text`.
    ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
    ::close(fd);
    if (code != EWOULDBLOCK) {
      *error = "cannot lock " + root.string() + ": " + std::strerror(code);
      return false;
    }
    // Trailing newlines and spaces are trimmed: "4242 (z4817 serve)\n" becomes "process 4242
    // (z4817 serve)".
    std::string holder = n > 0 ? std::string(text, size_t(n)) : "";
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    *error = root.string() + " is in use by " +
             (holder.empty() ? std::string("another z4817") : "process " + holder) +
             "; wait for it to end, or give another --root";
    return false;
  }
  // Kept open (and so locked) until the process ends.
  std::string line = std::to_string(::getpid()) + " (" + command_line + ")\n";
  // Truncating first keeps the tail of a longer, earlier holder line from staying behind the new
  // one.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) < 0) {
    // The lock holds all the same; only the holder's name is missing for the next one.
  }
  return true;
}

std::filesystem::path ModeFile(const std::filesystem::path& root, uint32_t board) {
  // For example, board 1 maps to root/system32/drivers/r4817dev1.bin.
  return root / "system32" / "drivers" / ("r4817dev" + std::to_string(board) + ".bin");
}

namespace {

// Why `text` is not a registry file as the machine writes it ("" when it is one).
std::string RegistryFault(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  size_t number = 0;
  bool continued = false;
  while (std::getline(in, line)) {
    number++;
    // A carriage return is stripped, so files with CRLF line ends pass.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1) {
      // The header must match exactly; leading spaces or a byte-order mark fail it.
      if (line != "Windows Registry Editor Version 5.00") return "its first line is not a header";
      continue;
    }
    // A line that follows one ending in a backslash belongs to the value above and is skipped.
    const bool continuation = continued;
    continued = !line.empty() && line.back() == '\\';
    size_t first = line.find_first_not_of(" \t");
    // Blank lines, whitespace-only lines and comments starting with ';' are accepted.
    if (first == std::string::npos || line[first] == ';' || continuation) continue;
    // A key is accepted when the line starts with '[' and a ']' appears anywhere in it.
    if (line[first] == '[' && line.find(']') != std::string::npos) continue;
    // A value is accepted when the line starts with a quote and '"=' follows it, as in
    // "Mode"=dword:00000001.
    if (line[first] == '"' && line.find("\"=", first + 1) != std::string::npos) continue;
    return "line " + std::to_string(number) + " is neither a key nor a value";
  }
  // A file holding only the header passes; only a file with no lines at all is called empty.
  if (number == 0) return "it is empty";
  return "";
}

// Why `bytes` are not a mode file: four 44-byte records whose standard is 1 or 2 and whose
// size is 1 to 4.
std::string ModeFault(const std::vector<uint8_t>& bytes) {
  // The required size is four records of 44 bytes, 176 in all.
  if (bytes.size() != 176) return "it has " + std::to_string(bytes.size()) + " bytes, not 176";
  auto field = [&](size_t record, size_t index) {
    // Fields are little-endian 32-bit words. Record 2, field 1 starts at byte 2×44 + 4 = 92.
    size_t at = record * 44 + index * 4;
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  for (size_t record = 0; record < 4; record++) {
    const uint32_t format = field(record, 0), scale = field(record, 1);
    if (format != 1 && format != 2) {
      return "its record " + std::to_string(record) + " has standard " + std::to_string(format);
    }
    if (scale < 1 || scale > 4) {
      return "its record " + std::to_string(record) + " has size code " + std::to_string(scale);
    }
  }
  return "";
}

std::filesystem::path SetAside(const std::filesystem::path& file) {
  std::filesystem::path aside = file;
  aside += ".bad";
  // The first free name wins: x.bad, then x.bad2, x.bad3 and so on.
  for (int n = 2; std::filesystem::exists(aside); n++) {
    aside = file;
    aside += ".bad" + std::to_string(n);
  }
  std::error_code code;
  std::filesystem::rename(file, aside, code);
  // An empty path tells the caller that the rename failed and the file is still in place.
  return code ? std::filesystem::path() : aside;
}

}  // namespace

void SetAsideCorruptSettings(const std::filesystem::path& root, uint32_t boards,
                             std::vector<std::string>* notes) {
  // A missing or unreadable file returns false and is skipped, so absent settings are never
  // reported as damaged.
  auto slurp = [](const std::filesystem::path& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  };
  auto report = [&](const std::filesystem::path& file, const std::string& fault,
                    const std::string& consequence) {
    std::filesystem::path aside = SetAside(file);
    notes->push_back(file.string() + " is damaged (" + fault + "): " +
                     (aside.empty() ? "it could not be moved aside"
                                    : "kept as " + aside.filename().string()) +
                     "; " + consequence);
  };
  // One buffer is reused for every file; assign replaces its earlier contents.
  std::vector<uint8_t> bytes;
  const std::filesystem::path registry = root / "registry" / "services.reg";
  if (slurp(registry, &bytes)) {
    std::string fault = RegistryFault(std::string(bytes.begin(), bytes.end()));
    if (!fault.empty()) {
      report(registry, fault, "the driver's parameters read as 0 until set with z4817 registry");
    }
  }
  // At most eight mode files are checked, whatever the board count.
  for (uint32_t b = 0; b < boards && b < 8; b++) {
    const std::filesystem::path mode = ModeFile(root, b);
    if (!slurp(mode, &bytes)) continue;
    std::string fault = ModeFault(bytes);
    if (!fault.empty()) {
      report(mode, fault, "board " + std::to_string(b) + " starts from the default modes");
    }
  }
}

}  // namespace z4817::tool
