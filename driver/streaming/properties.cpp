// The capture filters' automation table: the analog video decoder, video processing amplifier
// and dropped-frames property sets, and the vendor method set ModeItemSet. The handlers work
// on a copy of a channel's mode and hand it to SetMode; they take no lock of their own, so a
// picture adjustment reaches the board between two frames of a running stream.
#include "streaming/streaming.h"

#include "board/board.h"
#include "formats/formats.h"
#include "protocol/protocol.h"

const GUID ModeItemSet = {STATIC_ModeItemSet};

// The colour code a grey channel gets back when colour is switched on and this filter kept no
// colour of its own: the one the default modes carry.
#define TEMPLATE_COLOR 3
#define JPEG_COLOR_CODE 5

// ---- Request plumbing --------------------------------------------------------------------------

// See streaming.h. The framework already refused requests below the table's minimums; these
// checks stand for the sizes each handler itself relies on, whatever the table says.
NTSTATUS OpenAutomationRequest(PIRP irp, PVOID request, ULONG request_bytes, PVOID data,
                               ULONG data_bytes, FilterContext **context,
                               DeviceExtension **device) {
  NTSTATUS status = STATUS_SUCCESS;
  PIO_STACK_LOCATION stack;
  PKSFILTER filter;
  PKSDEVICE ks_device;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  *context = nullptr;
  *device = nullptr;
  stack = IoGetCurrentIrpStackLocation(irp);
  if (request == nullptr || stack->Parameters.DeviceIoControl.InputBufferLength < request_bytes) {
    status = STATUS_INVALID_PARAMETER;
  } else if (data == nullptr ||
             stack->Parameters.DeviceIoControl.OutputBufferLength < data_bytes) {
    status = STATUS_BUFFER_TOO_SMALL;
  } else {
    filter = KsGetFilterFromIrp(irp);
    if (filter == nullptr || filter->Context == nullptr) {
      status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
      *context = (FilterContext *)filter->Context;
      ks_device = KsFilterGetDevice(filter);
      *device = ks_device != nullptr ? (DeviceExtension *)ks_device->Context : nullptr;
      if (*device == nullptr || (*device)->board == nullptr ||
          (*context)->channel >= CHANNEL_COUNT) {
        status = STATUS_NOT_SUPPORTED;
      }
    }
  }
  return status;
}

// ---- Video decoder -----------------------------------------------------------------------------

// PASSIVE_LEVEL, no locks. Capabilities, current standard and signal status of the filter's
// channel. Returns STATUS_SUCCESS, a refusal of OpenAutomationRequest, or STATUS_NOT_SUPPORTED
// for another property.
//
// A get's data buffer is output only: it need not hold the client's bytes, and what it holds
// instead is kernel memory. Every get therefore writes its whole record: the request's
// property at its head, zero in what the property does not fill.
static VOID StartGetRecord(PVOID data, ULONG bytes, PKSPROPERTY property) {
  RtlZeroMemory(data, bytes);
  RtlCopyMemory(data, property, sizeof(KSPROPERTY));
}

