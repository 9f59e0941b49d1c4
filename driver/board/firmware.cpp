// Firmware download: the image file sent whole on the bulk-out pipe at every start, the wait
// for the board's ready reports, the recovery between attempts, and the reload on a system
// thread after a low-power state.
#include "board/board.h"
#include "usb/usb_layer.h"

#define FIRMWARE_PATH L"\\SystemRoot\\system32\\drivers\\f4817usb.bin"
// Room for a file that grows between its size query and its read.
#define FIRMWARE_SLACK 8192
// The image goes out in whole packets, always followed by at least one filler byte.
#define FIRMWARE_PACKET 512
#define FIRMWARE_ATTEMPTS 6

#define FIRMWARE_READ_ERROR                                  \
  "[R4817].  Firmware file read error %d.\nThis version of " \
  "driver requires f4817usb.bin WINDOWS\\system32\\drivers\n"

// How long each attempt waits for the ready reports, in relative 100 ns units. The board
// needs longer once a plain restart has not brought it up.
static const LONGLONG ReadyTimeouts[FIRMWARE_ATTEMPTS] = {
    -9000000,   // attempt 0: 900 ms
    -9000000,   // attempt 1: 900 ms
    -9000000,   // attempt 2: 900 ms
    -50000000,  // attempt 3: 5000 ms
    -50000000,  // attempt 4: 5000 ms
    -50000000,  // attempt 5: 5000 ms
};

// The board's own restart sequence between attempts: vendor requests without data, host to
// device, each followed by the pause the board needs before the next one.
struct RestartStep {
  UCHAR request;       // vendor request code
  USHORT value;        // wValue; wIndex is always 0
  LONGLONG pause;      // relative delay after the request, 100 ns units; 0: none
};

static const RestartStep RestartSequence[] = {
    {0x40, 1, -150000},   // then 15 ms
    {0x50, 0, -6000000},  // then 600 ms
    {0x10, 0, 0},         // the reads restart right after
};

// PASSIVE_LEVEL, no locks. Reads the firmware file's length (low 32 bits of its end of file)
// without reading the file. Returns the status of the open or the query.
static NTSTATUS QueryFirmwareLength(PULONG length) {
  NTSTATUS status;
  UNICODE_STRING name;
  OBJECT_ATTRIBUTES attributes;
  IO_STATUS_BLOCK io_status;
  FILE_STANDARD_INFORMATION info;
  HANDLE handle = nullptr;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  RtlInitUnicodeString(&name, FIRMWARE_PATH);
  // A kernel handle: a reload may run on behalf of a client in any process.
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  status = ZwCreateFile(&handle, GENERIC_READ | SYNCHRONIZE, &attributes, &io_status, nullptr,
                        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_ALERT | FILE_RANDOM_ACCESS, nullptr, 0);
  if (NT_SUCCESS(status)) {
    RtlZeroMemory(&info, sizeof(info));
    status = ZwQueryInformationFile(handle, &io_status, &info, sizeof(info),
                                    FileStandardInformation);
    if (NT_SUCCESS(status)) {
      *length = info.EndOfFile.LowPart;
    }
    ZwClose(handle);
  }
  return status;
}

// Any IRQL. Whether a read loop has been started and not yet stopped on any bulk-in record:
// a record keeps its request block from ReadStream to StopReadPipe.
static BOOLEAN ReadsStarted(Board *board) {
  BOOLEAN started = FALSE;

  for (ULONG slot = 0; slot < CHANNEL_COUNT; slot++) {
    if (board->in_transfers[slot].urb != nullptr) {
      started = TRUE;
    }
  }
  return started;
}

