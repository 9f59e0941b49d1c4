/*
 * Plays a USB bus and, optionally, the capture board behind it, as a lower device object. Dispatch
 * hands each IRP to Serve, which answers port status and reset itself and routes each URB by
 * function to Control, Select or Bulk, all of which end through Finish. Select builds pipes_ and
 * the handles_ array that pipe handles point into, and PipeOf resolves those handles for bulk
 * transfers and pipe aborts. Bulk-out data reaches BoardReceives, which queues response blocks,
 * while bulk-in IRPs wait in reads_ until Pump pairs them with blocks. reads_, blocks_ and
 * pumping_ are shared under mu_, and every completion runs outside that lock.
 */
#include "support/inline_usb.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "lower_device.h"
#include "selection.h"
#include "sim/firmware.h"
#include "support/fuzz_support.h"
// The driver's records last: its wire codes are macros named like the board's constants.
#include "board/board.h"
#include "protocol/protocol.h"

namespace fuzz {

namespace {

constexpr ULONG kBlockBytes = 16384;  // one bulk-in block of the board's stream
constexpr UCHAR kRestartRequest = 0x40;  // the first step of the board's restart: back to boot

// Returns null for any control code other than a URB submission, so Finish then leaves the URB
// status alone.
PURB UrbOf(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    return nullptr;
  }
  return static_cast<PURB>(stack->Parameters.Others.Argument1);
}

void CompleteAtDispatch(PIRP irp) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  KeLowerIrql(old);
}

// Writes the value little-endian: 0x01020304 at offset 8 puts 04 03 02 01 in bytes 8 to 11.
void PutWord(std::vector<uint8_t>& block, size_t offset, ULONG value) {
  for (int i = 0; i < 4; ++i) block[offset + i] = uint8_t(value >> (8 * i));
}

}  // namespace

InlineUsb::InlineUsb() : eeprom_(EEPROM_BYTES, 0) {
  // Dispatch casts the device's DeviceExtension back to InlineUsb, so the pointer passed here must
  // be the one that extension holds.
  hosted::usb::InitLowerDevice(&driver_, &device_, &InlineUsb::Dispatch, this);
}