static NTSTATUS NTAPI DecoderGet(PIRP irp, PKSPROPERTY property, PVOID data) {
  NTSTATUS status;
  FilterContext *context;
  DeviceExtension *device;
  ChannelMode mode;
  ULONG data_bytes = sizeof(KSPROPERTY_VIDEODECODER_S);
  PKSPROPERTY_VIDEODECODER_CAPS_S caps;
  PKSPROPERTY_VIDEODECODER_S standard;
  PKSPROPERTY_VIDEODECODER_STATUS_S video_status;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  if (property != nullptr && property->Id == KSPROPERTY_VIDEODECODER_CAPS) {
    data_bytes = sizeof(KSPROPERTY_VIDEODECODER_CAPS_S);
  }
  status = OpenAutomationRequest(irp, property, sizeof(KSPROPERTY), data, data_bytes, &context,
                                 &device);
  if (NT_SUCCESS(status)) {
    GetChannelMode(device->board, context->channel, &mode);
    StartGetRecord(data, data_bytes, property);
    switch (property->Id) {
      case KSPROPERTY_VIDEODECODER_CAPS:
        // Only the standards are ours to say; the other capabilities are reported as none.
        caps = (PKSPROPERTY_VIDEODECODER_CAPS_S)data;
        caps->StandardsSupported = KS_AnalogVideo_NTSC_M | KS_AnalogVideo_PAL_B;
        break;
      case KSPROPERTY_VIDEODECODER_STANDARD:
        standard = (PKSPROPERTY_VIDEODECODER_S)data;
        standard->Value =
            mode.format == MODE_FORMAT_NTSC ? KS_AnalogVideo_NTSC_M : KS_AnalogVideo_PAL_B;
        break;
      case KSPROPERTY_VIDEODECODER_STATUS:
        // The board reports no lock state, so none is claimed.
        video_status = (PKSPROPERTY_VIDEODECODER_STATUS_S)data;
        video_status->NumberOfLines = mode.format == MODE_FORMAT_NTSC ? 525 : 625;
        video_status->SignalLocked = 0;
        break;
      default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
  }
  irp->IoStatus.Information = NT_SUCCESS(status) ? data_bytes : 0;
  return status;
}

// PASSIVE_LEVEL, no locks; waits for the board's acknowledgement (up to 900 ms). Switches the
// filter's channel between NTSC and PAL while no capture pin of the channel exists, so that
// the next pin offers the matching sizes. Returns STATUS_SUCCESS, STATUS_NOT_SUPPORTED while a
// pin exists, or a refusal of OpenAutomationRequest.
static NTSTATUS NTAPI DecoderSet(PIRP irp, PKSPROPERTY property, PVOID data) {
  NTSTATUS status;
  FilterContext *context;
  DeviceExtension *device;
  ChannelMode mode;
  PKSPROPERTY_VIDEODECODER_S standard;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  status = OpenAutomationRequest(irp, property, sizeof(KSPROPERTY), data,
                                 sizeof(KSPROPERTY_VIDEODECODER_S), &context, &device);
  if (NT_SUCCESS(status) && property->Id != KSPROPERTY_VIDEODECODER_STANDARD) {
    status = STATUS_NOT_SUPPORTED;
  }
  if (NT_SUCCESS(status) && device->pin_open[context->channel] != 0) {
    // A pin's format was negotiated from the current standard's ranges.
    status = STATUS_NOT_SUPPORTED;
  }
  if (NT_SUCCESS(status)) {
    standard = (PKSPROPERTY_VIDEODECODER_S)data;
    GetChannelMode(device->board, context->channel, &mode);
    // Only PAL B selects PAL; every other standard, other PAL variants too, means NTSC.
    mode.format = standard->Value == KS_AnalogVideo_PAL_B ? MODE_FORMAT_PAL : MODE_FORMAT_NTSC;
    SelectRangeList(context->channel, mode.format == MODE_FORMAT_PAL ? 1 : 0);
    mode.restart = 1;
    // The board's answer does not reach the client; the Board keeps the mode regardless.
    SetMode(device->board, (LONG)context->channel, &mode);
  }
  irp->IoStatus.Information = 0;
  return status;
}

// ---- Video processing amplifier ----------------------------------------------------------------

static const KSPROPERTY_STEPPING_LONG BrightnessRange = {1, 0, {{-127, 127}}};
static const KSPROPERTY_STEPPING_LONG ContrastRange = {1, 0, {{0, 255}}};
static const KSPROPERTY_STEPPING_LONG HueRange = {1, 0, {{-64, 64}}};
static const KSPROPERTY_STEPPING_LONG SaturationRange = {1, 0, {{0, 255}}};
static const KSPROPERTY_STEPPING_LONG ColorEnableRange = {1, 0, {{0, 1}}};

static const LONG BrightnessDefault = 0;
static const LONG ContrastDefault = 92;
static const LONG HueDefault = 0;
static const LONG SaturationDefault = 128;
static const LONG ColorEnableDefault = 1;

#define PROCAMP_MEMBERS(range, default_value)                                                \
  {                                                                                          \
      {{KSPROPERTY_MEMBER_RANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, &(range)},        \
      {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT},          \
       &(default_value)},                                                                    \
  }

static const KSPROPERTY_MEMBERSLIST BrightnessMembers[] =
    PROCAMP_MEMBERS(BrightnessRange, BrightnessDefault);
static const KSPROPERTY_MEMBERSLIST ContrastMembers[] =
    PROCAMP_MEMBERS(ContrastRange, ContrastDefault);
static const KSPROPERTY_MEMBERSLIST HueMembers[] = PROCAMP_MEMBERS(HueRange, HueDefault);
static const KSPROPERTY_MEMBERSLIST SaturationMembers[] =
    PROCAMP_MEMBERS(SaturationRange, SaturationDefault);
static const KSPROPERTY_MEMBERSLIST ColorEnableMembers[] =
    PROCAMP_MEMBERS(ColorEnableRange, ColorEnableDefault);

#define PROCAMP_VALUES(members) \
  {{{{{STATICGUIDOF(KSPROPTYPESETID_General)}, VT_I4, 0}}}, SIZEOF_ARRAY(members), members}

static const KSPROPERTY_VALUES BrightnessValues = PROCAMP_VALUES(BrightnessMembers);
static const KSPROPERTY_VALUES ContrastValues = PROCAMP_VALUES(ContrastMembers);
static const KSPROPERTY_VALUES HueValues = PROCAMP_VALUES(HueMembers);
static const KSPROPERTY_VALUES SaturationValues = PROCAMP_VALUES(SaturationMembers);
static const KSPROPERTY_VALUES ColorEnableValues = PROCAMP_VALUES(ColorEnableMembers);

// The picture controls kept as plain numbers in the mode; the range a set is checked against
// is the one advertised to clients.
struct ProcampControl {
  ULONG id;                                // KSPROPERTY_VIDEOPROCAMP_*
  const KSPROPERTY_STEPPING_LONG *range;   // accepted values, as advertised
  ULONG ChannelMode::*field;                // where the mode keeps it
};

static const ProcampControl ProcampControls[] = {
    {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &BrightnessRange, &ChannelMode::bright},
    {KSPROPERTY_VIDEOPROCAMP_CONTRAST, &ContrastRange, &ChannelMode::contrast},
    {KSPROPERTY_VIDEOPROCAMP_HUE, &HueRange, &ChannelMode::hue},
    {KSPROPERTY_VIDEOPROCAMP_SATURATION, &SaturationRange, &ChannelMode::saturation},
};

static const ProcampControl *FindProcampControl(ULONG id) {
  const ProcampControl *found = nullptr;
  ULONG i;

  for (i = 0; i < SIZEOF_ARRAY(ProcampControls); i++) {
    if (ProcampControls[i].id == id) {
      found = &ProcampControls[i];
    }
  }
  return found;
}

static BOOLEAN IsJpegColor(ULONG color) { return (color & 0xFF) == JPEG_COLOR_CODE; }

// PASSIVE_LEVEL, no locks. Reads a picture control of the filter's channel. Returns
// STATUS_SUCCESS, a refusal of OpenAutomationRequest, or STATUS_NOT_SUPPORTED for another id.
static NTSTATUS NTAPI ProcampGet(PIRP irp, PKSPROPERTY property, PVOID data) {
  NTSTATUS status;
  FilterContext *context;
  DeviceExtension *device;
  ChannelMode mode;
  const ProcampControl *control;
  PKSPROPERTY_VIDEOPROCAMP_S value;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  status = OpenAutomationRequest(irp, property, sizeof(KSPROPERTY), data,
                                 sizeof(KSPROPERTY_VIDEOPROCAMP_S), &context, &device);
  if (NT_SUCCESS(status)) {
    StartGetRecord(data, sizeof(KSPROPERTY_VIDEOPROCAMP_S), property);
    value = (PKSPROPERTY_VIDEOPROCAMP_S)data;
    GetChannelMode(device->board, context->channel, &mode);
    control = FindProcampControl(property->Id);
    if (control != nullptr) {
      value->Value = (LONG)(mode.*control->field);
    } else if (property->Id == KSPROPERTY_VIDEOPROCAMP_COLORENABLE) {
      // A JPEG channel always counts as colour: its colour cannot be switched off.
      value->Value = IsJpegColor(mode.color) || mode.color != MODE_COLOR_GREY ? 1 : 0;
    } else {
      status = STATUS_NOT_SUPPORTED;
    }
    if (NT_SUCCESS(status)) {
      value->Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
      value->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    }
  }
  irp->IoStatus.Information = NT_SUCCESS(status) ? sizeof(KSPROPERTY_VIDEOPROCAMP_S) : 0;
  return status;
}

// PASSIVE_LEVEL, no locks; the filter context's saved_color is this filter's own. Switches
// the channel's colour off (keeping its colour code in the filter) or on (giving it back).
// Switching off a channel that is already grey keeps what was saved, so a second switch-off
// cannot put grey in place of the colour; switching on with nothing saved leaves a colour
// channel as it is and gives a grey one the template colour, never the code 0.
static VOID ApplyColorEnable(FilterContext *context, ChannelMode *mode, LONG enable) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  if (enable == 0) {
    if (mode->color != MODE_COLOR_GREY) {
      context->saved_color = mode->color;
      mode->color = MODE_COLOR_GREY;
    }
  } else if (mode->color == MODE_COLOR_GREY) {
    // No colour code is 0, so 0 means that this filter keeps none.
    mode->color = context->saved_color != 0 ? context->saved_color : TEMPLATE_COLOR;
    context->saved_color = 0;
  } else {
    // Already in colour (another filter or a mode item changed it): nothing to give back, and
    // a colour kept from an older switch-off is stale now.
    context->saved_color = 0;
  }
}