// PASSIVE_LEVEL, with the command_mutex held. Brings the board back to a state in which it
// takes a new image: clears the bulk-out pipe, ends the reads, runs the board's restart
// sequence and starts the reads again. The vendor requests go out only while the device is
// present; the pauses are kept either way.
static VOID RestartBoard(DeviceExtension *device) {
  LARGE_INTEGER pause;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  AbortPipe(device, PIPE_BULK_OUT);
  ResetPipe(device, PIPE_BULK_OUT);
  StopReadPipe(device);
  for (ULONG step = 0; step < sizeof(RestartSequence) / sizeof(RestartSequence[0]); step++) {
    if (ReadShared(&device->connected)) {
      // The result is not needed: a board that missed a request fails the next attempt.
      VendorRequestTransfer(RestartSequence[step].request, 0, RestartSequence[step].value,
                            nullptr, 0, 1, device);
    }
    if (RestartSequence[step].pause != 0) {
      pause.QuadPart = RestartSequence[step].pause;
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
  }
  ReadStream(device);
}

// PASSIVE_LEVEL, no locks held on entry; takes the command_mutex and holds it until it
// returns, so no command block goes out during a download. The device has its Board. Sends
// the firmware image and waits until every slot has reported ready, up to six attempts with
// the board restarted between them; leaves the bulk-in reads running in every case. Returns
// 0, or STATUS_UNSUCCESSFUL when the file cannot be read or the board never came up.
NTSTATUS LoadFirmware(DeviceExtension *device) {
  NTSTATUS result = STATUS_UNSUCCESSFUL;
  NTSTATUS status;
  Board *board;
  PUCHAR image = nullptr;
  ULONG file_length = 0;
  ULONG capacity = 0;
  ULONG bytes_read = 0;
  ULONG transfer_length = 0;
  LONG read_result;
  LARGE_INTEGER timeout;
  KIRQL irql;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(device != nullptr && device->board != nullptr);
  board = device->board;
  if (board == nullptr) {
    goto done;
  }

  status = QueryFirmwareLength(&file_length);
  if (!NT_SUCCESS(status)) {
    DbgPrint("query firmware failed\n");
    DbgPrint(FIRMWARE_READ_ERROR, status);
    goto done;
  }

  // A length this close to 4 GiB cannot get its slack; no pool would hold it anyway.
  if (file_length <= 0xFFFFFFFFu - FIRMWARE_SLACK) {
    capacity = file_length + FIRMWARE_SLACK;
    image = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, capacity, BOARD_POOL_TAG);
  }
  if (image == nullptr) {
    DbgPrint("[R4817].  Mem alloc error\n");
    goto done;
  }
  // The filler after the image goes to the device: it carries zeros, not old pool contents.
  RtlZeroMemory(image, capacity);

  bytes_read = capacity;
  read_result = ReadFileToBuffer(FIRMWARE_PATH, image, &bytes_read);
  // The transfer is the image rounded up to the next whole packet. A file that grew since
  // the query can leave too little room for that filler: the transfer would then read past
  // the buffer, so such a file counts as one too large for it.
  if (read_result == 0) {
    if (bytes_read > capacity || bytes_read / FIRMWARE_PACKET + 1 > capacity / FIRMWARE_PACKET) {
      read_result = 2;
    } else {
      transfer_length = (bytes_read / FIRMWARE_PACKET + 1) * FIRMWARE_PACKET;
    }
  }
  if (read_result != 0) {
    DbgPrint(FIRMWARE_READ_ERROR, read_result);
    goto done;
  }

  KeWaitForSingleObject(&device->command_mutex, Executive, KernelMode, FALSE, nullptr);

  // On a reload the reads of the previous download are still on the pipe; a record must not
  // be submitted again while its read is outstanding, so they are ended first. Under the
  // command_mutex, so that no command is waiting for an answer from the reads being ended.
  if (ReadsStarted(board)) {
    StopReadPipe(device);
  }
  // The result is not needed: a read that did not start shows as a missing ready report.
  ReadStream(device);

  for (ULONG attempt = 0; attempt < FIRMWARE_ATTEMPTS && result != STATUS_SUCCESS; attempt++) {
    // Only reports that answer this image count: the slots that reported to an earlier
    // download (or the late reports of one) must not make a board that is still starting
    // look ready.
    irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    board->ready_mask = 0;
    KeClearEvent(&device->ready_event);
    KeReleaseSpinLock(board->lock, irql);
    status = DownloadBuffer(device, image, transfer_length);
    if (status == STATUS_SUCCESS) {
      DbgPrint("wait fwready_to\n");
      timeout.QuadPart = ReadyTimeouts[attempt];
      if (KeWaitForSingleObject(&device->ready_event, Executive, KernelMode, FALSE, &timeout) ==
          STATUS_SUCCESS) {
        KeClearEvent(&device->ready_event);
        DbgPrint("[R4817]: firmware downloaded successfully, retries %d\n", (LONG)attempt);
        result = STATUS_SUCCESS;
      } else {
        DbgPrint("R4817: firmware download timed out. no response\n, retries %d", (LONG)attempt);
      }
    }
    if (result != STATUS_SUCCESS) {
      DbgPrint("R4817: FW load error[%d].  Retrying. number retries %d\n", status,
               (LONG)attempt);
      RestartBoard(device);
    }
  }
  if (result != STATUS_SUCCESS) {
    DbgPrint("R4817: firmware failed. max retries\n");
  }

  KeReleaseMutex(&device->command_mutex, FALSE);

done:
  if (image != nullptr) {
    ExFreePoolWithTag(image, BOARD_POOL_TAG);
  }
  return result;
}

