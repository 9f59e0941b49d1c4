// The framework tests' minidriver (see minidriver.h).
#include "minidriver.h"

#include <atomic>
#include <cstdio>
#include <memory>

namespace minidriver {

extern const KSFILTER_DESCRIPTOR kFilterDescriptor;

namespace {

// A function-local static creates the Probe on first use. Reset swaps in a fresh one and destroys
// the old one, so a Probe reference taken from TheProbe before a Reset must not be used
// afterwards.
std::unique_ptr<Probe>& ProbeSlot() {
  static std::unique_ptr<Probe> probe = std::make_unique<Probe>();
  return probe;
}

// Any value other than the four listed states falls through to "?", so the log stays readable for
// unexpected input.
const char* StateName(KSSTATE state) {
  switch (state) {
    case KSSTATE_STOP:
      return "STOP";
    case KSSTATE_ACQUIRE:
      return "ACQUIRE";
    case KSSTATE_PAUSE:
      return "PAUSE";
    case KSSTATE_RUN:
      return "RUN";
  }
  return "?";
}

struct Context {
  const char* what;
};

// Returns null when the pool allocation fails, and every caller maps that to
// STATUS_INSUFFICIENT_RESOURCES. The label pointer is stored, not copied, so it must outlive the
// context; all callers pass string literals.
PVOID NewContext(const char* what) {
  auto* context =
      static_cast<Context*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Context), kContextTag));
  if (context != nullptr) context->what = what;
  return context;
}

// Has the free-callback shape that KsAddItemToObjectBag takes. The bag calls it when the owning
// object goes away, and the "free ... context" log line lets tests see that teardown happened.
void NTAPI FreeContext(PVOID item) {
  auto* context = static_cast<Context*>(item);
  TheProbe().Log(std::string("free ") + context->what + " context");
  ExFreePoolWithTag(context, kContextTag);
}

// Builds a range that permits exactly one size, because input, minimum and maximum output sizes
// are all width by height. The image size is width*height*bits/8: 320x240 at 16 bits gives 153600
// bytes, and 640x480 at 24 bits gives 921600. That value is used both as SampleSize and
// biSizeImage.
constexpr KS_DATARANGE_VIDEO MakeRange(ULONG fourcc_or_zero, const GUID& subtype, LONG width,
                                       LONG height, WORD bits) {
  ULONG image = static_cast<ULONG>(width * height * bits / 8);
  KS_DATARANGE_VIDEO range{};
  range.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
  range.DataRange.SampleSize = image;
  range.DataRange.MajorFormat = GUID{STATIC_KSDATAFORMAT_TYPE_VIDEO};
  range.DataRange.SubFormat = subtype;
  range.DataRange.Specifier = GUID{STATIC_KSDATAFORMAT_SPECIFIER_VIDEOINFO};
  range.bFixedSizeSamples = 1;
  range.bTemporalCompression = 1;
  range.ConfigCaps.guid = GUID{STATIC_KSDATAFORMAT_SPECIFIER_VIDEOINFO};
  range.ConfigCaps.VideoStandard = KS_AnalogVideo_NTSC_M;
  range.ConfigCaps.InputSize = SIZE{width, height};
  range.ConfigCaps.MinOutputSize = SIZE{width, height};
  range.ConfigCaps.MaxOutputSize = SIZE{width, height};
  range.ConfigCaps.MinFrameInterval = 333667;
  range.ConfigCaps.MaxFrameInterval = 640000000;
  range.VideoInfoHeader.AvgTimePerFrame = 333667;
  range.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  range.VideoInfoHeader.bmiHeader.biWidth = width;
  range.VideoInfoHeader.bmiHeader.biHeight = height;
  range.VideoInfoHeader.bmiHeader.biPlanes = 1;
  range.VideoInfoHeader.bmiHeader.biBitCount = bits;
  range.VideoInfoHeader.bmiHeader.biCompression = fourcc_or_zero;
  range.VideoInfoHeader.bmiHeader.biSizeImage = image;
  return range;
}

