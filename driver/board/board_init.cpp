// The Board: channel and slot numbering, creation with its defaults and mode file, the
// board index, the frame sizes of a mode, and release of everything a Board owns.
#include "board/board.h"

#include "acquisition/acquisition.h"

// Channel c is board slot ChannelSlot[c]; the board numbers its inputs the other way round.
const ULONG ChannelSlot[CHANNEL_COUNT] = {
    3,  // channel 0, filter "z4817ev_chan1"
    2,  // channel 1, filter "z4817ev_chan2"
    1,  // channel 2, filter "z4817ev_chan3"
    0,  // channel 3, filter "z4817ev_chan4"
};

// Slot s carries channel SlotChannel[s].
const ULONG SlotChannel[CHANNEL_COUNT] = {
    3,  // slot 0
    2,  // slot 1
    1,  // slot 2
    0,  // slot 3
};

// The two default templates; the registry switches modify the chosen one.
static const ChannelMode NtscTemplate = {
    MODE_FORMAT_NTSC,  // format
    1,                 // scale: full frame
    3,                 // color
    1,                 // fdec: every frame
    0,                 // bright
    92,                // contrast
    128,               // saturation
    0,                 // hue
    0,                 // reset_first_buffer
    4096,              // block_size
    0,                 // restart
};

static const ChannelMode PalTemplate = {
    MODE_FORMAT_PAL,  // format
    1,                // scale: full frame
    3,                // color
    1,                // fdec: every frame
    0,                // bright
    92,               // contrast
    128,              // saturation
    0,                // hue
    0,                // reset_first_buffer
    4096,             // block_size
    0,                // restart
};

// Starts of different devices are not serialised, so indexes are claimed and given back
// with interlocked operations only. 1 = held by a running board.
static LONG BoardIndexHeld[BOARD_INDEX_LIMIT];

// PASSIVE_LEVEL, no locks. Claims the lowest index no running board holds; BOARD_INDEX_LIMIT
// when all tracked ones are held (such boards share it, and it has no mode file).
static ULONG BoardClaimIndex(VOID) {
  ULONG index = 0;

  while (index < BOARD_INDEX_LIMIT &&
         InterlockedCompareExchange(&BoardIndexHeld[index], 1, 0) != 0) {
    index++;
  }
  return index;
}

// <= DISPATCH_LEVEL, no locks. Gives back an index claimed by BoardInit; giving back an index that is
// not held is a bug.
VOID BoardReleaseIndex(ULONG index) {
  LONG was_held;

  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  if (index < BOARD_INDEX_LIMIT) {
    was_held = InterlockedExchange(&BoardIndexHeld[index], 0);
    ASSERT(was_held == 1);
    (VOID) was_held;
  }
}

// Any IRQL, no locks. Returns the largest transfer of one frame of `mode` in bytes (frame
// header block included, rounded up to whole 16 KiB blocks), 0 without a mode.
ULONG FrameTransferSize(const ChannelMode *mode) {
  ULONG width = 640;
  ULONG height = 240;
  ULONG bytes = 0;

  if (mode != nullptr) {
    if (mode->format == MODE_FORMAT_NTSC) {
      if (mode->scale == 1 || mode->scale == 4) {
        width = 640;
        height = 480;
      } else if (mode->scale == 2) {
        width = 640;
        height = 240;
      } else if (mode->scale == 3) {
        width = 320;
        height = 240;
      }
    } else if (mode->format == MODE_FORMAT_PAL) {
      if (mode->scale == 1 || mode->scale == 4) {
        width = 704;
        height = 576;
      } else if (mode->scale == 2) {
        width = 704;
        height = 288;
      } else if (mode->scale == 3) {
        width = 352;
        height = 288;
      }
    }
    bytes = width * height;
    if ((mode->color & 0xFF) != MODE_COLOR_GREY) {
      bytes *= 2;
    }
    bytes += 512;
    bytes = (bytes + TRANSFER_BYTES - 1) / TRANSFER_BYTES * TRANSFER_BYTES;
  }
  return bytes;
}

