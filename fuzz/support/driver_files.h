// The files the driver reads at start, as the file fuzzers write and judge them. Include after
// the simulated board's headers: the driver's wire codes are macros named like its constants.
#pragma once

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

#include "hosted_kernel.h"
#include "board/board.h"

namespace fuzz {

inline void WriteFile(const wchar_t* kernel_path, std::span<const uint8_t> bytes) {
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

}  // namespace fuzz
