// The device's context and its power callback.
#include "streaming/streaming.h"

// <= DISPATCH_LEVEL, from the device's object bag as the device goes away. Frees the
// DeviceExtension; the Board was shut down at stop.
static VOID NTAPI FreeDeviceExtension(PVOID item) {
  DeviceExtension *device = (DeviceExtension *)item;

  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  ASSERT(device != nullptr && device->board == nullptr);
  ExFreePoolWithTag(device, CONTEXT_POOL_TAG);
}

// PASSIVE_LEVEL, the framework's Add callback; takes the device (KsAcquireDevice) around the
// object bag. Creates the zeroed DeviceExtension, hangs it in the device's bag and makes it
// the device's context. Returns success, STATUS_INSUFFICIENT_RESOURCES, or the bag's failure.
NTSTATUS NTAPI AddDevice(PKSDEVICE ks_device) {
  NTSTATUS status = STATUS_SUCCESS;
  DeviceExtension *device;
  ULONG channel;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  device = (DeviceExtension *)ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceExtension),
                                                    CONTEXT_POOL_TAG);
  if (device == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto done;
  }
  RtlZeroMemory(device, sizeof(DeviceExtension));
  for (channel = 0; channel < CHANNEL_COUNT; channel++) {
    device->open_count[channel] = 0;
  }
  device->ks_device = ks_device;

  KsAcquireDevice(ks_device);
  status = KsAddItemToObjectBag(ks_device->Bag, device, FreeDeviceExtension);
  KsReleaseDevice(ks_device);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(device, CONTEXT_POOL_TAG);
    goto done;
  }
  ks_device->Context = device;
done:
  return status;
}

// PASSIVE_LEVEL, the framework's SetPower callback; takes the Board's lock for the flag. On the
// way to D2 or D3 marks the Board powered down, so that the next open or mode change reloads
// the firmware first; the way back to D0 waits for that lazily. Returns nothing.
VOID NTAPI SetDevicePower(PKSDEVICE ks_device, PIRP irp, DEVICE_POWER_STATE to,
                    DEVICE_POWER_STATE from) {
  DeviceExtension *device = (DeviceExtension *)ks_device->Context;
  Board *board;
  KIRQL irql;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(device != nullptr);
  (void)irp;

  DbgPrint("set power TO:%d FROM:%d\n", (LONG)to, (LONG)from);
  if (to == PowerDeviceD2 || to == PowerDeviceD3) {
    DbgPrint("to power down\n");
    board = device->board;
    if (board != nullptr) {
      irql = KeAcquireSpinLockRaiseToDpc(board->lock);
      board->powered_down = 1;
      KeReleaseSpinLock(board->lock, irql);
    }
  }
}
