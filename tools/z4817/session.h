// One run of the tool: the hosted kernel with its system root, the machine with the simulated
// boards on its bus, the driver loaded and the boards started; torn down in reverse order,
// with the EEPROM images kept in the system root so that a board keeps its EEPROM between
// runs as a real one does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "ks_client.h"

namespace hosted {
class Kernel;
}  // namespace hosted

namespace z4817::machine {
class Machine;
}  // namespace z4817::machine

namespace z4817::tool {

// The per-user data folder: $XDG_DATA_HOME/z4817ev or ~/.local/share/z4817ev.
std::filesystem::path DefaultRoot();

// Makes `root` usable: a folder that does not exist yet (or is empty) is created and given
// the simulated board's firmware. False with `error` set when it cannot be.
bool PrepareRoot(const std::filesystem::path& root, bool* installed, std::string* error);

// The settings files of the root the driver would otherwise read silently as defaults: the
// registry file and the mode file of each board 0..boards-1. One that is not what it should
// be is moved aside (NAME.bad, NAME.bad2, ...) and reported in a line of `notes`; the driver
// then starts from its defaults, and a new file appears only when one is written.
void SetAsideCorruptSettings(const std::filesystem::path& root, uint32_t boards,
                             std::vector<std::string>* notes);
// The mode file of board `board` (0..7) in the root.
std::filesystem::path ModeFile(const std::filesystem::path& root, uint32_t board);

// One machine per system root: the registry, the mode files and the EEPROMs there belong to
// one process at a time, or one would overwrite what the other set. Takes the root's lock for
// the life of the process (a lock on "z4817.lock", released by the system when the process
// ends, however it ends) and records who holds it. False with `error` naming the holder.
bool LockRoot(const std::filesystem::path& root, const std::string& command_line,
              std::string* error);

// The driver's parameters under its services key, as `z4817 registry` names them.
inline constexpr const char* kDriverParameters[] = {"PALDefault", "MONODefault", "FDECDefault",
                                                    "Deinterlace", "PreviewMode"};
inline constexpr char kDriverParametersKey[] = "z4817ev\\Parameters";

class Session {
 public:
  // With `service`, the session is a client of the z4817 serve that runs on the root: no
  // machine of its own, its filters opened through the service (one connection each).
  Session(const Options& options, std::filesystem::path root, bool virtual_time,
          std::shared_ptr<client::Connection> service = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Plugs the boards in and brings the driver up on each. False with `error` set (one line
  // that says what went wrong and what to do) when a board does not start.
  bool Start(std::string* error);
  // Stops every board (the driver saves its mode files) and unloads the driver. Returns the
  // pool the driver left behind ("" when none).
  std::string Stop();

  uint32_t BoardCount() const { return boards_; }
  // Opens channel `channel` (0..3) of `board`. False with `error` set.
  bool OpenFilter(uint32_t board, uint32_t channel, client::Filter* filter, std::string* error);
  // True when the commands go to a running service instead of a machine of this process.
  bool Served() const { return service_ != nullptr; }
  // The captures the simulated board overwrote on `channel` before the bus could carry them.
  uint64_t BoardDrops(uint32_t board, uint32_t channel);
  // The bytes of `board`'s boot EEPROM, from the board's side of the cable. False with `error`
  // set when the service could not give them.
  bool BoardEeprom(uint32_t board, std::vector<uint8_t>* image, std::string* error);
  // One of kDriverParameters, set to `*value` first when `set` (in the service's registry when
  // served); `*value` is then what it holds. False with `error` set when the service failed.
  bool Parameter(const std::string& name, bool set, std::optional<uint32_t>* value,
                 std::string* error);
  // This process's machine; only when not Served().
  z4817::machine::Machine& Machine() { return *machine_; }
  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path EepromFile(uint32_t board) const;
  void ApplyFaults(uint32_t board);
  void ApplyTimedFaults(uint32_t board);

  const Options& options_;
  std::filesystem::path root_;
  uint32_t boards_;
  std::unique_ptr<hosted::Kernel> kernel_;
  std::unique_ptr<z4817::machine::Machine> machine_;
  std::shared_ptr<client::Connection> service_;
  bool stopped_ = false;
};

// "0xC0000001" style text of a status.
std::string StatusText(NTSTATUS status);

}  // namespace z4817::tool
