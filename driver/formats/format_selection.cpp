// Format selection: turns the format a client chooses for a channel's capture pin into the
// channel's mode, snapping the frame interval to one the board can deliver, and programs the
// board with it; claims the channel when the pin goes to acquire.
#include "formats/formats.h"
#include "protocol/protocol.h"

namespace {

// One frame size the board produces, with the standard it belongs to and its scale code.
struct SizeRow {
  LONG width;          // compared exactly with the format's width
  ULONG height;        // compared with the format's absolute height
  ULONG format;        // MODE_FORMAT_NTSC or MODE_FORMAT_PAL
  ULONG scale;         // scale code; SCALE_FULL becomes the de-interlaced one when asked
};

#define SCALE_FULL 1
#define SCALE_HALF_HEIGHT 2
#define SCALE_HALF 3
#define SCALE_FULL_DEINTERLACED 4

const SizeRow SizeTable[] = {
    {640, 480, MODE_FORMAT_NTSC, SCALE_FULL},         // NTSC full frame
    {640, 240, MODE_FORMAT_NTSC, SCALE_HALF_HEIGHT},  // NTSC one field
    {320, 240, MODE_FORMAT_NTSC, SCALE_HALF},         // NTSC quarter
    {704, 576, MODE_FORMAT_PAL, SCALE_FULL},          // PAL full frame
    {704, 288, MODE_FORMAT_PAL, SCALE_HALF_HEIGHT},   // PAL one field
    {352, 288, MODE_FORMAT_PAL, SCALE_HALF},          // PAL quarter
};

// One frame interval the board's decimation produces exactly.
struct IntervalRow {
  ULONG format;           // MODE_FORMAT_NTSC or MODE_FORMAT_PAL
  LONGLONG interval;      // AvgTimePerFrame, 100 ns units
  ULONG fdec;             // one frame in fdec
};

// NTSC rates are quoted both ways by applications (1001-based and rounded), so both count.
const IntervalRow ExactIntervals[] = {
    {MODE_FORMAT_NTSC, 333667, 1},   // 29.97 frames/s
    {MODE_FORMAT_NTSC, 666667, 2},   // 14.985 frames/s
    {MODE_FORMAT_NTSC, 667334, 2},   // twice the full-rate interval
    {MODE_FORMAT_NTSC, 1000000, 3},  // 10 frames/s
    {MODE_FORMAT_NTSC, 1001001, 3},  // three times the full-rate interval
    {MODE_FORMAT_NTSC, 1666667, 5},  // 6 frames/s
    {MODE_FORMAT_NTSC, 1668335, 5},  // five times the full-rate interval
    {MODE_FORMAT_PAL, 400000, 1},    // 25 frames/s
    {MODE_FORMAT_PAL, 800000, 2},    // 12.5 frames/s
    {MODE_FORMAT_PAL, 1200000, 3},   // 8.33 frames/s
    {MODE_FORMAT_PAL, 2000000, 5},   // 5 frames/s
};

// The band of intervals that snaps to one decimation; bands are tested fastest first, and a
// value on a band's upper bound belongs to it. The last band of each standard is open above.
struct SnapBand {
  ULONG format;           // MODE_FORMAT_NTSC or MODE_FORMAT_PAL
  LONGLONG upper;         // inclusive upper bound; OPEN_BAND for the last band
  LONGLONG snapped;       // the interval delivered for the band
  ULONG fdec;             // one frame in fdec
};

#define OPEN_BAND 0x7FFFFFFFFFFFFFFFLL

const SnapBand SnapBands[] = {
    {MODE_FORMAT_NTSC, 500167, 333667, 1},      // up to halfway to 1 in 2
    {MODE_FORMAT_NTSC, 833333, 666667, 2},      // up to halfway to 1 in 3
    {MODE_FORMAT_NTSC, 1333333, 1000000, 3},    // up to halfway to 1 in 5
    {MODE_FORMAT_NTSC, OPEN_BAND, 1666667, 5},  // anything slower
    {MODE_FORMAT_PAL, 600000, 400000, 1},       // up to halfway to 1 in 2
    {MODE_FORMAT_PAL, 1000000, 800000, 2},      // up to halfway to 1 in 3
    {MODE_FORMAT_PAL, 1600000, 1200000, 3},     // up to halfway to 1 in 5
    {MODE_FORMAT_PAL, OPEN_BAND, 2000000, 5},   // anything slower
};

// How a bitmap compression chooses the channel's colour code.
#define COLOR_KEEP 0            // leave the channel's colour as it is
#define COLOR_SET 1             // set `color`
#define COLOR_SET_UNLESS_GREY 2 // set `color` unless the channel is grey (grey stays grey)
#define COLOR_SET_IF_JPEG 3     // set `color` only when the channel delivers JPEG

struct CompressionRow {
  DWORD compression;      // biCompression
  ULONG rule;             // COLOR_KEEP, COLOR_SET, COLOR_SET_UNLESS_GREY or COLOR_SET_IF_JPEG
  ULONG color;            // the colour code it sets
};

const CompressionRow CompressionTable[] = {
    {FOURCC_UYVY, COLOR_SET_UNLESS_GREY, 2},     // packed YUV 4:2:2
    {FOURCC_YUY2, COLOR_SET_UNLESS_GREY, 2},     // packed YUV 4:2:2
    {FOURCC_YV16, COLOR_SET, 1},                 // planar YUV: colour again
    {FOURCC_Y800, COLOR_SET, MODE_COLOR_GREY},   // grey
    {FOURCC_MJPG, COLOR_SET, MODE_COLOR_JPEG},   // JPEG, code 5 with 0x32 above it
    {FOURCC_RV24, COLOR_SET_UNLESS_GREY, 3},     // RGB, 24 bits per pixel
    {FOURCC_RV32, COLOR_SET_UNLESS_GREY, 15},    // RGB, 32 bits per pixel
    {FOURCC_I420, COLOR_SET, 1},                 // planar YUV
    {FOURCC_YV12, COLOR_SET, 1},                 // planar YUV
    // RGB24 and RGB32 are converted from the board's planar or luma frame, so they keep the
    // channel's colour, except that a JPEG channel could give them nothing to convert: it goes
    // back to the template colour, which the board delivers planar.
    {KS_BI_RGB, COLOR_SET_IF_JPEG, 3},
};

// The size row for a width and absolute height, or null.
const SizeRow *FindSize(LONG width, ULONG height) {
  const SizeRow *found = nullptr;
  for (ULONG i = 0; i < SIZEOF_ARRAY(SizeTable) && found == nullptr; i++) {
    if (SizeTable[i].width == width && SizeTable[i].height == height) found = &SizeTable[i];
  }
  return found;
}

// The scale code of a size row; "Deinterlace" is read anew each time.
ULONG RowScale(const SizeRow *row) {
  ULONG scale = row->scale;
  if (scale == SCALE_FULL && GetDeinterlaceDefault() != 0) scale = SCALE_FULL_DEINTERLACED;
  return scale;
}

// The decimation of an exactly accepted interval of a standard, or 0.
ULONG ExactFdec(ULONG format, LONGLONG interval) {
  ULONG fdec = 0;
  for (ULONG i = 0; i < SIZEOF_ARRAY(ExactIntervals) && fdec == 0; i++) {
    if (ExactIntervals[i].format == format && ExactIntervals[i].interval == interval) {
      fdec = ExactIntervals[i].fdec;
    }
  }
  return fdec;
}

// The band an interval of a standard falls in; the standard must be NTSC or PAL.
const SnapBand *FindBand(ULONG format, LONGLONG interval) {
  const SnapBand *found = nullptr;
  for (ULONG i = 0; i < SIZEOF_ARRAY(SnapBands) && found == nullptr; i++) {
    if (SnapBands[i].format == format && interval <= SnapBands[i].upper) found = &SnapBands[i];
  }
  return found;
}

// Applies the compression table to a mode's colour.
VOID ApplyCompression(ChannelMode *mode, DWORD compression) {
  for (ULONG i = 0; i < SIZEOF_ARRAY(CompressionTable); i++) {
    const CompressionRow *row = &CompressionTable[i];
    if (row->compression == compression) {
      if (row->rule == COLOR_SET ||
          (row->rule == COLOR_SET_UNLESS_GREY && mode->color != MODE_COLOR_GREY) ||
          (row->rule == COLOR_SET_IF_JPEG && (mode->color & 0xFF) == (MODE_COLOR_JPEG & 0xFF))) {
        mode->color = row->color;
      }
      break;
    }
  }
}

ULONG AbsHeight(LONG height) { return height < 0 ? 0u - (ULONG)height : (ULONG)height; }

// The pin's video info header, once the format is known to hold one.
PKS_VIDEOINFOHEADER FormatInfo(PKSDATAFORMAT format) {
  return &((PKS_DATAFORMAT_VIDEOINFOHEADER)format)->VideoInfoHeader;
}

// True when a format (at least a KS_DATAFORMAT_VIDEOINFOHEADER long) holds its whole bitmap
// header, and that header is at least a KS_BITMAPINFOHEADER: everything after reads its fields.
BOOLEAN HoldsBitmapHeader(PKSDATAFORMAT format) {
  ULONG bitmap_bytes = FormatInfo(format)->bmiHeader.biSize;
  return bitmap_bytes >= sizeof(KS_BITMAPINFOHEADER) &&
         bitmap_bytes <= MAXULONG - FORMAT_VIDEOINFO_FIXED &&
         FORMAT_VIDEOINFO_FIXED + bitmap_bytes <= format->FormatSize;
}

}  // namespace

