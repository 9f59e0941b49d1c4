// The command blocks: start, stop, mode change and video status per channel, each one
// 512-byte block on the bulk-out pipe, written under the command_mutex. The answers come back
// in the bulk-in stream; the parser signals the events waited for here.
#include "board/board.h"
#include "protocol/protocol.h"
#include "usb/usb_layer.h"

static_assert(sizeof(ChannelMode) == COMMAND_PAYLOAD_WORDS * sizeof(ULONG),
              "the set-mode payload is one ChannelMode");

// The board answers a mode change or a status request within this time (relative, 100 ns).
#define ANSWER_TIMEOUT (-9000000LL)

// The status request always addresses channel 0; its slot's answer carries the board's.
#define STATUS_CHANNEL 0

// PASSIVE_LEVEL, no locks. A cleared block addressed to `slot` with `command`, or null when
// no memory is left (the message is printed here).
static CommandBlock *AllocateCommand(ULONG slot, ULONG command) {
  CommandBlock *block;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  block = (CommandBlock *)ExAllocatePoolWithTag(NonPagedPool, sizeof(CommandBlock),
                                                BOARD_POOL_TAG);
  if (block == nullptr) {
    DbgPrint("out of mem\n");
  } else {
    // The board refuses a block whose unused bytes are not zero.
    RtlZeroMemory(block, sizeof(CommandBlock));
    block->magic = COMMAND_MAGIC;
    block->slot = slot;
    block->command = command;
  }
  return block;
}

// PASSIVE_LEVEL, no locks held; takes the command_mutex around the write. Writes one block on
// the bulk-out pipe. Returns DownloadBuffer's result (0 on success).
static NTSTATUS WriteCommand(DeviceExtension *device, CommandBlock *block) {
  NTSTATUS status;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  KeWaitForSingleObject(&device->command_mutex, Executive, KernelMode, FALSE, nullptr);
  status = DownloadBuffer(device, block, sizeof(CommandBlock));
  KeReleaseMutex(&device->command_mutex, FALSE);
  return status;
}

// PASSIVE_LEVEL, no locks held; takes the Board's lock to read the slot's flags, then sends
// through SetMode (which reloads the firmware first after a low-power state). Returns 0 when
// nothing was lost, -1 for a bad channel or no Board, else SetMode's result.
LONG RestoreMode(Board *board, ULONG channel) {
  LONG result = 0;
  ChannelMode mode;
  KIRQL irql;
  BOOLEAN lost;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  if (channel >= CHANNEL_COUNT || board == nullptr) {
    result = -1;
    goto done;
  }
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  lost = board->mode_lost[ChannelSlot[channel]] != 0 || board->powered_down != 0;
  RtlCopyMemory(&mode, &board->modes[ChannelSlot[channel]], sizeof(mode));
  KeReleaseSpinLock(board->lock, irql);
  if (lost) {
    mode.restart = 1;
    result = SetMode(board, (LONG)channel, &mode);
  }
done:
  return result;
}

// PASSIVE_LEVEL, no locks held; takes the command_mutex around the test and the write, and
// the Board's lock for the test. Restarts a slot's capture on a board that lost it (a firmware
// reload) without touching the slot's frame count, queue or buffers, so the client sees the
// frames the board missed as a gap. A stop writes its block and clears `acquiring` under the
// same mutex, so no start follows the stop of its slot. Returns 0 once sent (a failed write is
// printed), -1 bad channel or no memory, -2 not acquiring.
LONG ResumeAcquire(Board *board, ULONG channel) {
  LONG result = 0;
  CommandBlock *block;
  ULONG slot;
  KIRQL irql;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  if (board == nullptr || channel >= CHANNEL_COUNT) return -1;
  slot = ChannelSlot[channel];
  block = AllocateCommand(slot, CMD_START);
  if (block == nullptr) return -1;
  KeWaitForSingleObject(&board->device->command_mutex, Executive, KernelMode, FALSE, nullptr);
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  if (!board->acquiring[slot]) result = -2;
  KeReleaseSpinLock(board->lock, irql);
  if (result == 0 && WriteCommand(board->device, block) != STATUS_SUCCESS) {
    DbgPrint("R4817: CMD_START error\n");
  }
  KeReleaseMutex(&board->device->command_mutex, FALSE);
  ExFreePoolWithTag(block, BOARD_POOL_TAG);
  return result;
}

