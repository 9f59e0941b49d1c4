// The frame queue of each slot and the hand-off of complete frames to the pin side. The
// parser is the only producer and a slot's pin the only consumer, so a test followed by a pop
// may be two lock sections; buffer states stay under the Board's lock, queue positions under
// the queue's own lock, taken after the Board's lock where both are held.
#include "acquisition/acquisition.h"

// A queue whose storage could not be allocated at BoardInit has no capacity: it reports
// itself empty and full at once, so it never takes a frame and never hands one out.
static BOOLEAN QueueHasStorage(const FrameQueue *queue) {
  return queue->capacity > 0 && queue->entries != nullptr;
}

// Up to DISPATCH_LEVEL; takes queue_lock. Returns TRUE when no frame waits.
BOOLEAN QueueIsEmpty(FrameQueue *queue) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  BOOLEAN empty = TRUE;
  if (QueueHasStorage(queue)) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&queue->queue_lock);
    empty = queue->read_pos == queue->write_pos;
    KeReleaseSpinLock(&queue->queue_lock, irql);
  }
  return empty;
}

// Up to DISPATCH_LEVEL; takes queue_lock. Returns TRUE when one more push would overwrite
// the oldest entry (capacity - 1 entries wait).
BOOLEAN QueueIsFull(FrameQueue *queue) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  BOOLEAN full = TRUE;
  if (QueueHasStorage(queue)) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&queue->queue_lock);
    full = (queue->write_pos + 1) % queue->capacity == queue->read_pos;
    KeReleaseSpinLock(&queue->queue_lock, irql);
  }
  return full;
}

// Up to DISPATCH_LEVEL; takes queue_lock. Stores the entry behind the newest one; returns
// FALSE, storing nothing, when the queue is full.
BOOLEAN QueuePush(FrameQueue *queue, const FrameQueueEntry *entry) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  ASSERT(entry != nullptr);
  BOOLEAN pushed = FALSE;
  if (QueueHasStorage(queue)) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&queue->queue_lock);
    ASSERT(queue->write_pos >= 0 && queue->write_pos < queue->capacity);
    LONG next = (queue->write_pos + 1) % queue->capacity;
    if (next != queue->read_pos) {
      queue->entries[queue->write_pos] = *entry;
      queue->write_pos = next;
      pushed = TRUE;
    }
    KeReleaseSpinLock(&queue->queue_lock, irql);
  }
  return pushed;
}

// Up to DISPATCH_LEVEL; takes queue_lock. Removes and returns the oldest entry. Callers have
// seen the queue non-empty just before; should it be empty after all, the entry returned
// names no buffer (buffer_index -1) and the queue is left as it was.
FrameQueueEntry QueuePop(FrameQueue *queue) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  FrameQueueEntry entry = {-1, 0, 0};
  if (QueueHasStorage(queue)) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&queue->queue_lock);
    ASSERT(queue->read_pos >= 0 && queue->read_pos < queue->capacity);
    if (queue->read_pos != queue->write_pos) {
      entry = queue->entries[queue->read_pos];
      queue->read_pos = (queue->read_pos + 1) % queue->capacity;
    }
    KeReleaseSpinLock(&queue->queue_lock, irql);
  }
  return entry;
}

// Up to DISPATCH_LEVEL, from the pin's processing; takes queue_lock, never the Board's lock.
// Hands out the oldest waiting frame of the channel: returns its buffer index and passes its
// image bytes and number out, or returns -1 when none waits or the channel is wrong.
LONG TakeFrame(Board *board, ULONG channel, PULONG image_bytes, PULONG frame_number) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  LONG index = -1;
  if (channel >= CHANNEL_COUNT) {
    DbgPrint("wrong channel!\n");
  } else if (board != nullptr) {
    FrameQueue *queue = &board->queues[ChannelSlot[channel]];
    if (!QueueIsEmpty(queue)) {
      FrameQueueEntry entry = QueuePop(queue);
      index = entry.buffer_index;
      if (index >= 0) {
        if (image_bytes != nullptr) *image_bytes = entry.image_bytes;
        if (frame_number != nullptr) *frame_number = entry.frame_number;
      }
    }
  }
  return index;
}

// Any IRQL up to DISPATCH_LEVEL; takes no lock: a buffer the pin took off the queue is not
// written by the parser until it is released. Returns the frame memory of a buffer that
// TakeFrame handed out, or null.
PUCHAR GetFrameData(Board *board, ULONG channel, LONG index) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  PUCHAR data = nullptr;
  if (board == nullptr) {
    DbgPrint("get buffer error\n");
  } else if (channel >= CHANNEL_COUNT) {
    DbgPrint("wrong channel!\n");
  } else if ((ULONG)index < FRAME_BUFFER_COUNT) {
    data = board->rings[ChannelSlot[channel]].buffers[index].data;
  }
  return data;
}

// Up to DISPATCH_LEVEL; takes the Board's lock for the two stores. Gives a buffer back to
// the parser; returns 0, or -1 (nothing changed) for a wrong channel or index.
LONG ReleaseFrame(Board *board, ULONG channel, LONG index) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  LONG result = -1;
  if (board != nullptr && channel < CHANNEL_COUNT && (ULONG)index < FRAME_BUFFER_COUNT) {
    FrameBuffer *frame = &board->rings[ChannelSlot[channel]].buffers[index];
    *board->lock_irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    frame->state = FRAME_FREE;
    frame->received = 0;
    KeReleaseSpinLock(board->lock, *board->lock_irql);
    result = 0;
  }
  return result;
}
