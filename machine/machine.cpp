// The hosted machine: boards on their ports, the driver on the framework, and the plug-and-play
// manager's calls between them.
//
// The board's headers come before the driver's: the driver names its wire codes with macros,
// the board with constants of the same names, and each side keeps its own.
#include "machine.h"

#include "sim/board.h"
#include "sim/firmware.h"
#include "hosted_kernel.h"
#include "board/board.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace z4817::machine {

struct Machine::Slot {
  BoardState state = BoardState::Plugged;
  // The port is declared after the board so that it goes first: its destructor pulls the cable
  // while the board still exists.
  std::unique_ptr<sim::Board> board;
  std::unique_ptr<hosted::usb::Port> port;
  hosted::ks::Device* device = nullptr;  // the framework's device while Added or Started
};

const char* BoardStateName(BoardState state) {
  switch (state) {
    case BoardState::Plugged:
      return "Plugged";
    case BoardState::Added:
      return "Added";
    case BoardState::Started:
      return "Started";
    case BoardState::SurpriseRemoved:
      return "SurpriseRemoved";
    case BoardState::Removed:
      return "Removed";
  }
  return "?";
}

Machine::Machine(MachineOptions options) : options_(options) {}

Machine::~Machine() {
  if (driver_ != nullptr) UnloadDriver();
  // Ports go first (each pulls its cable), then their boards.
  slots_.clear();
}

void Machine::Move(Slot& slot, BoardState to, const char* call) {
  BoardState from = slot.state;
  bool valid = false;
  switch (to) {
    case BoardState::Plugged:
      break;
    case BoardState::Added:
      valid = from == BoardState::Plugged || from == BoardState::Started;
      break;
    case BoardState::Started:
      valid = from == BoardState::Added;
      break;
    case BoardState::SurpriseRemoved:
      valid = from == BoardState::Added || from == BoardState::Started;
      break;
    case BoardState::Removed:
      valid = from == BoardState::Added || from == BoardState::Started ||
              from == BoardState::SurpriseRemoved;
      break;
  }
  if (!valid) {
    hosted::BugCheck(call, std::string("invalid board transition from ") + BoardStateName(from) +
                               " to " + BoardStateName(to));
  }
  slot.state = to;
}

Machine::Slot& Machine::At(size_t board) const {
  if (board >= slots_.size()) hosted::BugCheck("Machine", "no such board on the machine");
  return *slots_[board];
}

size_t Machine::Plug(const BoardSetup& setup) {
  auto slot = std::make_unique<Slot>();
  slot->board = std::make_unique<sim::Board>(setup.board);
  slot->port = std::make_unique<hosted::usb::Port>(*slot->board, setup.port);
  slots_.push_back(std::move(slot));
  return slots_.size() - 1;
}

size_t Machine::BoardCount() const { return slots_.size(); }

BoardState Machine::State(size_t board) const { return At(board).state; }

NTSTATUS Machine::LoadDriver() {
  if (driver_ != nullptr) hosted::BugCheck("Machine::LoadDriver", "the driver is already loaded");
  if (options_.install_firmware) {
    sim::firmware::InstallImage(hosted::HostPath(kFirmwarePath));
  }
  load_error_.clear();
  PDRIVER_INITIALIZE entry = DriverEntry;
  if (!options_.driver_image.empty()) {
    hosted::loader::LoadFailure failure = hosted::loader::LoadFailure::None;
    image_ = hosted::loader::Image::Load(options_.driver_image, hosted::Exports(),
                                         &load_error_, &failure);
    if (image_ == nullptr) {
      switch (failure) {
        case hosted::loader::LoadFailure::NotFound:
          return STATUS_OBJECT_NAME_NOT_FOUND;
        case hosted::loader::LoadFailure::Unbound:
          return STATUS_PROCEDURE_NOT_FOUND;
        default:
          return STATUS_INVALID_IMAGE_FORMAT;
      }
    }
    entry = reinterpret_cast<PDRIVER_INITIALIZE>(image_->Entry());
  }
  hosted::ks::Driver* driver = nullptr;
  NTSTATUS status = hosted::ks::LoadDriver(entry, kRegistryPath, &driver);
  if (NT_SUCCESS(status)) {
    driver_ = driver;
  } else {
    image_.reset();
  }
  return status;
}

const std::string& Machine::LoadError() const { return load_error_; }

const hosted::loader::Image* Machine::DriverImage() const { return image_.get(); }

std::filesystem::path DriverImageFromEnvironment() {
  const char* path = getenv("Z4817_DRIVER_IMAGE");
  return path != nullptr ? std::filesystem::path(path) : std::filesystem::path();
}

bool Machine::DriverLoaded() const { return driver_ != nullptr; }

std::string Machine::UnloadDriver() {
  if (driver_ == nullptr) hosted::BugCheck("Machine::UnloadDriver", "the driver is not loaded");
  for (size_t i = 0; i < slots_.size(); i++) {
    BoardState state = slots_[i]->state;
    if (state == BoardState::Added || state == BoardState::Started) RemoveDevice(i);
    if (state == BoardState::SurpriseRemoved) {
      hosted::BugCheck("Machine::UnloadDriver",
                       "a surprise-removed device still has open handles: it cannot be removed");
    }
  }
  hosted::ks::UnloadDriver(driver_);
  driver_ = nullptr;
  // Completions and work items still queued may hold the last references.
  hosted::DrainDeferredWork();
  std::string leaks = hosted::verifier::LeakReport();
  // Nothing runs the image's code any more: its pages go, and the next load maps a fresh copy.
  image_.reset();
  return leaks;
}

