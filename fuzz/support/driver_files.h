// The files the driver reads at start, as the file fuzzers write and judge them. Include after
// the simulated board's headers: the driver's wire codes are macros named like its constants.
#pragma once

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

#include "hosted_kernel.h"
#include "sim/firmware.h"
#include "support/fuzz_support.h"
#include "board/board.h"

namespace fuzz {

inline void WriteFile(const char16_t* kernel_path, std::span<const uint8_t> bytes) {
  std::filesystem::path path = hosted::HostPath(kernel_path);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What BoardInit must make of a mode file: the four records (the rest zero), or nothing (the
// defaults).
inline bool ModeFileUsable(std::span<const uint8_t> file, std::array<ChannelMode, 4>* modes) {
  if (file.size() > MODE_FILE_BYTES) return false;
  std::memset(modes->data(), 0, sizeof(ChannelMode) * 4);
  std::memcpy(modes->data(), file.data(), file.size());
  for (const ChannelMode& m : *modes) {
    if (m.format < MODE_FORMAT_NTSC || m.format > MODE_FORMAT_PAL || m.scale < 1 || m.scale > 4) {
      return false;
    }
  }
  return true;
}

// One input of the file fuzzers: a flags byte, then the mode file (up to 399 bytes, written
// only when flag 1 is set), then the firmware file (the rest of the input with flag 2, else the
// board's real image).
struct FilesInput {
  bool write_mode_file;
  std::span<const uint8_t> mode_file;
  std::vector<uint8_t> firmware;
};

inline FilesInput ReadFilesInput(Input& in) {
  static const std::vector<uint8_t> kImage = sim::firmware::MakeImage();
  FilesInput files;
  uint8_t flags = in.Byte();
  files.write_mode_file = (flags & 1) != 0;
  files.mode_file = in.Bytes(in.U16() % 400);
  if (flags & 2) {
    std::span<const uint8_t> rest = in.Rest();
    files.firmware.assign(rest.begin(), rest.end());
  } else {
    files.firmware = kImage;
  }
  return files;
}

}  // namespace fuzz
