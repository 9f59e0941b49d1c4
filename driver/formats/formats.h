// Video formats and negotiation: the catalogue of data ranges, format selection with
// frame-interval matching, and data range intersection.
#pragma once

#include "board/board.h"
#include "streaming/streaming.h"

// Each list: three sizes of one video standard times seven pixel formats.
#define RANGE_COUNT 21
#define RANGE_SIZES 3
#define RANGE_FORMATS 7

// A FOURCC as the little-endian number the bitmap header and the subtype GUID carry.
#define FOURCC_CODE(a, b, c, d) \
  ((DWORD)(UCHAR)(a) | ((DWORD)(UCHAR)(b) << 8) | ((DWORD)(UCHAR)(c) << 16) | \
   ((DWORD)(UCHAR)(d) << 24))
#define FOURCC_UYVY FOURCC_CODE('U', 'Y', 'V', 'Y')
#define FOURCC_YUY2 FOURCC_CODE('Y', 'U', 'Y', '2')
#define FOURCC_YV16 FOURCC_CODE('Y', 'V', '1', '6')
#define FOURCC_MJPG FOURCC_CODE('M', 'J', 'P', 'G')
#define FOURCC_Y800 FOURCC_CODE('Y', '8', '0', '0')
#define FOURCC_RV24 FOURCC_CODE('R', 'V', '2', '4')
#define FOURCC_RV32 FOURCC_CODE('R', 'V', '3', '2')
#define FOURCC_I420 FOURCC_CODE('I', '4', '2', '0')
#define FOURCC_YV12 FOURCC_CODE('Y', 'V', '1', '2')

// A video format up to its bitmap header: the KSDATAFORMAT and the KS_VIDEOINFOHEADER's fixed
// part; the bitmap header's biSize bytes follow.
#define FORMAT_VIDEOINFO_FIXED ((ULONG)sizeof(KSDATAFORMAT) + (ULONG)KS_SIZE_PREHEADER)

// The sample size of the 16-bit quarter PAL formats (352x288): a running pin that was created
// with it may change its width freely.
#define QUARTER_PAL_SAMPLE_BYTES 202752

// Full-rate frame intervals, 100 ns units: NTSC 29.97 frames/s, PAL 25 frames/s.
#define FRAME_INTERVAL_NTSC 333667
#define FRAME_INTERVAL_PAL 400000

// ---- catalogue.cpp ----------------------------------------------------------------------------

// The 21 ranges of each standard, constants: three sizes, seven pixel formats within each.
extern const PKSDATARANGE NtscRangeList[RANGE_COUNT];
extern const PKSDATARANGE PalRangeList[RANGE_COUNT];
// <= DISPATCH_LEVEL, no locks. Points the channel's pin descriptor at the PAL list (pal
// non-zero) or the NTSC list; a channel above 3 changes nothing.
VOID SelectRangeList(ULONG channel, ULONG pal);

// ---- format_selection.cpp ---------------------------------------------------------------------

// PASSIVE_LEVEL, the pin's set-data-format dispatch: checks the format against its range and
// the channel's standard, snaps its interval and, while the pin is stopped, sends the mode.
NTSTATUS NTAPI SetPinDataFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM old_attributes,
                          const KSDATARANGE *data_range, const KSATTRIBUTE_LIST *attribute_range);
// PASSIVE_LEVEL, at the pin's stop-to-acquire step: claims and opens the channel, sends the
// saved format's mode if it differs. STATUS_SHARING_VIOLATION when the channel cannot be had.
NTSTATUS ApplyChannelFormat(DeviceExtension *device, PKS_VIDEOINFOHEADER saved_format,
                            ULONG channel);
// PASSIVE_LEVEL: the pin's private copy of its connection format's video info, in its bag.
PKS_VIDEOINFOHEADER SavePinFormat(PinContext *context);

// ---- intersection.cpp -------------------------------------------------------------------------

// PASSIVE_LEVEL, the pin's intersect handler: the format for a client range equal to one
// catalogue entry (size query, buffer checks, STATUS_NO_MATCH otherwise).
NTSTATUS NTAPI IntersectPinRange(PVOID filter, PIRP irp, PKSP_PIN pin_instance,
                           PKSDATARANGE caller_range, PKSDATARANGE descriptor_range,
                           ULONG buffer_size, PVOID data, PULONG data_size);