NTSTATUS Machine::AddDevice(size_t board) {
  Slot& slot = At(board);
  if (driver_ == nullptr) hosted::BugCheck("Machine::AddDevice", "the driver is not loaded");
  if (slot.state != BoardState::Plugged) {
    hosted::BugCheck("Machine::AddDevice", "the board already has a device");
  }
  PDEVICE_OBJECT lower = slot.port->LowerDevice();
  hosted::ks::Device* device = nullptr;
  NTSTATUS status = hosted::ks::AddDevice(driver_, lower, lower, &device);
  if (NT_SUCCESS(status)) {
    slot.device = device;
    Move(slot, BoardState::Added, "Machine::AddDevice");
  }
  return status;
}

NTSTATUS Machine::StartDevice(size_t board) {
  Slot& slot = At(board);
  if (slot.state != BoardState::Added) {
    hosted::BugCheck("Machine::StartDevice", "the board's device is not added and stopped");
  }
  NTSTATUS status = hosted::ks::StartDevice(slot.device);
  if (NT_SUCCESS(status)) Move(slot, BoardState::Started, "Machine::StartDevice");
  return status;
}

NTSTATUS Machine::BringUp(size_t board) {
  NTSTATUS status = STATUS_SUCCESS;
  if (driver_ == nullptr) status = LoadDriver();
  if (NT_SUCCESS(status) && At(board).state == BoardState::Plugged) status = AddDevice(board);
  if (NT_SUCCESS(status) && At(board).state == BoardState::Added) status = StartDevice(board);
  return status;
}

NTSTATUS Machine::BringUpAll() {
  NTSTATUS first = STATUS_SUCCESS;
  for (size_t i = 0; i < slots_.size(); i++) {
    BoardState state = slots_[i]->state;
    if (state == BoardState::Started || state == BoardState::Removed) continue;
    NTSTATUS status = BringUp(i);
    if (!NT_SUCCESS(status) && NT_SUCCESS(first)) first = status;
  }
  return first;
}

void Machine::StopDevice(size_t board) {
  Slot& slot = At(board);
  if (slot.state != BoardState::Started) {
    hosted::BugCheck("Machine::StopDevice", "the board's device is not started");
  }
  hosted::ks::StopDevice(slot.device);
  Move(slot, BoardState::Added, "Machine::StopDevice");
}

void Machine::SetPower(size_t board, DEVICE_POWER_STATE to) {
  Slot& slot = At(board);
  if (slot.device == nullptr) hosted::BugCheck("Machine::SetPower", "the board has no device");
  if (to < PowerDeviceD0 || to > PowerDeviceD3) {
    hosted::BugCheck("Machine::SetPower", "not a device power state");
  }
  // D3 suspends the board's port and cuts its supply after the driver has had its say; the
  // way back resumes it before the driver hears of D0.
  if (to == PowerDeviceD0 && !slot.board->Powered()) slot.board->PowerUp();
  hosted::ks::SetDevicePower(slot.device, to);
  if (to == PowerDeviceD3 && slot.board->Powered()) slot.board->PowerDown();
}

void Machine::RemoveDevice(size_t board) {
  Slot& slot = At(board);
  if (slot.device == nullptr) hosted::BugCheck("Machine::RemoveDevice", "the board has no device");
  hosted::ks::RemoveDevice(slot.device);
  slot.device = nullptr;
  Move(slot, BoardState::Removed, "Machine::RemoveDevice");
}

void Machine::Unplug(size_t board) {
  Slot& slot = At(board);
  slot.port->Unplug();
  if (slot.device == nullptr) return;
  Move(slot, BoardState::SurpriseRemoved, "Machine::Unplug");
  hosted::ks::SurpriseRemoveDevice(slot.device, [this, board] { RemoveDevice(board); });
}

sim::Board& Machine::SimBoard(size_t board) { return *At(board).board; }

hosted::usb::Port& Machine::Port(size_t board) { return *At(board).port; }

hosted::ks::Device* Machine::Device(size_t board) { return At(board).device; }

PKSDEVICE Machine::KsDevice(size_t board) {
  Slot& slot = At(board);
  return slot.device != nullptr ? hosted::ks::KsDeviceOf(slot.device) : nullptr;
}

::DeviceExtension* Machine::Extension(size_t board) {
  // The checked image's remove lock carries its tracking block (120 bytes, 32 in the free
  // build): every member after it lies elsewhere than this program's view of the record says.
  // A checked image is the one whose assertions import RtlAssert.
  if (image_ != nullptr && image_->Imports("ntoskrnl.exe", "RtlAssert")) {
    hosted::BugCheck("Machine::Extension",
                     "the checked image lays the DeviceExtension out with the checked remove "
                     "lock; look inside the driver's records on the hosted build or the free image");
  }
  PKSDEVICE device = KsDevice(board);
  return device != nullptr ? static_cast<::DeviceExtension*>(device->Context) : nullptr;
}

::Board* Machine::DriverBoard(size_t board) {
  if (image_ != nullptr && image_->Imports("ntoskrnl.exe", "RtlAssert")) {
    // The checked image's remove lock is longer by its tracking block; `board` lies that much
    // further into the record than this program's (free) view of it says.
    static_assert(sizeof(IO_REMOVE_LOCK_DBG_BLOCK) % alignof(::DeviceExtension) == 0);
    PKSDEVICE device = KsDevice(board);
    if (device == nullptr || device->Context == nullptr) return nullptr;
    ::Board* found = nullptr;
    std::memcpy(&found,
                static_cast<const char*>(device->Context) + offsetof(::DeviceExtension, board) +
                    sizeof(IO_REMOVE_LOCK_DBG_BLOCK),
                sizeof found);
    return found;
  }
  ::DeviceExtension* extension = Extension(board);
  return extension != nullptr ? extension->board : nullptr;
}

hosted::ks::Driver* Machine::Driver() const { return driver_; }

}  // namespace z4817::machine