// PASSIVE_LEVEL, no locks held; takes the Board's lock for the slot's state and the
// command_mutex for the write. Sends the channel's mode first if the board lost it
// (RestoreMode), then marks the channel's slot acquiring with an empty frame queue
// and sends CMD_START. Returns 0 once the command was handed to the transport (a failed
// write is only printed), -1 for a bad channel, no Board or no memory (the slot is then left
// idle), -2 when the slot is already acquiring.
LONG StartAcquire(Board *board, ULONG channel) {
  LONG result = 0;
  ULONG slot;
  KIRQL irql;
  CommandBlock *block;
  FrameBuffer *first;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  if (channel >= CHANNEL_COUNT) {
    DbgPrint("start acquire failed, bad channel %lu\n", channel);
    result = -1;
    goto done;
  }
  if (board == nullptr) {
    result = -1;
    goto done;
  }
  slot = ChannelSlot[channel];

  // A reload since the mode went out (another channel's open or picture change after a
  // low-power state) left the slot in the firmware's default mode: frames of another size
  // would be refused for ever. Its result is the board's business, as for any mode.
  (VOID)RestoreMode(board, channel);

  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  if (board->acquiring[slot]) {
    KeReleaseSpinLock(board->lock, irql);
    DbgPrint("already acquiring\n");
    result = -2;
    goto done;
  }
  board->frame_number[slot] = 0;
  board->fill_index[slot] = 0;
  // A new stream: no gap is counted against the last one.
  board->last_frame_time[slot] = 0;
  board->stall_seen[slot] = 0;
  board->acquiring[slot] = 1;
  // The lock order puts queue_lock after the Board's lock.
  KeAcquireSpinLockAtDpcLevel(&board->queues[slot].queue_lock);
  board->queues[slot].read_pos = 0;
  board->queues[slot].write_pos = 0;
  KeReleaseSpinLockFromDpcLevel(&board->queues[slot].queue_lock);
  if (board->modes[slot].reset_first_buffer) {
    first = &board->rings[slot].buffers[0];
    first->state = FRAME_FREE;
    first->received = 0;
  }
  board->paused[slot] = 0;
  KeReleaseSpinLock(board->lock, irql);

  block = AllocateCommand(slot, CMD_START);
  if (block == nullptr) {
    // No start goes to the board, so the slot must not stay marked: every later start would
    // be refused as already acquiring, and the parser would take frames nobody asked for.
    irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    board->acquiring[slot] = 0;
    KeReleaseSpinLock(board->lock, irql);
    result = -1;
    goto done;
  }

  if (WriteCommand(board->device, block) != STATUS_SUCCESS) {
    DbgPrint("R4817: CMD_START error\n");
  }
  ExFreePoolWithTag(block, BOARD_POOL_TAG);

done:
  return result;
}

