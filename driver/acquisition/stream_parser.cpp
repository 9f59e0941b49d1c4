// The bulk-in stream: the read completion that keeps four reads on the pipe, and the parser
// that cuts the stream into frames per slot and answers to commands. Everything in a block
// comes from the device and is checked before it is used as a count, an offset or an index.
#include "acquisition/acquisition.h"
#include "protocol/protocol.h"

// Board's lock held. The buffer that receives the slot's next image data. fill_index is the
// driver's own, but a slip there must not become a write outside the ring.
static FrameBuffer *CurrentFrame(Board *board, ULONG slot) {
  if ((ULONG)board->fill_index[slot] >= board->rings[slot].buffer_count ||
      (ULONG)board->fill_index[slot] >= FRAME_BUFFER_COUNT) {
    board->fill_index[slot] = 0;
  }
  return &board->rings[slot].buffers[board->fill_index[slot]];
}

// Board's lock held. Wakes whoever waits for the answer this response carries. The response
// starts at `offset`; one whose words would run past the block is ignored.
static VOID HandleResponse(Board *board, const UCHAR *block, ULONG length, ULONG offset) {
  if (length - offset >= RESPONSE_BYTES) {
    ULONG slot = ReadWireUlong(block + offset + RESPONSE_SLOT);
    ULONG kind = ReadWireUlong(block + offset + RESPONSE_KIND);
    DeviceExtension *device = board->device;
    if (slot < CHANNEL_COUNT && device != nullptr) {
      ULONG channel = SlotChannel[slot];
      switch (kind) {
        case RESP_MODE_ACK:
          // The board holds the mode sent last, also when its answer came too late for the
          // wait in SetMode.
          board->mode_lost[slot] = 0;
          KeSetEvent(&device->mode_events[channel], 1, FALSE);
          break;
        case RESP_FW_READY:
          // The mask is never cleared: once every slot has come up, each later report means
          // the firmware is running again.
          board->ready_mask |= 1u << slot;
          if ((board->ready_mask & 0xF) == 0xF) KeSetEvent(&device->ready_event, 1, FALSE);
          break;
        case RESP_VIDEO_STATUS:
          board->video_status[slot] = ReadWireUlong(block + offset + RESPONSE_STATUS);
          board->video_status_aux = ReadWireUlong(block + offset + RESPONSE_STATUS_AUX);
          KeSetEvent(&device->status_events[channel], 1, FALSE);
          break;
        default:
          break;
      }
    }
  }
}

// Board's lock held. Takes the frame header at `offset` if the device can be believed: the
// whole header inside the block, a slot the board has, a size that fits the slot's mode and
// covers at least the header. Returns TRUE with the offset of the image in *data_offset, or
// FALSE when the rest of the block is to be discarded.
static BOOLEAN AcceptFrameHeader(Board *board, const UCHAR *block, ULONG length, ULONG offset,
                                 PULONG data_offset) {
  BOOLEAN accepted = FALSE;
  if (length - offset < FRAME_HEADER_BYTES) {
    // The board starts frames on block boundaries; a header cut by the block's end would
    // have us read its fields and start the image beyond the block.
    DbgPrint("bad payload\n");
  } else {
    ULONG slot = ReadWireUlong(block + offset + FRAME_HEADER_SLOT);
    if (slot >= CHANNEL_COUNT) {
      DbgPrint("bad channel\n");
    } else {
      board->stream_slot = slot;
      LONG size = (LONG)ReadWireUlong(block + offset + FRAME_HEADER_SIZE);
      if ((LONGLONG)size > (LONGLONG)board->frame_limit[slot] || size < FRAME_HEADER_BYTES) {
        DbgPrint("bad payload\n");
      } else {
        board->payload_bytes[slot] = size;
        board->image_bytes[slot] = ReadWireUlong(block + offset + FRAME_HEADER_IMAGE_BYTES);
        board->need_header = 0;
        // A header always opens a frame: whatever an interrupted frame left in the slot's
        // current buffer must not be continued by this one.
        FrameBuffer *frame = CurrentFrame(board, slot);
        if (frame->state == FRAME_FILLING) frame->received = 0;
        *data_offset = offset + FRAME_HEADER_BYTES;
        accepted = TRUE;
      }
    }
  }
  if (!accepted) {
    // A refused header opens no frame, and the blocks behind it belong to the refused packet:
    // nothing may continue a frame of stream_slot until the next header is accepted.
    board->need_header = 1;
  }
  return accepted;
}