// The pin's set-data-format dispatch. PASSIVE_LEVEL, from the framework, under the pin's
// control mutex; no driver locks held (SetMode takes the command mutex). At pin creation
// `old_format` is null and the pin's context is still the filter's. Returns STATUS_SUCCESS, or
// STATUS_NO_SUCH_DEVICE, STATUS_NO_MATCH, STATUS_INVALID_PARAMETER,
// STATUS_INVALID_DEVICE_REQUEST or STATUS_INSUFFICIENT_RESOURCES; every refusal before the
// mode is sent leaves the mode, the board and the client's format untouched.
NTSTATUS NTAPI SetPinDataFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM old_attributes,
                          const KSDATARANGE *data_range, const KSATTRIBUTE_LIST *attribute_range) {
  NTSTATUS status = STATUS_SUCCESS;
  PKSDEVICE ks_device = KsPinGetDevice(pin);
  DeviceExtension *device = (DeviceExtension *)ks_device->Context;
  PKSDATAFORMAT format = pin->ConnectionFormat;
  const KS_DATARANGE_VIDEO *range = (const KS_DATARANGE_VIDEO *)data_range;
  PKS_VIDEOINFOHEADER info = nullptr;
  PinContext *context = nullptr;
  ULONG channel = MAXULONG;
  ChannelMode mode = {};
  LONG width = 0;
  ULONG height = 0;
  const SizeRow *size = nullptr;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  (VOID)old_attributes;
  (VOID)attribute_range;

  if (device == nullptr || device->board == nullptr) {
    DbgPrint("severe error.  no mode\n");
    status = STATUS_NO_SUCH_DEVICE;
    goto done;
  }
  if (old_format != nullptr) {
    context = (PinContext *)pin->Context;
    if (context != nullptr) channel = context->channel;
  } else if (pin->Context != nullptr) {
    channel = ((FilterContext *)pin->Context)->channel;
  }
  if (channel >= CHANNEL_COUNT) {
    DbgPrint("severe error.  no channel\n");
    status = STATUS_NO_SUCH_DEVICE;
    goto done;
  }
  // Cannot fail: the channel is in range.
  (VOID)GetChannelMode(device->board, channel, &mode);

  if (format == nullptr || !IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) ||
      format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
    status = STATUS_NO_MATCH;
    goto done;
  }
  info = FormatInfo(format);

  // A change while the pin streams reprograms nothing: only the same picture is accepted,
  // possibly with wider rows.
  if (old_format != nullptr && pin->DeviceState != KSSTATE_STOP) {
    PKS_VIDEOINFOHEADER saved = context->saved_format;
    ULONG new_height = AbsHeight(info->bmiHeader.biHeight);
    ULONG saved_height = saved != nullptr ? AbsHeight(saved->bmiHeader.biHeight) : 0;

    if (saved == nullptr) {
      status = STATUS_INVALID_DEVICE_REQUEST;
      goto done;
    }
    // The copy below reads the whole bitmap header the format claims.
    if (!HoldsBitmapHeader(format)) {
      DbgPrint("set format fail\n");
      status = STATUS_INVALID_PARAMETER;
      goto done;
    }
    if (new_height == saved_height && info->bmiHeader.biWidth == saved->bmiHeader.biWidth &&
        info->bmiHeader.biSizeImage == saved->bmiHeader.biSizeImage &&
        info->bmiHeader.biCompression == saved->bmiHeader.biCompression) {
      // The same format again.
    } else if (old_format->SampleSize == QUARTER_PAL_SAMPLE_BYTES &&
               new_height == saved_height &&
               info->bmiHeader.biCompression == saved->bmiHeader.biCompression) {
      // A pin created with a quarter PAL 16-bit format may change its width freely.
    } else if (new_height != saved_height || info->bmiHeader.biWidth < saved->bmiHeader.biWidth ||
               info->bmiHeader.biCompression != saved->bmiHeader.biCompression) {
      status = STATUS_INVALID_DEVICE_REQUEST;
      goto done;
    } else {
      DbgPrint("padding\n");
    }
    // The pin processing lays rows out by the saved copy: a change it did not record must
    // not be reported as taken.
    if (SavePinFormat(context) == nullptr) {
      DbgPrint("no resources\n");
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
    goto done;
  }

  if (!HoldsBitmapHeader(format)) {
    DbgPrint("set format fail\n");
    status = STATUS_INVALID_PARAMETER;
    goto done;
  }
  if (range == nullptr || range->DataRange.FormatSize < sizeof(KS_DATARANGE_VIDEO) ||
      info->bmiHeader.biCompression != range->VideoInfoHeader.bmiHeader.biCompression) {
    DbgPrint("no match compression\n");
    status = STATUS_NO_MATCH;
    goto done;
  }

  width = info->bmiHeader.biWidth;
  height = AbsHeight(info->bmiHeader.biHeight);
  {
    const KS_VIDEO_STREAM_CONFIG_CAPS *caps = &range->ConfigCaps;
    if (width < caps->MinOutputSize.cx || width > caps->MaxOutputSize.cx ||
        height < AbsHeight(caps->MinOutputSize.cy) || height > AbsHeight(caps->MaxOutputSize.cy) ||
        (caps->OutputGranularityX > 0 && width % caps->OutputGranularityX != 0) ||
        (caps->OutputGranularityY > 0 &&
         info->bmiHeader.biHeight % caps->OutputGranularityY != 0)) {
      status = STATUS_NO_MATCH;
      goto done;
    }
  }
  {
    // width is positive here: the catalogue's minimum sizes are.
    ULONGLONG pixels = (ULONGLONG)(ULONG)width * height;
    ULONGLONG least = pixels * (info->bmiHeader.biBitCount / 8);
    if (width < 0 || pixels > MAXULONG || least > MAXULONG || info->bmiHeader.biSizeImage < least) {
      status = STATUS_NO_MATCH;
      goto done;
    }
  }

  size = FindSize(width, height);
  if (size != nullptr) {
    ULONG other = size->format == MODE_FORMAT_NTSC ? MODE_FORMAT_PAL : MODE_FORMAT_NTSC;
    if (mode.format == other) {
      if (size->width == 704 && size->height == 288) {
        DbgPrint("no match PAL but mode set to NTSC_C\n");
      }
      status = STATUS_NO_MATCH;
      goto done;
    }
    mode.scale = RowScale(size);
  }

  if (mode.format == MODE_FORMAT_NTSC || mode.format == MODE_FORMAT_PAL) {
    ULONG fdec = ExactFdec(mode.format, info->AvgTimePerFrame);
    if (fdec == 0) {
      // Never null: each standard's last band is open above.
      const SnapBand *band = FindBand(mode.format, info->AvgTimePerFrame);
      ASSERT(band != nullptr);
      DbgPrint("Invalid frame rate! could not find a match for this time per frame %lld\n",
               info->AvgTimePerFrame);
      // Written back so that the client sees the interval it will be delivered.
      info->AvgTimePerFrame = band->snapped;
      fdec = band->fdec;
      DbgPrint("changing avgtimeperframe to %lld \n", info->AvgTimePerFrame);
    }
    mode.fdec = fdec;
  }
  DbgPrint("average time per frame %lld\n", info->AvgTimePerFrame);

  ApplyCompression(&mode, info->bmiHeader.biCompression);
  if (info->bmiHeader.biCompression == FOURCC_Y800) DbgPrint("color Y800\n");

  if (pin->DeviceState == KSSTATE_STOP) {
    mode.restart = 1;
    // The board's answer does not decide the client's format; SetMode keeps the mode in the
    // Board either way.
    (VOID)SetMode(device->board, (LONG)channel, &mode);
  }
  if (old_format != nullptr && SavePinFormat(context) == nullptr) {
    DbgPrint("no resources\n");
    status = STATUS_INSUFFICIENT_RESOURCES;
  }

done:
  return status;
}