InlineUsb::~InlineUsb() {
  size_t left = PendingReads();
  if (left != 0) {
    // Ended anyway, so that the report is about the lost reads and not about a crash.
    EndReads(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    // EndReads has already completed the lost IRPs, so Fail reports them instead of leaving a
    // dangling completion.
    Fail("bulk-in reads still pending at the bus when the device went away");
  }
}

size_t InlineUsb::PendingReads() {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_.size();
}

std::vector<uint8_t> InlineUsb::BoardDeviceDescriptor() {
  return {18, 1, 0, 2, 0xFF, 0, 0, 64, 0x34, 0x12, 0x17, 0x48, 0, 1, 0, 0, 0, 1};
}

std::vector<uint8_t> InlineUsb::BoardConfiguration() {
  return {9, 2, 32, 0, 1, 1, 0, 0x80, 50,   // configuration, 32 bytes in all
          9, 4, 0, 0, 2, 0xFF, 0, 0, 0,     // interface 0, two endpoints
          7, 5, 0x01, 2, 0x00, 0x02, 0,     // bulk out, 512
          7, 5, 0x81, 2, 0x00, 0x02, 0};    // bulk in, 512
}

NTSTATUS NTAPI InlineUsb::Dispatch(PDEVICE_OBJECT device_object, PIRP irp) {
  return static_cast<InlineUsb*>(device_object->DeviceExtension)->Serve(irp);
}

// IoStatus.Information is always zero. The IRP is marked pending before completion whenever the
// dispatch will return STATUS_PENDING, which that return requires.
NTSTATUS InlineUsb::Finish(PIRP irp, NTSTATUS status, USBD_STATUS urb_status) {
  PURB urb = UrbOf(irp);
  if (urb != nullptr) urb->UrbHeader.Status = urb_status;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  if (!return_status) IoMarkIrpPending(irp);
  CompleteAtDispatch(irp);
  return return_status ? status : STATUS_PENDING;
}

NTSTATUS InlineUsb::Serve(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG ioctl = stack->Parameters.DeviceIoControl.IoControlCode;
  // Port status and port reset carry no URB, so they are answered before the URB lookup.
  if (ioctl == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
    auto* word = static_cast<PULONG>(stack->Parameters.Others.Argument1);
    if (word == nullptr) return Finish(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    *word = USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
    return Finish(irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
  }
  if (ioctl == IOCTL_INTERNAL_USB_RESET_PORT) return Finish(irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
  PURB urb = UrbOf(irp);
  if (urb == nullptr) return Finish(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_VENDOR_DEVICE:
      return Control(irp, urb);
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return Select(irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return Bulk(irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE: {
      // The header must reach the Reserved field before PipeHandle is read; a shorter URB yields
      // -1 and an invalid-pipe status.
      int pipe = urb->UrbHeader.Length >= offsetof(_URB_PIPE_REQUEST, Reserved)
                     ? PipeOf(urb->UrbPipeRequest.PipeHandle)
                     : -1;
      if (pipe < 0) return Finish(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      // Aborting an IN pipe ends every pending read as cancelled. A reset, or an abort of an OUT
      // pipe, only succeeds.
      if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE && (pipes_[pipe].endpoint & 0x80)) {
        EndReads(STATUS_CANCELLED, USBD_STATUS_CANCELED);
      }
      return Finish(irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    default:
      return Finish(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
  }
}

NTSTATUS InlineUsb::Control(PIRP irp, PURB urb) {
  bool descriptor = urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  ULONG length;
  PVOID buffer;
  if (!hosted::usb::ControlDataStage(urb, descriptor, &length, &buffer)) {
    return Finish(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  }
  ULONG moved = 0;
  if (descriptor) {
    std::vector<uint8_t> answer;
    if (urb->UrbControlDescriptorRequest.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
      answer = device_descriptor;
    } else if (!config_answers.empty()) {
      answer = config_answers.front();
      if (config_answers.size() > 1) config_answers.pop_front();
    }
    // For example, a 32-byte configuration read into a 9-byte buffer moves 9 bytes.
    moved = ULONG(std::min<size_t>(answer.size(), length));
    if (moved > 0) std::memcpy(buffer, answer.data(), moved);
    urb->UrbControlDescriptorRequest.TransferBufferLength = moved;
    return Finish(irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
  }
  bool in = (urb->UrbControlVendorClassRequest.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  moved = length;
  // Without the board, or when BoardVendor refuses, the vendor request stalls.
  if (!board || !BoardVendor(*urb, in, static_cast<uint8_t*>(buffer), &moved)) {
    return Finish(irp, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
  }
  urb->UrbControlVendorClassRequest.TransferBufferLength = moved;
  return Finish(irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

bool InlineUsb::BoardVendor(const URB& urb, bool in, uint8_t* buffer, ULONG* length) {
  const auto& r = urb.UrbControlVendorClassRequest;
  ULONG asked = *length;
  if (in) {
    if (r.Request == VENDOR_EEPROM_READ && r.Value == EEPROM_DEVICE_ADDRESS) {
      // An Index past the end clamps to EEPROM_BYTES and reads zero bytes. An Index four short of
      // the end, asked for 16 bytes, returns 4.
      ULONG from = std::min<ULONG>(r.Index, EEPROM_BYTES);
      *length = std::min<ULONG>(asked, EEPROM_BYTES - from);
      if (*length > 0) std::memcpy(buffer, eeprom_.data() + from, *length);
      return true;
    }
    if (r.Request == VENDOR_FIRMWARE_VERSION) {
      uint8_t word[2] = {uint8_t(version_), uint8_t(version_ >> 8)};
      *length = std::min<ULONG>(asked, 2);
      if (*length > 0) std::memcpy(buffer, word, *length);
      return true;
    }
    return false;
  }
  if (r.Request == VENDOR_EEPROM_WRITE) {
    // The address travels in the data stage, high byte first.
    if (asked < 2) return false;
    // For example, data bytes 0x01, 0x20 address 0x0120. Writing stops at the EEPROM's end and
    // drops the rest.
    ULONG at = (ULONG(buffer[0]) << 8) | buffer[1];
    for (ULONG i = 2; i < asked && at < EEPROM_BYTES; ++i, ++at) eeprom_[at] = buffer[i];
    return true;
  }
  // Any other OUT request succeeds. The restart request clears running_, so the next bulk-out is
  // taken as an image.
  if (r.Request == kRestartRequest) running_ = false;
  return true;
}

// A handle is the address of one byte of handles_, and its offset from the start is the pipe
// index. Anything outside the array gives -1.
int InlineUsb::PipeOf(USBD_PIPE_HANDLE handle) const {
  if (handles_.empty()) return -1;
  auto* at = static_cast<const uint8_t*>(handle);
  if (at < handles_.data() || at >= handles_.data() + handles_.size()) return -1;
  return int(at - handles_.data());
}

NTSTATUS InlineUsb::Select(PIRP irp, PURB urb) {
  auto& sel = urb->UrbSelectConfiguration;
  const size_t head = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  if (urb->UrbHeader.Length < head) {
    return Finish(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  }
  // A null descriptor deconfigures: every pipe and handle is dropped.
  if (sel.ConfigurationDescriptor == nullptr) {
    pipes_.clear();
    handles_.clear();
    sel.ConfigurationHandle = nullptr;
    return Finish(irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
  }
  std::vector<hosted::usb::InterfacePlan> plans;
  // PlanSelection checks everything before any state changes, so a rejected request leaves the old
  // pipes in place.
  if (!hosted::usb::PlanSelection(urb, &plans)) {
    return Finish(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  }
  // SET_CONFIGURATION goes to the device only now; the old pipes are gone either way.
  pipes_.clear();
  handles_.clear();
  // A stall here leaves the device with no pipes at all.
  if (stall_set_configuration) return Finish(irp, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
  size_t count = 0;
  for (const hosted::usb::InterfacePlan& plan : plans) count += plan.endpoints.size();
  // The array is sized once, before any handle is taken, so the element addresses handed out below
  // never move.
  handles_.assign(count, 0);
  for (const hosted::usb::InterfacePlan& plan : plans) {
    hosted::usb::FillInterface(plan, [&](size_t, const USB_ENDPOINT_DESCRIPTOR& ed) {
      Pipe pipe;
      pipe.endpoint = ed.bEndpointAddress;
      // Only the low 11 bits are the packet size: 0x0200 gives 512.
      pipe.max_packet = USHORT(ed.wMaxPacketSize & 0x7FF);
      pipes_.push_back(pipe);
      // pipes_ grows by one per endpoint, so its last index is the index of this pipe's handle
      // byte.
      return static_cast<USBD_PIPE_HANDLE>(&handles_[pipes_.size() - 1]);
    });
  }
  sel.ConfigurationHandle = this;
  return Finish(irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

NTSTATUS InlineUsb::Bulk(PIRP irp, PURB urb) {
  auto& r = urb->UrbBulkOrInterruptTransfer;
  int pipe = PipeOf(r.PipeHandle);
  if (pipe < 0) return Finish(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
  // The URB must be full length, and a nonzero length needs a buffer.
  if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) ||
      (r.TransferBufferLength > 0 && r.TransferBuffer == nullptr)) {
    return Finish(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  }
  if (!(pipes_[pipe].endpoint & 0x80)) {
    if (board) BoardReceives(static_cast<const uint8_t*>(r.TransferBuffer), r.TransferBufferLength);
    NTSTATUS result = Finish(irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    // The write is completed first. Pump follows because the board may have queued answers to it.
    Pump();
    return result;
  }
  // A read waits for the board; it is always pending, whatever return_status says.
  IoMarkIrpPending(irp);
  {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.push_back(irp);
  }
  Pump();
  return STATUS_PENDING;
}

void InlineUsb::BoardReceives(const uint8_t* data, ULONG length) {
  std::span<const uint8_t> transfer(data, length);
  // Until a recognised image arrives, every transfer is recorded in downloads. Recognition starts
  // the firmware and queues one ready report per slot.
  if (!running_) {
    downloads.emplace_back(transfer.begin(), transfer.end());
    if (auto image = sim::firmware::Recognise(transfer)) {
      running_ = true;
      version_ = image->version;
      for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) QueueResponse(slot, RESP_FW_READY);
    }
    return;
  }
  // Once running, only transfers exactly one CommandBlock long, with the magic and a valid slot,
  // are acted on. A mode without restart, and any other command, get no answer.
  if (length != sizeof(CommandBlock)) return;
  CommandBlock block;
  std::memcpy(&block, data, sizeof block);
  if (block.magic != COMMAND_MAGIC || block.slot >= CHANNEL_COUNT) return;
  if (block.command == CMD_SET_MODE) {
    ChannelMode mode;
    std::memcpy(&mode, block.payload, sizeof mode);
    if (mode.restart) QueueResponse(block.slot, RESP_MODE_ACK);
  } else if (block.command == CMD_GET_STATUS) {
    QueueResponse(block.slot, RESP_VIDEO_STATUS);
  }
}

// Each response is a zeroed 16 KiB block carrying the marker, slot and kind words, appended under
// the lock.
void InlineUsb::QueueResponse(ULONG slot, ULONG kind) {
  std::vector<uint8_t> block(kBlockBytes, 0);
  PutWord(block, 0, RESPONSE_MARKER);
  PutWord(block, RESPONSE_SLOT, slot);
  PutWord(block, RESPONSE_KIND, kind);
  std::lock_guard<std::mutex> lock(mu_);
  blocks_.push_back(std::move(block));
}

void InlineUsb::Pump() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A nested call, made from a completion that resubmits its read, returns at once. The outer
    // loop then serves whatever that call queued.
    if (pumping_) return;
    pumping_ = true;
  }
  for (;;) {
    PIRP irp;
    std::vector<uint8_t> block;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The flag is cleared under the same lock that checks the queues, so a block or read added
      // afterwards starts a fresh pump.
      if (reads_.empty() || blocks_.empty()) {
        pumping_ = false;
        return;
      }
      irp = reads_.front();
      reads_.pop_front();
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    auto& r = UrbOf(irp)->UrbBulkOrInterruptTransfer;
    // A short buffer truncates the block: a 512-byte read receives the first 512 of 16384 bytes.
    ULONG moved = std::min<ULONG>(r.TransferBufferLength, ULONG(block.size()));
    if (moved > 0) std::memcpy(r.TransferBuffer, block.data(), moved);
    r.TransferBufferLength = moved;
    UrbOf(irp)->UrbHeader.Status = USBD_STATUS_SUCCESS;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    // The completion runs outside the lock, because it may resubmit through Bulk, which takes mu_.
    CompleteAtDispatch(irp);
  }
}

void InlineUsb::EndReads(NTSTATUS status, USBD_STATUS urb_status) {
  std::deque<PIRP> ending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reads are taken out under the lock and completed outside it. Any read that a completion
    // resubmits lands in the emptied queue and stays pending.
    ending.swap(reads_);
  }
  for (PIRP irp : ending) {
    UrbOf(irp)->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    UrbOf(irp)->UrbHeader.Status = urb_status;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    CompleteAtDispatch(irp);
  }
}

}  // namespace fuzz