// Both markers end in the same byte (the fourth on the wire), so the search only looks at the
// places where that byte occurs; the first marker found is the same as with a byte-wise walk.
static_assert((FRAME_MARKER >> 24) == (RESPONSE_MARKER >> 24), "markers share their last byte");
static const int MARKER_LAST_BYTE = (int)(FRAME_MARKER >> 24);

// Board's lock held. Searches the block for the next packet: handles a response on the spot,
// returns TRUE with the image offset for an accepted frame header, FALSE when the block is
// done with.
static BOOLEAN SearchBlock(Board *board, const UCHAR *block, ULONG length, PULONG data_offset) {
  BOOLEAN found = FALSE;
  if (length > STREAM_SEARCH_TAIL) {
    ULONG last = length - STREAM_SEARCH_TAIL - 1;
    for (ULONG offset = 0; offset <= last; ++offset) {
      const UCHAR *hit =
          (const UCHAR *)memchr(block + offset + 3, MARKER_LAST_BYTE, last - offset + 1);
      if (hit == nullptr) break;
      offset = (ULONG)(hit - block) - 3;
      ULONG marker = ReadWireUlong(block + offset);
      if (marker == RESPONSE_MARKER) {
        HandleResponse(board, block, length, offset);
        break;
      }
      if (marker == FRAME_MARKER) {
        found = AcceptFrameHeader(board, block, length, offset, data_offset);
        break;
      }
    }
  }
  return found;
}

// Board's lock held. The frame in `frame` is whole: queues it for the pin and moves the slot
// to its next buffer, or drops it (paused slot, full queue) so the same buffer takes the next.
static VOID CompleteFrame(Board *board, ULONG slot, FrameBuffer *frame) {
  FrameQueue *queue = &board->queues[slot];
  BOOLEAN queued = FALSE;
  // The time of the block that ends the frame.
  LONGLONG now = board->last_block_time;
  const BOOLEAN paused = board->paused[slot] != 0;
  if (paused) {
    board->stall_seen[slot] = 0;
  } else if (board->stall_seen[slot]) {
    // The first frame after a frozen stream: the frames the mode would have brought since the
    // slot's last one were never sent, and are numbered as missed.
    LONGLONG interval = FrameInterval(&board->modes[slot]);
    LONGLONG last = board->last_frame_time[slot];
    if (last != 0 && now > last && interval > 0) {
      LONGLONG spans = (now - last + interval / 2) / interval;
      if (spans > 0x10000000LL) spans = 0x10000000LL;
      if (spans > 1) board->frame_number[slot] += (ULONG)(spans - 1);
    }
    board->stall_seen[slot] = 0;
  }
  board->last_frame_time[slot] = now;
  if (!paused) board->frame_number[slot] += 1;
  if (!paused && !QueueIsFull(queue)) {
    FrameQueueEntry entry;
    entry.buffer_index = board->fill_index[slot];
    entry.image_bytes = board->image_bytes[slot];
    entry.frame_number = board->frame_number[slot];
    queued = QueuePush(queue, &entry);
  }
  if (queued) {
    frame->state = FRAME_COMPLETE;
    board->fill_index[slot] += 1;
    if ((ULONG)board->fill_index[slot] >= board->rings[slot].buffer_count) {
      board->fill_index[slot] = 0;
    }
    // No pin yet means nobody to wake; the frame waits in the queue for the first run.
    if (board->pins[slot] != nullptr) KsPinAttemptProcessing((PKSPIN)board->pins[slot], FALSE);
  } else {
    frame->state = FRAME_FREE;
    frame->received = 0;
  }
  board->need_header = 1;
}

