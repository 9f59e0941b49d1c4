// The capture pin's processing: one queued frame of the channel per call goes into the client
// buffer at the pin's leading edge, converted to the client's format, stamped with its time,
// number and drop count, and handed back to the client.
#include "acquisition/acquisition.h"
#include "formats/formats.h"
#include "streaming/streaming.h"

// Board line widths by standard and scale.
#define NTSC_WIDTH 640
#define NTSC_SMALL_WIDTH 320
#define PAL_WIDTH 704
#define PAL_SMALL_WIDTH 352
#define MODE_SCALE_SMALL 3
// Board frame heights by standard; scales 2 and 3 deliver half of them.
#define NTSC_HEIGHT 480
#define PAL_HEIGHT 576
#define MODE_SCALE_HALF_HEIGHT 2

// The image as the pin writes it: the board's width, the client's padding and height.
struct ImageGeometry {
  ULONG w;             // pixels per board line
  LONGLONG p;          // client line width minus w; negative when the client's is narrower
  ULONG h;             // |biHeight|
  BOOLEAN top_down;    // biHeight negative: RGB lines are written top line first
  ULONGLONG pixels;    // w * h
};

// Any IRQL. The image geometry of the mode and the client's bitmap header.
static ImageGeometry WorkOutGeometry(const ChannelMode *mode, const KS_BITMAPINFOHEADER *bitmap) {
  ImageGeometry geometry;
  BOOLEAN board_standard = mode->format == MODE_FORMAT_NTSC || mode->format == MODE_FORMAT_PAL;
  if (mode->format == MODE_FORMAT_NTSC) {
    geometry.w = mode->scale == MODE_SCALE_SMALL ? NTSC_SMALL_WIDTH : NTSC_WIDTH;
  } else if (mode->format == MODE_FORMAT_PAL) {
    geometry.w = mode->scale == MODE_SCALE_SMALL ? PAL_SMALL_WIDTH : PAL_WIDTH;
  } else {
    geometry.w = (ULONG)bitmap->biWidth;
  }
  geometry.p = board_standard ? (LONGLONG)bitmap->biWidth - geometry.w : 0;
  // Negated in unsigned arithmetic, so that the most negative height has a magnitude as well.
  geometry.h = bitmap->biHeight < 0 ? 0u - (ULONG)bitmap->biHeight : (ULONG)bitmap->biHeight;
  geometry.top_down = bitmap->biHeight < 0;
  geometry.pixels = (ULONGLONG)geometry.w * geometry.h;
  return geometry;
}

// PASSIVE_LEVEL; takes the Board's lock alone. Whether a held frame is what the pin was
// negotiated for. The channel's mode can change under a running pin (the mode-item method
// looks at no pin): a frame of another standard or scale, JPEG for a pin of raw pixels or raw
// pixels for a JPEG pin, would be converted into plainly wrong data, so it is not delivered.
// Checked: the mode's encoding against the pin's, the mode's frame height against the pin's
// (its width is checked by the padding rule), and, for raw pixels, that the frame brought the
// bytes its pixels need.
static BOOLEAN FrameFitsPin(Board *board, ULONG channel, LONG index, const ChannelMode *mode,
                            const KS_BITMAPINFOHEADER *bitmap, const ImageGeometry *geometry,
                            BOOLEAN colour) {
  BOOLEAN jpeg_mode = (mode->color & 0xFF) == (MODE_COLOR_JPEG & 0xFF);
  BOOLEAN jpeg_pin = bitmap->biCompression == FOURCC_MJPG;
  BOOLEAN fits = jpeg_mode == jpeg_pin;
  if (fits && (mode->format == MODE_FORMAT_NTSC || mode->format == MODE_FORMAT_PAL)) {
    ULONG height = mode->format == MODE_FORMAT_NTSC ? NTSC_HEIGHT : PAL_HEIGHT;
    if (mode->scale == MODE_SCALE_HALF_HEIGHT || mode->scale == MODE_SCALE_SMALL) height /= 2;
    fits = geometry->h == height;
  }
  if (fits && !jpeg_pin) {
    ULONGLONG needed = colour ? 2 * geometry->pixels : geometry->pixels;
    FrameBuffer *frame = &board->rings[ChannelSlot[channel]].buffers[index];
    *board->lock_irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    ULONG received = frame->received;
    KeReleaseSpinLock(board->lock, *board->lock_irql);
    fits = received >= needed;
  }
  return fits;
}