// PASSIVE_LEVEL, no locks held; takes the config_mutex for the mode file, then the
// command_mutex from the test of the slot's state to its clearing, and the Board's lock inside
// it. Saves the mode file (on every call with a good channel), sends CMD_STOP and frees the
// slot's frame buffers. Returns 0 after the stop (a failed write is only printed), -1 for a bad channel,
// no Board or no memory, -2 when the slot was not acquiring (nothing is sent).
LONG StopAcquire(Board *board, ULONG channel) {
  LONG result = 0;
  ULONG slot;
  KIRQL irql;
  ULONG acquiring;
  CommandBlock *block;
  ChannelMode modes[CHANNEL_COUNT];

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  if (channel >= CHANNEL_COUNT) {
    DbgPrint("stop acquire failed, bad channel %lu\n", channel);
    result = -1;
    goto done;
  }
  if (board == nullptr) {
    result = -1;
    goto done;
  }
  slot = ChannelSlot[channel];

  // The modes are taken under the lock so that a mode change running at the same time cannot
  // leave a half-written record in the file.
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  RtlCopyMemory(modes, board->modes, sizeof(modes));
  KeReleaseSpinLock(board->lock, irql);
  KeWaitForSingleObject(board->config_mutex, Executive, KernelMode, FALSE, nullptr);
  // The file keeps the modes whatever the save's outcome; a failed save leaves the old one.
  SaveConfig(board->device, board->index, modes);
  KeReleaseMutex(board->config_mutex, FALSE);

  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  acquiring = board->acquiring[slot];
  KeReleaseSpinLock(board->lock, irql);
  if (acquiring != 1) {
    result = -2;
    goto done;
  }
  // A resume (the watchdog's) tests `acquiring` and writes its start under the command_mutex:
  // holding it from the test to the clearing keeps that start from following this stop.
  KeWaitForSingleObject(&board->device->command_mutex, Executive, KernelMode, FALSE, nullptr);
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  acquiring = board->acquiring[slot];
  KeReleaseSpinLock(board->lock, irql);
  block = acquiring == 1 ? AllocateCommand(slot, CMD_STOP) : nullptr;
  if (block != nullptr) {
    if (WriteCommand(board->device, block) != STATUS_SUCCESS) {
      DbgPrint("CMD_STOP error\n");
    }
    irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    board->acquiring[slot] = 0;
    // A frame of this slot may be half received: the parser drops it and looks for the next
    // header instead of continuing it with another slot's data.
    if (board->stream_slot == slot) {
      board->need_header = 1;
    }
    KeReleaseSpinLock(board->lock, irql);
  }
  KeReleaseMutex(&board->device->command_mutex, FALSE);
  if (acquiring != 1) {
    result = -2;
    goto done;
  }
  if (block == nullptr) {
    result = -1;
    goto done;
  }

  for (ULONG index = 0; index < FRAME_BUFFER_COUNT; index++) {
    irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    board->rings[slot].buffers[index].state = FRAME_FREE;
    board->rings[slot].buffers[index].received = 0;
    KeReleaseSpinLock(board->lock, irql);
  }
  ExFreePoolWithTag(block, BOARD_POOL_TAG);

done:
  return result;
}

// PASSIVE_LEVEL, no locks held; takes the Board's lock for the stored mode and the
// command_mutex through the write and the acknowledgement wait. Reloads the firmware first if
// the device went through a low-power state, stores `mode` as the channel's mode and sends
// it; with restart set, forces the caller's block_size to 16384 and waits up to 900 ms for
// the board's acknowledgement. Returns -1 for a channel outside 0..3, no Board or no memory,
// else DownloadBuffer's result; a missing acknowledgement is printed, not returned.
LONG SetMode(Board *board, LONG channel, ChannelMode *mode) {
  LONG result = 0;
  ULONG slot;
  KIRQL irql;
  NTSTATUS status;
  CommandBlock *block;
  DeviceExtension *device;
  ULONG restart;
  ULONG powered_down;
  LARGE_INTEGER timeout;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);

  if (channel < 0 || channel >= CHANNEL_COUNT || board == nullptr || mode == nullptr) {
    result = -1;
    goto done;
  }
  slot = ChannelSlot[channel];
  device = board->device;

  // A board back from a low-power state has lost its firmware. If the reload cannot even be
  // started the mode is still stored and sent; the next request tries the reload again.
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  powered_down = board->powered_down;
  KeReleaseSpinLock(board->lock, irql);
  if (powered_down) {
    status = ReloadFirmware(board);
    if (status != STATUS_SUCCESS) {
      DbgPrint("r4817: firmware reload not started %lx\n", status);
    }
  }

  restart = mode->restart;
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  // The stored copy keeps the caller's block size; only the block sent carries 16384.
  RtlCopyMemory(&board->modes[slot], mode, sizeof(ChannelMode));
  board->mode_lost[slot] = 0;
  if (restart) {
    for (ULONG index = 0; index < CHANNEL_COUNT; index++) {
      PipeTransfer *transfer = &board->in_transfers[index];
      WriteShared(&transfer->length,
                  transfer->capacity < TRANSFER_BYTES ? transfer->capacity : TRANSFER_BYTES);
    }
    mode->block_size = TRANSFER_BYTES;
    board->frame_limit[slot] = FrameTransferSize(mode);
  }
  KeReleaseSpinLock(board->lock, irql);

  block = AllocateCommand(slot, CMD_SET_MODE);
  if (block == nullptr) {
    result = -1;
    goto done;
  }
  RtlCopyMemory(block->payload, mode, sizeof(ChannelMode));

  // The mutex stays held through the acknowledgement wait: no other command may reach the
  // board while it is taking a new mode.
  KeWaitForSingleObject(&device->command_mutex, Executive, KernelMode, FALSE, nullptr);
  // An acknowledgement that came after an earlier wait gave up is not this block's.
  if (restart) KeClearEvent(&device->mode_events[channel]);
  result = DownloadBuffer(device, block, sizeof(CommandBlock));
  if (restart) {
    // Waited for even after a failed write: the board may have taken the block anyway.
    timeout.QuadPart = ANSWER_TIMEOUT;
    if (KeWaitForSingleObject(&device->mode_events[channel], Executive, KernelMode, FALSE,
                              &timeout) == STATUS_SUCCESS) {
      KeClearEvent(&device->mode_events[channel]);
    } else {
      DbgPrint("set mode expired\n");
      // A board whose firmware hung took the block and dropped it: left believed, its slot
      // would stream in another mode and every frame be refused. The next start sends the
      // mode again, unless an acknowledgement that was only late arrives first.
      irql = KeAcquireSpinLockRaiseToDpc(board->lock);
      board->mode_lost[slot] = 1;
      KeReleaseSpinLock(board->lock, irql);
    }
  }
  KeReleaseMutex(&device->command_mutex, FALSE);
  ExFreePoolWithTag(block, BOARD_POOL_TAG);