// Any IRQL, no locks (a mode is 44 plain words). Copies the mode of `channel` to `mode`.
// Returns 0, or -1 for a channel outside 0..3 or no Board.
LONG GetChannelMode(Board *board, ULONG channel, ChannelMode *mode) {
  LONG result = -1;

  ASSERT(mode != nullptr);
  if (board != nullptr && channel < CHANNEL_COUNT) {
    RtlCopyMemory(mode, &board->modes[ChannelSlot[channel]], sizeof(ChannelMode));
    result = 0;
  }
  return result;
}

// <= DISPATCH_LEVEL, no locks: nothing may be filling or reading the slot's frames. Frees the
// six frame memory blocks of `channel`'s slot. Returns 0, or -1 for a channel outside 0..3 or
// no Board.
LONG FreeFrameBuffers(Board *board, ULONG channel) {
  LONG result = -1;
  FrameRing *ring;
  ULONG i;

  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  if (board != nullptr && channel < CHANNEL_COUNT) {
    ring = &board->rings[ChannelSlot[channel]];
    for (i = 0; i < FRAME_BUFFER_COUNT; i++) {
      if (ring->buffers[i].data != nullptr) {
        ExFreePoolWithTag(ring->buffers[i].data, BOARD_POOL_TAG);
        ring->buffers[i].data = nullptr;
      }
    }
    result = 0;
  }
  return result;
}

// <= DISPATCH_LEVEL, no locks: nobody else may reach the Board any more. Frees what the
// Board owns, in the reverse order of BoardInit, then the Board; copes with a Board that
// BoardInit only partly built.
VOID BoardFree(Board *board) {
  ULONG slot;
  ULONG channel;
  PipeTransfer *transfer;
  ULONG pipe;

  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  if (board == nullptr) {
    goto done;
  }

  for (channel = 0; channel < CHANNEL_COUNT; channel++) {
    slot = ChannelSlot[channel];
    if (board->queues[slot].entries != nullptr) {
      ExFreePoolWithTag(board->queues[slot].entries, QUEUE_POOL_TAG);
      board->queues[slot].entries = nullptr;
    }
    board->queues[slot].capacity = 0;
    FreeFrameBuffers(board, channel);
  }

  for (slot = 0; slot < CHANNEL_COUNT; slot++) {
    for (pipe = 0; pipe < 2; pipe++) {
      transfer = pipe == 0 ? &board->out_transfers[slot] : &board->in_transfers[slot];
      // A request block a stop kept for a read that outlived it: that read has ended now.
      if (transfer->urb != nullptr) {
        ExFreePoolWithTag(transfer->urb, BOARD_POOL_TAG);
        transfer->urb = nullptr;
      }
      if (transfer->buffer != nullptr) {
        ExFreePoolWithTag(transfer->buffer, BOARD_POOL_TAG);
        transfer->buffer = nullptr;
      }
      if (transfer->done != nullptr) {
        ExFreePoolWithTag(transfer->done, BOARD_POOL_TAG);
        transfer->done = nullptr;
      }
    }
  }

  if (board->lock_irql != nullptr) {
    ExFreePoolWithTag(board->lock_irql, BOARD_POOL_TAG);
    board->lock_irql = nullptr;
  }
  if (board->lock != nullptr) {
    ExFreePoolWithTag(board->lock, BOARD_POOL_TAG);
    board->lock = nullptr;
  }
  if (board->config_mutex != nullptr) {
    ExFreePoolWithTag(board->config_mutex, BOARD_POOL_TAG);
    board->config_mutex = nullptr;
  }
  ExFreePoolWithTag(board, BOARD_POOL_TAG);
done:
  return;
}

// <= DISPATCH_LEVEL, no locks: from a read's submission. Takes the read's reference.
VOID BoardReference(Board *board) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  LONG held = InterlockedIncrement(&board->references);
  // The owner's reference lasts until the shutdown, and no read starts after it.
  ASSERT(held > 1);
  (void)held;
}

// <= DISPATCH_LEVEL, no locks: from the end of a read or from the shutdown. Drops a
// reference and frees the Board with the last one; wakes a shutdown that waits for the reads
// when only the owner's is left. Returns TRUE when it freed the Board.
BOOLEAN BoardRelease(Board *board) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  BOOLEAN freed = FALSE;
  LONG left = InterlockedDecrement(&board->references);
  ASSERT(left >= 0);
  if (left == 1) {
    KeSetEvent(&board->reads_ended, 1, FALSE);
  } else if (left == 0) {
    BoardFree(board);
    freed = TRUE;
  }
  return freed;
}

