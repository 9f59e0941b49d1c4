// The hosted USB bus driver and host controller: one root port with one device on the cable.
// The port owns the physical device object that a function driver's requests go to
// (IRP_MJ_INTERNAL_DEVICE_CONTROL with the bus's internal I/O controls), runs the transfers
// against the attached hosted::usb::Device, and completes every request at DISPATCH_LEVEL on a
// DPC thread, as a host controller's interrupt would.
//
// Execution: each endpoint of the selected configuration has its own queue served by its own
// platform thread, so the transfers of one pipe run and complete in submission order, one at a
// time, on one DPC processor per pipe. Control transfers (descriptors, configuration, vendor
// requests) share the default pipe's queue; pipe and port maintenance (abort, reset, port
// status and reset) run on a hub queue of their own, so an abort is never stuck behind the
// transfer it is meant to end.
#pragma once

#include <ntddk.h>
#include <usb.h>
#include <usbdi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usb_device.h"

namespace hosted::usb {

// What a request asked for, by kind, as the bus sees it.
enum class RequestKind {
  GetDescriptor,
  SelectConfiguration,  // with a configuration descriptor
  Deconfigure,          // select configuration without one
  VendorRequest,        // URB_FUNCTION_VENDOR_DEVICE
  BulkOut,
  BulkIn,
  AbortPipe,
  ResetPipe,
  GetPortStatus,
  ResetPort,
  Invalid,  // an I/O control or URB function the bus does not serve
};
const char* RequestKindName(RequestKind kind);

// One request, recorded when the bus received it; `status` is filled in at its completion.
struct RequestRecord {
  uint64_t sequence = 0;       // 1, 2, ... in arrival order
  int64_t time = 0;            // platform clock (100 ns units) at arrival
  RequestKind kind = RequestKind::Invalid;
  ULONG ioctl = 0;             // the internal I/O control code
  USHORT function = 0xFFFF;    // URB function, 0xFFFF for the port requests
  USHORT urb_length = 0;       // the URB's Hdr.Length
  const void* urb = nullptr;   // the request block itself, for URB requests: the bus owns it
                               // from arrival to completion
  int pipe = -1;               // index of the pipe in the selected interface, -1 for none
  uint8_t endpoint = 0;        // that pipe's endpoint address
  ULONG transfer_flags = 0;
  ULONG transfer_length = 0;   // bytes asked for (data stage for control transfers)
  SetupPacket setup{};         // control transfers: what went on the wire
  NTSTATUS status = STATUS_PENDING;        // the IRP's final status
  USBD_STATUS urb_status = USBD_STATUS_PENDING;
  ULONG transferred = 0;       // bytes moved
};

// A fault the bus injects in place of the device's answer.
struct Fault {
  enum class Action {
    Fail,       // STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING; the pipe stays usable
    Stall,      // STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID; a bulk pipe halts until reset
    NoResponse, // the transfer never completes on its own: only a cancel ends it
    DropPort,   // the hub's port drops off as the request arrives: the port is disabled and
                // the request fails as any transfer that arrives at a disabled port
  };
  RequestKind kind;
  uint32_t nth;  // 1 = the next request of that kind from the moment the fault is armed
  Action action;  // on configuration, pipe and port requests Fail and Stall fail the request
                  // (STATUS_UNSUCCESSFUL) and NoResponse leaves it pending until cancelled
};

// How the bus answers, where the platform allows more than one way. Without a seed the bus
// keeps one gentle order: every request pends and completes later from a DPC, an abort
// completes after the requests it cancels. With a seed each request draws its way from the
// seed, its kind and its number among the requests of that kind, so one seed replays a run:
// - a request whose outcome is known on arrival (the device is gone, the port is disabled,
//   the pipe handle is unknown, the pipe is halted with nothing queued on it, an injected
//   failure) fails inside IoCallDriver on the caller's thread at the caller's IRQL
//   (`fail_inline_percent`; always for a device that is gone);
// - a request sent at PASSIVE_LEVEL, or a bulk transfer sent at DISPATCH_LEVEL (a completion
//   routine reading again), that the bus finishes within `kInlineWindow` completes inside
//   IoCallDriver on the caller's thread, its completion routine nested in the call
//   (`complete_inline_percent`);
// - an abort completes before the requests it cancels (`abort_first_percent`);
// - a bulk-in that ends short without USBD_SHORT_TRANSFER_OK fails with
//   USBD_STATUS_DATA_UNDERRUN and halts its pipe, the bytes it carried counted
//   (`short_fails_percent`; host controllers differ: others end it without error); a vendor
//   read whose data stage ends short without the flag fails the same way, the pipe not halted.
// - a request that finishes while the completion DPC of its pipe's processor is queued and
//   not yet begun is completed by that DPC, after the ones it already carries (as a host
//   controller's DPC completes every transfer finished by the time it runs); otherwise, and
//   for the rest (`join_dpc_percent` joins), it gets a DPC of its own. Without a seed every
//   completion joins a queued DPC when there is one.
// Reads of one pipe still complete in submission order: only a read that moves no data may
// complete ahead of the reads queued before it. Whatever the schedule, a pipe reset while
// transfers are queued on that pipe fails (USBD_STATUS_ERROR_BUSY), and a request at an IRQL
// the platform refuses is a bug check.
inline constexpr int64_t kInlineWindow = 5 * 10000;  // 5 ms, platform clock units
struct Schedule {
  std::optional<uint64_t> seed;  // none: the gentle order
  unsigned fail_inline_percent = 50;
  unsigned complete_inline_percent = 25;
  unsigned abort_first_percent = 50;
  unsigned short_fails_percent = 50;
  unsigned join_dpc_percent = 50;
};
// The environment's HOSTED_USB_SEED (decimal) when set, else the gentle order.
Schedule ScheduleFromEnvironment();
std::string ScheduleText(const Schedule& schedule);

struct PortOptions {
  int first_processor = 0;  // DPC processor of pipe p: (first_processor + p + 1) % processors
  Schedule schedule = ScheduleFromEnvironment();
};

class Port {
 public:
  // Plugs the device in (Device::Attach) and creates the physical device object.
  explicit Port(Device& device, PortOptions options = {});
  // Pulls the cable if still plugged, ends every outstanding request and stops the threads.
  // Every IRP sent to the port must have completed by then (they all have after an unplug).
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // The physical device object the function driver sends its requests to (its lower device).
  PDEVICE_OBJECT LowerDevice();