// Claims a channel for a pin going from stop to acquire, opens it on the board and programs
// the mode the pin's saved format asks for, sending nothing when nothing changed and the open
// reloaded no firmware. PASSIVE_LEVEL, no locks held (takes the Board's lock to read
// powered_down; BoardOpen takes it too, SetMode the command mutex). Returns
// STATUS_SUCCESS with the claim held (released by the pin's way back to stop), or
// STATUS_SHARING_VIOLATION with the claim as it was (bad channel, channel held, open refused).
NTSTATUS ApplyChannelFormat(DeviceExtension *device, PKS_VIDEOINFOHEADER saved_format,
                            ULONG channel) {
  NTSTATUS status = STATUS_SUCCESS;
  ChannelMode mode = {};
  ChannelMode before = {};
  const SizeRow *size = nullptr;
  ULONG fdec = 0;
  ULONG reloaded = 0;
  KIRQL irql;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(device != nullptr && saved_format != nullptr);

  if (device == nullptr || saved_format == nullptr) {
    status = STATUS_INVALID_PARAMETER;
    goto done;
  }
  if (channel >= CHANNEL_COUNT) {
    DbgPrint("invalid channel!\n");
    status = STATUS_SHARING_VIOLATION;
    goto done;
  }
  // One pin at a time holds a channel; a loser takes back only its own increment.
  if (InterlockedIncrement(&device->open_count[channel]) > 1) {
    InterlockedDecrement(&device->open_count[channel]);
    status = STATUS_SHARING_VIOLATION;
    goto done;
  }
  if (device->board != nullptr) {
    irql = KeAcquireSpinLockRaiseToDpc(device->board->lock);
    reloaded = device->board->powered_down;
    KeReleaseSpinLock(device->board->lock, irql);
  }
  if (BoardOpen(device->board, channel) != 0) {
    InterlockedDecrement(&device->open_count[channel]);
    status = STATUS_SHARING_VIOLATION;
    goto done;
  }

  // Cannot fail: the channel is in range.
  (VOID)GetChannelMode(device->board, channel, &mode);
  before = mode;
  size = FindSize(saved_format->bmiHeader.biWidth, AbsHeight(saved_format->bmiHeader.biHeight));
  if (size != nullptr) {
    mode.format = size->format;
    mode.scale = RowScale(size);
  }
  // The interval was snapped when the format was set; only exact values are left.
  fdec = ExactFdec(mode.format, saved_format->AvgTimePerFrame);
  if (fdec != 0) {
    mode.fdec = fdec;
  } else {
    DbgPrint("could not find a match for this time per frame %lld\n",
             saved_format->AvgTimePerFrame);
  }
  ApplyCompression(&mode, saved_format->bmiHeader.biCompression);

  // A reload at the open restarted the firmware in its own default modes: the stored mode is
  // then no longer the board's and goes out even when the format did not change it.
  if (reloaded || mode.format != before.format || mode.scale != before.scale ||
      mode.color != before.color || mode.fdec != before.fdec) {
    mode.restart = 1;
    // A refused mode is the board's business; the channel stays claimed and open.
    (VOID)SetMode(device->board, (LONG)channel, &mode);
  }

done:
  return status;
}