// PASSIVE_LEVEL, no locks held. Sets up one transfer record of `slot` on `pipe` (0 bulk-out,
// 1 bulk-in). Returns FALSE when its event or buffer cannot be allocated.
static BOOLEAN SetUpTransfer(Board *board, DeviceExtension *device, ULONG slot, ULONG pipe) {
  PipeTransfer *transfer = pipe == 0 ? &board->out_transfers[slot] : &board->in_transfers[slot];
  PUSBD_INTERFACE_INFORMATION info = device->interface_info;
  BOOLEAN result = FALSE;

  RtlZeroMemory(transfer, sizeof(*transfer));
  transfer->done = (PKEVENT)ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), BOARD_POOL_TAG);
  if (transfer->done == nullptr) {
    goto done;
  }
  KeInitializeEvent(transfer->done, NotificationEvent, FALSE);
  transfer->active = 0;
  transfer->stopping = 0;
  transfer->device = device;
  transfer->board = board;
  transfer->length = TRANSFER_BYTES;
  transfer->capacity = TRANSFER_BYTES;
  // The interface information comes from the device's descriptors: take a pipe handle only
  // when the interface really has that pipe.
  if (info != nullptr && pipe < info->NumberOfPipes) {
    transfer->pipe = info->Pipes[pipe].PipeHandle;
  }
  transfer->buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, TRANSFER_BYTES, BOARD_POOL_TAG);
  if (transfer->buffer == nullptr) {
    goto done;
  }
  if (pipe == 1) {
    transfer->on_complete = ParseStream;
  }
  result = TRUE;
done:
  return result;
}

