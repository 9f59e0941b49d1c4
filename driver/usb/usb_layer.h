// USB transport: every request to the bus driver, configuration, pipes, bulk transfers, the
// read loop's start and stop, and the recovery of failed reads.
#pragma once

#include "board/board.h"

#define PIPE_BULK_OUT 0
#define PIPE_BULK_IN 1

// ---- usb_requests.cpp -------------------------------------------------------------------------

NTSTATUS CallUSBD(DeviceExtension *device, PURB urb, PIO_COMPLETION_ROUTINE completion,
                  PVOID context, ULONG timeout_ms);
NTSTATUS SubmitUrb(DeviceExtension *device, PURB urb, PIO_COMPLETION_ROUTINE completion,
                   PVOID context, BOOLEAN *owned);
LONG InitUsbDevice(DeviceExtension *device);
NTSTATUS ConfigureDevice(DeviceExtension *device);
NTSTATUS SelectInterface(DeviceExtension *device, PUSB_CONFIGURATION_DESCRIPTOR config);
NTSTATUS AbortPipe(DeviceExtension *device, ULONG pipe);
NTSTATUS ResetPipe(DeviceExtension *device, ULONG pipe);
VOID ResetPort(DeviceExtension *device);
ULONG GetPortStatus(DeviceExtension *device);
VOID RecoverPipe(DeviceExtension *device, ULONG pipe);
LONG VendorRequestTransfer(UCHAR request, USHORT index, USHORT value, PVOID buffer,
                           ULONG length, ULONG direction, DeviceExtension *device);
NTSTATUS DownloadBuffer(DeviceExtension *device, PVOID buffer, ULONG length);
NTSTATUS ReadStream(DeviceExtension *device);
VOID StopReadPipe(DeviceExtension *device);

// ---- recovery.cpp -----------------------------------------------------------------------------

// PASSIVE_LEVEL, a work item on the critical work queue: recovers a failed bulk-in read.
IO_WORKITEM_ROUTINE RecoverFromError;
