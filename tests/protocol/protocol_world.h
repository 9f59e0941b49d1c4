// The smallest world for the command blocks and the firmware download: a kernel in virtual
// time, one simulated board on the hosted bus, and a device record set up the way device
// start sets it up (lower and functional device, remove lock, connected, configuration,
// Board). The bus records every request with its time, the board every block it took.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The board's headers come first: the driver names its wire codes with macros, the board
// with constants of the same names, and each side must keep its own.
#include "sim/board.h"
#include "sim/firmware.h"
#include "usb_bus.h"
#include "hosted_kernel.h"
#include "support/kernel_test.h"
#include "board/board.h"
#include "protocol/protocol.h"
#include "usb/usb_layer.h"

namespace protocol_test {

inline constexpr int64_t kMs = 10000;  // platform clock units per millisecond
inline const std::u16string kFirmwarePath = u"\\SystemRoot\\system32\\drivers\\f4817usb.bin";
inline const std::u16string kModeFile0 = u"\\SystemRoot\\system32\\drivers\\r4817dev0.bin";

// One request of the bus log, reduced to what the driver chose: kind, pipe, vendor request
// code and value, and when it arrived.
struct Step {
  hosted::usb::RequestKind kind;
  int pipe = -1;
  int request = -1;
  int value = -1;
  int64_t time = 0;
  bool operator==(const Step&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Step& step) {
  out << hosted::usb::RequestKindName(step.kind) << " pipe " << step.pipe;
  if (step.request >= 0) out << " request 0x" << std::hex << step.request << std::dec;
  if (step.value >= 0) out << " value " << step.value;
  return out << " at " << step.time / kMs << " ms";
}

class ProtocolWorld : public KernelTest {
 protected:
  // Bus time is left out (no bandwidth model), so every time asserted is the driver's own.
  virtual sim::BoardOptions BoardSetup() {
    sim::BoardOptions options;
    options.bandwidth_model = false;
    return options;
  }

  void SetUp() override {
    KernelTest::SetUp();
    board_ = std::make_unique<sim::Board>(BoardSetup());
    port_ = std::make_unique<hosted::usb::Port>(*board_);

    std::memset(&device_, 0, sizeof(device_));
    std::memset(&functional_device_, 0, sizeof(functional_device_));
    device_.lower_device = port_->LowerDevice();
    device_.functional_device = &functional_device_;
    IoInitializeRemoveLock(&device_.remove_lock, 0, 0, 0);
    device_.connected = 1;
    ASSERT_EQ(InitUsbDevice(&device_), 0);
    device_.board = BoardInit(&device_);
    ASSERT_NE(device_.board, nullptr);
    hosted::dbglog::Clear();
    port_->ClearRequests();
  }

  void TearDown() override {
    Board* board = device_.board;
    if (board != nullptr) {
      // The read loop ends first: its completions reach into the Board.
      StopReadPipe(&device_);
      hosted::DrainDeferredWork();
      BoardReleaseIndex(board->index);
      BoardFree(board);
      device_.board = nullptr;
    }
    if (device_.interface_info != nullptr) {
      ExFreePool(device_.interface_info);
      device_.interface_info = nullptr;
    }
    port_.reset();
    board_.reset();
    KernelTest::TearDown();
  }

  // Writes a firmware file of `bytes` bytes: the board's real image, padded with a pattern
  // when asked for more than the image holds, cut when asked for less.
  std::vector<uint8_t> InstallFirmware(size_t bytes = 0) {
    std::vector<uint8_t> image = sim::firmware::MakeImage();
    if (bytes != 0) {
      size_t real = image.size();
      image.resize(bytes);
      for (size_t i = real; i < bytes; i++) image[i] = uint8_t(0xA5 ^ i);
    }
    WriteSystemFile(kFirmwarePath, image);
    return image;
  }

  // Downloads the firmware as device start does; the board answers at once.
  void LoadFirmwareOnce() {
    InstallFirmware();
    ASSERT_EQ(LoadFirmware(&device_), STATUS_SUCCESS);
    ASSERT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Running);
    // The last ready reports' reads are put back on the pipe by their completions.
    hosted::DrainDeferredWork();
    hosted::dbglog::Clear();
    port_->ClearRequests();
    received_mark_ = board_->ReceivedBlocks().size();
  }

  // The blocks the board took since the last LoadFirmwareOnce, in arrival order.
  std::vector<sim::ReceivedBlock> ReceivedSinceLoad() const {
    std::vector<sim::ReceivedBlock> blocks = board_->ReceivedBlocks();
    blocks.erase(blocks.begin(), blocks.begin() + std::min(received_mark_, blocks.size()));
    return blocks;
  }

  // The bus log without the reads (they come and go with the stream), as steps.
  std::vector<Step> Steps() const {
    std::vector<Step> steps;
    for (const hosted::usb::RequestRecord& record : port_->Requests()) {
      if (record.kind == hosted::usb::RequestKind::BulkIn) continue;
      Step step{record.kind, record.pipe};
      if (record.kind == hosted::usb::RequestKind::VendorRequest) {
        step.request = record.setup.bRequest;
        step.value = record.setup.wValue;
      }
      step.time = record.time;
      steps.push_back(step);
    }
    return steps;
  }

  std::vector<hosted::usb::RequestRecord> Requests(hosted::usb::RequestKind kind) const {
    std::vector<hosted::usb::RequestRecord> found;
    for (const hosted::usb::RequestRecord& record : port_->Requests()) {
      if (record.kind == kind) found.push_back(record);
    }
    return found;
  }

  // The blocks the board took since the last LoadFirmwareOnce, by verdict.
  std::vector<sim::ReceivedBlock> Received(sim::OutVerdict verdict) const {
    std::vector<sim::ReceivedBlock> found;
    for (const sim::ReceivedBlock& block : ReceivedSinceLoad()) {
      if (block.verdict == verdict) found.push_back(block);
    }
    return found;
  }

  Board* board() { return device_.board; }

  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<hosted::usb::Port> port_;
  DeviceExtension device_;
  DEVICE_OBJECT functional_device_;
  size_t received_mark_ = 0;
};

}  // namespace protocol_test
