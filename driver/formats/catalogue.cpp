// The format catalogue: the 21 data ranges a capture pin offers for each video standard, and
// the per-channel choice between the two lists.
//
// The 42 ranges are constants built at compile time from three small tables (standards, sizes,
// pixel formats): the kernel image runs no constructors, and a range that differs from its
// siblings in one field is a bug that one table row explains, not one of 42 hand-written blocks.
#include "formats/formats.h"

namespace {

// What a video standard contributes to its ranges.
struct RangeStandard {
  ULONG video_standard;       // KS_AnalogVideo_ value of the config caps
  LONGLONG frame_interval;    // the full-rate frame interval, 100 ns units
  ULONG full_rate;            // frames per second at full rate: the bit-rate ceiling
  ULONG floor_rate;           // one frame in five of the full rate: the bit-rate floor
  LONG widths[RANGE_SIZES];   // the three sizes, in list order
  LONG heights[RANGE_SIZES];
};

// What a pixel format contributes to its ranges.
struct RangeFormat {
  GUID subformat;             // FOURCC subtype, or the RGB subtype
  DWORD compression;          // biCompression: the FOURCC, or KS_BI_RGB
  WORD bit_count;             // biBitCount; MJPG is sized at its 24-bit worst case
  WINBOOL fixed_size;         // 0 for MJPG, whose samples vary in size
};

// The subtype GUID of a FOURCC: the code in the first field, the media subtype base after it.
constexpr GUID FourccSubtype(DWORD fourcc) {
  return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

constexpr RangeStandard NtscStandard = {
    KS_AnalogVideo_NTSC_M,   // video_standard
    FRAME_INTERVAL_NTSC,     // frame_interval: 29.97 frames/s
    30,                      // full_rate
    6,                       // floor_rate
    {640, 640, 320},         // widths
    {480, 240, 240},         // heights
};

constexpr RangeStandard PalStandard = {
    KS_AnalogVideo_PAL_B,    // video_standard
    FRAME_INTERVAL_PAL,      // frame_interval: 25 frames/s
    25,                      // full_rate
    5,                       // floor_rate
    {704, 704, 352},         // widths
    {576, 288, 288},         // heights
};

// The seven pixel formats, in the order they appear within each size.
constexpr RangeFormat RangeFormats[RANGE_FORMATS] = {
    {FourccSubtype(FOURCC_UYVY), FOURCC_UYVY, 16, TRUE},                        // 1 UYVY
    {GUID{STATIC_KSDATAFORMAT_SUBTYPE_RGB24}, KS_BI_RGB, 24, TRUE},             // 2 RGB24
    {GUID{STATIC_KSDATAFORMAT_SUBTYPE_RGB32}, KS_BI_RGB, 32, TRUE},             // 3 RGB32
    {FourccSubtype(FOURCC_YV16), FOURCC_YV16, 16, TRUE},                        // 4 YV16
    {FourccSubtype(FOURCC_YUY2), FOURCC_YUY2, 16, TRUE},                        // 5 YUY2
    {FourccSubtype(FOURCC_MJPG), FOURCC_MJPG, 24, FALSE},                       // 6 MJPG
    {FourccSubtype(FOURCC_Y800), FOURCC_Y800, 8, TRUE},                         // 7 Y800
};

// Longest frame interval a client may ask for: one frame in 64 s.
constexpr LONGLONG MaxFrameInterval = 640000000;

// The range at position `index` (0..20) of a standard's list: size index / 7, format
// index % 7. Every size field of the config caps is the one size, and the granularities are
// the size itself, so exactly one size fits each range.
constexpr KS_DATARANGE_VIDEO MakeRange(const RangeStandard &standard, ULONG index) {
  const RangeFormat &format = RangeFormats[index % RANGE_FORMATS];
  const LONG width = standard.widths[index / RANGE_FORMATS];
  const LONG height = standard.heights[index / RANGE_FORMATS];
  const ULONG image_bytes = (ULONG)width * (ULONG)height * format.bit_count / 8;
  const LONG max_bits = (LONG)(image_bytes * 8 * standard.full_rate);
  const LONG min_bits = (LONG)(image_bytes * 8 * standard.floor_rate);
  return KS_DATARANGE_VIDEO{
      // KSDATARANGE
      {{
          sizeof(KS_DATARANGE_VIDEO),                    // FormatSize
          0,                                             // Flags
          image_bytes,                                   // SampleSize
          0,                                             // Reserved
          GUID{STATIC_KSDATAFORMAT_TYPE_VIDEO},          // MajorFormat
          format.subformat,                              // SubFormat
          GUID{STATIC_KSDATAFORMAT_SPECIFIER_VIDEOINFO}, // Specifier
      }},
      format.fixed_size,                                 // bFixedSizeSamples
      TRUE,                                              // bTemporalCompression
      0,                                                 // StreamDescriptionFlags
      0,                                                 // MemoryAllocationFlags
      // KS_VIDEO_STREAM_CONFIG_CAPS
      {
          GUID{STATIC_KSDATAFORMAT_SPECIFIER_VIDEOINFO}, // guid
          standard.video_standard,                       // VideoStandard
          {width, height},                               // InputSize
          {width, height},                               // MinCroppingSize
          {width, height},                               // MaxCroppingSize
          width,                                         // CropGranularityX
          height,                                        // CropGranularityY
          8,                                             // CropAlignX
          1,                                             // CropAlignY
          {width, height},                               // MinOutputSize
          {width, height},                               // MaxOutputSize
          width,                                         // OutputGranularityX
          height,                                        // OutputGranularityY
          0,                                             // StretchTapsX
          0,                                             // StretchTapsY
          0,                                             // ShrinkTapsX
          0,                                             // ShrinkTapsY
          standard.frame_interval,                       // MinFrameInterval
          MaxFrameInterval,                              // MaxFrameInterval
          min_bits,                                      // MinBitsPerSecond
          max_bits,                                      // MaxBitsPerSecond
      },
      // KS_VIDEOINFOHEADER
      {
          {0, 0, 0, 0},                                  // rcSource
          {0, 0, 0, 0},                                  // rcTarget
          (DWORD)max_bits,                               // dwBitRate
          0,                                             // dwBitErrorRate
          standard.frame_interval,                       // AvgTimePerFrame
          {
              sizeof(KS_BITMAPINFOHEADER),               // biSize
              width,                                     // biWidth
              height,                                    // biHeight
              1,                                         // biPlanes
              format.bit_count,                          // biBitCount
              format.compression,                        // biCompression
              image_bytes,                               // biSizeImage
              0,                                         // biXPelsPerMeter
              0,                                         // biYPelsPerMeter
              0,                                         // biClrUsed
              0,                                         // biClrImportant
          },
      },
  };
}

constexpr KS_DATARANGE_VIDEO NtscRanges[RANGE_COUNT] = {
    MakeRange(NtscStandard, 0),   // UYVY 640x480
    MakeRange(NtscStandard, 1),   // RGB24 640x480
    MakeRange(NtscStandard, 2),   // RGB32 640x480
    MakeRange(NtscStandard, 3),   // YV16 640x480
    MakeRange(NtscStandard, 4),   // YUY2 640x480
    MakeRange(NtscStandard, 5),   // MJPG 640x480
    MakeRange(NtscStandard, 6),   // Y800 640x480
    MakeRange(NtscStandard, 7),   // UYVY 640x240
    MakeRange(NtscStandard, 8),   // RGB24 640x240
    MakeRange(NtscStandard, 9),   // RGB32 640x240
    MakeRange(NtscStandard, 10),  // YV16 640x240
    MakeRange(NtscStandard, 11),  // YUY2 640x240
    MakeRange(NtscStandard, 12),  // MJPG 640x240
    MakeRange(NtscStandard, 13),  // Y800 640x240
    MakeRange(NtscStandard, 14),  // UYVY 320x240
    MakeRange(NtscStandard, 15),  // RGB24 320x240
    MakeRange(NtscStandard, 16),  // RGB32 320x240
    MakeRange(NtscStandard, 17),  // YV16 320x240
    MakeRange(NtscStandard, 18),  // YUY2 320x240
    MakeRange(NtscStandard, 19),  // MJPG 320x240
    MakeRange(NtscStandard, 20),  // Y800 320x240
};

constexpr KS_DATARANGE_VIDEO PalRanges[RANGE_COUNT] = {
    MakeRange(PalStandard, 0),    // UYVY 704x576
    MakeRange(PalStandard, 1),    // RGB24 704x576
    MakeRange(PalStandard, 2),    // RGB32 704x576
    MakeRange(PalStandard, 3),    // YV16 704x576
    MakeRange(PalStandard, 4),    // YUY2 704x576
    MakeRange(PalStandard, 5),    // MJPG 704x576
    MakeRange(PalStandard, 6),    // Y800 704x576
    MakeRange(PalStandard, 7),    // UYVY 704x288
    MakeRange(PalStandard, 8),    // RGB24 704x288
    MakeRange(PalStandard, 9),    // RGB32 704x288
    MakeRange(PalStandard, 10),   // YV16 704x288
    MakeRange(PalStandard, 11),   // YUY2 704x288
    MakeRange(PalStandard, 12),   // MJPG 704x288
    MakeRange(PalStandard, 13),   // Y800 704x288
    MakeRange(PalStandard, 14),   // UYVY 352x288
    MakeRange(PalStandard, 15),   // RGB24 352x288
    MakeRange(PalStandard, 16),   // RGB32 352x288
    MakeRange(PalStandard, 17),   // YV16 352x288
    MakeRange(PalStandard, 18),   // YUY2 352x288
    MakeRange(PalStandard, 19),   // MJPG 352x288
    MakeRange(PalStandard, 20),   // Y800 352x288
};

// The framework's range lists hold non-const pointers; nothing writes through them.
constexpr PKSDATARANGE Ntsc(ULONG index) {
  return const_cast<PKSDATARANGE>(&NtscRanges[index].DataRange);
}
constexpr PKSDATARANGE Pal(ULONG index) {
  return const_cast<PKSDATARANGE>(&PalRanges[index].DataRange);
}

}  // namespace

constinit const PKSDATARANGE NtscRangeList[RANGE_COUNT] = {
    Ntsc(0),  // UYVY 640x480
    Ntsc(1),  // RGB24 640x480
    Ntsc(2),  // RGB32 640x480
    Ntsc(3),  // YV16 640x480
    Ntsc(4),  // YUY2 640x480
    Ntsc(5),  // MJPG 640x480
    Ntsc(6),  // Y800 640x480
    Ntsc(7),  // UYVY 640x240
    Ntsc(8),  // RGB24 640x240
    Ntsc(9),  // RGB32 640x240
    Ntsc(10), // YV16 640x240
    Ntsc(11), // YUY2 640x240
    Ntsc(12), // MJPG 640x240
    Ntsc(13), // Y800 640x240
    Ntsc(14), // UYVY 320x240
    Ntsc(15), // RGB24 320x240
    Ntsc(16), // RGB32 320x240
    Ntsc(17), // YV16 320x240
    Ntsc(18), // YUY2 320x240
    Ntsc(19), // MJPG 320x240
    Ntsc(20), // Y800 320x240
};

constinit const PKSDATARANGE PalRangeList[RANGE_COUNT] = {
    Pal(0),   // UYVY 704x576
    Pal(1),   // RGB24 704x576
    Pal(2),   // RGB32 704x576
    Pal(3),   // YV16 704x576
    Pal(4),   // YUY2 704x576
    Pal(5),   // MJPG 704x576
    Pal(6),   // Y800 704x576
    Pal(7),   // UYVY 704x288
    Pal(8),   // RGB24 704x288
    Pal(9),   // RGB32 704x288
    Pal(10),  // YV16 704x288
    Pal(11),  // YUY2 704x288
    Pal(12),  // MJPG 704x288
    Pal(13),  // Y800 704x288
    Pal(14),  // UYVY 352x288
    Pal(15),  // RGB24 352x288
    Pal(16),  // RGB32 352x288
    Pal(17),  // YV16 352x288
    Pal(18),  // YUY2 352x288
    Pal(19),  // MJPG 352x288
    Pal(20),  // Y800 352x288
};

// Points a channel's pin descriptor at the NTSC or PAL list. Any IRQL up to DISPATCH_LEVEL,
// no locks: the framework reads the descriptor when it intersects or creates a pin, and the
// count is the same for both lists, so a reader sees one whole list or the other. Existing
// pins keep their private copies. A channel outside 0..3 changes nothing.
VOID SelectRangeList(ULONG channel, ULONG pal) {
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  if (channel < CHANNEL_COUNT) {
    CapturePinDescriptors[channel].PinDescriptor.DataRanges = pal ? PalRangeList : NtscRangeList;
    CapturePinDescriptors[channel].PinDescriptor.DataRangesCount = RANGE_COUNT;
  }
}
