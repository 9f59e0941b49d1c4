// The hosted machine: a USB bus with any number of simulated capture boards plugged in, the
// z4817ev driver loaded into the hosted streaming framework, and the plug-and-play manager's
// part in between (add, start, stop, power, surprise removal, unload). A test or the tool
// creates one Machine on a running hosted::Kernel, plugs boards in, brings the driver up, and
// tears everything down again; the destructor tears down whatever is still up.
//
// Life of a board on the machine (one transition function; a wrong move is a bug check):
//   Plugged  --AddDevice-->  Added  --StartDevice-->  Started  --StopDevice-->  Added
//   Added or Started  --RemoveDevice-->  Removed
//   Added or Started  --Unplug-->  SurpriseRemoved  --last handle closed-->  Removed
// Unplug with no filter open goes through SurpriseRemoved to Removed at once.
// A board whose start failed stays Added (the framework leaves it so); a device that is
// Removed cannot come back (plug a new board instead).
//
// Life of the driver: NotLoaded --LoadDriver--> Loaded --UnloadDriver--> NotLoaded.
// UnloadDriver removes every device first, so a test can ask for the verifier's leak report
// right after it.
//
// Every call runs at PASSIVE_LEVEL on a thread that takes part in the simulation (the test
// body under KernelTest, or the tool's main loop in its SimulationScope); none is thread-safe
// with respect to the others: one thread drives the machine.
#pragma once

#include <ntddk.h>
#include <ks.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework.h"
#include "loader.h"
#include "usb_bus.h"
#include "sim/board.h"

// The driver's own records, known to the machine only by name: include "board/board.h" to look
// inside them.
struct DeviceExtension;
struct Board;

namespace z4817::machine {

// Where the machine finds the firmware the driver downloads.
inline constexpr char16_t kFirmwarePath[] = u"\\SystemRoot\\system32\\drivers\\f4817usb.bin";
// The registry path handed to DriverEntry (the services key of the driver).
inline constexpr char16_t kRegistryPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\z4817ev";

// The driver image named by the environment variable Z4817_DRIVER_IMAGE, or empty (the driver
// linked into this program) when it is unset or empty. The test suites run against an image
// by setting it.
std::filesystem::path DriverImageFromEnvironment();

struct MachineOptions {
  // Writes the default capture firmware image at kFirmwarePath when no file is there yet (an
  // existing file is left as it is). Off: the system root is left alone, e.g. to show a start
  // without firmware.
  bool install_firmware = true;
  // The driver: empty runs the driver linked into this program; a path runs that kernel image
  // (z4817ev.sys, free or checked), mapped afresh by hosted/loader at every LoadDriver.
  std::filesystem::path driver_image = DriverImageFromEnvironment();
};

struct BoardSetup {
  sim::BoardOptions board;         // the simulated board (number, serial, speed, bandwidth)
  hosted::usb::PortOptions port;   // its root port on the bus
};

enum class BoardState { Plugged, Added, Started, SurpriseRemoved, Removed };
const char* BoardStateName(BoardState state);

class Machine {
 public:
  // A hosted::Kernel must be running; the machine does not own it.
  explicit Machine(MachineOptions options = {});
  // Removes every device still present, unloads the driver if loaded, unplugs every board. A
  // surprise-removed board whose handles are still open is a bug check (it cannot be removed).
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- Boards on the bus ------------------------------------------------------------------

  // Plugs a new simulated board into its own root port; returns its number on the machine
  // (0, 1, ... in plug order; numbers are never reused).
  size_t Plug(const BoardSetup& setup = {});
  size_t BoardCount() const;
  BoardState State(size_t board) const;

  // ---- The driver ---------------------------------------------------------------------------

  // Installs the firmware when asked to (MachineOptions) and loads the driver: the image, when
  // one is named, is mapped and bound first, then its DriverEntry runs through
  // hosted::ks::LoadDriver. Returns DriverEntry's status, or the loader's
  // (STATUS_OBJECT_NAME_NOT_FOUND, STATUS_INVALID_IMAGE_FORMAT, STATUS_PROCEDURE_NOT_FOUND) with
  // its message in LoadError(); on failure nothing is loaded.
  NTSTATUS LoadDriver();
  bool DriverLoaded() const;
  // Why the last LoadDriver could not map the image ("" when it could, or runs the linked
  // driver).
  const std::string& LoadError() const;
  // The image the driver runs from while loaded from one; null for the linked driver.
  const hosted::loader::Image* DriverImage() const;
  // Removes every device still present, unloads the driver, and returns the verifier's leak
  // report as it stands then ("" when the driver left no pool behind).
  std::string UnloadDriver();

  // ---- Plug and play, per board -------------------------------------------------------------

  // The framework creates the board's device on its port's physical device object and calls
  // the driver's Add. On failure the board stays Plugged.
  NTSTATUS AddDevice(size_t board);
  // The framework's start (the driver's DeviceStart). On failure the board stays Added.
  NTSTATUS StartDevice(size_t board);
  // Load (if not loaded), Add (if only Plugged) and Start: the usual way up for one board.
  NTSTATUS BringUp(size_t board);
  // BringUp for every board that is not started yet, in plug order; the first failure is
  // returned (the later boards are still brought up).
  NTSTATUS BringUpAll();
  // The framework closes every filter and pin of the device and calls the driver's Stop.
  void StopDevice(size_t board);
  // A device power transition (PowerDeviceD0 .. PowerDeviceD3) through the driver's SetPower.
  void SetPower(size_t board, DEVICE_POWER_STATE to);
  // The framework removes the device (stopping it first): the object bag is freed.
  void RemoveDevice(size_t board);
  // Surprise removal: the cable is pulled (every request from now on finds the device gone) and
  // the framework gets the surprise removal; filters and pins stay open and their clients keep
  // sending requests. The remove follows (RemoveDevice) when the last filter closes, or at once
  // when none is open.
  void Unplug(size_t board);

  // ---- Access -------------------------------------------------------------------------------

  sim::Board& SimBoard(size_t board);
  hosted::usb::Port& Port(size_t board);
  // The framework's device handle (for hosted::ks and client calls) and its KSDEVICE; null
  // while the board has no device (Plugged, Removed).
  hosted::ks::Device* Device(size_t board);
  PKSDEVICE KsDevice(size_t board);
  // The driver's per-device record (the KSDEVICE's context) and its Board; null when absent.
  // This program's view of the record is the free build's: on a checked image Extension
  // bug-checks, and DriverBoard finds the Board past the checked remove lock.
  ::DeviceExtension* Extension(size_t board);
  ::Board* DriverBoard(size_t board);
  hosted::ks::Driver* Driver() const;

 private:
  struct Slot;
  Slot& At(size_t board) const;
  void Move(Slot& slot, BoardState to, const char* call);

  MachineOptions options_;
  std::unique_ptr<hosted::loader::Image> image_;  // while loaded from an image
  std::string load_error_;
  hosted::ks::Driver* driver_ = nullptr;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace z4817::machine
