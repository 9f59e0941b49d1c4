// A capture pin's creation, its context and its private descriptor and framing.
#include "streaming/streaming.h"
#include "formats/formats.h"

static_assert(sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO) == PIN_STREAM_HEADER_BYTES,
              "a capture pin's stream header carries its frame information");

// <= DISPATCH_LEVEL, from the pin's object bag as the pin closes. Gives up the pin's count on
// its channel, then frees the PinContext. The count, not a flag: another filter instance of
// the same channel may still have its pin, and the decoder's standard must stay locked for it.
static VOID NTAPI FreePinContext(PVOID item) {
  PinContext *context = (PinContext *)item;
  LONG remaining;

  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  ASSERT(context != nullptr && context->channel < CHANNEL_COUNT);

  remaining = InterlockedDecrement(&context->device->pin_open[context->channel]);
  ASSERT(remaining >= 0);
  (void)remaining;
  ExFreePoolWithTag(context, CONTEXT_POOL_TAG);
}

// PASSIVE_LEVEL, the pin's Create dispatch, under the pin's control mutex, after its first
// SetDataFormat. Hangs the PinContext on the pin, keeps the accepted format, and gives the pin
// its own descriptor and framing sized for one frame of that format. Returns success,
// STATUS_INSUFFICIENT_RESOURCES, or the framework's failure; on any failure the framework
// frees the pin's bag, which takes back everything done here.
NTSTATUS CreateCapturePin(PKSPIN pin, PIRP irp, ULONG channel) {
  NTSTATUS status = STATUS_SUCCESS;
  PinContext *context;
  DeviceExtension *device;
  PKS_VIDEOINFOHEADER format;
  PKSPIN_DESCRIPTOR_EX descriptor;
  PKSALLOCATOR_FRAMING_EX framing;
  ULONG image_bytes;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(channel < CHANNEL_COUNT);
  (void)irp;

  device = (DeviceExtension *)KsPinGetDevice(pin)->Context;
  context = (PinContext *)ExAllocatePoolWithTag(NonPagedPool, sizeof(PinContext),
                                                CONTEXT_POOL_TAG);
  if (context == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto done;
  }
  RtlZeroMemory(context, sizeof(PinContext));
  context->pin = pin;
  context->device = device;
  context->color_output = 1;
  context->preview_mode = 0;
  // Set before the bag owns the record: its free routine gives back this channel's count.
  context->channel = channel;

  InterlockedIncrement(&device->pin_open[channel]);
  status = KsAddItemToObjectBag(pin->Bag, context, FreePinContext);
  if (!NT_SUCCESS(status)) {
    InterlockedDecrement(&device->pin_open[channel]);
    ExFreePoolWithTag(context, CONTEXT_POOL_TAG);
    goto done;
  }
  pin->Context = context;

  format = SavePinFormat(context);
  if (format == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto done;
  }

  // The descriptor and its framing are shared by every pin of the channel: this pin edits
  // its own copies, freed with it.
  status = KsEdit(pin, &pin->Descriptor, PinPoolTags[channel]);
  if (!NT_SUCCESS(status)) {
    goto done;
  }
  descriptor = (PKSPIN_DESCRIPTOR_EX)pin->Descriptor;
  status = KsEdit(pin, &descriptor->AllocatorFraming, PinPoolTags[channel]);
  if (!NT_SUCCESS(status)) {
    goto done;
  }
  framing = (PKSALLOCATOR_FRAMING_EX)descriptor->AllocatorFraming;
  image_bytes = format->bmiHeader.biSizeImage;
  framing->FramingItem[0].Frames = 6;
  framing->FramingItem[0].PhysicalRange.MinFrameSize = image_bytes;
  framing->FramingItem[0].PhysicalRange.MaxFrameSize = image_bytes;
  framing->FramingItem[0].PhysicalRange.Stepping = 0;
  framing->FramingItem[0].FramingRange.Range.MinFrameSize = image_bytes;
  framing->FramingItem[0].FramingRange.Range.MaxFrameSize = image_bytes;
  framing->FramingItem[0].FramingRange.Range.Stepping = 0;

  pin->StreamHeaderSize = PIN_STREAM_HEADER_BYTES;
done:
  return status;
}

// PASSIVE_LEVEL, the Create dispatch of each channel's pin descriptor.
NTSTATUS NTAPI CreateCapturePin0(PKSPIN pin, PIRP irp) { return CreateCapturePin(pin, irp, 0); }
NTSTATUS NTAPI CreateCapturePin1(PKSPIN pin, PIRP irp) { return CreateCapturePin(pin, irp, 1); }
NTSTATUS NTAPI CreateCapturePin2(PKSPIN pin, PIRP irp) { return CreateCapturePin(pin, irp, 2); }
NTSTATUS NTAPI CreateCapturePin3(PKSPIN pin, PIRP irp) { return CreateCapturePin(pin, irp, 3); }
