// The world for the read loop, its recovery and the whole road of a frame: a kernel in virtual
// time, one simulated board on the hosted bus, and a device record set up the way device start
// sets it up (lower and functional device, remove lock, configuration, Board). Tests can run
// the four reads as ReadStream starts them, or a single record's read loop on its own, so
// that every bulk-in request on the bus is that record's and fault knobs hit it alone.
#pragma once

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
#include "sim/picture.h"
#include "usb_bus.h"
#include "hosted_kernel.h"
#include "ks_recorder.h"
#include "support/kernel_test.h"
#include "support/usb_schedule.h"
#include "acquisition/acquisition.h"
#include "protocol/protocol.h"
#include "usb/usb_layer.h"

namespace acquisition_test {

inline constexpr int64_t kMs = 10000;  // platform clock units per millisecond
inline const std::u16string kFirmwarePath = u"\\SystemRoot\\system32\\drivers\\f4817usb.bin";

class StreamWorld : public KernelTest {
 protected:
  virtual sim::BoardOptions BoardSetup() { return {}; }

  void SetUp() override {
    KernelTest::SetUp();
    hosted::ks::ResetAttemptProcessing();
    board_ = std::make_unique<sim::Board>(BoardSetup());
    port_ = std::make_unique<hosted::usb::Port>(*board_, hosted::testing::GentleOrder());
    std::memset(&device_, 0, sizeof(device_));
    std::memset(&functional_device_, 0, sizeof(functional_device_));
    device_.lower_device = port_->LowerDevice();
    device_.functional_device = &functional_device_;
    IoInitializeRemoveLock(&device_.remove_lock, 0, 0, 0);
    device_.connected = 1;
    ASSERT_EQ(InitUsbDevice(&device_), 0);
    device_.board = BoardInit(&device_);
    ASSERT_NE(device_.board, nullptr);
    WriteSystemFile(kFirmwarePath, sim::firmware::MakeImage());
    ASSERT_EQ(LoadFirmware(&device_), STATUS_SUCCESS);
    ASSERT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Running);
    // The completion that reported the last ready slot may still be putting its read back;
    // virtual time moves only once everything runnable has settled.
    hosted::Sleep(1 * kMs);
    hosted::dbglog::Clear();
    port_->ClearRequests();
  }

  void TearDown() override {
    Board* board = device_.board;
    if (board != nullptr) {
      // The read loop ends first: its completions reach into the Board.
      StopReadPipe(&device_);
      hosted::DrainDeferredWork();
      // Every read and every recovery gave its remove-lock reference back, or this wait
      // never ends and the clock reports the hang.
      if (NT_SUCCESS(IoAcquireRemoveLock(&device_.remove_lock, this))) {
        IoReleaseRemoveLockAndWait(&device_.remove_lock, this);
      }
      EXPECT_EQ(board->references, 1) << "reads ended without giving the Board back";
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

  Board* board() { return device_.board; }
  PipeTransfer* Record(ULONG k) { return &device_.board->in_transfers[k]; }

  // Ends the four reads that the firmware download left running, so that a test can run one
  // record alone.
  void StopAllReads() {
    StopReadPipe(&device_);
    hosted::DrainDeferredWork();
    hosted::dbglog::Clear();
    port_->ClearRequests();
  }

  // Starts one record's read loop exactly as ReadStream starts each of its four.
  void StartRecord(ULONG k) {
    PipeTransfer* t = Record(k);
    t->errors = 0;
    t->transfer_flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    t->urb_length = URB_BULK_LENGTH;
    if (t->urb == nullptr) {
      t->urb = ExAllocatePoolWithTag(NonPagedPool, t->urb_length, BOARD_POOL_TAG);
      ASSERT_NE(t->urb, nullptr);
    }
    RtlZeroMemory(t->urb, t->urb_length);
    KeResetEvent(t->done);
    WriteShared(&t->ended_by_abort, 0);
    WriteShared(&t->active, 1);
    BOOLEAN owned = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    ASSERT_TRUE(ReadAgainIfActive(t, &status, &owned));
    ASSERT_FALSE(NT_ERROR(status)) << std::hex << status;
  }

  // A command block as the driver sends it, written straight to the board.
  NTSTATUS SendCommand(ULONG slot, ULONG command) {
    CommandBlock block;
    std::memset(&block, 0, sizeof(block));
    block.magic = COMMAND_MAGIC;
    block.slot = slot;
    block.command = command;
    return DownloadBuffer(&device_, &block, sizeof(block));
  }

  std::vector<hosted::usb::RequestRecord> Requests(hosted::usb::RequestKind kind) const {
    std::vector<hosted::usb::RequestRecord> found;
    for (const hosted::usb::RequestRecord& record : port_->Requests()) {
      if (record.kind == kind) found.push_back(record);
    }
    return found;
  }

  bool Signalled(PKEVENT event) { return KeReadStateEvent(event) != 0; }

  // Channel 2 (board slot 1) acquires for half a second and stops: the reads on the pipe carry
  // its whole stream, every frame the board sent completed.
  void ExpectSlotOneStreamsWhole() {
    ASSERT_EQ(StartAcquire(board(), 2), 0);
    hosted::Sleep(500 * kMs);
    ASSERT_EQ(SendCommand(1, CMD_STOP), STATUS_SUCCESS);
    hosted::Sleep(100 * kMs);
    sim::SlotCounters sent = board_->GetSlotCounters(1);
    EXPECT_GE(sent.sent, 10u);
    EXPECT_EQ(board()->frame_number[1], sent.sent);
  }

  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<hosted::usb::Port> port_;
  DeviceExtension device_;
  DEVICE_OBJECT functional_device_;
};

}  // namespace acquisition_test
