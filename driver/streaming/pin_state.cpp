// The capture pin's state steps mapped onto the board: acquire claims and opens the channel,
// the first run starts the board, pause suspends delivery while the board goes on, a later run
// resumes delivery, and the way down stops the board and releases the channel.
#include "acquisition/acquisition.h"
#include "formats/formats.h"
#include "protocol/protocol.h"
#include "streaming/streaming.h"

// PASSIVE_LEVEL; takes the Board's lock alone. Points the parser's wake-up for the channel's
// slot at `pin` (attach) or takes it away when it is still `pin` (detach). Under the lock,
// because the parser calls the pin it finds there while it holds that lock: once the entry is
// cleared, no late frame asks this pin to process.
static VOID SetSlotPin(Board *board, ULONG channel, PKSPIN pin, BOOLEAN attach) {
  ULONG slot = ChannelSlot[channel];
  *board->lock_irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  if (attach) {
    board->pins[slot] = pin;
  } else if (board->pins[slot] == pin) {
    board->pins[slot] = nullptr;
  }
  KeReleaseSpinLock(board->lock, *board->lock_irql);
}

// PASSIVE_LEVEL, no locks held; takes the queue's lock and the Board's lock one after the
// other. Resumes delivery after a pause: the frames that waited through the pause are stale
// and go back to the parser unseen. The queue is emptied before the slot stops being paused,
// so no frame that arrives after the resume is thrown away with them.
static VOID ResumeSlot(Board *board, ULONG channel) {
  ULONG slot = ChannelSlot[channel];
  FrameQueue *queue = &board->queues[slot];
  while (!QueueIsEmpty(queue)) {
    FrameQueueEntry entry = QueuePop(queue);
    if (entry.buffer_index >= 0) (void)ReleaseFrame(board, channel, entry.buffer_index);
  }
  *board->lock_irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  LONG fill = board->fill_index[slot];
  // A complete buffer at the fill position is still held: the parser has to find the next
  // header before it can place data again.
  if ((ULONG)fill < FRAME_BUFFER_COUNT && board->rings[slot].buffers[fill].state == FRAME_COMPLETE) {
    board->need_header = 1;
  }
  board->paused[slot] = 0;
  KeReleaseSpinLock(board->lock, *board->lock_irql);
}

// PASSIVE_LEVEL; takes the pin's processing mutex and gives it back at once. Once it returns,
// no ProcessPin that began before is still reading a frame: the slot's buffers may be handed
// out again. Its hold is empty, so a board command that waits does not hold processing off.
static VOID WaitForProcessing(PKSPIN pin) {
  KsPinAcquireProcessingMutex(pin);
  KsPinReleaseProcessingMutex(pin);
}

// PASSIVE_LEVEL, the pin's set-device-state dispatch; the framework moves one step at a time,
// holding the filter's control mutex, not the pin's processing mutex: ProcessPin may be
// running. A resume from pause empties the queue with processing held off (both would take
// frames off it); a step that stops the board's slot lets a ProcessPin in progress finish
// before it returns, so that no frame is still being read when the slot starts again. The
// other steps leave ProcessPin alone (it runs in KSSTATE_RUN only, and the Board's lock
// guards what they share with it). Returns the failure of the stop-to-acquire step (the
// framework keeps the pin stopped), else STATUS_SUCCESS, also when a board command fails.
NTSTATUS NTAPI SetPinDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  NTSTATUS status = STATUS_SUCCESS;
  PinContext *context = (PinContext *)pin->Context;
  DeviceExtension *device = context->device;
  Board *board = device != nullptr ? device->board : nullptr;
  ULONG channel = context->channel;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(context != nullptr && device != nullptr);
  switch (to) {
    case KSSTATE_STOP:
      if (board != nullptr && channel < CHANNEL_COUNT) SetSlotPin(board, channel, pin, FALSE);
      if (context->acq_state != PIN_ACQ_IDLE) {
        (void)StopAcquire(board, channel);
        context->acq_state = PIN_ACQ_IDLE;
        WaitForProcessing(pin);
      }
      if (context->opened && channel < CHANNEL_COUNT) {
        if (InterlockedDecrement(&device->open_count[channel]) == 0) {
          (void)BoardClose(board, channel);
        }
      }
      context->opened = 0;
      break;
    case KSSTATE_ACQUIRE:
      if (from == KSSTATE_STOP) {
        status = ApplyChannelFormat(device, context->saved_format, channel);
        if (channel < CHANNEL_COUNT) {
          WriteShared(&device->drop_count[channel], 0);
          WriteShared(&device->picture_number[channel], 0);
        }
        context->frame_count = 0;
        context->preview_mode = ReadRegistryDword(L"PreviewMode");
        if (!NT_SUCCESS(status)) {
          context->opened = 0;
        } else {
          context->opened = 1;
          if (board != nullptr && channel < CHANNEL_COUNT) SetSlotPin(board, channel, pin, TRUE);
        }
      } else if (context->acq_state != PIN_ACQ_IDLE) {
        (void)StopAcquire(board, channel);
        context->acq_state = PIN_ACQ_IDLE;
        WaitForProcessing(pin);
      }
      break;
    case KSSTATE_PAUSE:
      if (from == KSSTATE_RUN) {
        if (channel >= CHANNEL_COUNT) {
          DbgPrint("invalid channel\n");
        } else if (board != nullptr) {
          // The parser and the watchdog read the flag under the Board's lock.
          *board->lock_irql = KeAcquireSpinLockRaiseToDpc(board->lock);
          board->paused[ChannelSlot[channel]] = 1;
          KeReleaseSpinLock(board->lock, *board->lock_irql);
        }
        context->acq_state = PIN_ACQ_PAUSED;
      }
      break;
    case KSSTATE_RUN:
      if (context->acq_state == PIN_ACQ_PAUSED) {
        if (channel >= CHANNEL_COUNT) {
          DbgPrint("invalid channel\n");
        } else if (board != nullptr) {
          KsPinAcquireProcessingMutex(pin);
          ResumeSlot(board, channel);
          KsPinReleaseProcessingMutex(pin);
        }
      } else {
        // The board numbers the frames of every start from 1, and drop counts compare those
        // numbers with the frames delivered: both count from the same start. Up from
        // stop nothing was delivered yet; back up from acquire the old count would make every
        // drop count negative.
        context->frame_count = 0;
        (void)StartAcquire(board, channel);
      }
      context->acq_state = PIN_ACQ_RUNNING;
      break;
    default:
      break;
  }
  return status;
}
