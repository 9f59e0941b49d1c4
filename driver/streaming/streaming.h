// Streaming interface: the descriptors handed to the framework, the device, filter and pin
// contexts with their creation and free routines, pin states, and the property and method sets.
#pragma once

#include "board/board.h"

// The context of one filter instance, in its object bag.
struct FilterContext {
  ULONG channel;      // 0..3, from the filter's reference GUID
  ULONG saved_color;  // the colour kept while colour is switched off
  PKSFILTER filter;   // the framework's filter object
};

// The context of one capture pin, in its object bag.
struct PinContext {
  ULONG frame_count;      // frames delivered since the last stop-to-acquire step
  ULONG channel;          // 0..3
  ULONG preview_mode;     // "PreviewMode" read at the last stop-to-acquire step
  PKSPIN pin;             // the framework's pin object
  DeviceExtension *device;
  ULONG acq_state;        // 0 idle, 1 paused after running, 2 running
  PKS_VIDEOINFOHEADER saved_format;  // private copy of the accepted format, in the pin's bag
  ULONG color_output;     // 1 while the channel delivers colour
  UCHAR opened;           // 1 between a successful stop-to-acquire step and the next stop
};

#define PIN_ACQ_IDLE 0
#define PIN_ACQ_PAUSED 1
#define PIN_ACQ_RUNNING 2

// ---- descriptors.cpp --------------------------------------------------------------------------

extern const KSDEVICE_DESCRIPTOR DeviceDescriptor;
extern const KSFILTER_DESCRIPTOR *const CaptureFilterDescriptors[CHANNEL_COUNT];
// Writable: SelectRangeList repoints a channel's data ranges.
extern KSPIN_DESCRIPTOR_EX CapturePinDescriptors[CHANNEL_COUNT];
extern const GUID FilterReferenceGuids[CHANNEL_COUNT];
// One allocator framing per channel: what a pin offers before it makes its private copy.
extern const KSALLOCATOR_FRAMING_EX CaptureFramings[CHANNEL_COUNT];
// The pool tags of a pin's private copies, "AVS0".."AVS3" by channel.
extern const ULONG PinPoolTags[CHANNEL_COUNT];
// A pin's stream header: the KSSTREAM_HEADER and the KS_FRAME_INFO that follows it.
#define PIN_STREAM_HEADER_BYTES 128

// ---- device.cpp -------------------------------------------------------------------------------

// PASSIVE_LEVEL, the framework's Add: the DeviceExtension, in the device's object bag.
NTSTATUS NTAPI AddDevice(PKSDEVICE device);
// PASSIVE_LEVEL, the framework's SetPower: D2 and D3 mark the Board for a firmware reload.
void NTAPI SetDevicePower(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from);

// ---- filter.cpp -------------------------------------------------------------------------------

// PASSIVE_LEVEL, a capture filter's Create: its FilterContext, channel from the reference GUID.
NTSTATUS NTAPI CreateCaptureFilter(PKSFILTER filter, PIRP irp);

// ---- pin.cpp ----------------------------------------------------------------------------------

// PASSIVE_LEVEL, the pin create dispatch of channel `channel`'s filter. The four dispatch
// tables each name their channel's entry, which passes its channel on.
NTSTATUS CreateCapturePin(PKSPIN pin, PIRP irp, ULONG channel);
NTSTATUS NTAPI CreateCapturePin0(PKSPIN pin, PIRP irp);
NTSTATUS NTAPI CreateCapturePin1(PKSPIN pin, PIRP irp);
NTSTATUS NTAPI CreateCapturePin2(PKSPIN pin, PIRP irp);
NTSTATUS NTAPI CreateCapturePin3(PKSPIN pin, PIRP irp);

// ---- pin_state.cpp ----------------------------------------------------------------------------

NTSTATUS NTAPI SetPinDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from);

// ---- properties.cpp ---------------------------------------------------------------------------

extern const KSAUTOMATION_TABLE FilterAutomationTable;

// The vendor method set of every capture filter: single mode fields of any channel, and the
// board's maintenance (EEPROM, versions, serial number).
#define STATIC_ModeItemSet \
  0xC9C5121F, 0x0B7F, 0x4694, 0x90, 0x90, 0x21, 0x77, 0xD0, 0x3A, 0x07, 0x20
extern const GUID ModeItemSet;

#define MODE_ITEM_METHOD_SET 0
#define MODE_ITEM_METHOD_GET 1
#define MODE_ITEM_METHOD_WRITE_EEPROM 5
#define MODE_ITEM_METHOD_VERIFY_EEPROM 6
#define MODE_ITEM_METHOD_GET_VERSION 7
#define MODE_ITEM_METHOD_GET_SERIAL 8

// Data record of the set and get methods, as a client lays it out (little-endian).
struct ModeItemRequest {
  UCHAR header[24];  // the client's copy of the method identifier; not interpreted
  LONG channel;      // channel number plus one, 1..4
  ULONG item;        // index of the ChannelMode field
  LONG value;        // in for set, out for get
  LONG result;       // out: 0 done, -1 item not supported
};
static_assert(sizeof(ModeItemRequest) == 40, "a mode item request is 40 bytes");
static_assert(offsetof(ModeItemRequest, channel) == 24, "mode item channel");
static_assert(offsetof(ModeItemRequest, item) == 28, "mode item index");
static_assert(offsetof(ModeItemRequest, value) == 32, "mode item value");
static_assert(offsetof(ModeItemRequest, result) == 36, "mode item result");

// PASSIVE_LEVEL, from a property or method handler. Checks that the request and data buffers
// the framework handed over hold at least the given sizes, then finds the filter's context
// and the device record. Returns STATUS_SUCCESS with both set; STATUS_INVALID_PARAMETER for a
// short or missing request, STATUS_BUFFER_TOO_SMALL for a short or missing data buffer,
// STATUS_INVALID_DEVICE_REQUEST without a filter context, STATUS_NOT_SUPPORTED when the
// device has no DeviceExtension or no Board (stopped).
NTSTATUS OpenAutomationRequest(PIRP irp, PVOID request, ULONG request_bytes, PVOID data,
                               ULONG data_bytes, FilterContext **context,
                               DeviceExtension **device);
