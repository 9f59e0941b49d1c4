// The smallest world for the board: a kernel in virtual time and one simulated board, driven
// straight through the cable interface (no bus, no driver). The test thread reads the stream
// itself and reassembles packets with its own reading of the wire format.
#pragma once

#include <gtest/gtest.h>
#include <ntddk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/firmware.h"
#include "sim/wire.h"
#include "support/kernel_test.h"

namespace simtest {

using hosted::usb::SetupPacket;
using hosted::usb::TransferStatus;

// Table rows with a `name` print and name their test by it.
template <typename Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string out;
    for (const char* p = info.param.name; *p; ++p) {
      if (*p == '+') { out += "plus"; continue; }
      if (*p == '-') { out += "minus"; continue; }
      out.push_back((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ? *p : '_');
    }
    return out;
  }
};

constexpr uint32_t kBlock = 16384;
constexpr int64_t kMs = 10'000;  // 100 ns units
constexpr int64_t kSecond = 10'000'000;

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}
inline void SetLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A command block as the host would build it, written here from the wire contract.
struct ModeWords {
  uint32_t format = 1, scale = 1, color = 3, fdec = 1;
  int32_t bright = 0;
  uint32_t contrast = 92, saturation = 128;
  int32_t hue = 0;
  uint32_t reset_first_buffer = 0, block_size = 16384, restart = 1;
};
inline std::vector<uint8_t> CommandBlock(uint32_t slot, uint32_t code,
                                         const std::optional<ModeWords>& mode = std::nullopt) {
  std::vector<uint8_t> b(512, 0);
  SetLe32(b, 0, 0x4817C0DE);
  SetLe32(b, 4, slot);
  SetLe32(b, 8, code);
  if (mode) {
    const uint32_t words[11] = {mode->format, mode->scale, mode->color, mode->fdec,
                                static_cast<uint32_t>(mode->bright), mode->contrast,
                                mode->saturation, static_cast<uint32_t>(mode->hue),
                                mode->reset_first_buffer, mode->block_size, mode->restart};
    for (int i = 0; i < 11; ++i) SetLe32(b, 12 + 4 * i, words[i]);
  }
  return b;
}
constexpr uint32_t kSetMode = 0xC4817010, kStart = 0xC4817020, kStop = 0xC4817030,
                   kGetStatus = 0xC4817040;

struct Packet {
  enum Kind { Frame, Response, Garbage } kind = Garbage;
  int64_t arrival = 0;       // platform time when its last block arrived
  uint32_t blocks = 0;
  uint32_t header_offset = 0;
  // frame header
  uint32_t slot = 0, frame_number = 0, size = 0, image_bytes = 0, color = 0, width = 0, height = 0;
  int64_t capture_time = 0;
  std::vector<uint8_t> image;  // image_bytes bytes after the header
  // response
  uint32_t response_kind = 0, status = 0, aux = 0;
};

// The board's own tests state captures and packets to the tick: every input's signal steady
// (no phase, drift or jitter) and the bus at its ceiling of 53.248 MB/s, unless a test says
// otherwise.
inline sim::BoardOptions SteadyBoard() {
  sim::BoardOptions o;
  o.bus_rate = 53'248'000;
  o.signals.emplace();
  return o;
}

class SimTest : public KernelTest {
 protected:
  virtual sim::BoardOptions BoardOptions() { return SteadyBoard(); }

  void SetUp() override {
    KernelTest::SetUp();
    board_ = std::make_unique<sim::Board>(BoardOptions());
    // The board's commands and stream are tested from an image that runs at once; the boot's
    // own timing has tests of its own.
    board_->SetFirmwareBoot(0, 0);
    board_->Attach();
  }
  void TearDown() override {
    board_.reset();
    KernelTest::TearDown();
  }

  TransferStatus Out(const std::vector<uint8_t>& bytes) {
    return board_->BulkOut(0x02, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  TransferStatus Vendor(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                        std::vector<uint8_t>& data, uint16_t length) {
    return board_->Control(SetupPacket{type, request, value, index, length}, data);
  }
  TransferStatus VendorOut(uint8_t request, uint16_t value = 0) {
    std::vector<uint8_t> none;
    return Vendor(0x40, request, value, 0, none, 0);
  }

  // The default image as the host sends it: padded to whole 512-byte packets with whatever.
  static std::vector<uint8_t> PaddedImage() {
    std::vector<uint8_t> image = sim::firmware::MakeImage();
    image.resize(image.size() / 512 * 512 + 512, 0x5C);
    return image;
  }

  // Configured and running the capture firmware; the four ready answers already read.
  void Boot() {
    ASSERT_EQ(board_->SetConfiguration(1), TransferStatus::Ok);
    ASSERT_EQ(Out(PaddedImage()), TransferStatus::Ok);
    for (uint32_t slot = 0; slot < 4; ++slot) {
      Packet p = NextPacket();
      ASSERT_EQ(p.kind, Packet::Response);
      ASSERT_EQ(p.response_kind, 0x10u);
      ASSERT_EQ(p.slot, slot);
    }
  }

  // One bulk-in transfer of a whole block; nullopt when the transfer did not end Ok
  // (`status` says how). With a `limit`, a watchdog cancels the read at that platform time.
  std::optional<std::vector<uint8_t>> ReadBlock(std::optional<int64_t> limit = std::nullopt,
                                                TransferStatus* status = nullptr);

  // The next whole packet (frame packets gathered over their blocks), or nullopt when the
  // read was cancelled at `limit`.
  std::optional<Packet> TryNextPacket(std::optional<int64_t> limit);
  Packet NextPacket() {
    std::optional<Packet> p = TryNextPacket(std::nullopt);
    EXPECT_TRUE(p.has_value());
    return p.value_or(Packet{});
  }
  // The next frame packet of `slot`, skipping everything else.
  Packet NextFrame(uint32_t slot) {
    for (;;) {
      Packet p = NextPacket();
      if (p.kind == Packet::Frame && p.slot == slot) return p;
      if (::testing::Test::HasFailure()) return p;
    }
  }

  std::unique_ptr<sim::Board> board_;
};

}  // namespace simtest