// PASSIVE_LEVEL; takes the Board's lock alone. The image bytes that a held MJPG frame may
// deliver: its header's count, but never more than the packet brought into the frame memory
// nor more than the client buffer takes.
static ULONG MjpegLength(Board *board, ULONG channel, LONG index, ULONG image_bytes,
                         ULONG extent) {
  ULONG length = image_bytes;
  FrameBuffer *frame = &board->rings[ChannelSlot[channel]].buffers[index];
  *board->lock_irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  ULONG received = frame->received;
  KeReleaseSpinLock(board->lock, *board->lock_irql);
  if (length > received) length = received;
  if (length > FRAME_BUFFER_BYTES) length = FRAME_BUFFER_BYTES;
  if (length > extent) length = extent;
  return length;
}

// PASSIVE_LEVEL, no locks. Converts the frame into the client buffer by the client's format,
// writing only through the stream pointer's system mapping and within what remains of it (the
// header's Data is the client's address, meaningless on this thread); sets DataUsed, or
// leaves it where the buffer is too small for 32-bit RGB or the format is unknown. A buffer
// smaller than the image it would receive is never written.
static VOID ConvertFrame(PinContext *context, Board *board, LONG index, const UCHAR *frame,
                         ULONG image_bytes, const ImageGeometry *geometry,
                         const KS_BITMAPINFOHEADER *bitmap, PKSSTREAM_POINTER leading) {
  PKSSTREAM_HEADER header = leading->StreamHeader;
  PUCHAR out = leading->OffsetOut.Data;
  ULONG extent = leading->OffsetOut.Remaining;
  ULONG w = geometry->w;
  ULONG h = geometry->h;
  ULONGLONG n = geometry->pixels;
  BOOLEAN colour = context->color_output != 0;
  // Frame memory holds at most FRAME_BUFFER_BYTES; a mode and format that would read past it
  // (possible only with a mode from outside the catalogue) deliver nothing. This also keeps
  // every product below far from overflow.
  ULONGLONG source_bytes = colour ? 2 * n : n;
  BOOLEAN readable = n <= FRAME_BUFFER_BYTES && source_bytes <= FRAME_BUFFER_BYTES;

  if (out == nullptr) extent = 0;
  switch (bitmap->biCompression) {
    case KS_BI_RGB:
      if (bitmap->biBitCount == 24) {
        header->DataUsed = 0;
        if (readable && 3 * n <= extent) {
          if (colour) {
            ConvertPlanarToRgb(frame, w, h, 3, geometry->top_down, out);
          } else {
            ConvertMonoToRgb(frame, w, h, 3, geometry->top_down, out);
          }
          header->DataUsed = (ULONG)(3 * n);
        }
      } else if (bitmap->biBitCount == 32) {
        if (readable && 4 * n <= extent) {
          if (colour) {
            ConvertPlanarToRgb(frame, w, h, 4, geometry->top_down, out);
          } else {
            ConvertMonoToRgb(frame, w, h, 4, geometry->top_down, out);
          }
          header->DataUsed = (ULONG)(4 * n);
        }
      } else {
        header->DataUsed = 0;
      }
      break;
    case FOURCC_UYVY:
      header->DataUsed = 0;
      if (readable && colour && 2 * n <= extent) {
        ConvertPlanarToPacked422(frame, w, h, PACKED_ORDER_UYVY, out);
        header->DataUsed = (ULONG)(2 * n);
      } else if (readable && !colour) {
        // The grey image fills the client's whole line, padding included, so it is the
        // padded size that has to fit.
        ULONGLONG padded = 2 * ((ULONGLONG)w + (ULONGLONG)geometry->p) * h;
        if (2 * n <= extent && padded <= extent) {
          header->DataUsed = ConvertMonoToUyvy(frame, w, h, (ULONG)geometry->p, out);
        }
      }
      break;
    case FOURCC_YUY2:
      header->DataUsed = 0;
      if (readable && 2 * n <= extent) {
        // A grey channel has no chroma planes; the memory behind its luma holds nothing of
        // this frame.
        if (colour) {
          ConvertPlanarToPacked422(frame, w, h, PACKED_ORDER_YUY2, out);
        } else {
          ConvertMonoToYuy2(frame, w, h, out);
        }
        header->DataUsed = (ULONG)(2 * n);
      }
      break;
    case FOURCC_YV16:
      header->DataUsed = 0;
      if (readable && 2 * n <= extent) {
        ConvertPlanarToYV16(frame, w, h, out);
        header->DataUsed = (ULONG)(2 * n);
      }
      break;
    // The framework hands the pin its buffers locked and mapped in system space, and both
    // copies below stay inside the frame memory and the buffer's extent, so a plain copy
    // cannot fault.
    case FOURCC_MJPG: {
      ULONG length = MjpegLength(board, context->channel, index, image_bytes, extent);
      if (length > 0) RtlCopyMemory(out, frame, length);
      header->DataUsed = length;
      break;
    }
    case FOURCC_Y800:
      header->DataUsed = 0;
      if (n <= FRAME_BUFFER_BYTES && n <= extent) {
        if (n > 0) RtlCopyMemory(out, frame, (SIZE_T)n);
        header->DataUsed = (ULONG)n;
      }
      break;
    default:
      // An unknown format leaves the buffer as it came.
      break;
  }
}

