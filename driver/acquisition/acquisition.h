// Frame acquisition: the read completion and stream parser, the frame queue and hand-off,
// pin processing and the pixel conversions.
#pragma once

#include "board/board.h"
#include "usb/usb_layer.h"

// ---- frame_queue.cpp --------------------------------------------------------------------------

// Queue operations; each takes the queue's queue_lock by itself (after the Board's lock
// where both are held).
BOOLEAN QueueIsEmpty(FrameQueue *queue);
BOOLEAN QueueIsFull(FrameQueue *queue);
BOOLEAN QueuePush(FrameQueue *queue, const FrameQueueEntry *entry);
FrameQueueEntry QueuePop(FrameQueue *queue);
// Hand-off to the pin side, by channel.
LONG TakeFrame(Board *board, ULONG channel, PULONG image_bytes, PULONG frame_number);
PUCHAR GetFrameData(Board *board, ULONG channel, LONG index);
LONG ReleaseFrame(Board *board, ULONG channel, LONG index);

// ---- stream_parser.cpp ------------------------------------------------------------------------

// DISPATCH_LEVEL, from the read completion; takes the Board's lock for the whole block.
VOID ParseStream(Board *board, PipeTransfer *transfer);
// Up to DISPATCH_LEVEL, the completion routine of every bulk-in read (context: its
// PipeTransfer); returns STATUS_MORE_PROCESSING_REQUIRED.
IO_COMPLETION_ROUTINE ReadPipeComplete;