// ---- Device -------------------------------------------------------------------------------

NTSTATUS NTAPI AddDevice(PKSDEVICE device) {
  // The context goes into the device's object bag, so its lifetime follows the device rather than
  // this function.
  PVOID context = NewContext("device");
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The device is held acquired only for the bag insertion.
  KsAcquireDevice(device);
  NTSTATUS status = KsAddItemToObjectBag(device->Bag, context, FreeContext);
  KsReleaseDevice(device);
  // If the bag refused the item, it does not own it, so the context is freed here directly to
  // avoid a leak.
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(context, kContextTag);
    return status;
  }
  device->Context = context;
  // Recorded so CreateFilter can later confirm its parent device carries this same context.
  TheProbe().device_context = context;
  TheProbe().Log("device add");
  return STATUS_SUCCESS;
}

// Logs whether the framework already flagged the device as started and whether any resource lists
// arrived. It then creates the filter factory that clients open through kReference.
NTSTATUS NTAPI StartDevice(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST translated,
                     PCM_RESOURCE_LIST untranslated) {
  TheProbe().Log(std::string("device start started=") + (device->Started ? "1" : "0") +
                 (translated == nullptr && untranslated == nullptr ? " no resources" : ""));
  // KSCREATE_ITEM_FREEONSTOP removes the factory's create item at stop, so the next start can
  // create it again. The device descriptor lists no filters, which makes this call the only source
  // of filters.
  return KsCreateFilterFactory(device->FunctionalDeviceObject, &kFilterDescriptor,
                               const_cast<PWSTR>(kReference), nullptr, KSCREATE_ITEM_FREEONSTOP,
                               nullptr, nullptr, nullptr);
}

void NTAPI StopDevice(PKSDEVICE, PIRP) { TheProbe().Log("device stop"); }

void NTAPI SurpriseRemoval(PKSDEVICE, PIRP) { TheProbe().Log("device surprise removal"); }

void NTAPI SetPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  // The two power states are logged as their numeric enum values.
  TheProbe().Log("power " + std::to_string(to) + " from " + std::to_string(from));
}

// Only Add, Start, Stop, SurpriseRemoval and SetPower are handled. The framework supplies default
// handling for every null slot.
const KSDEVICE_DISPATCH kDeviceDispatch = {
    AddDevice,    // Add
    StartDevice,  // Start
    nullptr,      // PostStart
    nullptr,      // QueryStop
    nullptr,      // CancelStop
    StopDevice,   // Stop
    nullptr,      // QueryRemove
    nullptr,      // CancelRemove
    nullptr,      // Remove
    nullptr,      // QueryCapabilities
    SurpriseRemoval,  // SurpriseRemoval
    nullptr,      // QueryPower
    SetPower,     // SetPower
    nullptr,      // QueryInterface
};

// Zero filter descriptors, because the factory is made at start time instead.
const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 0, nullptr,
                                               KSDEVICE_DESCRIPTOR_VERSION};

// ---- Filter -------------------------------------------------------------------------------

NTSTATUS NTAPI CreateFilter(PKSFILTER filter, PIRP irp) {
  // Rejects the create unless the framework resolves this IRP to the filter being created.
  if (KsGetFilterFromIrp(irp) != filter) return STATUS_UNSUCCESSFUL;
  PVOID context = NewContext("filter");
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, FreeContext);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(context, kContextTag);
    return status;
  }
  filter->Context = context;
  TheProbe().filter_context = context;
  // Prints "ours" only if the parent device's context is the one AddDevice stored, which checks
  // the device-to-filter link.
  TheProbe().Log(std::string("filter create device=") +
                 (KsFilterGetDevice(filter)->Context == TheProbe().device_context ? "ours" : "?"));
  return STATUS_SUCCESS;
}

const KSFILTER_DISPATCH kFilterDispatch = {CreateFilter, nullptr, nullptr, nullptr};

