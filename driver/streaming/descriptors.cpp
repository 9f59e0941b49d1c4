// The static tables handed to the framework: the device dispatch and descriptor, and per
// channel a filter descriptor with its one capture pin and that pin's allocator framing.
#include "streaming/streaming.h"
#include "acquisition/acquisition.h"
#include "formats/formats.h"

const KSDEVICE_DISPATCH DeviceDispatch = {
    AddDevice,       // Add
    DeviceStart,     // Start
    nullptr,         // PostStart
    nullptr,         // QueryStop
    nullptr,         // CancelStop
    DeviceStop,      // Stop
    nullptr,         // QueryRemove
    nullptr,         // CancelRemove
    nullptr,         // Remove
    nullptr,         // QueryCapabilities
    nullptr,         // SurpriseRemoval
    nullptr,         // QueryPower
    SetDevicePower,  // SetPower
    nullptr,         // QueryInterface
};

// No filter descriptors: the four filter factories are made per device at start.
const KSDEVICE_DESCRIPTOR DeviceDescriptor = {
    &DeviceDispatch,  // Dispatch
    0,                // FilterDescriptorsCount
    nullptr,          // FilterDescriptors
    0,                // Version
};

// The reference GUID of each channel's filter descriptor; filter creation finds its channel
// by it.
const GUID FilterReferenceGuids[CHANNEL_COUNT] = {
    // channel 0: 2A2B4972-385D-40B3-A115-928D1B5A237F
    {0x2A2B4972, 0x385D, 0x40B3, {0xA1, 0x15, 0x92, 0x8D, 0x1B, 0x5A, 0x23, 0x7F}},
    // channel 1: 077122BC-34EA-4411-8E3E-C7C1ED943DA7
    {0x077122BC, 0x34EA, 0x4411, {0x8E, 0x3E, 0xC7, 0xC1, 0xED, 0x94, 0x3D, 0xA7}},
    // channel 2: BB1E47F8-C1D7-49CA-B844-0854DB1816DA
    {0xBB1E47F8, 0xC1D7, 0x49CA, {0xB8, 0x44, 0x08, 0x54, 0xDB, 0x18, 0x16, 0xDA}},
    // channel 3: 9A88C032-C8F7-40E9-983E-73708851309B
    {0x9A88C032, 0xC8F7, 0x40E9, {0x98, 0x3E, 0x73, 0x70, 0x88, 0x51, 0x30, 0x9B}},
};

// "AVS0".."AVS3" as the bytes lie in memory.
const ULONG PinPoolTags[CHANNEL_COUNT] = {
    0x30535641,  // channel 0, "AVS0"
    0x31535641,  // channel 1, "AVS1"
    0x32535641,  // channel 2, "AVS2"
    0x33535641,  // channel 3, "AVS3"
};

static const GUID CaptureCategories[] = {
    {STATIC_KSCATEGORY_VIDEO},    // a video device
    {STATIC_KSCATEGORY_CAPTURE},  // that captures
};

static const KSFILTER_DISPATCH CaptureFilterDispatch = {
    CreateCaptureFilter,  // Create
    nullptr,              // Close
    nullptr,              // Process
    nullptr,              // Reset
};

#define CAPTURE_FRAMING(channel)                                                              \
  {                                                                                           \
    1,                              /* CountItems */                                          \
    0,                              /* PinFlags */                                            \
    {1, 1, 0},                      /* OutputCompression: 1:1 */                              \
    0,                              /* PinWeight */                                           \
    {{                                                                                        \
        {STATIC_KSMEMORY_TYPE_KERNEL_NONPAGED},   /* MemoryType */                            \
        {STATIC_GUID_NULL},                       /* BusType: none */                         \
        0,                                        /* MemoryFlags */                           \
        0,                                        /* BusFlags */                              \
        KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY |                                              \
            KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY, /* Flags */                            \
        2,                                        /* Frames */                                \
        0,                                        /* FileAlignment: none */                   \
        0,                                        /* MemoryTypeWeight */                      \
        {0, 0xFFFFFFFF, 1},                       /* PhysicalRange */                         \
        {{8192, 8192, 1}, 0, 0},                  /* FramingRange with its weights */         \
    }},                                                                                       \
  }

// One record per channel, so that no two pins ever share the record a pin edits.
const KSALLOCATOR_FRAMING_EX CaptureFramings[CHANNEL_COUNT] = {
    CAPTURE_FRAMING(0),  // channel 0
    CAPTURE_FRAMING(1),  // channel 1
    CAPTURE_FRAMING(2),  // channel 2
    CAPTURE_FRAMING(3),  // channel 3
};

