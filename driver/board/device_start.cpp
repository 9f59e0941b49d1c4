// The board's life tied to the device's: driver entry, device start and stop, the opening and
// closing of a channel, and the shutdown that ends the Board.
#include "board/board.h"
#include "formats/formats.h"
#include "protocol/protocol.h"
#include "streaming/streaming.h"
#include "usb/usb_layer.h"

// One filter factory per channel, by the name clients open it with.
static const PCWSTR FilterReferenceStrings[CHANNEL_COUNT] = {
    L"z4817ev_chan1",  // channel 0
    L"z4817ev_chan2",  // channel 1
    L"z4817ev_chan3",  // channel 2
    L"z4817ev_chan4",  // channel 3
};

#define DECONFIGURE_TIMEOUT_MS 500
// How long the shutdown waits for the reads the deconfiguration ended: one second, relative.
#define SHUTDOWN_READ_WAIT_100NS (-10000000LL)

// PASSIVE_LEVEL, at driver load. Hands the device descriptor to the framework, which from then
// on calls the device dispatch for every board. Returns the framework's status.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  return KsInitializeDriver(driver_object, registry_path, &DeviceDescriptor);
}

// PASSIVE_LEVEL, no locks. Takes the device out of its configuration and frees the interface
// information. Used by the shutdown and by a start that gives up after configuring. Returns
// nothing: a device that does not answer is going away anyway.
static VOID DeconfigureDevice(DeviceExtension *device) {
  PURB urb;
  NTSTATUS status;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_SELECT_CONFIGURATION),
                                    BOARD_POOL_TAG);
  if (urb == nullptr) {
    DbgPrint("sx4817: ");
    DbgPrint("Failed to allocate urb\n");
  } else {
    RtlZeroMemory(urb, sizeof(struct _URB_SELECT_CONFIGURATION));
    UsbBuildSelectConfigurationRequest(urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION),
                                       nullptr);
    status = CallUSBD(device, urb, nullptr, nullptr, DECONFIGURE_TIMEOUT_MS);
    if (!NT_SUCCESS(status)) {
      DbgPrint("sx4817: ");
      DbgPrint("Failed to deconfigure device\n");
    }
    ExFreePoolWithTag(urb, BOARD_POOL_TAG);
  }
  if (device->interface_info != nullptr) {
    ExFreePoolWithTag(device->interface_info, BOARD_POOL_TAG);
    device->interface_info = nullptr;
  }
}

// PASSIVE_LEVEL, the framework's start callback; takes the device (KsAcquireDevice) while it
// creates the filter factories. Creates the four filters, configures the USB device, builds
// the Board, points each channel's pin at its standard's ranges and downloads the firmware.
// Returns success (also when the firmware did not come up), or the failure that ended it.
NTSTATUS NTAPI DeviceStart(PKSDEVICE ks_device, PIRP irp, PCM_RESOURCE_LIST translated,
                     PCM_RESOURCE_LIST untranslated) {
  DeviceExtension *device = (DeviceExtension *)ks_device->Context;
  NTSTATUS status = STATUS_SUCCESS;
  NTSTATUS created;
  ChannelMode mode;
  ULONG channel;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(device != nullptr);
  (void)irp;
  (void)translated;
  (void)untranslated;

  WriteShared(&device->connected, 1);
  device->lower_device = ks_device->NextDeviceObject;
  device->functional_device = ks_device->FunctionalDeviceObject;

  if (ks_device->Started) {
    goto done;
  }
  created = STATUS_SUCCESS;
  KsAcquireDevice(ks_device);
  for (channel = 0; channel < CHANNEL_COUNT; channel++) {
    created = KsCreateFilterFactory(ks_device->FunctionalDeviceObject,
                                    CaptureFilterDescriptors[channel],
                                    (PWSTR)FilterReferenceStrings[channel], nullptr,
                                    KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr, nullptr);
    if (created != STATUS_SUCCESS) {
      DbgPrint("could not create filter\n");
    }
  }
  DbgPrint("create filter %d\n", created);
  KsReleaseDevice(ks_device);
  // Only the last creation decides: a board with some of its filters is still worth starting.
  if (!NT_SUCCESS(created)) {
    status = created;
    goto done;
  }

  device->full_speed = 0;
  IoInitializeRemoveLock(&device->remove_lock, 0, 0, 0);
  if (device->lower_device == nullptr) {
    status = STATUS_UNSUCCESSFUL;
    goto done;
  }

  // A failed configuration shows in the later steps (no pipes, no firmware), not here.
  (void)InitUsbDevice(device);
  if (device->full_speed) {
    DbgPrint("[R4817].  USB 1.0 or USB 1.1 not supported.\n");
    status = STATUS_UNSUCCESSFUL;
    goto unconfigure;
  }

  device->board = BoardInit(device);
  if (device->board == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto unconfigure;
  }

  for (channel = 0; channel < CHANNEL_COUNT; channel++) {
    (void)GetChannelMode(device->board, channel, &mode);
    SelectRangeList(channel, mode.format == MODE_FORMAT_PAL);
  }

  // The board without firmware still offers its filters; a later open or mode change after a
  // power-down reloads it.
  if (LoadFirmware(device) == 0) {
    DbgPrint("[z4817ev] firmware load pass\n");
  } else {
    DbgPrint("[z4817ev] firmware load failed\n");
  }
  // Without the watchdog a frozen stream stays frozen; the device works all the same.
  (void)WatchdogStart(device->board);
  goto done;

unconfigure:
  // The framework never stops a device whose start failed: what the configuration left
  // behind goes now, or it outlives the device.
  DeconfigureDevice(device);
done:
  return status;
}