// PASSIVE_LEVEL, no locks. Changes a picture control of the filter's channel and sends the
// mode without waiting for an acknowledgement, so it applies while the channel streams.
// Returns STATUS_SUCCESS, STATUS_INVALID_PARAMETER for a value outside the advertised range,
// STATUS_NOT_SUPPORTED for colour enable on a JPEG channel or another id, or a refusal of
// OpenAutomationRequest.
static NTSTATUS NTAPI ProcampSet(PIRP irp, PKSPROPERTY property, PVOID data) {
  NTSTATUS status;
  FilterContext *context;
  DeviceExtension *device;
  ChannelMode mode;
  const ProcampControl *control;
  PKSPROPERTY_VIDEOPROCAMP_S value;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  status = OpenAutomationRequest(irp, property, sizeof(KSPROPERTY), data,
                                 sizeof(KSPROPERTY_VIDEOPROCAMP_S), &context, &device);
  if (NT_SUCCESS(status)) {
    value = (PKSPROPERTY_VIDEOPROCAMP_S)data;
    GetChannelMode(device->board, context->channel, &mode);
    mode.restart = 0;
    control = FindProcampControl(property->Id);
    if (control != nullptr) {
      if (value->Value < control->range->Bounds.SignedMinimum ||
          value->Value > control->range->Bounds.SignedMaximum) {
        status = STATUS_INVALID_PARAMETER;
      } else {
        mode.*control->field = (ULONG)value->Value;
      }
    } else if (property->Id == KSPROPERTY_VIDEOPROCAMP_COLORENABLE) {
      if (IsJpegColor(mode.color)) {
        status = STATUS_NOT_SUPPORTED;
      } else {
        ApplyColorEnable(context, &mode, value->Value);
      }
    } else {
      status = STATUS_NOT_SUPPORTED;
    }
    if (NT_SUCCESS(status)) {
      // Without restart the board takes the mode between frames and sends no answer; its
      // result does not reach the client.
      SetMode(device->board, (LONG)context->channel, &mode);
    }
  }
  irp->IoStatus.Information = 0;
  return status;
}