#define CAPTURE_PIN_DISPATCH(create)                          \
  {                                                           \
    create,             /* Create */                          \
    nullptr,            /* Close */                           \
    ProcessPin,         /* Process */                         \
    nullptr,            /* Reset */                           \
    SetPinDataFormat,   /* SetDataFormat */                   \
    SetPinDeviceState,  /* SetDeviceState */                  \
    nullptr,            /* Connect */                         \
    nullptr,            /* Disconnect */                      \
    nullptr,            /* Clock */                           \
    nullptr,            /* Allocator */                       \
  }

static const KSPIN_DISPATCH CapturePinDispatch[CHANNEL_COUNT] = {
    CAPTURE_PIN_DISPATCH(CreateCapturePin0),  // channel 0
    CAPTURE_PIN_DISPATCH(CreateCapturePin1),  // channel 1
    CAPTURE_PIN_DISPATCH(CreateCapturePin2),  // channel 2
    CAPTURE_PIN_DISPATCH(CreateCapturePin3),  // channel 3
};

#define CAPTURE_PIN(channel)                                                                  \
  {                                                                                           \
    &CapturePinDispatch[channel], /* Dispatch */                                              \
    nullptr,                      /* AutomationTable */                                       \
    {                                                                                         \
        0,                        /* InterfacesCount: the standard streaming interface */    \
        nullptr,                  /* Interfaces */                                            \
        0,                        /* MediumsCount: the standard medium */                    \
        nullptr,                  /* Mediums */                                               \
        RANGE_COUNT,              /* DataRangesCount */                                       \
        NtscRangeList,            /* DataRanges: NTSC until start reads the mode */           \
        KSPIN_DATAFLOW_OUT,       /* DataFlow */                                              \
        KSPIN_COMMUNICATION_BOTH, /* Communication */                                         \
        &PINNAME_VIDEO_CAPTURE,   /* Category */                                              \
        &PINNAME_VIDEO_CAPTURE,   /* Name */                                                  \
        {0},                      /* Reserved: no constrained ranges */                       \
    },                                                                                        \
    KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY |                                                    \
        KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL, /* Flags */                          \
    1,                            /* InstancesPossible */                                     \
    0,                            /* InstancesNecessary */                                    \
    &CaptureFramings[channel],    /* AllocatorFraming */                                      \
    IntersectPinRange,            /* IntersectHandler */                                      \
  }

// Writable: SelectRangeList points a channel's pin at the standard its mode names.
KSPIN_DESCRIPTOR_EX CapturePinDescriptors[CHANNEL_COUNT] = {
    CAPTURE_PIN(0),  // channel 0
    CAPTURE_PIN(1),  // channel 1
    CAPTURE_PIN(2),  // channel 2
    CAPTURE_PIN(3),  // channel 3
};

#define CAPTURE_FILTER(channel)                                                               \
  {                                                                                           \
    &CaptureFilterDispatch,           /* Dispatch */                                          \
    &FilterAutomationTable,           /* AutomationTable */                                   \
    KSFILTER_DESCRIPTOR_VERSION,      /* Version */                                           \
    0,                                /* Flags */                                             \
    &FilterReferenceGuids[channel],   /* ReferenceGuid */                                     \
    1,                                /* PinDescriptorsCount */                               \
    sizeof(KSPIN_DESCRIPTOR_EX),      /* PinDescriptorSize */                                 \
    &CapturePinDescriptors[channel],  /* PinDescriptors */                                    \
    SIZEOF_ARRAY(CaptureCategories),  /* CategoriesCount */                                   \
    CaptureCategories,                /* Categories */                                        \
    0,                                /* NodeDescriptorsCount */                              \
    sizeof(KSNODE_DESCRIPTOR),        /* NodeDescriptorSize */                                \
    nullptr,                          /* NodeDescriptors */                                   \
    0,                                /* ConnectionsCount: the default topology */            \
    nullptr,                          /* Connections */                                       \
    nullptr,                          /* ComponentId */                                       \
  }

static const KSFILTER_DESCRIPTOR CaptureFilterDescriptorTable[CHANNEL_COUNT] = {
    CAPTURE_FILTER(0),  // channel 0
    CAPTURE_FILTER(1),  // channel 1
    CAPTURE_FILTER(2),  // channel 2
    CAPTURE_FILTER(3),  // channel 3
};

const KSFILTER_DESCRIPTOR *const CaptureFilterDescriptors[CHANNEL_COUNT] = {
    &CaptureFilterDescriptorTable[0],  // channel 0, "z4817ev_chan1"
    &CaptureFilterDescriptorTable[1],  // channel 1, "z4817ev_chan2"
    &CaptureFilterDescriptorTable[2],  // channel 2, "z4817ev_chan3"
    &CaptureFilterDescriptorTable[3],  // channel 3, "z4817ev_chan4"
};