// PASSIVE_LEVEL, no locks held; called once per device at start, before any pin exists.
// Builds the Board from the registry defaults and the board's mode file, sets up its transfer
// records, frame memory and queues, and initialises the DeviceExtension's events and
// command_mutex. Returns the Board with its index held, or null with everything it allocated
// released. A frame memory block that cannot be allocated stays null; the Board is returned.
Board *BoardInit(DeviceExtension *device) {
  Board *board = nullptr;
  Board *result = nullptr;
  ChannelMode default_mode;
  ULONG pal;
  ULONG mono;
  ULONG deinterlace;
  ULONG fdec;
  BOOLEAN use_file = FALSE;
  PCWSTR path;
  ULONG size;
  ULONG slot;
  ULONG channel;
  ULONG pipe;
  ULONG i;
  FrameRing *ring;
  FrameQueue *queue;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(device != nullptr);

  // The default mode: the registry is read now, never cached.
  pal = ReadRegistryDword(L"PALDefault");
  mono = ReadRegistryDword(L"MONODefault");
  default_mode = pal != 0 ? PalTemplate : NtscTemplate;
  deinterlace = GetDeinterlaceDefault();
  if (mono != 0) {
    default_mode.color = MODE_COLOR_GREY;
  }
  fdec = ReadRegistryDword(L"FDECDefault");
  default_mode.fdec = fdec == 0 ? 1 : fdec;
  if (default_mode.scale == 1 && deinterlace != 0) {
    default_mode.scale = 4;
  }
  DbgPrint("fdec %d\n", (LONG)default_mode.fdec);

  board = (Board *)ExAllocatePoolWithTag(NonPagedPool, sizeof(Board), BOARD_POOL_TAG);
  if (board == nullptr) {
    DbgPrint("OUT of memory!\n");
    goto done;
  }
  RtlZeroMemory(board, sizeof(Board));
  board->index = BoardClaimIndex();
  board->device = device;
  board->references = 1;
  KeInitializeEvent(&board->reads_ended, NotificationEvent, FALSE);
  KeInitializeEvent(&board->pipe_moved, NotificationEvent, FALSE);

  board->config_mutex = (PKMUTEX)ExAllocatePoolWithTag(NonPagedPool, sizeof(KMUTEX),
                                                       BOARD_POOL_TAG);
  if (board->config_mutex == nullptr) {
    goto fail;
  }
  KeInitializeMutex(board->config_mutex, 0);
  board->lock = (PKSPIN_LOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK),
                                                   BOARD_POOL_TAG);
  if (board->lock == nullptr) {
    DbgPrint("out of memory\n");
    goto fail;
  }
  KeInitializeSpinLock(board->lock);
  board->lock_irql = (PKIRQL)ExAllocatePoolWithTag(NonPagedPool, sizeof(KIRQL), BOARD_POOL_TAG);
  if (board->lock_irql == nullptr) {
    DbgPrint("out of memory\n");
    goto fail;
  }
  *board->lock_irql = PASSIVE_LEVEL;

  // The mode file is used only as a whole: one bad record and all four slots start over.
  path = ModeFilePath(board->index);
  if (path != nullptr) {
    size = sizeof(board->modes);
    if (ReadFileToBuffer(path, board->modes, &size) == 0) {
      use_file = TRUE;
      for (slot = 0; slot < CHANNEL_COUNT; slot++) {
        if (board->modes[slot].format < MODE_FORMAT_NTSC ||
            board->modes[slot].format > MODE_FORMAT_PAL || board->modes[slot].scale < 1 ||
            board->modes[slot].scale > 4) {
          use_file = FALSE;
        }
      }
    }
  } else {
    DbgPrint("too many boards\n");
  }

  for (slot = 0; slot < CHANNEL_COUNT; slot++) {
    board->acquiring[slot] = 0;
    if (!use_file) {
      DbgPrint("using default\n");
      board->modes[slot] = default_mode;
    } else {
      DbgPrint("using mode format %d\n", (LONG)board->modes[slot].format);
    }
    board->frame_limit[slot] = FrameTransferSize(&board->modes[slot]);
  }

  for (slot = 0; slot < CHANNEL_COUNT; slot++) {
    for (pipe = 0; pipe < 2; pipe++) {
      if (!SetUpTransfer(board, device, slot, pipe)) {
        DbgPrint("out of memory!\n");
        goto fail;
      }
    }
  }

  KeInitializeEvent(&device->ready_event, NotificationEvent, FALSE);
  for (channel = 0; channel < CHANNEL_COUNT; channel++) {
    KeInitializeEvent(&device->mode_events[channel], NotificationEvent, FALSE);
    KeInitializeEvent(&device->status_events[channel], NotificationEvent, FALSE);
  }
  KeInitializeMutex(&device->command_mutex, 0);

  DbgPrint("R4817: board initialized\n");

  for (channel = 0; channel < CHANNEL_COUNT; channel++) {
    slot = ChannelSlot[channel];
    ring = &board->rings[slot];
    queue = &board->queues[slot];
    ring->buffer_count = FRAME_BUFFER_COUNT;
    for (i = 0; i < FRAME_BUFFER_COUNT; i++) {
      // A missing block only costs this buffer: the parser refuses to copy into it.
      ring->buffers[i].data =
          (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, FRAME_BUFFER_BYTES, BOARD_POOL_TAG);
      if (ring->buffers[i].data == nullptr) {
        DbgPrint("out of memory!!!!!!!!!!!!!!!!!!!!!!!!!\n");
      }
    }
    *board->lock_irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    for (i = 0; i < FRAME_BUFFER_COUNT; i++) {
      ring->buffers[i].state = FRAME_FREE;
      ring->buffers[i].received = 0;
    }
    board->fill_index[slot] = 0;
    queue->read_pos = 0;
    queue->write_pos = 0;
    KeReleaseSpinLock(board->lock, *board->lock_irql);

    KeInitializeSpinLock(&queue->queue_lock);
    // Positions are taken modulo capacity: a queue without storage cannot exist.
    queue->entries = (FrameQueueEntry *)ExAllocatePoolWithTag(
        NonPagedPool, FRAME_QUEUE_CAPACITY * sizeof(FrameQueueEntry), QUEUE_POOL_TAG);
    if (queue->entries == nullptr) {
      DbgPrint("out of memory\n");
      goto fail;
    }
    queue->read_pos = 0;
    queue->write_pos = 0;
    queue->capacity = FRAME_QUEUE_CAPACITY;
  }

  result = board;
  goto done;

fail:
  BoardReleaseIndex(board->index);
  BoardFree(board);
done:
  return result;
}