// ---- Dropped frames ----------------------------------------------------------------------------

// PASSIVE_LEVEL, no locks: the counters are words pin processing writes interlocked. Pictures
// and drops of the filter's channel since its pin last went to acquire.
static NTSTATUS NTAPI DroppedFramesGet(PIRP irp, PKSPROPERTY property, PVOID data) {
  NTSTATUS status;
  FilterContext *context;
  DeviceExtension *device;
  PKSPROPERTY_DROPPEDFRAMES_CURRENT_S frames;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  status = OpenAutomationRequest(irp, property, sizeof(KSPROPERTY), data,
                                 sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S), &context, &device);
  if (NT_SUCCESS(status) && property->Id != KSPROPERTY_DROPPEDFRAMES_CURRENT) {
    status = STATUS_NOT_SUPPORTED;
  }
  if (NT_SUCCESS(status)) {
    StartGetRecord(data, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S), property);
    frames = (PKSPROPERTY_DROPPEDFRAMES_CURRENT_S)data;
    frames->PictureNumber = (LONGLONG)ReadShared(&device->picture_number[context->channel]);
    frames->DropCount = (LONGLONG)ReadShared(&device->drop_count[context->channel]);
    frames->AverageFrameSize = 0;
  }
  irp->IoStatus.Information =
      NT_SUCCESS(status) ? sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) : 0;
  return status;
}