// PASSIVE_LEVEL, the process dispatch of every capture pin, one call at a time per pin; takes
// the frame queue's queue_lock (TakeFrame) and the Board's lock (ReleaseFrame, the MJPG
// length) one after the other, never nested. Delivers the oldest queued frame of the channel
// into the client buffer at the leading edge and returns STATUS_SUCCESS; returns
// STATUS_PENDING when no frame waits or the frame could not be delivered.
NTSTATUS NTAPI ProcessPin(PKSPIN pin) {
  NTSTATUS status = STATUS_PENDING;
  PinContext *context = (PinContext *)pin->Context;
  DeviceExtension *device = context != nullptr ? context->device : nullptr;
  Board *board = device != nullptr ? device->board : nullptr;
  ULONG channel = context != nullptr ? context->channel : CHANNEL_COUNT;
  ULONG image_bytes = 0;
  ULONG n = 0;
  LONG index = -1;
  PKSSTREAM_POINTER leading = nullptr;
  ChannelMode mode;
  ImageGeometry geometry;
  PUCHAR frame = nullptr;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(context != nullptr && context->saved_format != nullptr);
  RtlZeroMemory(&mode, sizeof(mode));
  RtlZeroMemory(&geometry, sizeof(geometry));
  // A frame that does not fit the pin's format is dropped here, with every one queued behind
  // it that does not fit either, so that frames of a mode left behind do not wait in the queue
  // for the next client buffer. Their numbers are missing from the delivered ones: the drop
  // count of the next frame delivered counts them.
  while (board != nullptr && channel < CHANNEL_COUNT && context->saved_format != nullptr) {
    index = TakeFrame(board, channel, &image_bytes, &n);
    if (index < 0) break;
    // The counters move before a client buffer is looked for: a frame that finds none is
    // still counted as seen and its absence as a drop.
    WriteShared(&device->picture_number[channel], n);
    WriteShared(&device->drop_count[channel],
                n > 1 ? (ULONG)((LONG)n - (LONG)context->frame_count - 1) : 0);
    // Cannot fail: TakeFrame has just found the Board and the channel.
    (void)GetChannelMode(board, channel, &mode);
    context->color_output = (mode.color & 0xFF) == MODE_COLOR_GREY ? 0 : 1;
    geometry = WorkOutGeometry(&mode, &context->saved_format->bmiHeader);
    if (geometry.p < 0 || FrameFitsPin(board, channel, index, &mode,
                                       &context->saved_format->bmiHeader, &geometry,
                                       context->color_output != 0)) {
      break;
    }
    (void)ReleaseFrame(board, channel, index);
    index = -1;
  }
  if (index >= 0) {
    leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  }
  if (leading != nullptr) {
    const KS_VIDEOINFOHEADER *format = context->saved_format;
    const KS_BITMAPINFOHEADER *bitmap = &format->bmiHeader;
    PKSSTREAM_HEADER header = leading->StreamHeader;
    if (geometry.p < 0) {
      DbgPrint("invalid setting\n");
    } else {
      frame = GetFrameData(board, channel, index);
    }
    if (frame == nullptr) {
      // Nothing delivered: the buffer stays at the leading edge for the next frame.
      KsStreamPointerUnlock(leading, FALSE);
    } else {
      ConvertFrame(context, board, index, frame, image_bytes, &geometry, bitmap, leading);
      if (header->Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
        PKS_FRAME_INFO info = (PKS_FRAME_INFO)(header + 1);
        if (info->ExtendedHeaderSize == sizeof(KS_FRAME_INFO)) {
          info->dwFrameFlags = 0;
          info->PictureNumber = ReadShared(&device->picture_number[channel]);
          info->DropCount = ReadShared(&device->drop_count[channel]);
        }
      }
      header->PresentationTime.Numerator = 1;
      header->PresentationTime.Denominator = 1;
      header->Duration = format->AvgTimePerFrame;
      if (context->preview_mode != 0) {
        header->OptionsFlags = 0;
        header->PresentationTime.Time = 0;
      } else {
        header->OptionsFlags =
            KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
        // Time stamps follow the board's frame numbers, so a dropped frame leaves a gap.
        header->PresentationTime.Time =
            n > 0 ? (LONGLONG)(n - 1) * format->AvgTimePerFrame : 0;
      }
      context->frame_count += 1;
      KsStreamPointerUnlock(leading, TRUE);
      status = STATUS_SUCCESS;
    }
  }
  // The frame goes back to the parser only after the client buffer did, so the parser never
  // refills a frame that is being read.
  if (index >= 0) (void)ReleaseFrame(board, channel, index);
  return status;
}
