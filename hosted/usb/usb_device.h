// The USB cable between the hosted bus driver and a device model (the simulated board).
// The bus calls the device through this interface, from platform threads at PASSIVE_LEVEL;
// the device may block in platform waits (it takes part in the simulation like any other
// platform thread). Nothing of the driver's view of USB (URBs, IRPs) crosses the cable:
// only what travels on a real bus.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace hosted::usb {

// What a transfer ended with, as the host controller sees it.
enum class TransferStatus {
  Ok,
  Stall,         // the endpoint answered STALL; it stays halted until its pipe is reset
  NoResponse,    // the device never took the data (NAK for ever): the host's time-out decides
  Cancelled,     // the host withdrew the transfer (abort, cancel, reset)
  Disconnected,  // the device is gone
};

struct SetupPacket {
  uint8_t bmRequestType;  // bit 7: device to host
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
};

class Device {
 public:
  virtual ~Device() = default;

  // Attach: the device is plugged in and powered; it may start its threads. Detach: the
  // cable is pulled; every blocked call returns Disconnected and no thread of the device
  // runs afterwards.
  virtual void Attach() = 0;
  virtual void Detach() = 0;

  virtual bool HighSpeed() const = 0;
  // GET_DESCRIPTOR answers: type 1 the 18-byte device descriptor, type 2 the whole
  // configuration descriptor (the bus cuts it to the requested length).
  virtual std::vector<uint8_t> GetDescriptor(uint8_t type, uint8_t index, uint16_t language) = 0;
  // SET_CONFIGURATION; 0 deconfigures.
  virtual TransferStatus SetConfiguration(uint8_t value) = 0;
  // A control transfer on the default pipe. For device-to-host requests `data` is filled and
  // its size set to the bytes returned (at most wLength); for host-to-device ones it holds the
  // data stage.
  virtual TransferStatus Control(const SetupPacket &setup, std::vector<uint8_t> &data) = 0;
  // A bulk-out transfer. May block while the device is busy; NoResponse means the device will
  // never take it.
  virtual TransferStatus BulkOut(uint8_t endpoint, const uint8_t *data, uint32_t length) = 0;
  // A bulk-in transfer of at most *length bytes: blocks until the device has data, then fills
  // `data` and sets *length. CancelIn makes a blocked BulkIn of that endpoint return Cancelled.
  virtual TransferStatus BulkIn(uint8_t endpoint, uint8_t *data, uint32_t *length) = 0;
  virtual void CancelIn(uint8_t endpoint) = 0;
  // CLEAR_FEATURE(ENDPOINT_HALT) and a port reset.
  virtual void ClearHalt(uint8_t endpoint) = 0;
  virtual void ResetPort() = 0;
  // A device that drops off the bus by itself (its side of a pulled cable) calls `handler`
  // once, outside its own locks, from any platform thread; the bus then marks the port empty
  // and calls Detach. The bus installs the handler before Attach and removes it (null) before
  // it lets go of the device. A device that never leaves by itself may ignore it.
  virtual void SetDisconnectHandler(std::function<void()> handler) { (void)handler; }
};

}  // namespace hosted::usb