// ---- Mode items --------------------------------------------------------------------------------

// The ChannelMode fields a client may read and write one at a time, by their index in the
// mode; absent ones are not served.
#define MODE_ITEM_FORMAT 0
#define MODE_ITEM_COLOR 2
static ULONG ChannelMode::*const ModeItemFields[] = {
    &ChannelMode::format,      // 0
    nullptr,                   // 1 scale: not served
    &ChannelMode::color,       // 2
    nullptr,                   // 3 fdec: not served
    &ChannelMode::bright,      // 4
    &ChannelMode::contrast,    // 5
    &ChannelMode::saturation,  // 6
    &ChannelMode::hue,         // 7
};

static ULONG ChannelMode::*ModeItemField(ULONG item) {
  return item < SIZEOF_ARRAY(ModeItemFields) ? ModeItemFields[item] : nullptr;
}

// PASSIVE_LEVEL, no locks. OpenAutomationRequest for a mode item method, then the request's
// channel (1..4) checked and given back counted from 0. Returns STATUS_SUCCESS,
// STATUS_INVALID_PARAMETER for a channel outside 1..4, or a refusal of OpenAutomationRequest.
static NTSTATUS OpenModeItemRequest(PIRP irp, PKSMETHOD method, PVOID data,
                                    DeviceExtension **device, ModeItemRequest **request,
                                    ULONG *channel) {
  NTSTATUS status;
  FilterContext *context;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  *request = (ModeItemRequest *)data;
  *channel = 0;
  status = OpenAutomationRequest(irp, method, sizeof(KSMETHOD), data, sizeof(ModeItemRequest),
                                 &context, device);
  if (NT_SUCCESS(status) && ((*request)->channel < 1 || (*request)->channel > CHANNEL_COUNT)) {
    status = STATUS_INVALID_PARAMETER;
  }
  if (NT_SUCCESS(status)) {
    *channel = (ULONG)((*request)->channel - 1);
  }
  return status;
}

// PASSIVE_LEVEL, no locks; waits for the board's acknowledgement (up to 900 ms) when the
// format or colour changes. Writes one mode field of the request's channel (any channel, not
// only the filter's), unchecked. Returns STATUS_SUCCESS (result -1 and nothing sent for an
// unsupported item), STATUS_INVALID_PARAMETER for a channel outside 1..4, or a refusal of
// OpenAutomationRequest.
static NTSTATUS NTAPI SetModeItem(PIRP irp, PKSMETHOD method, PVOID data) {
  NTSTATUS status;
  DeviceExtension *device;
  ChannelMode mode;
  ModeItemRequest *request;
  ULONG channel;
  ULONG ChannelMode::*field;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  status = OpenModeItemRequest(irp, method, data, &device, &request, &channel);
  if (NT_SUCCESS(status)) {
    GetChannelMode(device->board, channel, &mode);
    mode.restart = 0;
    field = ModeItemField(request->item);
    if (field == nullptr) {
      request->result = -1;
    } else {
      // The format and the colour change the frame's size and layout: the board must
      // acknowledge them before frames of the new size can be trusted.
      if (request->item == MODE_ITEM_FORMAT || request->item == MODE_ITEM_COLOR) {
        mode.restart = 1;
      }
      mode.*field = (ULONG)request->value;
      request->result = 0;
      SetMode(device->board, (LONG)channel, &mode);
    }
  }
  irp->IoStatus.Information = NT_SUCCESS(status) ? sizeof(ModeItemRequest) : 0;
  return status;
}

