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
// Up to DISPATCH_LEVEL; takes the Board's lock. Bytes of the stream were lost: the next block
// is searched for a packet's start.
VOID BreakStream(Board *board);
// Up to DISPATCH_LEVEL, the completion routine of every bulk-in read (context: its
// PipeTransfer); returns STATUS_MORE_PROCESSING_REQUIRED.
IO_COMPLETION_ROUTINE ReadPipeComplete;
// Up to DISPATCH_LEVEL, never waits. Puts the record's next read (completed by
// ReadPipeComplete) on the pipe if the record is still `active`: returns FALSE when it is not,
// else TRUE with the submission's status in *status. A stop that clears `active` waits until
// no caller is between the two, so its abort also ends the read put on the pipe last.
BOOLEAN ReadAgainIfActive(PipeTransfer *transfer, NTSTATUS *status, BOOLEAN *owned);
// Up to DISPATCH_LEVEL. The read `irp` of `transfer` is done with: gives back its hold on the
// Board and its remove-lock reference and frees it. The record (and its Board) may be gone
// afterwards: a shutdown that found the read still with the bus left the last free to it.
VOID ReadFinished(PipeTransfer *transfer, PIRP irp);

// ---- pin_processing.cpp -----------------------------------------------------------------------

// PASSIVE_LEVEL, the process dispatch of every capture pin; takes queue_lock and the Board's
// lock one after the other, never nested. STATUS_SUCCESS after delivering one frame, else
// STATUS_PENDING.
NTSTATUS NTAPI ProcessPin(PKSPIN pin);

// ---- conversions.cpp --------------------------------------------------------------------------

// Pure functions of their inputs at any IRQL: no state, no locks, no allocation. w and h are
// the board's frame size; lines are packed.
#define PACKED_ORDER_YUY2 0
#define PACKED_ORDER_UYVY 1

// Planar 4:2:2 (Y, then Cb, then Cr plane) to packed YUY2 or UYVY: 2*w*h bytes.
VOID PlanarToPacked422(const UCHAR *frame, ULONG w, ULONG h, ULONG order, PUCHAR out);
// Planar 4:2:2 to YV16 (Y, then Cr, then Cb plane): 2*w*h bytes.
VOID PlanarToYV16(const UCHAR *frame, ULONG w, ULONG h, PUCHAR out);
// Planar 4:2:2 to BGR (3 bytes per pixel) or BGR0 (4): bytes_per_pixel*w*h bytes, lines top
// to bottom when top_down, else bottom to top.
VOID PlanarToRgb(const UCHAR *frame, ULONG w, ULONG h, ULONG bytes_per_pixel, BOOLEAN top_down,
                 PUCHAR out);
// Luma only to grey BGR or BGR0, B = G = R = Y; placed as PlanarToRgb places its pixels.
VOID MonoToRgb(const UCHAR *luma, ULONG w, ULONG h, ULONG bytes_per_pixel, BOOLEAN top_down,
               PUCHAR out);
// Luma only to UYVY lines of w + p pixels: the luma with neutral chroma over w columns, zero
// bytes over the p columns beyond. Returns the bytes written, 2*(w+p)*h.
ULONG MonoToUyvy(const UCHAR *luma, ULONG w, ULONG h, ULONG p, PUCHAR out);
// Luma only to YUY2, w*h pixels with neutral chroma: 2*w*h bytes.
VOID MonoToYuy2(const UCHAR *luma, ULONG w, ULONG h, PUCHAR out);
// One BT.601 studio-range pixel to B, G, R in 16-bit fixed point.
VOID YuvToRgbPixel(LONG y, LONG cb, LONG cr, PUCHAR b, PUCHAR g, PUCHAR r);

// ---- fast_conversions.cpp ---------------------------------------------------------------------

// The implementation the Convert routines take: the best the processor has (AUTO), or one
// forced for comparisons and diagnostics. A forced path the processor lacks falls back to
// SSE2, which every x86-64 processor has.
#define CONVERSION_PATH_AUTO 0
#define CONVERSION_PATH_PLAIN 1
#define CONVERSION_PATH_SSE2 2
#define CONVERSION_PATH_AVX2 3
// Any thread may set it; each conversion reads it once.
extern volatile LONG ConversionPath;

// Up to DISPATCH_LEVEL (the AVX2 path saves and restores the extended processor state around
// itself), no locks, no allocation. The same bytes as the plain routine of the same name.
VOID ConvertPlanarToPacked422(const UCHAR *frame, ULONG w, ULONG h, ULONG order, PUCHAR out);
VOID ConvertPlanarToYV16(const UCHAR *frame, ULONG w, ULONG h, PUCHAR out);
VOID ConvertPlanarToRgb(const UCHAR *frame, ULONG w, ULONG h, ULONG bytes_per_pixel,
                        BOOLEAN top_down, PUCHAR out);
VOID ConvertMonoToRgb(const UCHAR *luma, ULONG w, ULONG h, ULONG bytes_per_pixel,
                      BOOLEAN top_down, PUCHAR out);
ULONG ConvertMonoToUyvy(const UCHAR *luma, ULONG w, ULONG h, ULONG p, PUCHAR out);
VOID ConvertMonoToYuy2(const UCHAR *luma, ULONG w, ULONG h, PUCHAR out);