// Board's lock held. Counts the block's image data from `data_offset` on into the current
// frame of stream_slot, and completes the frame when its header's size is reached.
static VOID TakeImageData(Board *board, const UCHAR *block, ULONG length, ULONG data_offset) {
  ULONG slot = board->stream_slot;
  FrameRing *ring = &board->rings[slot];
  FrameBuffer *frame = CurrentFrame(board, slot);
  BOOLEAN take = TRUE;

  if (!board->acquiring[slot]) {
    frame->state = FRAME_FREE;
    take = FALSE;
  } else if (frame->state == FRAME_FREE) {
    frame->state = FRAME_FILLING;
    frame->received = 0;
  } else if (frame->state == FRAME_COMPLETE) {
    if (!QueueIsFull(&board->queues[slot])) {
      // Not queued and yet complete: the pin's processing is reading it. Nothing may be
      // written there until it comes back.
      take = FALSE;
    } else {
      // All buffers wait: the oldest frame gives way to the one arriving.
      FrameQueueEntry oldest = QueuePop(&board->queues[slot]);
      if ((ULONG)oldest.buffer_index < ring->buffer_count &&
          (ULONG)oldest.buffer_index < FRAME_BUFFER_COUNT) {
        board->fill_index[slot] = oldest.buffer_index;
        frame = &ring->buffers[oldest.buffer_index];
        frame->state = FRAME_FILLING;
        frame->received = 0;
      } else {
        take = FALSE;
      }
    }
  }

  if (take && frame->data == nullptr) {
    DbgPrint("R4817: refusing to copy to null user buffer, chn %d, idx %d\n", slot,
             board->fill_index[slot]);
    frame->state = FRAME_FREE;
    board->need_header = 1;
    take = FALSE;
  }

  if (take) {
    ULONG count = length - data_offset;
    ULONGLONG end = (ULONGLONG)frame->received + count;
    // Data beyond the slot's largest frame is counted but not stored: the frame completes
    // with that part missing rather than overrunning its buffer.
    if (end < board->frame_limit[slot] && end <= FRAME_BUFFER_BYTES) {
      RtlCopyMemory(frame->data + frame->received, block + data_offset, count);
    }
    frame->received = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)end;
    ULONG image_total = 0;
    if (board->payload_bytes[slot] > FRAME_HEADER_BYTES) {
      image_total = (ULONG)(board->payload_bytes[slot] - FRAME_HEADER_BYTES);
    }
    if (frame->received >= image_total) CompleteFrame(board, slot, frame);
  }
}

// DISPATCH_LEVEL, from the read completion; takes the Board's lock for the whole block, so
// blocks are parsed one at a time and in the order their reads completed. Parses the bytes the
// read carried: a transfer that ended short leaves the rest of the buffer as an earlier block
// left it, and the rest of its block comes with the next read. Returns nothing.
VOID ParseStream(Board *board, PipeTransfer *transfer) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  ASSERT(board != nullptr && transfer != nullptr);
  ULONG length = transfer != nullptr ? transfer->transferred : 0;
  ASSERT(transfer == nullptr || length <= transfer->capacity);
  if (board != nullptr && transfer != nullptr && transfer->buffer != nullptr &&
      length <= transfer->capacity) {
    const UCHAR *block = transfer->buffer;
    LARGE_INTEGER now;
    now.QuadPart = MonotonicTime();
    *board->lock_irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    // The watchdog judges the stream alive by this.
    board->last_block_time = now.QuadPart;
    if (board->first_block_time == 0) board->first_block_time = now.QuadPart;
    if (board->stream_slot >= CHANNEL_COUNT) {
      DbgPrint("invalid channel\n");
      board->stream_slot = 0;
    }
    FrameBuffer *frame = CurrentFrame(board, board->stream_slot);
    ULONG data_offset = 0;
    BOOLEAN has_data = TRUE;
    if (frame->state == FRAME_FREE || board->need_header) {
      has_data = SearchBlock(board, block, length, &data_offset);
    }
    if (has_data) TakeImageData(board, block, length, data_offset);
    KeReleaseSpinLock(board->lock, *board->lock_irql);
  }
}