// PASSIVE_LEVEL, no locks. Reads one mode field of the request's channel. Returns
// STATUS_SUCCESS (result -1 for an unsupported item), STATUS_INVALID_PARAMETER for a channel
// outside 1..4, or a refusal of OpenAutomationRequest.
static NTSTATUS NTAPI GetModeItem(PIRP irp, PKSMETHOD method, PVOID data) {
  NTSTATUS status;
  DeviceExtension *device;
  ChannelMode mode;
  ModeItemRequest *request;
  ULONG channel;
  ULONG ChannelMode::*field;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  status = OpenModeItemRequest(irp, method, data, &device, &request, &channel);
  if (NT_SUCCESS(status)) {
    GetChannelMode(device->board, channel, &mode);
    field = ModeItemField(request->item);
    if (field != nullptr) {
      request->value = (LONG)(mode.*field);
      request->result = 0;
    } else {
      request->result = -1;
    }
  }
  irp->IoStatus.Information = NT_SUCCESS(status) ? sizeof(ModeItemRequest) : 0;
  return status;
}

// ---- Tables ------------------------------------------------------------------------------------

DEFINE_KSPROPERTY_TABLE(DecoderProperties){
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEODECODER_CAPS,         // property
                           DecoderGet,                           // get
                           sizeof(KSPROPERTY_VIDEODECODER_CAPS_S),  // minimum property
                           sizeof(KSPROPERTY_VIDEODECODER_CAPS_S),  // minimum data
                           nullptr,                              // set: read only
                           nullptr,                              // values
                           0,                                    // relations count
                           nullptr,                              // relations
                           nullptr,                              // support handler
                           0),                                   // serialised size
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEODECODER_STANDARD,     // property
                           DecoderGet,                           // get
                           sizeof(KSPROPERTY_VIDEODECODER_S),    // minimum property
                           sizeof(KSPROPERTY_VIDEODECODER_S),    // minimum data
                           DecoderSet,                           // set
                           nullptr,                              // values
                           0,                                    // relations count
                           nullptr,                              // relations
                           nullptr,                              // support handler
                           0),                                   // serialised size
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEODECODER_STATUS,       // property
                           DecoderGet,                           // get
                           sizeof(KSPROPERTY_VIDEODECODER_STATUS_S),  // minimum property
                           sizeof(KSPROPERTY_VIDEODECODER_STATUS_S),  // minimum data
                           nullptr,                              // set: read only
                           nullptr,                              // values
                           0,                                    // relations count
                           nullptr,                              // relations
                           nullptr,                              // support handler
                           0),                                   // serialised size
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE,  // property
                           nullptr,                              // get: listed, not served
                           sizeof(KSPROPERTY_VIDEODECODER_S),    // minimum property
                           sizeof(KSPROPERTY_VIDEODECODER_S),    // minimum data
                           nullptr,                              // set: listed, not served
                           nullptr,                              // values
                           0,                                    // relations count
                           nullptr,                              // relations
                           nullptr,                              // support handler
                           0),                                   // serialised size
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_VIDEODECODER_VCR_TIMING,   // property
                           nullptr,                              // get: listed, not served
                           sizeof(KSPROPERTY_VIDEODECODER_S),    // minimum property
                           sizeof(KSPROPERTY_VIDEODECODER_S),    // minimum data
                           nullptr,                              // set: listed, not served
                           nullptr,                              // values
                           0,                                    // relations count
                           nullptr,                              // relations
                           nullptr,                              // support handler
                           0),                                   // serialised size
};

#define PROCAMP_ITEM(id, values)                                                              \
  DEFINE_KSPROPERTY_ITEM(id,                                 /* property */                  \
                         ProcampGet,                         /* get */                       \
                         sizeof(KSPROPERTY_VIDEOPROCAMP_S),  /* minimum property */          \
                         sizeof(KSPROPERTY_VIDEOPROCAMP_S),  /* minimum data */              \
                         ProcampSet,                         /* set */                       \
                         &(values),                          /* ranges and default */        \
                         0,                                  /* relations count */           \
                         nullptr,                            /* relations */                 \
                         nullptr,                            /* support handler */           \
                         0)                                  /* serialised size */

