// Setting up and tearing down the hosted machine for one run of the tool.
#include "session.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "hosted_kernel.h"
#include "machine.h"
#include "sim/board.h"
#include "sim/firmware.h"

namespace z4817::tool {

namespace {

constexpr int64_t kSecond = 10'000'000;  // platform clock units
// What the driver prints when a board's firmware download has failed for good.
constexpr char kFirmwareFailed[] = "[z4817ev] firmware load failed\n";

std::filesystem::path FirmwareFile(const std::filesystem::path& root) {
  return root / "system32" / "drivers" / sim::firmware::kFileName;
}

}  // namespace

std::string StatusText(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::filesystem::path DefaultRoot() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
    return std::filesystem::path(data) / "z4817ev";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "z4817ev";
  }
  return std::filesystem::temp_directory_path() / "z4817ev";
}

bool PrepareRoot(const std::filesystem::path& root, bool* installed, std::string* error) {
  std::error_code code;
  *installed = false;
  bool exists = std::filesystem::exists(root, code);
  if (exists && !std::filesystem::is_directory(root, code)) {
    *error = "cannot use " + root.string() + " as the system root: it is not a folder";
    return false;
  }
  bool fresh = !exists || std::filesystem::is_empty(root, code);
  std::filesystem::create_directories(root / "system32" / "drivers", code);
  if (code) {
    *error = "cannot use " + root.string() + " as the system root: " + code.message();
    return false;
  }
  // Only a new system root gets the firmware: one whose image was removed or replaced shows
  // what the driver does without it.
  if (fresh) {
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

Session::Session(const Options& options, std::filesystem::path root, bool virtual_time)
    : options_(options), root_(std::move(root)), boards_(options.boards) {
  hosted::KernelOptions kernel_options;
  kernel_options.clock = virtual_time ? hosted::ClockMode::Virtual : hosted::ClockMode::Real;
  kernel_options.system_root = root_;
  kernel_options.verbose = options.verbose;
  kernel_ = std::make_unique<hosted::Kernel>(kernel_options);
  z4817::machine::MachineOptions machine_options;
  machine_options.install_firmware = false;
  if (!options.driver_image.empty()) machine_options.driver_image = options.driver_image;
  machine_ = std::make_unique<z4817::machine::Machine>(machine_options);
}

Session::~Session() {
  Stop();
  machine_.reset();
  kernel_.reset();
}

std::filesystem::path Session::EepromFile(uint32_t board) const {
  return root_ / "eeprom" / ("board" + std::to_string(board) + ".bin");
}

void Session::ApplyFaults(uint32_t board) {
  sim::Board& sim = machine_->SimBoard(board);
  for (const std::string& fault : options_.faults) {
    if (fault == "firmware-never-ready") sim.SetFirmwareReadyAttempt(0);
    if (fault == "no-mode-ack") sim.SetModeAcknowledge(false);
    if (fault == "no-status") sim.SetStatusAnswer(false);
    if (fault.rfind("unplug-after=", 0) == 0) {
      double seconds = std::atof(fault.c_str() + 13);
      sim.DisconnectAt(hosted::Now() + int64_t(seconds * kSecond));
    }
  }
}

bool Session::Start(std::string* error) {
  std::error_code code;
  for (uint32_t b = 0; b < boards_; b++) {
    z4817::machine::BoardSetup setup;
    setup.board.board_number = b;
    for (const std::string& fault : options_.faults) {
      if (fault == "full-speed") setup.board.full_speed = true;
    }
    size_t index = machine_->Plug(setup);
    // The board's EEPROM as the last run left it.
    std::ifstream eeprom(EepromFile(b), std::ios::binary);
    if (eeprom) {
      std::vector<uint8_t> image((std::istreambuf_iterator<char>(eeprom)),
                                 std::istreambuf_iterator<char>());
      if (!image.empty() && image.size() <= 8192) machine_->SimBoard(index).LoadEepromImage(image);
    }
    ApplyFaults(b);
  }
  std::filesystem::path firmware = FirmwareFile(root_);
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
    return false;
  }
  return true;
}

std::string Session::Stop() {
  if (stopped_ || !machine_) return "";
  stopped_ = true;
  std::string leaks;
  if (machine_->DriverLoaded()) leaks = machine_->UnloadDriver();
  std::error_code code;
  std::filesystem::create_directories(root_ / "eeprom", code);
  for (uint32_t b = 0; b < machine_->BoardCount(); b++) {
    std::vector<uint8_t> image = machine_->SimBoard(b).EepromImage();
    std::ofstream out(EepromFile(b), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  return leaks;
}

bool Session::OpenFilter(uint32_t board, uint32_t channel, client::Filter* filter,
                         std::string* error) {
  hosted::ks::Device* device = machine_->Device(board);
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

}  // namespace z4817::tool