// PASSIVE_LEVEL, the framework's stop callback, after every pin of the device has closed.
// Shuts the Board down and forgets it.
VOID NTAPI DeviceStop(PKSDEVICE ks_device, PIRP irp) {
  DeviceExtension *device = (DeviceExtension *)ks_device->Context;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(device != nullptr);
  (void)irp;

  (void)BoardShutdown(device->board);
  device->board = nullptr;
}

// PASSIVE_LEVEL, no locks held; takes the Board's lock for its tests and updates, and drops it
// while a firmware reload runs on its own thread. Marks the channel's slot open with a fresh
// header search and frame count. Returns 0, or -1: bad channel, no Board, already open, or a
// reload that could not be started (a board left without firmware must not be streamed from).
LONG BoardOpen(Board *board, ULONG channel) {
  LONG result = 0;
  ULONG slot;
  KIRQL irql;
  ULONG powered_down;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  if (channel >= CHANNEL_COUNT) {
    result = -1;
    goto done;
  }
  slot = ChannelSlot[channel];
  if (board == nullptr) {
    DbgPrint("R4817: board open: failed! %p", board);
    result = -1;
    goto done;
  }

  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  if (board->open[slot] == 1) {
    DbgPrint("r4817: board already open\n");
    KeReleaseSpinLock(board->lock, irql);
    result = -1;
    goto done;
  }
  powered_down = board->powered_down;
  KeReleaseSpinLock(board->lock, irql);

  if (powered_down) {
    // ReloadFirmware prints the reloading message, waits for the thread and clears
    // powered_down; it waits for nothing when the thread could not be started.
    if (ReloadFirmware(board) != STATUS_SUCCESS) {
      DbgPrint("r4817: firmware reload thread not started, board open failed\n");
      result = -1;
      goto done;
    }
  }

  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  // The lock was dropped for the reload: another open of the slot may have come first.
  if (board->open[slot] == 1) {
    DbgPrint("r4817: board already open\n");
    result = -1;
  } else {
    board->open[slot] = 1;
    board->need_header = 1;
    board->frame_number[slot] = 0;
  }
  KeReleaseSpinLock(board->lock, irql);
done:
  return result;
}

// PASSIVE_LEVEL, no locks held; takes the Board's lock for the test and the update. Releases
// the channel's slot and stops it first if it still acquires. The slot stays open until the
// stop is through and is then released in one step with its acquiring flag: a second session
// of the channel cannot open it while this one still ends, so nothing this close writes can
// fall on a session it did not start. Returns 0, or -1 (bad channel, not open).
LONG BoardClose(Board *board, ULONG channel) {
  LONG result = 0;
  ULONG slot;
  KIRQL irql;
  ULONG acquiring;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  if (channel >= CHANNEL_COUNT || board == nullptr) {
    result = -1;
    goto done;
  }
  slot = ChannelSlot[channel];

  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  if (board->open[slot] == 0) {
    KeReleaseSpinLock(board->lock, irql);
    DbgPrint("not open\n");
    result = -1;
    goto done;
  }
  acquiring = board->acquiring[slot];
  KeReleaseSpinLock(board->lock, irql);

  if (acquiring) {
    // Its result does not change the close: the slot is released either way.
    (void)StopAcquire(board, channel);
  }
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  board->open[slot] = 0;
  board->acquiring[slot] = 0;
  KeReleaseSpinLock(board->lock, irql);
done:
  return result;
}

// PASSIVE_LEVEL, at device stop with no pin streaming; takes the config_mutex around the save.
// Saves the modes, stops every channel, gives the board index back, ends the reads,
// deconfigures the device and frees the Board with all it owns, or leaves that to the last
// read when one is still with the bus a second after the deconfiguration. Returns 0, or -1
// without a Board.
LONG BoardShutdown(Board *board) {
  LONG result = 0;
  DeviceExtension *device;
  ChannelMode modes[CHANNEL_COUNT];
  KIRQL irql;
  ULONG channel;
  LARGE_INTEGER timeout;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  if (board == nullptr) {
    result = -1;
    goto done;
  }
  device = board->device;
  DbgPrint("board shutdown pdx %p\n", device);
  // No recovery step may run into the stop below.
  WatchdogStop(board);

  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  RtlCopyMemory(modes, board->modes, sizeof(modes));
  KeReleaseSpinLock(board->lock, irql);
  KeWaitForSingleObject(board->config_mutex, Executive, KernelMode, FALSE, nullptr);
  (void)SaveConfig(device, board->index, modes);
  KeReleaseMutex(board->config_mutex, FALSE);

  // Each stop saves the mode file again and sends the stop only to an acquiring channel.
  for (channel = 0; channel < CHANNEL_COUNT; channel++) {
    (void)StopAcquire(board, channel);
  }
  // After the last save: a board started from now on may take this index and its file.
  BoardReleaseIndex(board->index);

  // Cleared before the reads end: once the stop has made every record inactive the count of
  // reads with the bus only goes down, and the read that leaves the owner's reference alone
  // sets it.
  KeClearEvent(&board->reads_ended);
  StopReadPipe(device);
  // Taking the configuration away also ends whatever the bus still holds of the reads.
  DeconfigureDevice(device);
  if (InterlockedCompareExchange(&board->references, 0, 0) > 1) {
    timeout.QuadPart = SHUTDOWN_READ_WAIT_100NS;
    (void)KeWaitForSingleObject(&board->reads_ended, Executive, KernelMode, FALSE, &timeout);
  }
  // The owner's reference goes last. A read still with the bus keeps the Board, its buffer and
  // its event until it comes back, and its completion frees them: memory kept for a device
  // that does not answer is better than memory written after its free.
  if (!BoardRelease(board)) {
    DbgPrint("r4817: reads still outstanding at shutdown, board kept until they end\n");
  }
done:
  return result;
}