// Fails unless the IRP's filter is the one CreateFilter last recorded. It returns the probe's
// stored value with the manual flag and reports one KSPROPERTY_VIDEOPROCAMP_S as the bytes
// written.
NTSTATUS NTAPI GetValue(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (filter == nullptr || filter->Context != TheProbe().filter_context) return STATUS_UNSUCCESSFUL;
  static_cast<PKSPROPERTY_VIDEOPROCAMP_S>(data)->Value = TheProbe().value;
  static_cast<PKSPROPERTY_VIDEOPROCAMP_S>(data)->Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  irp->IoStatus.Information = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
  return STATUS_SUCCESS;
}

// The bounds are inclusive, as in kValueRange. An out-of-range value returns
// STATUS_INVALID_PARAMETER and leaves the stored value unchanged.
NTSTATUS NTAPI SetValue(PIRP irp, PKSIDENTIFIER, PVOID data) {
  if (KsGetFilterFromIrp(irp) == nullptr) return STATUS_UNSUCCESSFUL;
  LONG value = static_cast<PKSPROPERTY_VIDEOPROCAMP_S>(data)->Value;
  if (value < kValueMin || value > kValueMax) return STATUS_INVALID_PARAMETER;
  TheProbe().value = value;
  return STATUS_SUCCESS;
}