// DISPATCH_LEVEL or below; takes the Board's lock. The stream lost bytes: a read failed or was
// cancelled with part of its block already sent (the board's FIFO has moved on by those
// packets), or the reads start afresh after a stop. A frame being filled cannot be continued
// by what comes next, so the parser looks for a packet's start in the next block. Returns
// nothing.
VOID BreakStream(Board *board) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  board->need_header = 1;
  KeReleaseSpinLock(board->lock, irql);
}

// ---- The read completion ------------------------------------------------------------------

VOID ReadFinished(PipeTransfer *transfer, PIRP irp) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  DeviceExtension *device = transfer->device;
  // The Board goes first: the remove lock keeps the device record, which outlives the Board,
  // until the very end.
  (void)BoardRelease(transfer->board);
  IoReleaseRemoveLock(&device->remove_lock, irp);
  IoFreeIrp(irp);
}

// Ends the record's read loop for good: wakes the stop that may wait for it and finishes the
// read.
static VOID EndReadLoop(PipeTransfer *transfer, PKEVENT done, PIRP irp) {
  if (done != nullptr) KeSetEvent(done, 1, FALSE);
  ReadFinished(transfer, irp);
}

// Any IRQL, while a read of the record is being put back. Whether a recovery holding pipe 1
// takes this read: the record is marked, and the recovery puts the read on the pipe once the
// pipe is reset. A recovery letting go of the pipe meanwhile either finds the mark (and puts
// the read back) or the mark is taken back here and the caller reads at once; one of the two
// always does, never both (each side writes before it looks at the other's field, interlocked).
static BOOLEAN LeftToRecovery(PipeTransfer *transfer) {
  Board *board = transfer->board;
  if (!ReadShared(&board->reads_held)) return FALSE;
  WriteShared(&transfer->ended_by_abort, 1);
  if (ReadShared(&board->reads_held)) return TRUE;
  return InterlockedExchange((LONG volatile *)&transfer->ended_by_abort, 0) == 0;
}

// Any IRQL. Wakes a recovery holding pipe 1 to look at the pipe again: a read left it, or a
// submission ended.
static VOID NudgeRecovery(Board *board) {
  if (ReadShared(&board->reads_held)) KeSetEvent(&board->pipe_moved, IO_NO_INCREMENT, FALSE);
}

// The new read's IRP takes its own remove-lock reference. `resubmitting` is raised before
// `active` is looked at and lowered after the submission (both interlocked, so each side sees
// the other's write): a stop either finds the record inactive here or waits for this read to
// be on the pipe before it aborts the pipe. `owned` tells whether the read reached the bus:
// its completion then owns its outcome, even when the bus failed it inside the call (the
// completion has run by then, counted the error and queued the recovery, or ended the loop).
BOOLEAN ReadAgainIfActive(PipeTransfer *transfer, NTSTATUS *status, BOOLEAN *owned) {
  BOOLEAN active;
  Board *board = transfer->board;
  *owned = FALSE;
  InterlockedIncrement(&transfer->resubmitting);
  active = ReadShared(&transfer->active) != 0;
  if (active) {
    PURB urb = (PURB)transfer->urb;
    UsbBuildInterruptOrBulkTransferRequest(urb, transfer->urb_length, transfer->pipe,
                                           transfer->buffer, nullptr,
                                           ReadShared(&transfer->length),
                                           transfer->transfer_flags, nullptr);
    if (LeftToRecovery(transfer)) {
      *status = STATUS_PENDING;
      *owned = TRUE;
    } else {
      WriteShared(&transfer->on_pipe, 1);
      // Taken while the read that led here still holds its own: the count never drops to the
      // owner's alone between the two.
      BoardReference(board);
      *status = SubmitUrb(transfer->device, urb, ReadPipeComplete, transfer, owned);
      if (!*owned) {
        WriteShared(&transfer->on_pipe, 0);
        (void)BoardRelease(board);
      }
    }
  }
  InterlockedDecrement(&transfer->resubmitting);
  NudgeRecovery(board);
  return active;
}

