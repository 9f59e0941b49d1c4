// The device object a bus driver presents for the device on its port: what a function driver
// finds below it and sends its request blocks to. The hosted bus and the fuzzers' inline bus
// both present one.
#pragma once

#include <ntddk.h>

namespace hosted::usb {

// Makes `driver` answer internal device controls with `dispatch` and `device` a device object
// of that driver, one stack location deep, whose extension is `extension`.
inline void InitLowerDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* device,
                            PDRIVER_DISPATCH dispatch, void* extension) {
  driver->Type = 4;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch;
  device->Type = 3;
  device->Size = sizeof(DEVICE_OBJECT);
  device->DriverObject = driver;
  device->DeviceExtension = extension;
  device->StackSize = 1;
}

}  // namespace hosted::usb
