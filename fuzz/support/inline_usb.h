// A bus driver and device in one, for the fuzzers that must run many inputs a second: a lower
// DEVICE_OBJECT whose IRP_MJ_INTERNAL_DEVICE_CONTROL answers every request block on the
// caller's thread and completes it there (raised to DISPATCH_LEVEL, as a host controller's
// completion runs), so no platform thread is created or woken per request.
//
// It answers as the hosted bus does (hosted/usb/usb_bus.cpp): the same checks of a request's
// lengths and buffers, the same configuration selection (every interface information block
// checked against the descriptor before anything changes, pipe information filled from the
// endpoint descriptors), the same statuses. What it cannot show is concurrency: completions
// never race with their submitter. The slow fuzzers on the real bus and board keep that.
//
// With `board` set it also plays the capture board's side of the cable, enough for the driver's
// start and requests: the boot firmware takes an image sim::firmware recognises and answers
// with a ready report per slot, a mode block with restart is acknowledged, a status request is
// answered, the vendor requests read and write an 8 KiB EEPROM and report the firmware version.
// Bulk-in reads stay pending until the board has a block to send; an abort ends them.
#pragma once

#include <ntddk.h>
#include <usb.h>
#include <usbdi.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace fuzz {

class InlineUsb {
 public:
  InlineUsb();
  // Every read must have ended (the driver aborts its pipe at stop): a read still pending
  // here is an IRP the driver lost.
  ~InlineUsb();
  InlineUsb(const InlineUsb&) = delete;
  InlineUsb& operator=(const InlineUsb&) = delete;

  PDEVICE_OBJECT Device() { return &device_; }

  // ---- What the device says about itself --------------------------------------------------
  std::vector<uint8_t> device_descriptor;
  // One answer per configuration descriptor read; the last one repeats.
  std::deque<std::vector<uint8_t>> config_answers;
  bool stall_set_configuration = false;
  // Requests are completed before IoCallDriver returns either way; with this set the dispatch
  // returns the final status instead of STATUS_PENDING (both are what a bus may do).
  bool return_status = false;

  // ---- The capture board ------------------------------------------------------------------
  bool board = false;
  // Bulk-out transfers the boot firmware received (the images sent), in order.
  std::vector<std::vector<uint8_t>> downloads;
  size_t PendingReads();
  // The board loses its capture firmware (a power cycle): it takes an image again.
  void RestartBoard() { running_ = false; }
  // The descriptors of the capture board: one interface, bulk-out 0x01 and bulk-in 0x81,
  // 512-byte packets.
  static std::vector<uint8_t> BoardDeviceDescriptor();
  static std::vector<uint8_t> BoardConfiguration();
  // Plays the capture board with those descriptors.
  void PlayBoard() {
    board = true;
    device_descriptor = BoardDeviceDescriptor();
    config_answers.assign(1, BoardConfiguration());
  }

 private:
  struct Pipe {
    uint8_t endpoint = 0;
    USHORT max_packet = 0;
  };

  static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device_object, PIRP irp);
  NTSTATUS Serve(PIRP irp);
  // Sets the URB and IRP status and completes at DISPATCH_LEVEL; returns what the dispatch
  // returns (STATUS_PENDING unless return_status).
  NTSTATUS Finish(PIRP irp, NTSTATUS status, USBD_STATUS urb_status);
  NTSTATUS Control(PIRP irp, PURB urb);
  NTSTATUS Select(PIRP irp, PURB urb);
  NTSTATUS Bulk(PIRP irp, PURB urb);
  int PipeOf(USBD_PIPE_HANDLE handle) const;
  // The board's side of a bulk-out transfer and of a vendor request.
  void BoardReceives(const uint8_t* data, ULONG length);
  bool BoardVendor(const URB& urb, bool in, uint8_t* buffer, ULONG* length);
  void QueueResponse(ULONG slot, ULONG kind);
  // Hands queued blocks to pending reads, one completion at a time: a completion resubmits
  // its read, which must not recurse into another completion.
  void Pump();
  void EndReads(NTSTATUS status, USBD_STATUS urb_status);

  DRIVER_OBJECT driver_{};
  DEVICE_OBJECT device_{};
  std::vector<Pipe> pipes_;         // of the selected configuration, as the driver counts them
  std::vector<uint8_t> handles_;    // pipe handles point into this
  std::mutex mu_;                   // guards reads_, blocks_, pumping_ (a work item may call in)
  std::deque<PIRP> reads_;          // pending bulk-in reads, oldest first
  std::deque<std::vector<uint8_t>> blocks_;  // blocks the board has to send
  bool pumping_ = false;
  bool running_ = false;            // the board runs the capture firmware
  uint16_t version_ = 0;            // its version
  std::vector<uint8_t> eeprom_;
};

}  // namespace fuzz