// Keeps a private copy of the pin's connection format's video info header in the pin's object
// bag and makes it the context's saved_format. PASSIVE_LEVEL, under the pin's control mutex.
// Returns the copy, or null with saved_format unchanged (no memory, a format that does not hold
// its bitmap header, a bad channel). Earlier copies stay in the bag until the pin goes away.
PKS_VIDEOINFOHEADER SavePinFormat(PinContext *context) {
  PKS_VIDEOINFOHEADER copy = nullptr;
  PKSDATAFORMAT format = nullptr;
  ULONG bytes = 0;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(context != nullptr && context->pin != nullptr);

  format = context->pin->ConnectionFormat;
  if (context->channel >= CHANNEL_COUNT || format == nullptr ||
      format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) || !HoldsBitmapHeader(format)) {
    goto done;
  }
  bytes = KS_SIZE_PREHEADER + FormatInfo(format)->bmiHeader.biSize;
  copy = (PKS_VIDEOINFOHEADER)ExAllocatePoolWithTag(NonPagedPool, bytes,
                                                    PinPoolTags[context->channel]);
  if (copy == nullptr) goto done;
  if (!NT_SUCCESS(KsAddItemToObjectBag(context->pin->Bag, copy, nullptr))) {
    ExFreePool(copy);
    copy = nullptr;
    goto done;
  }
  RtlCopyMemory(copy, FormatInfo(format), bytes);
  context->saved_format = copy;

done:
  return copy;
}
