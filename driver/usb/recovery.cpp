// Recovery of a failed bulk-in read: the pipe (and a port that dropped off) is reset at
// passive level and the read is put back, so that one bad transfer does not end the video
// stream. A record that keeps failing is given up, leaving the other records reading.
#include "usb/usb_layer.h"
#include "acquisition/acquisition.h"

// Consecutive failed reads after which a record is no longer read again.
#define RECOVERY_ERROR_LIMIT 10
// How long a recovery holding pipe 1 waits for it to settle without any read leaving it or
// any submission ending: 1 s.
#define RECOVERY_SETTLE_TIMEOUT_100NS (-10000000LL)

// Any IRQL. Whether no record is between its look at `active` and its read's submission.
static BOOLEAN NoSubmissionUnderWay(Board *board) {
  for (ULONG i = 0; i < CHANNEL_COUNT; i++) {
    if (InterlockedCompareExchange(&board->in_transfers[i].resubmitting, 0, 0) != 0) return FALSE;
  }
  return TRUE;
}

// Any IRQL. Whether no record has a read with the bus.
static BOOLEAN NoReadOnPipe(Board *board) {
  for (ULONG i = 0; i < CHANNEL_COUNT; i++) {
    if (ReadShared(&board->in_transfers[i].on_pipe)) return FALSE;
  }
  return TRUE;
}

// PASSIVE_LEVEL, from a recovery holding pipe 1 (`reads_held` set). Waits until `settled`
// holds, looking again whenever a read leaves the pipe or a submission ends (both set
// `pipe_moved` while reads are held); gives up after a second in which neither happened.
// Takes no lock. Returns nothing.
static VOID WaitForPipe(Board *board, BOOLEAN (*settled)(Board *)) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  LARGE_INTEGER timeout;
  for (;;) {
    KeClearEvent(&board->pipe_moved);
    if (settled(board)) return;
    timeout.QuadPart = RECOVERY_SETTLE_TIMEOUT_100NS;
    if (KeWaitForSingleObject(&board->pipe_moved, Executive, KernelMode, FALSE, &timeout) ==
        STATUS_TIMEOUT) {
      return;
    }
  }
}

// PASSIVE_LEVEL, after a recovery aborted pipe 1 and reset it. Every record whose read the
// abort ended while the record was still wanted is put back on the pipe, so that four reads
// stay outstanding. Takes no lock. Returns nothing.
static VOID RestartAbortedReads(Board *board) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ULONG i;
  for (i = 0; i < CHANNEL_COUNT; i++) {
    PipeTransfer *transfer = &board->in_transfers[i];
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN owned = FALSE;
    if (InterlockedExchange((LONG volatile *)&transfer->ended_by_abort, 0) == 0) continue;
    DbgPrint("[RecoverFromError]: restarting read %u after pipe abort\n", i);
    if (transfer->done != nullptr) KeResetEvent(transfer->done);
    if (!ReadAgainIfActive(transfer, &status, &owned)) {
      // Stopped meanwhile: the stop waits for this.
      if (transfer->done != nullptr) KeSetEvent(transfer->done, 1, FALSE);
    } else if (!owned && NT_ERROR(status)) {
      DbgPrint("!callusbd failed inside recover %x stopping pipe!\n", status);
      if (transfer->done != nullptr) KeSetEvent(transfer->done, 1, FALSE);
    }
  }
}

// PASSIVE_LEVEL. Takes pipe 1 down for a reset: from here on no completion puts a read on the
// pipe (ReadAgainIfActive leaves it to RestartAbortedReads), the reads being put on it now
// are let through, then every read on the pipe is aborted and waited for. Takes no lock.
static VOID AbortReadPipe(DeviceExtension *device, Board *board, ULONG pipe) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  WriteShared(&board->reads_held, 1);
  WaitForPipe(board, NoSubmissionUnderWay);
  (void)AbortPipe(device, pipe);
  WaitForPipe(board, NoReadOnPipe);
}

// PASSIVE_LEVEL. Resets the bulk-in pipe after a failed read. A port that is connected but
// dropped off is brought back first (abort the pipe, reset the port). The bus resets only a
// pipe without transfers, so a reset refused while the other records' reads are queued is
// done again after an abort. Whenever the pipe was aborted, the reads the abort ended are
// put back. Takes no lock. Results of the requests are not examined: the next read tells.
static VOID RecoverReadPipe(DeviceExtension *device, Board *board, ULONG pipe) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  BOOLEAN aborted = FALSE;
  NTSTATUS status;
  ULONG port_status = GetPortStatus(device);
  if ((port_status & USBD_PORT_CONNECTED) && !(port_status & USBD_PORT_ENABLED)) {
    AbortReadPipe(device, board, pipe);
    aborted = TRUE;
    ResetPort(device);
  }
  status = ResetPipe(device, pipe);
  if (!NT_SUCCESS(status) && !aborted && ReadShared(&device->connected)) {
    DbgPrint("[RecoverFromError]: pipe reset refused, aborting pipe %u\n", pipe);
    AbortReadPipe(device, board, pipe);
    aborted = TRUE;
    (void)ResetPipe(device, pipe);
  }
  if (aborted) {
    WriteShared(&board->reads_held, 0);
    RestartAbortedReads(board);
  }
}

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
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN owned = FALSE;
    transfer->failed_request = nullptr;

    // The record's own Board: the device may have let go of it in a stop meanwhile, and the
    // failed read's reference keeps it until the end here.
    RecoverReadPipe(device, transfer->board, transfer->recovery_pipe);
    IoFreeWorkItem(transfer->work_item);
    transfer->work_item = nullptr;

    if (!ReadShared(&transfer->active)) {
      // Stopped while the recovery was queued: the stop waits for this.
      if (done != nullptr) KeSetEvent(done, 1, FALSE);
    } else if (transfer->errors >= RECOVERY_ERROR_LIMIT) {
      DbgPrint("[RecoverFromError]: too many errors. Stopping pipe\n");
      if (done != nullptr) KeSetEvent(done, 1, FALSE);
    } else if (!ReadAgainIfActive(transfer, &status, &owned)) {
      // Stopped while the pipe was being recovered.
      if (done != nullptr) KeSetEvent(done, 1, FALSE);
    } else if (!owned && NT_ERROR(status)) {
      DbgPrint("!callusbd failed inside recover %x stopping pipe!\n", status);
      if (done != nullptr) KeSetEvent(done, 1, FALSE);
    }
    if (failed != nullptr) ReadFinished(transfer, failed);
  }
}
