// Recovery of a failed bulk-in read: the pipe (and a port that dropped off) is reset at
// passive level and the read is put back, so that one bad transfer does not end the video
// stream. A record that keeps failing is given up, leaving the other records reading.
#include "usb/usb_layer.h"
#include "acquisition/acquisition.h"

// Consecutive failed reads after which a record is no longer read again.
#define RECOVERY_ERROR_LIMIT 10

// PASSIVE_LEVEL, a work item on the critical work queue, with the failed record as context.
// Resets the pipe, then reads again unless the record was stopped or has failed too often;
// frees the work item and the failed IRP and releases its remove-lock reference on every
// path, after the new read took its own. Takes no lock. Returns nothing.
VOID NTAPI RecoverFromError(PDEVICE_OBJECT device_object, PVOID context) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  (void)device_object;
  PipeTransfer *transfer = (PipeTransfer *)context;
  if (transfer != nullptr) {
    DeviceExtension *device = transfer->device;
    PIRP failed = transfer->failed_request;
    PKEVENT done = transfer->done;
    NTSTATUS status;
    transfer->failed_request = nullptr;

    RecoverPipe(device, transfer->recovery_pipe);
    IoFreeWorkItem(transfer->work_item);
    transfer->work_item = nullptr;

    if (!ReadShared(&transfer->active)) {
      // Stopped while the recovery was queued: the stop waits for this.
      if (done != nullptr) KeSetEvent(done, 1, FALSE);
    } else if (transfer->errors >= RECOVERY_ERROR_LIMIT) {
      DbgPrint("[RecoverFromError]: too many errors. Stopping pipe\n");
      if (done != nullptr) KeSetEvent(done, 1, FALSE);
    } else if (!ReadAgainIfActive(transfer, &status)) {
      // Stopped while the pipe was being recovered.
      if (done != nullptr) KeSetEvent(done, 1, FALSE);
    } else if (NT_ERROR(status)) {
      DbgPrint("!callusbd failed inside recover %x stopping pipe!\n", status);
      if (done != nullptr) KeSetEvent(done, 1, FALSE);
    }
    if (failed != nullptr) {
      IoReleaseRemoveLock(&device->remove_lock, failed);
      IoFreeIrp(failed);
    }
  }
}
