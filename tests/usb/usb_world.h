// The smallest world for the USB transport: a hosted kernel in virtual time, one root port,
// and a scripted device on the cable whose every answer a test chooses. The driver's request
// layer runs against it through a DeviceExtension that the fixture owns.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "support/kernel_test.h"
#include "support/usb_schedule.h"
#include "usb_bus.h"
#include "hosted_io.h"

#include "usb/usb_layer.h"
#include "acquisition/acquisition.h"

namespace usbtest {

using hosted::usb::RequestKind;
using hosted::usb::SetupPacket;
using hosted::usb::TransferStatus;

constexpr int64_t kMs = 10000;  // 100 ns units per millisecond
constexpr ULONG kTestTag = 0x74737554;  // "Tust"

// A configuration descriptor: one interface, a bulk-out endpoint 0x01 and a bulk-in 0x81.
inline std::vector<uint8_t> BoardConfiguration(uint16_t packet) {
  uint8_t lo = uint8_t(packet & 0xFF), hi = uint8_t(packet >> 8);
  return {
      9, 2, 32, 0, 1, 1, 0, 0x80, 50,    // configuration, total 32, 1 interface, value 1
      9, 4, 0, 0, 2, 0xFF, 0, 0, 0,      // interface 0, 2 endpoints, vendor class
      7, 5, 0x01, 2, lo, hi, 0,          // bulk out
      7, 5, 0x81, 2, lo, hi, 0,          // bulk in
  };
}

// The device side of the cable, scripted by the test.
class ScriptedDevice : public hosted::usb::Device {
 public:
  ScriptedDevice() { KeInitializeEvent(&in_event_, SynchronizationEvent, FALSE); }

  void Attach() override {
    std::lock_guard<std::mutex> lock(mu_);
    attached_ = true;
  }
  void Detach() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      attached_ = false;
    }
    KeSetEvent(&in_event_, IO_NO_INCREMENT, FALSE);
  }
  bool HighSpeed() const override { return high_speed; }
  std::vector<uint8_t> GetDescriptor(uint8_t type, uint8_t, uint16_t) override {
    if (type == 1) {
      return {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x34, 0x12, 0x17, 0x48, 0, 1, 0, 0, 0, 1};
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (config_answers.empty()) return config;
    // A device that changes its answer from one read to the next.
    std::vector<uint8_t> answer = config_answers.front();
    config_answers.erase(config_answers.begin());
    return answer;
  }
  TransferStatus SetConfiguration(uint8_t value) override {
    std::lock_guard<std::mutex> lock(mu_);
    configuration = value;
    return TransferStatus::Ok;
  }
  TransferStatus Control(const SetupPacket& setup, std::vector<uint8_t>& data) override {
    std::lock_guard<std::mutex> lock(mu_);
    setups.push_back(setup);
    if (setup.bmRequestType & 0x80) {
      data.assign(setup.wLength, 0x5A);
    } else {
      written = data;
    }
    return control_status;
  }
  TransferStatus BulkOut(uint8_t endpoint, const uint8_t* data, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    out_endpoints.push_back(endpoint);
    out_data.assign(data, data + length);
    return out_status;
  }
  TransferStatus BulkIn(uint8_t endpoint, uint8_t* data, uint32_t* length) override {
    (void)endpoint;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!attached_) return TransferStatus::Disconnected;
        if (cancel_in_) {
          cancel_in_ = false;
          return TransferStatus::Cancelled;
        }
        if (!blocks_.empty()) {
          std::vector<uint8_t> block = std::move(blocks_.front());
          blocks_.erase(blocks_.begin());
          uint32_t n = std::min<uint32_t>(*length, uint32_t(block.size()));
          memcpy(data, block.data(), n);
          *length = n;
          return TransferStatus::Ok;
        }
      }
      KeWaitForSingleObject(&in_event_, Executive, KernelMode, FALSE, nullptr);
    }
  }
  void CancelIn(uint8_t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancel_in_ = true;
    }
    KeSetEvent(&in_event_, IO_NO_INCREMENT, FALSE);
  }
  void ClearHalt(uint8_t endpoint) override {
    std::lock_guard<std::mutex> lock(mu_);
    cleared.push_back(endpoint);
  }
  void ResetPort() override {
    std::lock_guard<std::mutex> lock(mu_);
    port_resets++;
  }

  // Hands the bulk-in pipe one block of data.
  void SendBlock(std::vector<uint8_t> block) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      blocks_.push_back(std::move(block));
    }
    KeSetEvent(&in_event_, IO_NO_INCREMENT, FALSE);
  }

  // Script, set before the request it shapes.
  bool high_speed = true;
  std::vector<uint8_t> config = BoardConfiguration(512);
  std::vector<std::vector<uint8_t>> config_answers;
  TransferStatus control_status = TransferStatus::Ok;
  TransferStatus out_status = TransferStatus::Ok;
  // What the device saw.
  uint8_t configuration = 0;
  std::vector<SetupPacket> setups;
  std::vector<uint8_t> written;
  std::vector<uint8_t> out_endpoints;
  std::vector<uint8_t> out_data;
  std::vector<uint8_t> cleared;
  int port_resets = 0;

 private:
  std::mutex mu_;
  KEVENT in_event_;
  bool attached_ = false;
  bool cancel_in_ = false;
  std::vector<std::vector<uint8_t>> blocks_;
};