  // Every request seen since the port was created (or since ClearRequests), in arrival order.
  std::vector<RequestRecord> Requests() const;
  std::vector<RequestKind> RequestKinds() const;
  void ClearRequests();

  // The way the bus answers from the next request on.
  void SetSchedule(const Schedule& schedule);
  Schedule GetSchedule() const;

  // Fault knobs.
  void InjectFault(Fault fault);
  // A disabled port (the hub's port dropped off) still reports connected; transfers that
  // arrive while it is disabled fail, transfers queued before wait (no packet reaches the
  // device) until a port reset enables it again or they are cancelled.
  void SetPortEnabled(bool enabled);
  bool PortEnabled() const;
  // The cable is pulled now: the device detaches, every pending and every later request ends
  // with STATUS_DEVICE_NOT_CONNECTED (URB status USBD_STATUS_DEVICE_GONE). A device that
  // leaves by itself (Device::SetDisconnectHandler) causes the same.
  void Unplug();
  bool Plugged() const;

  // Requests queued or running on a pipe of the selected interface (index as the driver counts
  // pipes), and the pipe's halt state.
  size_t Outstanding(int pipe) const;
  bool PipeHalted(int pipe) const;
  // Whether a configuration is selected, and the MaximumTransferSize the driver asked for.
  bool Configured() const;
  ULONG MaximumTransferSize(int pipe) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The bus driver's interface version that USBD_GetUSBDIVersion reports (default 0x600); a
// version below 0x101 is the old bus driver that wants 36-byte pipe requests.
void SetUsbdiVersion(ULONG version);

}  // namespace hosted::usb