DEFINE_KSPROPERTY_TABLE(ProcampProperties){
    PROCAMP_ITEM(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, BrightnessValues),
    PROCAMP_ITEM(KSPROPERTY_VIDEOPROCAMP_CONTRAST, ContrastValues),
    PROCAMP_ITEM(KSPROPERTY_VIDEOPROCAMP_SATURATION, SaturationValues),
    PROCAMP_ITEM(KSPROPERTY_VIDEOPROCAMP_HUE, HueValues),
    PROCAMP_ITEM(KSPROPERTY_VIDEOPROCAMP_COLORENABLE, ColorEnableValues),
};

DEFINE_KSPROPERTY_TABLE(DroppedFramesProperties){
    DEFINE_KSPROPERTY_ITEM(KSPROPERTY_DROPPEDFRAMES_CURRENT,     // property
                           DroppedFramesGet,                     // get
                           sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),  // minimum property
                           sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),  // minimum data
                           nullptr,                              // set: read only
                           nullptr,                              // values
                           0,                                    // relations count
                           nullptr,                              // relations
                           nullptr,                              // support handler
                           0),                                   // serialised size
};

DEFINE_KSPROPERTY_SET_TABLE(FilterPropertySets){
    DEFINE_KSPROPERTY_SET(&PROPSETID_VIDCAP_VIDEODECODER,          // set
                          SIZEOF_ARRAY(DecoderProperties),         // items count
                          DecoderProperties,                       // items
                          0,                                       // fast I/O count
                          nullptr),                                // fast I/O table
    DEFINE_KSPROPERTY_SET(&PROPSETID_VIDCAP_VIDEOPROCAMP,          // set
                          SIZEOF_ARRAY(ProcampProperties),         // items count
                          ProcampProperties,                       // items
                          0,                                       // fast I/O count
                          nullptr),                                // fast I/O table
    DEFINE_KSPROPERTY_SET(&PROPSETID_VIDCAP_DROPPEDFRAMES,         // set
                          SIZEOF_ARRAY(DroppedFramesProperties),   // items count
                          DroppedFramesProperties,                 // items
                          0,                                       // fast I/O count
                          nullptr),                                // fast I/O table
};

#define MODE_ITEM_METHOD(id, handler, min_data)                                          \
  DEFINE_KSMETHOD_ITEM(id,                    /* method */                               \
                       KSMETHOD_TYPE_MODIFY,  /* data in and out */                      \
                       handler,               /* handler */                              \
                       sizeof(KSMETHOD),      /* minimum method */                       \
                       min_data,              /* minimum data */                         \
                       nullptr)               /* support handler */

DEFINE_KSMETHOD_TABLE(ModeItemMethods){
    MODE_ITEM_METHOD(MODE_ITEM_METHOD_SET, SetModeItem, sizeof(ModeItemRequest)),
    MODE_ITEM_METHOD(MODE_ITEM_METHOD_GET, GetModeItem, sizeof(ModeItemRequest)),
    MODE_ITEM_METHOD(MODE_ITEM_METHOD_WRITE_EEPROM, WriteEepromMethod,
                     EEPROM_WRITE_REQUEST_BYTES),
    MODE_ITEM_METHOD(MODE_ITEM_METHOD_VERIFY_EEPROM, VerifyEepromMethod,
                     EEPROM_VERIFY_REQUEST_BYTES),
    MODE_ITEM_METHOD(MODE_ITEM_METHOD_GET_VERSION, GetVersionMethod, sizeof(VersionRequest)),
    MODE_ITEM_METHOD(MODE_ITEM_METHOD_GET_SERIAL, GetSerialMethod, sizeof(SerialRequest)),
};

DEFINE_KSMETHOD_SET_TABLE(FilterMethodSets){
    DEFINE_KSMETHOD_SET(&ModeItemSet,                     // set
                        SIZEOF_ARRAY(ModeItemMethods),    // items count
                        ModeItemMethods,                  // items
                        0,                                // fast I/O count
                        nullptr),                         // fast I/O table
};

DEFINE_KSAUTOMATION_TABLE(FilterAutomationTable){
    DEFINE_KSAUTOMATION_PROPERTIES(FilterPropertySets),  // property sets
    DEFINE_KSAUTOMATION_METHODS(FilterMethodSets),       // method sets
    DEFINE_KSAUTOMATION_EVENTS_NULL,                     // no events
};