// The blocks the read loop handed to its on_complete routine, in order.
struct Delivered {
  std::mutex mu;
  std::vector<std::pair<int, uint8_t>> blocks;  // record index, first byte

  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return blocks.size();
  }
};
inline Delivered& DeliveredBlocks() {
  static Delivered delivered;
  return delivered;
}

class UsbTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    hosted::usb::SetUsbdiVersion(0x600);
    device_ = std::make_unique<ScriptedDevice>();
    ext_ = std::make_unique<DeviceExtension>();
    memset(ext_.get(), 0, sizeof(DeviceExtension));
    IoInitializeRemoveLock(&ext_->remove_lock, kTestTag, 0, 0);
    std::lock_guard<std::mutex> lock(DeliveredBlocks().mu);
    DeliveredBlocks().blocks.clear();
  }

  void TearDown() override {
    port_.reset();  // pulls the cable: every request still pending ends
    hosted::DrainDeferredWork();
    if (board_ != nullptr) {
      for (PipeTransfer& t : board_->in_transfers) {
        if (t.urb != nullptr) ExFreePoolWithTag(t.urb, BOARD_POOL_TAG);
      }
      EXPECT_EQ(board_->references, 1) << "reads ended without giving the Board back";
    }
    if (ext_->interface_info != nullptr) {
      ExFreePoolWithTag(ext_->interface_info, BOARD_POOL_TAG);
    }
    EXPECT_EQ(LiveIrps(), 0u) << "IRPs left behind";
    if (!ext_->remove_lock.Common.Removed) {
      EXPECT_EQ(ext_->remove_lock.Common.IoCount, 1) << "remove lock references left";
    }
    board_.reset();
    KernelTest::TearDown();
  }

  // Plugs the device into a fresh port, as device start finds it.
  void Plug() {
    port_ = std::make_unique<hosted::usb::Port>(*device_, hosted::testing::GentleOrder());
    ext_->lower_device = port_->LowerDevice();
    ext_->connected = 1;
  }

  void PlugAndConfigure() {
    Plug();
    ASSERT_EQ(InitUsbDevice(ext_.get()), 0);
    ASSERT_NE(ext_->interface_info, nullptr);
    port_->ClearRequests();
    hosted::dbglog::Clear();
    start_ = hosted::Now();
  }

  // The four bulk-in records of a Board, as BoardInit leaves them, with a test on_complete.
  void SetUpReadRecords() {
    board_ = std::make_unique<Board>();
    memset(board_.get(), 0, sizeof(Board));
    board_->device = ext_.get();
    board_->references = 1;  // the owner's
    KeInitializeSpinLock(&board_lock_);
    board_->lock = &board_lock_;
    KeInitializeEvent(&board_->reads_ended, NotificationEvent, FALSE);
    ext_->board = board_.get();
    for (int i = 0; i < CHANNEL_COUNT; ++i) {
      PipeTransfer& t = board_->in_transfers[i];
      buffers_[i].assign(TRANSFER_BYTES, 0);
      t.buffer = buffers_[i].data();
      t.length = TRANSFER_BYTES;
      t.capacity = TRANSFER_BYTES;
      t.pipe = ext_->interface_info->Pipes[PIPE_BULK_IN].PipeHandle;
      KeInitializeEvent(&done_[i], NotificationEvent, FALSE);
      t.done = &done_[i];
      t.device = ext_.get();
      t.board = board_.get();
      t.on_complete = &UsbTest::OnBlock;
    }
  }

  static VOID OnBlock(Board* board, PipeTransfer* transfer) {
    ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    int index = int(transfer - board->in_transfers);
    std::lock_guard<std::mutex> lock(DeliveredBlocks().mu);
    DeliveredBlocks().blocks.emplace_back(index, transfer->buffer[0]);
  }

  std::vector<RequestKind> Kinds() const { return port_->RequestKinds(); }

  // IRPs still allocated once every queued completion has run (a waiter may free its IRP
  // while the completion routine that woke it is still returning).
  static size_t LiveIrps() {
    hosted::DrainDeferredWork();
    return hosted::io::OutstandingIrps();
  }

  std::unique_ptr<ScriptedDevice> device_;
  std::unique_ptr<hosted::usb::Port> port_;
  std::unique_ptr<DeviceExtension> ext_;
  std::unique_ptr<Board> board_;
  std::vector<uint8_t> buffers_[CHANNEL_COUNT];
  KEVENT done_[CHANNEL_COUNT];
  KSPIN_LOCK board_lock_;
};

inline std::vector<std::string> Tagged(const std::string& message) {
  return {"sx4817: ", message};
}

}  // namespace usbtest