// DISPATCH_LEVEL or below, the completion of every bulk-in read, with its PipeTransfer as
// context. Parses a good block and reads again; hands a failed read to recovery; ends the
// loop when the record was stopped or the device is gone. Takes no lock itself (the parser
// takes the Board's). Always returns STATUS_MORE_PROCESSING_REQUIRED: the IRP is ours.
NTSTATUS NTAPI ReadPipeComplete(PDEVICE_OBJECT device_object, PIRP irp, PVOID context) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  ASSERT(context != nullptr);
  (void)device_object;
  PipeTransfer *transfer = (PipeTransfer *)context;
  DeviceExtension *device = transfer->device;
  PKEVENT done = transfer->done;
  NTSTATUS status = irp->IoStatus.Status;
  BOOLEAN active = ReadShared(&transfer->active) != 0;

  if (active && (status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED)) {
    // Still wanted: only a recovery's abort cancels a read of an active record, and that
    // recovery puts it back once the pipe is reset. All of this before the read leaves the
    // pipe: the recovery looks for the mark, and resets `done` for the read it puts back,
    // once the pipe is empty.
    BreakStream(transfer->board);
    if (status == STATUS_CANCELLED) WriteShared(&transfer->ended_by_abort, 1);
    if (done != nullptr) KeSetEvent(done, 1, FALSE);
  }
  WriteShared(&transfer->on_pipe, 0);
  NudgeRecovery(transfer->board);
  if (!active) {
    EndReadLoop(transfer, done, irp);
  } else if (status == STATUS_SUCCESS) {
    // What the read carried, as the bus reports it; a count beyond the buffer is not
    // believed further than the buffer goes.
    ULONG carried = ((PURB)transfer->urb)->UrbBulkOrInterruptTransfer.TransferBufferLength;
    transfer->transferred = carried < transfer->capacity ? carried : transfer->capacity;
    // The record's own Board, which this read keeps: the same one the device has while it runs.
    if (transfer->on_complete != nullptr) transfer->on_complete(transfer->board, transfer);
    transfer->errors = 0;
    NTSTATUS submitted;
    BOOLEAN owned;
    if (ReadAgainIfActive(transfer, &submitted, &owned)) {
      if (!owned && NT_ERROR(submitted)) {
        DbgPrint("!!!!!!callusbd failed %x!!!!!!!!!!!\n", submitted);
        if (done != nullptr) KeSetEvent(done, 1, FALSE);
      }
    } else if (done != nullptr) {
      // Stopped while the block was parsed: the stop waits for this.
      KeSetEvent(done, 1, FALSE);
    }
    ReadFinished(transfer, irp);
  } else if (status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED) {
    DbgPrint("IRP cancelled ReadPipee");
    ReadFinished(transfer, irp);
  } else {
    DbgPrint("pipe error\n");
    BreakStream(transfer->board);
    BOOLEAN queued = FALSE;
    if (!irp->Cancel) {
      transfer->errors += 1;
      DbgPrint("pipe error,not cancelled\n");
      if (device->functional_device != nullptr) {
        // Resetting the pipe takes synchronous requests at passive level; the failed IRP and
        // its remove-lock reference go with the work item, which decides on the next read.
        PIO_WORKITEM work_item = IoAllocateWorkItem(device->functional_device);
        if (work_item != nullptr) {
          transfer->work_item = work_item;
          transfer->failed_request = irp;
          transfer->recovery_pipe = PIPE_BULK_IN;
          IoQueueWorkItem(work_item, RecoverFromError, CriticalWorkQueue, transfer);
          queued = TRUE;
        } else {
          DbgPrint("[ReadPipeComplete]: no work item for recovery. Stopping pipe\n");
        }
      } else {
        DbgPrint("no device object. unplugged board without stopping stream first?\n");
      }
    }
    if (!queued) EndReadLoop(transfer, done, irp);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}
