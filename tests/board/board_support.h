// Shared pieces of the board tests: a Board that gives itself back, mode records as plain
// arrays, and mode files written straight into the system root.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "hosted_kernel.h"

namespace board_test {

// The eleven words of a mode, in the order of the record and the file.
using ModeWords = std::array<ULONG, 11>;

inline ModeWords Words(const ChannelMode& mode) {
  return {mode.format, mode.scale,      mode.color, mode.fdec,
          mode.bright, mode.contrast,   mode.saturation, mode.hue,
          mode.reset_first_buffer, mode.block_size, mode.restart};
}

inline ChannelMode Mode(const ModeWords& words) {
  ChannelMode mode{};
  static_assert(sizeof(mode) == sizeof(words));
  std::memcpy(&mode, words.data(), sizeof(mode));
  return mode;
}

constexpr ModeWords kNtscDefault = {1, 1, 3, 1, 0, 92, 128, 0, 0, 4096, 0};

inline std::u16string ModeFileKernelPath(unsigned index) {
  return hosted::Wide("\\SystemRoot\\system32\\drivers\\r4817dev" + std::to_string(index) + ".bin");
}

inline std::filesystem::path ModeFileHostPath(unsigned index) {
  return hosted::HostPath(ModeFileKernelPath(index));
}

inline void WriteHostFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::vector<uint8_t> ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The 176-byte image of four modes in slot order, little-endian words.
inline std::vector<uint8_t> ModeFileBytes(const std::array<ModeWords, 4>& slots) {
  std::vector<uint8_t> bytes;
  for (const ModeWords& words : slots) {
    for (ULONG word : words) {
      for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(uint8_t(word >> shift));
      }
    }
  }
  return bytes;
}

// A Board from BoardInit, given back (index and memory) when it goes out of scope.
class BoardHandle {
 public:
  explicit BoardHandle(Board* board = nullptr) : board_(board) {}
  ~BoardHandle() { Reset(); }
  BoardHandle(BoardHandle&& other) noexcept : board_(other.board_) { other.board_ = nullptr; }
  BoardHandle& operator=(BoardHandle&& other) noexcept {
    Reset();
    board_ = other.board_;
    other.board_ = nullptr;
    return *this;
  }
  BoardHandle(const BoardHandle&) = delete;
  BoardHandle& operator=(const BoardHandle&) = delete;

  Board* get() const { return board_; }
  Board* operator->() const { return board_; }
  explicit operator bool() const { return board_ != nullptr; }

  void Reset() {
    if (board_ != nullptr) {
      BoardReleaseIndex(board_->index);
      BoardFree(board_);
      board_ = nullptr;
    }
  }

 private:
  Board* board_;
};

}  // namespace board_test