// PASSIVE_LEVEL, a system thread started by ReloadFirmware; the context is the Board, whose
// reload_done its starter waits for. Runs LoadFirmware and reports a failure; nothing touches
// the Board after the signal, and the starter waits for the thread itself to end as well.
VOID NTAPI FirmwareReloadThread(PVOID context) {
  Board *board = (Board *)context;
  PKEVENT reload_done;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(board != nullptr && board->reload_done != nullptr);

  reload_done = board->reload_done;
  if (LoadFirmware(board->device) != STATUS_SUCCESS) {
    DbgPrint("[r4817]. firmware load failed\n");
  }
  KeSetEvent(reload_done, 1, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// PASSIVE_LEVEL, no locks held; takes the config_mutex for the whole reload, and the Board's
// lock around powered_down. If the Board is still powered_down, reloads the firmware on a
// system thread, waits for it without time-out and clears powered_down. Returns 0 (reloaded,
// whatever the download's outcome, or nothing to do), else the status of the thread creation:
// then nothing is waited for and powered_down stays set, so the next request tries again.
NTSTATUS ReloadFirmware(Board *board) {
  NTSTATUS status = STATUS_SUCCESS;
  KEVENT reload_done;
  OBJECT_ATTRIBUTES attributes;
  HANDLE thread = nullptr;
  PVOID thread_object = nullptr;
  NTSTATUS referenced;
  ULONG powered_down;
  KIRQL irql;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(board != nullptr);

  // reload_done has room for one waiter's event: two requesters (an open and a mode change
  // on different channels) must not both install theirs, or one of them waits for ever on
  // an event nobody signals. The second one finds the reload done and powered_down clear.
  // The reload thread never takes the config_mutex, and nobody holds the command_mutex
  // while waiting for it.
  KeWaitForSingleObject(board->config_mutex, Executive, KernelMode, FALSE, nullptr);
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  powered_down = board->powered_down;
  KeReleaseSpinLock(board->lock, irql);

  if (powered_down) {
    KeInitializeEvent(&reload_done, NotificationEvent, FALSE);
    board->reload_done = &reload_done;
    DbgPrint("r4817: board powered down or sleep mode, reloading firmware\n");
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                  FirmwareReloadThread, board);
    if (NT_SUCCESS(status)) {
      // The event says the thread is done with the Board, but the thread still runs this
      // driver's code until it ends: the wait on the thread itself keeps a device stop and
      // unload that follow from pulling the code from under it. Without a reference on the
      // thread (which a kernel handle of our own always gives) the event is all there is.
      referenced = ObReferenceObjectByHandle(thread, SYNCHRONIZE, nullptr, KernelMode,
                                             &thread_object, nullptr);
      KeWaitForSingleObject(&reload_done, Executive, KernelMode, FALSE, nullptr);
      if (NT_SUCCESS(referenced)) {
        KeWaitForSingleObject(thread_object, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread_object);
      }
      ZwClose(thread);
      irql = KeAcquireSpinLockRaiseToDpc(board->lock);
      board->powered_down = 0;
      // The firmware came back with every slot in its own default mode, whichever channel
      // asked for the reload: each one has to be sent its mode again before it streams.
      for (ULONG slot = 0; slot < CHANNEL_COUNT; slot++) board->mode_lost[slot] = 1;
      KeReleaseSpinLock(board->lock, irql);
      status = STATUS_SUCCESS;
    }
    // The event lives on this stack only until the return.
    board->reload_done = nullptr;
  }

  KeReleaseMutex(board->config_mutex, FALSE);
  return status;
}