done:
  return result;
}

// PASSIVE_LEVEL, no locks held; takes the command_mutex for the write only, then waits up to
// 900 ms for the answer, and takes the Board's lock to read it. Asks the board for the video
// status of channel 0 (slot 3). Returns 0 with the slot's status word and the board-wide
// word; -1 otherwise, with both words 0 (left untouched when no block could be allocated,
// there is no Board or an out-value is missing).
LONG GetVideoStatus(Board *board, PULONG video_status, PULONG video_status_aux) {
  LONG result = 0;
  ULONG slot = ChannelSlot[STATUS_CHANNEL];
  KIRQL irql;
  NTSTATUS status;
  CommandBlock *block;
  DeviceExtension *device;
  LARGE_INTEGER timeout;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(video_status != nullptr && video_status_aux != nullptr);

  if (board == nullptr || video_status == nullptr || video_status_aux == nullptr) {
    result = -1;
    goto done;
  }
  device = board->device;

  block = AllocateCommand(slot, CMD_GET_STATUS);
  if (block == nullptr) {
    result = -1;
    goto done;
  }
  // An answer that came after an earlier wait gave up is not this request's: left set, it
  // would hand out an old status as the current one.
  KeWaitForSingleObject(&device->command_mutex, Executive, KernelMode, FALSE, nullptr);
  KeClearEvent(&device->status_events[STATUS_CHANNEL]);
  status = WriteCommand(device, block);
  KeReleaseMutex(&device->command_mutex, FALSE);
  ExFreePoolWithTag(block, BOARD_POOL_TAG);

  *video_status = 0;
  *video_status_aux = 0;

  timeout.QuadPart = ANSWER_TIMEOUT;
  if (KeWaitForSingleObject(&device->status_events[STATUS_CHANNEL], Executive, KernelMode,
                            FALSE, &timeout) != STATUS_SUCCESS) {
    DbgPrint("vid status expired\n");
    result = -1;
    goto done;
  }
  KeClearEvent(&device->status_events[STATUS_CHANNEL]);
  if (status != STATUS_SUCCESS) {
    result = -1;
    goto done;
  }
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  *video_status = board->video_status[slot];
  *video_status_aux = board->video_status_aux;
  KeReleaseSpinLock(board->lock, irql);

done:
  return result;
}
