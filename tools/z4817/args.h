// The command line: one subcommand with its operands, and options that may come anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats.h"
#include "sim_faults.h"

namespace z4817::tool {

struct Options {
  std::string command;                 // "" when none was given: the demonstration capture
  std::vector<std::string> operands;   // what follows the subcommand that is not an option

  // Machine
  std::filesystem::path root;          // --root; empty: the per-user data folder
  bool root_given = false;
  uint32_t boards = 1;                 // --boards N
  bool boards_given = false;
  uint32_t board = 0;                  // --board B (0-based, as the picture labels it)
  std::optional<bool> virtual_time;    // --virtual-time / --real-time
  bool verbose = false;                // --verbose: the driver's messages on stderr
  std::filesystem::path driver_image;  // --driver-image; empty: $Z4817_DRIVER_IMAGE, else the
                                       // driver linked into the tool
  bool json = false;                   // --json
  bool yes = false;                    // --yes
  bool force = false;                  // --force: an EEPROM image that does not look like one
  std::optional<uint32_t> key;         // --key N

  // Channels: 0..3; empty = the command's default.
  std::vector<uint32_t> channels;

  // Capture
  std::optional<PixelFormat> format;   // --format
  std::optional<std::pair<uint32_t, uint32_t>> size;  // --size WxH
  std::string rate_text;               // --rate, checked against the channel's standard
  std::optional<uint64_t> count;       // --count N
  std::optional<double> duration;      // --duration S
  std::filesystem::path output;        // --output PATH
  std::string container;               // --container: "y4m", "mjpeg", "rgb", "mkv"; "": by the
                                       // output's extension, else the format's own
  std::filesystem::path snapshot;      // --snapshot PATH.png
  std::filesystem::path timestamps;    // --timestamps PATH: each frame's time and drop count
  std::filesystem::path contact_sheet; // --contact-sheet PATH.png
  std::filesystem::path mosaic;        // --mosaic PATH: the channels as one 2x2 video
  bool progress = true;                // --no-progress
  bool smallest_size = false;          // no --size: the smallest size instead of the largest

  // serve: the live view's HTTP address (--http ADDR:PORT, or off); port 0 takes a free one.
  std::string http_host = "127.0.0.1";
  uint16_t http_port = 8417;
  bool http_off = false;

  // Testing aids: faults of the simulated board.
  std::vector<SimFault> faults;        // --sim-fault WORD (see sim_faults.h)
};

// Parses argv. On bad input prints one line to stderr and returns nothing; --help prints the
// usage and exits.
std::optional<Options> ParseArguments(int argc, char** argv);
void PrintUsage(FILE* out);
// The complaint about a --board the machine does not have.
std::string NoSuchBoard(uint32_t board, uint32_t boards);

}  // namespace z4817::tool