// Read-only item 1 has no set handler. It always returns the same constant in a ULONG.
NTSTATUS NTAPI GetFixed(PIRP irp, PKSIDENTIFIER, PVOID data) {
  *static_cast<ULONG*>(data) = 0x4B53;
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

// A modify method that works on the caller's two-ULONG buffer. The second slot receives twice the
// first: input 21 yields 42, and input 0x80000000 wraps to 0 in unsigned arithmetic.
NTSTATUS NTAPI Double(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  // Only filter-level calls with method id 0 are accepted. A call the framework ties to a pin is
  // refused.
  if (filter == nullptr || KsGetPinFromIrp(irp) != nullptr || request->Id != 0) {
    return STATUS_UNSUCCESSFUL;
  }
  auto* values = static_cast<ULONG*>(data);
  values[1] = values[0] * 2;
  irp->IoStatus.Information = 2 * sizeof(ULONG);
  return STATUS_SUCCESS;
}

// Stepping delta 1, reserved 0, and the inclusive bounds that SetValue also enforces.
const KSPROPERTY_STEPPING_LONG kValueRange[] = {{1, 0, {{kValueMin, kValueMax}}}};
const LONG kValueDefaults[] = {kValueDefault};

// Clients querying basic support get two members: the stepping range, and a single value flagged
// as the default.
const KSPROPERTY_MEMBERSLIST kValueMembers[] = {
    {{KSPROPERTY_MEMBER_RANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, kValueRange},
    {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, kValueDefaults},
};

// Describes the property as a general-typed VT_I4 so basic-support queries can report its type
// along with kValueMembers.
const KSPROPERTY_VALUES kValueValues = {
    {STATICGUIDOF(KSPROPTYPESETID_General), VT_I4, 0}, SIZEOF_ARRAY(kValueMembers), kValueMembers};

DEFINE_KSPROPERTY_TABLE(kPropertyItems){
    // Item 0 requires the full KSPROPERTY_VIDEOPROCAMP_S for both the request and the data, so
    // GetValue and SetValue can cast the data without further size checks.
    DEFINE_KSPROPERTY_ITEM(0, GetValue, sizeof(KSPROPERTY_VIDEOPROCAMP_S), sizeof(KSPROPERTY_VIDEOPROCAMP_S),
                           SetValue, &kValueValues, 0, nullptr, nullptr, 0),
    DEFINE_KSPROPERTY_ITEM(1, GetFixed, sizeof(KSPROPERTY), sizeof(ULONG), nullptr, nullptr, 0,
                           nullptr, nullptr, 0),
};

DEFINE_KSPROPERTY_SET_TABLE(kPropertySets){
    DEFINE_KSPROPERTY_SET(&kPropertySet, SIZEOF_ARRAY(kPropertyItems), kPropertyItems, 0, nullptr),
};

DEFINE_KSMETHOD_TABLE(kMethodItems){
    // The data must hold at least two ULONGs, which is the extent that Double reads and writes.
    DEFINE_KSMETHOD_ITEM(0, KSMETHOD_TYPE_MODIFY, Double, sizeof(KSMETHOD), 2 * sizeof(ULONG),
                         nullptr),
};

DEFINE_KSMETHOD_SET_TABLE(kMethodSets){
    DEFINE_KSMETHOD_SET(&kMethodSet, SIZEOF_ARRAY(kMethodItems), kMethodItems, 0, nullptr),
};

// The filter exposes properties and methods but no events.
DEFINE_KSAUTOMATION_TABLE(kFilterAutomation){
    DEFINE_KSAUTOMATION_PROPERTIES(kPropertySets),
    DEFINE_KSAUTOMATION_METHODS(kMethodSets),
    DEFINE_KSAUTOMATION_EVENTS_NULL,
};

// ---- Pin ----------------------------------------------------------------------------------

NTSTATUS NTAPI SetDataFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM,
                       const KSDATARANGE* range, const KSATTRIBUTE_LIST*) {
  PKSFILTER filter = KsPinGetParentFilter(pin);
  // The range is identified by its address, so this only matches pointers into kRanges.
  const char* which = range == &kRangeUyvy.DataRange    ? "uyvy"
                      : range == &kRangeRgb24.DataRange ? "rgb24"
                                                        : "?";
  TheProbe().Log(std::string("format old=") + (old_format == nullptr ? "none" : "some") +
                 " context=" + (pin->Context == filter->Context ? "filter" : "other") +
                 " range=" + which);
  // fail_format lets a test force the format change to fail before any size check.
  if (TheProbe().fail_format) return STATUS_NO_MATCH;
  // The connection format must be at least kFormatSize, the size that Intersect produces.
  if (pin->ConnectionFormat->FormatSize < kFormatSize) return STATUS_NO_MATCH;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI CreatePin(PKSPIN pin, PIRP irp) {
  if (KsGetPinFromIrp(irp) != pin) return STATUS_UNSUCCESSFUL;
  PKSFILTER filter = KsPinGetParentFilter(pin);
  // Logged before pin->Context is replaced, so the test sees the context the framework gave the
  // new pin.
  TheProbe().Log(std::string("pin create context=") +
                 (pin->Context == filter->Context ? "filter" : "other"));
  PVOID context = NewContext("pin");
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = KsAddItemToObjectBag(pin->Bag, context, FreeContext);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(context, kContextTag);
    return status;
  }
  pin->Context = context;
  // The pin starts out sharing the constant kPinDescriptors. KsEdit gives this pin its own
  // descriptor copy first, and then its own framing copy. The descriptor must be copied first
  // because the framing pointer lives inside it.
  status = KsEdit(pin, &pin->Descriptor, kDescriptorTag);
  if (NT_SUCCESS(status)) {
    auto* descriptor = const_cast<PKSPIN_DESCRIPTOR_EX>(pin->Descriptor);
    status = KsEdit(pin, &descriptor->AllocatorFraming, kDescriptorTag);
  }
  if (!NT_SUCCESS(status)) return status;
  auto* framing = const_cast<PKSALLOCATOR_FRAMING_EX>(pin->Descriptor->AllocatorFraming);
  // Raises this pin's frame count above the 2 in kFraming without touching the shared table.
  framing->FramingItem[0].Frames = 6;
  // Makes room after each stream header for the KS_FRAME_INFO that Process fills.
  pin->StreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
  TheProbe().pin_context = context;
  TheProbe().pin = pin;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ClosePin(PKSPIN, PIRP) {
  TheProbe().Log("pin close");
  return STATUS_SUCCESS;
}

// Each transition is logged first. If fail_step is set and both ends match, the configured
// fail_status is returned instead of success.
NTSTATUS NTAPI SetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  Probe& probe = TheProbe();
  probe.Log(std::string("state ") + StateName(from) + "->" + StateName(to));
  if (probe.fail_step && probe.fail_to == to && probe.fail_from == from) return probe.fail_status;
  // With step_delay set, processing is kicked and the state step is held open. This lets tests
  // watch Process run while a transition is still in progress. A negative interval is a relative
  // wait for KeDelayExecutionThread.
  if (probe.step_delay > 0) {
    KsPinAttemptProcessing(pin, TRUE);
    LARGE_INTEGER interval;
    interval.QuadPart = -probe.step_delay;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    probe.Log("step end");
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI Process(PKSPIN pin) {
  Probe& probe = TheProbe();
  if (probe.step_delay > 0) probe.Log("process");
  {
    std::lock_guard guard(probe.lock);
    // in_process counts callers currently inside Process, and max_in_process keeps its peak, which
    // shows whether the framework ever overlapped calls.
    probe.process_calls += 1;
    probe.in_process += 1;
    probe.max_in_process = std::max(probe.max_in_process, probe.in_process);
    // The framework may be stepping the state beside this call.
    probe.process_states.push_back(
        std::atomic_ref(pin->DeviceState).load(std::memory_order_relaxed));
    probe.process_threads.push_back(std::this_thread::get_id());
    probe.process_irqls.push_back(KeGetCurrentIrql());
  }
  if (probe.process_delay > 0) {
    LARGE_INTEGER interval;
    interval.QuadPart = -probe.process_delay;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  // The default is STATUS_PENDING, which tells the framework to wait for more data or another
  // trigger.
  NTSTATUS status = STATUS_PENDING;
  PKSSTREAM_POINTER pointer = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  bool deliver = false;
  LONGLONG picture = 0;
  {
    std::lock_guard guard(probe.lock);
    // A frame is consumed only when a locked leading-edge pointer exists and the probe has frames
    // left. Picture numbers then increase by one per delivered frame.
    if (pointer != nullptr && probe.frames_available > 0) {
      probe.frames_available -= 1;
      picture = probe.next_picture++;
      deliver = true;
    }
  }
  // hold_delay keeps the stream pointer locked for a while, even when no frame will be delivered.
  if (pointer != nullptr && probe.hold_delay > 0) {
    LARGE_INTEGER interval;
    interval.QuadPart = -probe.hold_delay;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  if (deliver) {
    PKSSTREAM_HEADER header = pointer->StreamHeader;
    // At most 16 bytes are written: an 8192-byte frame gets 16, and a 10-byte frame gets all 10.
    ULONG used = header->FrameExtent < 16 ? header->FrameExtent : 16;
    switch (probe.write) {
      // The write mode chooses where the fill goes. Mapping uses the stream pointer's output
      // offset, and ClientAddress uses the header's Data pointer.
      case Probe::Write::Mapping:
        memset(pointer->OffsetOut.Data, static_cast<int>(picture), used);
        break;
      case Probe::Write::ClientAddress:
        memset(header->Data, static_cast<int>(picture), used);
        break;
      case Probe::Write::ClientAddressMiddle:
        memset(static_cast<uint8_t*>(header->Data) + header->FrameExtent / 2,
               static_cast<int>(picture), used);
        break;
      case Probe::Write::PastRemaining:
        memset(pointer->OffsetOut.Data, static_cast<int>(picture), pointer->OffsetOut.Remaining + 1);
        break;
    }
    header->DataUsed = used;
    // Presentation times start at zero: picture 1 gets time 0 and picture 3 gets 2*333667.
    header->PresentationTime.Time = (picture - 1) * 333667;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = 333667;
    header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    auto* info = reinterpret_cast<PKS_FRAME_INFO>(header + 1);
    // The frame info is filled only if this pin reserved room for it and the buffer's own extended
    // header claims exactly that size.
    if (pin->StreamHeaderSize >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO) &&
        info->ExtendedHeaderSize == sizeof(KS_FRAME_INFO)) {
      info->PictureNumber = picture;
      info->DropCount = 0;
      info->dwFrameFlags = 0;
    }
    // Ejecting completes the frame and returns success. Otherwise the frame stays at the leading
    // edge and the call stays pending.
    KsStreamPointerUnlock(pointer, probe.eject ? TRUE : FALSE);
    status = probe.eject ? STATUS_SUCCESS : STATUS_PENDING;
  } else if (pointer != nullptr) {
    // With no frame to give, the pointer is released unmoved. success_without_frame lets a test
    // see how the framework treats success when no data was produced.
    KsStreamPointerUnlock(pointer, FALSE);
    if (probe.success_without_frame) status = STATUS_SUCCESS;
  }
  // This guard lives until return, so the decrement happens under the same lock that guarded the
  // increment.
  std::lock_guard guard(probe.lock);
  probe.in_process -= 1;
  return status;
}

// The client range must be one of ours byte for byte in its configuration capabilities; the
// format is our range's head with the client's video info header.
NTSTATUS NTAPI Intersect(PVOID context, PIRP irp, PKSP_PIN, PKSDATARANGE client, PKSDATARANGE mine,
                   ULONG size, PVOID data, PULONG data_size) {
  {
    // Every call's buffer size is recorded before any check, including size-zero queries and calls
    // rejected later.
    std::lock_guard guard(TheProbe().lock);
    TheProbe().intersect_sizes.push_back(size);
  }
  // For a pin's intersect handler the context is the filter, and the handler insists it matches
  // the IRP's filter.
  if (context != KsGetFilterFromIrp(irp)) return STATUS_UNSUCCESSFUL;
  // Client ranges too short to be video ranges are refused before being cast.
  if (client->FormatSize < sizeof(KS_DATARANGE_VIDEO)) return STATUS_NO_MATCH;
  auto* client_video = reinterpret_cast<PKS_DATARANGE_VIDEO>(client);
  auto* my_video = reinterpret_cast<PKS_DATARANGE_VIDEO>(mine);
  if (memcmp(&client_video->ConfigCaps, &my_video->ConfigCaps, sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) !=
      0) {
    return STATUS_NO_MATCH;
  }
  // A size of zero is a size query. It reports kFormatSize with STATUS_BUFFER_OVERFLOW and writes
  // nothing.
  if (size == 0) {
    *data_size = kFormatSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (size < kFormatSize) return STATUS_BUFFER_TOO_SMALL;
  auto* format = static_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(data);
  // The format head (major, sub and specifier) comes from our range, with FormatSize then
  // overwritten to kFormatSize. The video info header comes from the client.
  memcpy(&format->DataFormat, mine, sizeof(KSDATAFORMAT));
  format->DataFormat.FormatSize = kFormatSize;
  memcpy(&format->VideoInfoHeader, &client_video->VideoInfoHeader, sizeof(KS_VIDEOINFOHEADER));
  *data_size = kFormatSize;
  return STATUS_SUCCESS;
}

// The pin handles create, close, processing, format and state changes, and leaves the other slots
// to framework defaults.
const KSPIN_DISPATCH kPinDispatch = {
    CreatePin,       // Create
    ClosePin,        // Close
    Process,         // Process
    nullptr,         // Reset
    SetDataFormat,   // SetDataFormat
    SetDeviceState,  // SetDeviceState
    nullptr,         // Connect
    nullptr,         // Disconnect
    nullptr,         // Clock
    nullptr,         // Allocator
};

// The order here is the order clients enumerate the ranges in.
const PKSDATARANGE kRanges[] = {
    const_cast<PKSDATARANGE>(&kRangeUyvy.DataRange),
    const_cast<PKSDATARANGE>(&kRangeRgb24.DataRange),
};

// A single framing item asks for two frames of exactly 8192 bytes in non-paged system memory. The
// preferences-only flag does not force those numbers on the allocator.
const KSALLOCATOR_FRAMING_EX kFraming = {
    1,          // CountItems
    0,          // PinFlags
    {1, 1, 0},  // OutputCompression
    0,          // PinWeight
    {{
        {STATIC_KSMEMORY_TYPE_KERNEL_NONPAGED},  // MemoryType
        {STATIC_KS_TYPE_DONT_CARE},              // BusType
        0,                                       // MemoryFlags
        0,                                       // BusFlags
        KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY,
        2,                              // Frames
        0,                              // FileAlignment
        0,                              // MemoryTypeWeight
        {0, 0xFFFFFFFF, 1},             // PhysicalRange
        {{8192, 8192, 1}, 0, 0},        // FramingRange
    }},
};

const GUID kPinCategory = {STATIC_PINNAME_VIDEO_CAPTURE};

const KSPIN_DESCRIPTOR_EX kPinDescriptors[] = {{
    &kPinDispatch,  // Dispatch
    nullptr,        // AutomationTable
    {
        DEFINE_KSPIN_DEFAULT_INTERFACES,  // Interfaces
        DEFINE_KSPIN_DEFAULT_MEDIUMS,     // Mediums
        SIZEOF_ARRAY(kRanges),            // DataRangesCount
        kRanges,                          // DataRanges
        KSPIN_DATAFLOW_OUT,               // DataFlow
        KSPIN_COMMUNICATION_BOTH,         // Communication
        &kPinCategory,                    // Category
        &kPinCategory,                    // Name
        {0},                              // Reserved
    },
    KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY | KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL,
    1,           // InstancesPossible
    0,           // InstancesNecessary
    &kFraming,   // AllocatorFraming
    Intersect,   // IntersectHandler
}};

// Registered under both categories, so the filter enumerates as a video capture device.
const GUID kCategories[] = {{STATIC_KSCATEGORY_VIDEO}, {STATIC_KSCATEGORY_CAPTURE}};
const GUID kReferenceGuid = {0x2A2B4972, 0x385D, 0x40B3, {0xA1, 0x15, 0x92, 0x8D, 0x1B, 0x5A, 0x23, 0x7F}};

}  // namespace

// Defined outside the anonymous namespace so code outside this file can name the sets.
const GUID kPropertySet = {0x5B1D0A61, 0x71C2, 0x4E0B, {0x9A, 0x11, 0x30, 0x52, 0x7E, 0x44, 0x01, 0x0C}};
const GUID kMethodSet = {0x5B1D0A62, 0x71C2, 0x4E0B, {0x9A, 0x11, 0x30, 0x52, 0x7E, 0x44, 0x01, 0x0C}};

// The subtype and the compression field describe the same format. This 320x240, 16-bit range is
// the first one offered.
const KS_DATARANGE_VIDEO kRangeUyvy =
    MakeRange(0x59565955, GUID{0x59565955, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}},
              320, 240, 16);
// Compression 0 paired with the RGB24 subtype makes this a 640x480, 24-bit uncompressed range.
const KS_DATARANGE_VIDEO kRangeRgb24 =
    MakeRange(0, GUID{STATIC_KSDATAFORMAT_SUBTYPE_RGB24}, 640, 480, 24);

// The filter carries one output pin, the property and method tables, the two categories, no nodes,
// and default connections.
DEFINE_KSFILTER_DESCRIPTOR(kFilterDescriptor){
    &kFilterDispatch,                                  // Dispatch
    &kFilterAutomation,                                // AutomationTable
    KSFILTER_DESCRIPTOR_VERSION,                       // Version
    0,                                                 // Flags
    &kReferenceGuid,                                   // ReferenceGuid
    DEFINE_KSFILTER_PIN_DESCRIPTORS(kPinDescriptors),  // pin descriptors
    DEFINE_KSFILTER_CATEGORIES(kCategories),           // categories
    DEFINE_KSFILTER_NODE_DESCRIPTORS_NULL,             // nodes
    DEFINE_KSFILTER_DEFAULT_CONNECTIONS,               // connections
    nullptr,                                           // ComponentId
};

Probe& TheProbe() { return *ProbeSlot(); }

void Reset() { ProbeSlot() = std::make_unique<Probe>(); }

// Passes the device descriptor to the framework, which then calls AddDevice for each device.
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  return KsInitializeDriver(DriverObject, RegistryPath, &kDeviceDescriptor);
}

}  // namespace minidriver
