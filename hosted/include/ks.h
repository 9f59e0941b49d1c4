// Hosted kernel streaming interface: the objects, descriptors, request records and services of
// the streaming framework that the driver and its clients use, under the framework's names,
// with the framework's field names and x86-64 sizes (pinned at the end of this file). The
// framework itself lives in hosted/ks.
#pragma once

#include <ntddk.h>
#include <guiddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- GUID plumbing ------------------------------------------------------------------------
// Each GUID comes as STATIC_<name> (its values, usable in static initialisers) and as <name>
// (an object, declared here and defined where <ksguid.h> was included first).

#ifndef DEFINE_GUIDEX
#define DEFINE_GUIDEX(name) EXTERN_C const GUID name
#endif
#ifndef STATICGUIDOF
// Pastes STATIC_ onto the name, so STATICGUIDOF(KSCATEGORY_CAPTURE) gives the twelve values of
// STATIC_KSCATEGORY_CAPTURE, which a braced static initialiser can use where the GUID object
// cannot.
#define STATICGUIDOF(guid) STATIC_##guid
#endif
// The text argument is dropped. Only an extern const GUID declaration of the name remains, so the
// object itself has to be defined in some other translation unit.
#define DEFINE_GUIDSTRUCT(guid_text, name) DEFINE_GUIDEX(name)
// The identity, so each "#define X DEFINE_GUIDNAMED(X)" below makes X expand to itself; the
// preprocessor does not expand a macro again inside its own expansion, so X reaches the declared
// object.
#define DEFINE_GUIDNAMED(name) name

#ifndef FIELD_OFFSET
// Narrows offsetof's size_t to LONG, so offsets come out as signed 32-bit values.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#endif

#ifndef SIZEOF_ARRAY
// Counts elements only when given a real array, as in three KSPROPERTY_ITEMs: 216 / 72 = 3. Given
// a pointer, it divides the pointer's size by the element size and gives a wrong count without any
// error.
#define SIZEOF_ARRAY(array) (sizeof(array) / sizeof((array)[0]))
#endif

#define STATIC_GUID_NULL 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00
// The wildcard and don't-care names further down all expand to this object or to its STATIC_
// values.
DEFINE_GUIDSTRUCT("00000000-0000-0000-0000-000000000000", GUID_NULL);
#define GUID_NULL DEFINE_GUIDNAMED(GUID_NULL)

// Status codes the framework reports that the kernel header does not already name.
#ifndef STATUS_DEVICE_NOT_READY
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#endif
#ifndef STATUS_INVALID_DEVICE_STATE
// Each of these is guarded by #ifndef, so a value the kernel header already defines is kept and
// these lines are skipped.
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#endif
#ifndef STATUS_OBJECT_NAME_COLLISION
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#endif
#ifndef STATUS_NOT_FOUND
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#endif
#ifndef STATUS_INVALID_BUFFER_SIZE
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206L)
#endif

// ---- States and identifiers ---------------------------------------------------------------

typedef enum {
  // Held in KSPIN::ResetState; BEGIN is 0 and END is 1.
  KSRESET_BEGIN,
  KSRESET_END
} KSRESET;

// Values rise from STOP (0) through ACQUIRE and PAUSE to RUN (3). A pin holds both DeviceState and
// ClientState, and a SetDeviceState handler receives the target state and the previous one.
typedef enum {
  KSSTATE_STOP,
  KSSTATE_ACQUIRE,
  KSSTATE_PAUSE,
  KSSTATE_RUN
} KSSTATE, *PKSSTATE;

typedef struct {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;

// The four levels rise in value: LOW, NORMAL, HIGH, then EXCLUSIVE, which is the all-ones ULONG.
#define KSPRIORITY_LOW 0x00000001
#define KSPRIORITY_NORMAL 0x40000000
#define KSPRIORITY_HIGH 0x80000000
#define KSPRIORITY_EXCLUSIVE 0xFFFFFFFF

// The head of every property, method and event request: which set, which item, what to do.
typedef struct {
  // The LONGLONG arm forces 8-byte alignment. A 16-byte GUID plus Id and Flags makes 24 bytes,
  // which is pinned at the end of this file.
  union {
    struct {
      GUID Set;
      ULONG Id;
      ULONG Flags;
    };
    LONGLONG Alignment;
  };
} KSIDENTIFIER, *PKSIDENTIFIER;

// Properties, methods and events share one request layout, so a PFNKSHANDLER's Request can point
// at any of them. Flags is read with the KSPROPERTY_TYPE_* or KSMETHOD_TYPE_* values, depending on
// which kind it is.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;

#define KSMETHOD_TYPE_NONE 0x00000000
#define KSMETHOD_TYPE_READ 0x00000001
#define KSMETHOD_TYPE_WRITE 0x00000002
#define KSMETHOD_TYPE_MODIFY 0x00000003
#define KSMETHOD_TYPE_SOURCE 0x00000004
// SEND has the same value as READ (1), so Flags cannot tell the two apart.
#define KSMETHOD_TYPE_SEND 0x00000001
// These two share their bits (0x100, 0x200) with the property flags of the same names, and
// TOPOLOGY is bit 28 in both lists.
#define KSMETHOD_TYPE_SETSUPPORT 0x00000100
#define KSMETHOD_TYPE_BASICSUPPORT 0x00000200
#define KSMETHOD_TYPE_TOPOLOGY 0x10000000

// Each property flag is a single distinct bit, from 0x1 up to 0x10000, plus bit 28, so flags are
// tested with bitwise AND.
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET 0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET 0x00001000
#define KSPROPERTY_TYPE_SERIALIZERAW 0x00002000
#define KSPROPERTY_TYPE_UNSERIALIZERAW 0x00004000
#define KSPROPERTY_TYPE_SERIALIZESIZE 0x00008000
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

// A property request followed by a node number: 24 + 4 + 4 = 32 bytes, so Reserved keeps the size
// a multiple of the 8-byte alignment.
typedef struct {
  KSPROPERTY Property;
  ULONG NodeId;
  ULONG Reserved;
} KSP_NODE, *PKSP_NODE;

// The method counterpart of KSP_NODE, with the same 32-byte layout.
typedef struct {
  KSMETHOD Method;
  ULONG NodeId;
  ULONG Reserved;
} KSM_NODE, *PKSM_NODE;

// ---- Property descriptions (basic support) ------------------------------------------------

// The variant types that property descriptions name.
enum VARENUM {
  // Only a subset of variant codes is named here, and the values are not consecutive (VT_BOOL is
  // 11, VT_I1 is 16). Do not renumber them.
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BOOL = 11,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21
};

#define STATIC_KSPROPTYPESETID_General \
  0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("97E99BA0-BDEA-11CF-A5D6-28DB04C10000", KSPROPTYPESETID_General);
#define KSPROPTYPESETID_General DEFINE_GUIDNAMED(KSPROPTYPESETID_General)

// 8 bytes; KSPIN::AttributeList and the OldAttributeList argument of the set-data-format callback
// point at one of these.
typedef struct {
  ULONG Size;
  ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

// PropTypeSet takes KSIDENTIFIER's 8-byte alignment and starts at offset 8, after two ULONGs: 8 +
// 24 + 4 + 4 = 40 bytes, pinned below.
typedef struct {
  ULONG AccessFlags;
  ULONG DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;

// Plain numbers, not separate bits: VALUES (3) equals RANGES | STEPPEDRANGES, so compare these for
// equality instead of masking them.
#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003

// Single bits 1, 2 and 4, which can be combined in one field.
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM 0x00000004

// Four ULONGs, 16 bytes, pinned below.
typedef struct {
  ULONG MembersFlags;
  ULONG MembersSize;
  ULONG MembersCount;
  ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

// Signed and unsigned views of the same 8 bytes. A SignedMinimum of -1 reads as an UnsignedMinimum
// of 0xFFFFFFFF, so handlers must pick the view that matches the property's type.
typedef union {
  struct {
    LONG SignedMinimum;
    LONG SignedMaximum;
  };
  struct {
    ULONG UnsignedMinimum;
    ULONG UnsignedMaximum;
  };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

// The 64-bit version of the same overlay: two LONGLONGs, 16 bytes.
typedef union {
  struct {
    LONGLONG SignedMinimum;
    LONGLONG SignedMaximum;
  };
  struct {
    ULONGLONG UnsignedMinimum;
    ULONGLONG UnsignedMaximum;
  };
} KSPROPERTY_BOUNDS_LONGLONG, *PKSPROPERTY_BOUNDS_LONGLONG;

// SteppingDelta and Reserved (4 + 4) followed by the 8-byte bounds makes 16 bytes, pinned below.
typedef struct {
  ULONG SteppingDelta;
  ULONG Reserved;
  KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

// An 8-byte delta and 16-byte bounds, 24 bytes in all; this type has no Reserved field.
typedef struct {
  ULONGLONG SteppingDelta;
  KSPROPERTY_BOUNDS_LONGLONG Bounds;
} KSPROPERTY_STEPPING_LONGLONG, *PKSPROPERTY_STEPPING_LONGLONG;

// ---- Categories ---------------------------------------------------------------------------

#define STATIC_KSCATEGORY_CAPTURE \
  0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
// DEFINE_KSFILTER_CATEGORY(KSCATEGORY_CAPTURE) turns this object into a count of 1 plus its
// address in a filter descriptor.
DEFINE_GUIDSTRUCT("65E8773D-8F56-11D0-A3B9-00A0C9223196", KSCATEGORY_CAPTURE);
#define KSCATEGORY_CAPTURE DEFINE_GUIDNAMED(KSCATEGORY_CAPTURE)

// Four ULONGs, 16 bytes; a filter descriptor points at an array of these together with
// ConnectionsCount.
typedef struct {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

// Four 16-byte GUIDs plus two ULONGs, 72 bytes.
typedef struct {
  GUID Manufacturer;
  GUID Product;
  GUID Component;
  GUID Name;
  ULONG Version;
  ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;

// ---- Pins: interfaces, mediums, data formats, connection ----------------------------------

typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;
// Both are KSIDENTIFIERs (Set, Id, Flags, 24 bytes), and KSPIN_CONNECT opens with one of each.
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

#define STATIC_KSINTERFACESETID_Standard \
  0x1A8766A0, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("1A8766A0-62CE-11CF-A5D6-28DB04C10000", KSINTERFACESETID_Standard);
#define KSINTERFACESETID_Standard DEFINE_GUIDNAMED(KSINTERFACESETID_Standard)

typedef enum {
  // Numbered from 0: STANDARD_STREAMING 0, LOOPED_STREAMING 1, CONTROL 2.
  KSINTERFACE_STANDARD_STREAMING,
  KSINTERFACE_STANDARD_LOOPED_STREAMING,
  KSINTERFACE_STANDARD_CONTROL
} KSINTERFACE_STANDARD;

#define STATIC_KSMEDIUMSETID_Standard \
  0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("4747B320-62CE-11CF-A5D6-28DB04C10000", KSMEDIUMSETID_Standard);
#define KSMEDIUMSETID_Standard DEFINE_GUIDNAMED(KSMEDIUMSETID_Standard)

#define KSMEDIUM_TYPE_ANYINSTANCE 0
// Has the same value, 0, as ANYINSTANCE.
#define KSMEDIUM_STANDARD_DEVIO KSMEDIUM_TYPE_ANYINSTANCE

#define STATIC_KSPROPSETID_Pin \
  0x8C134960, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("8C134960-51AD-11CF-878A-94F801C10000", KSPROPSETID_Pin);
#define KSPROPSETID_Pin DEFINE_GUIDNAMED(KSPROPSETID_Pin)

// Ids count up from 0 in the order written: CINSTANCES 0, DATARANGES 3, CATEGORY 11, NAME 12,
// PROPOSEDATAFORMAT 14. Adding or moving an entry renumbers every entry after it.
typedef enum {
  KSPROPERTY_PIN_CINSTANCES,
  KSPROPERTY_PIN_CTYPES,
  KSPROPERTY_PIN_DATAFLOW,
  KSPROPERTY_PIN_DATARANGES,
  KSPROPERTY_PIN_DATAINTERSECTION,
  KSPROPERTY_PIN_INTERFACES,
  KSPROPERTY_PIN_MEDIUMS,
  KSPROPERTY_PIN_COMMUNICATION,
  KSPROPERTY_PIN_GLOBALCINSTANCES,
  KSPROPERTY_PIN_NECESSARYINSTANCES,
  KSPROPERTY_PIN_PHYSICALCONNECTION,
  KSPROPERTY_PIN_CATEGORY,
  KSPROPERTY_PIN_NAME,
  KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
  KSPROPERTY_PIN_PROPOSEDATAFORMAT
} KSPROPERTY_PIN;

// A property request followed by a pin id: 24 + 4 + 4 = 32 bytes, pinned below.
typedef struct {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
} KSP_PIN, *PKSP_PIN;

// The all-ones ULONG, 0xFFFFFFFF.
#define KSINSTANCE_INDETERMINATE ((ULONG)-1)

typedef struct {
  ULONG PossibleCount;
  ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;

// Starts at 1, so IN is 1 and OUT is 2, and a zeroed field matches neither.
typedef enum {
  KSPIN_DATAFLOW_IN = 1,
  KSPIN_DATAFLOW_OUT
} KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

#define KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION 0
// Each flag is 1 shifted by its bit number: TEMPORAL_COMPRESSION is 1, both ATTRIBUTES flags are 2
// (one bit, used by formats and ranges alike), and REQUIRED_ATTRIBUTES is 4.
#define KSDATAFORMAT_TEMPORAL_COMPRESSION (1 << KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION)
#define KSDATAFORMAT_BIT_ATTRIBUTES 1
#define KSDATAFORMAT_ATTRIBUTES (1 << KSDATAFORMAT_BIT_ATTRIBUTES)
#define KSDATARANGE_BIT_ATTRIBUTES 1
#define KSDATARANGE_ATTRIBUTES (1 << KSDATARANGE_BIT_ATTRIBUTES)
#define KSDATARANGE_BIT_REQUIRED_ATTRIBUTES 2
#define KSDATARANGE_REQUIRED_ATTRIBUTES (1 << KSDATARANGE_BIT_REQUIRED_ATTRIBUTES)

// The head of every data format and data range: its size and its three GUIDs.
typedef union {
  struct {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
  };
  // The LONGLONG arm raises the alignment to 8 without changing the size: four ULONGs (16) plus
  // three GUIDs (48) makes 64. Formats and ranges share this head, so a longer format or range
  // cast to PKSDATARANGE exposes its first 64 bytes.
  LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

#define KSATTRIBUTE_REQUIRED 0x00000001

// 4 + 4 + 16 = 24 bytes.
typedef struct {
  ULONG Size;
  ULONG Flags;
  GUID Attribute;
} KSATTRIBUTE, *PKSATTRIBUTE;

typedef struct {
  // Count gives how many pointers Attributes holds; it is an array of pointers, not an array of
  // structs.
  ULONG Count;
  PKSATTRIBUTE *Attributes;
} KSATTRIBUTE_LIST, *PKSATTRIBUTE_LIST;

typedef enum {
  // Numbered 0 (NONE) to 4 (BRIDGE), in the order written.
  KSPIN_COMMUNICATION_NONE,
  KSPIN_COMMUNICATION_SINK,
  KSPIN_COMMUNICATION_SOURCE,
  KSPIN_COMMUNICATION_BOTH,
  KSPIN_COMMUNICATION_BRIDGE
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

// A pin creation request; the data format follows it directly.
typedef struct {
  // Interface (24) and Medium (24) then PinId at 48. HANDLE needs 8-byte alignment, so 4 bytes of
  // padding put PinToHandle at 56 and Priority at 64, for 72 bytes. A data format that follows
  // directly therefore starts at byte 72.
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  HANDLE PinToHandle;
  KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;

// The older form returns its result through Data and has no size arguments.
typedef NTSTATUS (NTAPI *PFNKSINTERSECTHANDLER)(PIRP Irp, PKSP_PIN Pin, PKSDATARANGE DataRange,
                                          PVOID Data);
// Adds a context, the range that matched, the caller's buffer size, and DataSize for reporting how
// many bytes were written.
typedef NTSTATUS (NTAPI *PFNKSINTERSECTHANDLEREX)(PVOID Context, PIRP Irp, PKSP_PIN Pin,
                                            PKSDATARANGE DataRange,
                                            PKSDATARANGE MatchingDataRange,
                                            ULONG DataBufferSize, PVOID Data, PULONG DataSize);

// Each count pads to 8 before its pointer: 16 + 16 + 16 (interfaces, mediums, ranges) + 8
// (DataFlow, Communication) + 16 (Category, Name) + 16 (union) = 88 bytes, pinned below.
typedef struct {
  ULONG InterfacesCount;
  const KSPIN_INTERFACE *Interfaces;
  ULONG MediumsCount;
  const KSPIN_MEDIUM *Mediums;
  ULONG DataRangesCount;
  const PKSDATARANGE *DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID *Category;
  const GUID *Name;
  // The struct arm is a ULONG, 4 bytes of padding and a pointer (16 bytes), so the union is 16
  // bytes even though Reserved covers only the first 8.
  union {
    LONGLONG Reserved;
    struct {
      ULONG ConstrainedDataRangesCount;
      PKSDATARANGE *ConstrainedDataRanges;
    };
  };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;
typedef const KSPIN_DESCRIPTOR *PCKSPIN_DESCRIPTOR;

// Every wildcard expands to GUID_NULL or its STATIC_ values, so the three wildcards are the same
// GUID.
#define STATIC_KSDATAFORMAT_TYPE_WILDCARD STATIC_GUID_NULL
#define KSDATAFORMAT_TYPE_WILDCARD GUID_NULL
#define STATIC_KSDATAFORMAT_SUBTYPE_WILDCARD STATIC_GUID_NULL
#define KSDATAFORMAT_SUBTYPE_WILDCARD GUID_NULL
#define STATIC_KSDATAFORMAT_SPECIFIER_WILDCARD STATIC_GUID_NULL
#define KSDATAFORMAT_SPECIFIER_WILDCARD GUID_NULL

// ---- Connection properties: the pin's state as a client sets it ---------------------------

#define STATIC_KSPROPSETID_Connection \
  0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT("1D58C920-AC9B-11CF-A5D6-28DB04C10000", KSPROPSETID_Connection);
#define KSPROPSETID_Connection DEFINE_GUIDNAMED(KSPROPSETID_Connection)

// Ids count up from 0: STATE 0, DATAFORMAT 2, ALLOCATORFRAMING_EX 6, STARTAT 7.
typedef enum {
  KSPROPERTY_CONNECTION_STATE,
  KSPROPERTY_CONNECTION_PRIORITY,
  KSPROPERTY_CONNECTION_DATAFORMAT,
  KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
  KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT,
  KSPROPERTY_CONNECTION_ACQUIREORDERING,
  KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX,
  KSPROPERTY_CONNECTION_STARTAT
} KSPROPERTY_CONNECTION;

// ---- Allocator framing --------------------------------------------------------------------

#define KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER 0x00000001
// Single bits from 0x2 to 0x10 plus 0x1, with PREFERENCES_ONLY at the top bit (0x80000000).
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002
#define KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY 0x00000004
#define KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE 0x00000008
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY_CUSTOM_ALLOCATION 0x00000010
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000

typedef struct {
  // Three ULONGs, 12 bytes.
  ULONG MinFrameSize;
  ULONG MaxFrameSize;
  ULONG Stepping;
} KS_FRAMING_RANGE, *PKS_FRAMING_RANGE;

typedef struct {
  // The 12-byte range plus two weights makes 20 bytes, pinned below; it has 4-byte alignment, so
  // no padding.
  KS_FRAMING_RANGE Range;
  ULONG InPlaceWeight;
  ULONG NotInPlaceWeight;
} KS_FRAMING_RANGE_WEIGHTED, *PKS_FRAMING_RANGE_WEIGHTED;

typedef struct {
  // Three ULONGs, 12 bytes.
  ULONG RatioNumerator;
  ULONG RatioDenominator;
  ULONG RatioConstantMargin;
} KS_COMPRESSION, *PKS_COMPRESSION;

typedef struct {
  // Two GUIDs (32) and six ULONGs (24) make 56; PhysicalRange (12) and FramingRange (20) bring it
  // to 88, pinned below.
  GUID MemoryType;
  GUID BusType;
  ULONG MemoryFlags;
  ULONG BusFlags;
  ULONG Flags;
  ULONG Frames;
  ULONG FileAlignment;
  ULONG MemoryTypeWeight;
  KS_FRAMING_RANGE PhysicalRange;
  KS_FRAMING_RANGE_WEIGHTED FramingRange;
} KS_FRAMING_ITEM, *PKS_FRAMING_ITEM;

typedef struct {
  // A 24-byte head (CountItems, PinFlags, 12-byte OutputCompression, PinWeight) followed by one
  // 88-byte item, 112 bytes. A block holding n items takes 24 + 88·n bytes, for example 200 for
  // two.
  ULONG CountItems;
  ULONG PinFlags;
  KS_COMPRESSION OutputCompression;
  ULONG PinWeight;
  KS_FRAMING_ITEM FramingItem[1];
} KSALLOCATOR_FRAMING_EX, *PKSALLOCATOR_FRAMING_EX;

#define STATIC_KS_TYPE_DONT_CARE STATIC_GUID_NULL
// GUID_NULL again, so "don't care" matches the wildcard GUID.
#define KS_TYPE_DONT_CARE GUID_NULL
#define STATIC_KSMEMORY_TYPE_DONT_CARE STATIC_GUID_NULL
#define KSMEMORY_TYPE_DONT_CARE GUID_NULL

#define STATIC_KSMEMORY_TYPE_KERNEL_NONPAGED \
  0x4a6d5fc4, 0x7895, 0x11d1, 0xb0, 0x69, 0x00, 0xa0, 0xc9, 0x06, 0x28, 0x02
// Declared like the other GUIDs; the STATIC_ values above are what static framing tables can use.
DEFINE_GUIDSTRUCT("4a6d5fc4-7895-11d1-b069-00a0c9062802", KSMEMORY_TYPE_KERNEL_NONPAGED);
#define KSMEMORY_TYPE_KERNEL_NONPAGED DEFINE_GUIDNAMED(KSMEMORY_TYPE_KERNEL_NONPAGED)

#define STATIC_KSMEMORY_TYPE_KERNEL_PAGED \
  0xd833f8f8, 0x7894, 0x11d1, 0xb0, 0x69, 0x00, 0xa0, 0xc9, 0x06, 0x28, 0x02
DEFINE_GUIDSTRUCT("d833f8f8-7894-11d1-b069-00a0c9062802", KSMEMORY_TYPE_KERNEL_PAGED);
#define KSMEMORY_TYPE_KERNEL_PAGED DEFINE_GUIDNAMED(KSMEMORY_TYPE_KERNEL_PAGED)

// ---- Stream headers -----------------------------------------------------------------------

#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT 0x00000001
// Single bits; none of the flags defined here has the value 0x20, and LOOPEDDATA is the top bit.
#define KSSTREAM_HEADER_OPTIONSF_PREROLL 0x00000002
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004
#define KSSTREAM_HEADER_OPTIONSF_TYPECHANGED 0x00000008
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID 0x00000010
#define KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY 0x00000040
#define KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE 0x00000080
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID 0x00000100
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200
#define KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA 0x80000000

typedef struct {
  // 8 + 4 + 4 = 16 bytes, pinned below.
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
} KSTIME, *PKSTIME;

// One client buffer's header. On x86-64 it is padded to 56 bytes; any extended header (the
// video frame information) follows it directly.
typedef struct {
  // Offsets: Size 0, TypeSpecificFlags 4, PresentationTime 8, Duration 24, FrameExtent 32,
  // DataUsed 36, Data 40, OptionsFlags 48, Reserved 52, which adds up to 56. These are the offsets
  // pinned below.
  ULONG Size;
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;
  ULONG DataUsed;
  PVOID Data;
  ULONG OptionsFlags;
  ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;

// ---- Automation tables: properties, methods, events ---------------------------------------

typedef NTSTATUS (NTAPI *PFNKSHANDLER)(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
// The fast form works on a file object instead of an IRP, reports its status through IoStatus, and
// returns a BOOLEAN.
typedef BOOLEAN (NTAPI *PFNKSFASTHANDLER)(PFILE_OBJECT FileObject, PKSIDENTIFIER Request,
                                    ULONG RequestLength, PVOID Data, ULONG DataLength,
                                    PIO_STATUS_BLOCK IoStatus);

typedef struct {
  // A 16-byte header plus an untyped pointer to the members, 24 bytes; MembersHeader says how to
  // read what Members points at.
  KSPROPERTY_MEMBERSHEADER MembersHeader;
  const VOID *Members;
} KSPROPERTY_MEMBERSLIST, *PKSPROPERTY_MEMBERSLIST;

typedef struct {
  // A 24-byte KSIDENTIFIER, a count padded to 8, and a pointer: 40 bytes.
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  const KSPROPERTY_MEMBERSLIST *MembersList;
} KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;

// Each handler slot overlaps a BOOLEAN, so only one of them is stored. Padding after PropertyId,
// RelationsCount and SerializedSize gives Get 8, Set 24, Values 32, Relations 48, SupportHandler
// 56, and a size of 72.
typedef struct {
  ULONG PropertyId;
  union {
    PFNKSHANDLER GetPropertyHandler;
    BOOLEAN GetSupported;
  };
  ULONG MinProperty;
  ULONG MinData;
  union {
    PFNKSHANDLER SetPropertyHandler;
    BOOLEAN SetSupported;
  };
  const KSPROPERTY_VALUES *Values;
  ULONG RelationsCount;
  const KSPROPERTY *Relations;
  PFNKSHANDLER SupportHandler;
  ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;

typedef struct {
  // Each handler slot is a union with a BOOLEAN, in the same way as KSPROPERTY_ITEM.
  ULONG PropertyId;
  union {
    PFNKSFASTHANDLER GetPropertyHandler;
    BOOLEAN GetSupported;
  };
  union {
    PFNKSFASTHANDLER SetPropertyHandler;
    BOOLEAN SetSupported;
  };
  ULONG Reserved;
} KSFASTPROPERTY_ITEM, *PKSFASTPROPERTY_ITEM;

typedef struct {
  // Set, count, item array, fast-I/O count and fast-I/O array; each count pads to 8, so 40 bytes.
  const GUID *Set;
  ULONG PropertiesCount;
  const KSPROPERTY_ITEM *PropertyItem;
  ULONG FastIoCount;
  const KSFASTPROPERTY_ITEM *FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

typedef struct {
  // MethodId 0, handler 8, MinMethod 16, MinData 20, SupportHandler 24, Flags 32, padded to 40.
  // Flags comes last here even though DEFINE_KSMETHOD_ITEM takes it second.
  ULONG MethodId;
  union {
    PFNKSHANDLER MethodHandler;
    BOOLEAN MethodSupported;
  };
  ULONG MinMethod;
  ULONG MinData;
  PFNKSHANDLER SupportHandler;
  ULONG Flags;
} KSMETHOD_ITEM, *PKSMETHOD_ITEM;

typedef struct {
  ULONG MethodId;
  union {
    PFNKSFASTHANDLER MethodHandler;
    BOOLEAN MethodSupported;
  };
} KSFASTMETHOD_ITEM, *PKSFASTMETHOD_ITEM;

typedef struct {
  // The same 40-byte layout as KSPROPERTY_SET.
  const GUID *Set;
  ULONG MethodsCount;
  const KSMETHOD_ITEM *MethodItem;
  ULONG FastIoCount;
  const KSFASTMETHOD_ITEM *FastIoTable;
} KSMETHOD_SET, *PKSMETHOD_SET;

// Only pointers to the event entry are used here, so the struct is declared and left incomplete.
typedef struct _KSEVENT_ENTRY KSEVENT_ENTRY, *PKSEVENT_ENTRY;
typedef NTSTATUS (NTAPI *PFNKSADDEVENT)(PIRP Irp, PVOID EventData, struct _KSEVENT_ENTRY *EventEntry);
typedef VOID (NTAPI *PFNKSREMOVEEVENT)(PFILE_OBJECT FileObject, struct _KSEVENT_ENTRY *EventEntry);

typedef struct {
  // EventId and two ULONG sizes come before the three callbacks.
  ULONG EventId;
  ULONG DataInput;
  ULONG ExtraEntryData;
  PFNKSADDEVENT AddHandler;
  PFNKSREMOVEEVENT RemoveHandler;
  PFNKSHANDLER SupportHandler;
} KSEVENT_ITEM, *PKSEVENT_ITEM;

typedef struct {
  const GUID *Set;
  ULONG EventsCount;
  const KSEVENT_ITEM *EventItem;
} KSEVENT_SET, *PKSEVENT_SET;

// Expands to the start of an array definition, so the braced list of items has to follow the
// macro.
#define DEFINE_KSPROPERTY_TABLE(tablename) const KSPROPERTY_ITEM tablename[] =

// A property or method item names its handlers with their own request and data types, so the
// item converts each to PFNKSHANDLER; it converts only a handler of the platform's convention
// (or nullptr). A handler declared without NTAPI would be called across the wrong convention,
// so it fails to compile here instead: "incomplete type KsNtapiHandler<...>".
#ifdef __cplusplus
}
// Declared but never defined, so a handler type that no specialization below matches is
// incomplete, and its sizeof stops the build.
template <class Handler> struct KsNtapiHandler;
// Matches a pointer to an NTAPI function taking PIRP and two pointers. Request and Data are
// deduced, so a handler taking (PIRP, PKSPROPERTY, PULONG) matches. Passing &Handler gives a
// pointer type, which lands here.
template <class Request, class Data>
struct KsNtapiHandler<NTSTATUS(NTAPI *)(PIRP, Request *, Data *)> {
  typedef char Checked;
};
// decltype((Handler)) on a bare function name gives a function reference, so writing Handler
// without & lands here instead of in the pointer form.
template <class Request, class Data>
struct KsNtapiHandler<NTSTATUS(NTAPI &)(PIRP, Request *, Data *)> {
  typedef char Checked;
};
// Matches nullptr, whose type is decltype(nullptr), so a missing handler can be written as
// nullptr.
template <> struct KsNtapiHandler<decltype(nullptr)> {
  typedef char Checked;
};
// The sizeof is evaluated only while compiling and is discarded by the void cast; the comma
// expression then gives the handler cast to PFNKSHANDLER.
#define KSHANDLER_CHECKED(Handler) \
  ((PFNKSHANDLER)((void)sizeof(typename KsNtapiHandler<decltype((Handler))>::Checked), (Handler)))
extern "C" {
#else
// C builds get the cast without the convention check.
#define KSHANDLER_CHECKED(Handler) ((PFNKSHANDLER)(Handler))
#endif

// The inner braces initialise the first member of each handler union (the handler pointer).
// Arguments are placed in KSPROPERTY_ITEM's field order, and Values and Relations are cast to the
// field types.
#define DEFINE_KSPROPERTY_ITEM(PropertyId, GetHandler, MinProperty, MinData, SetHandler,     \
                               Values, RelationsCount, Relations, SupportHandler,            \
                               SerializedSize)                                               \
  {                                                                                          \
    PropertyId, {KSHANDLER_CHECKED(GetHandler)}, MinProperty, MinData,                       \
        {KSHANDLER_CHECKED(SetHandler)}, (PKSPROPERTY_VALUES)Values, RelationsCount,         \
        (PKSPROPERTY)Relations, KSHANDLER_CHECKED(SupportHandler), (ULONG)SerializedSize     \
  }

// Positional, in KSPROPERTY_SET's field order.
#define DEFINE_KSPROPERTY_SET(Set, PropertiesCount, PropertyItem, FastIoCount, FastIoTable) \
  { Set, PropertiesCount, PropertyItem, FastIoCount, FastIoTable }

#define DEFINE_KSPROPERTY_SET_TABLE(tablename) const KSPROPERTY_SET tablename[] =

#define DEFINE_KSMETHOD_TABLE(tablename) const KSMETHOD_ITEM tablename[] =

// Flags is taken second but stored last, after SupportHandler, to follow KSMETHOD_ITEM's field
// order.
#define DEFINE_KSMETHOD_ITEM(MethodId, Flags, MethodHandler, MinMethod, MinData,            \
                             SupportHandler)                                                 \
  {                                                                                          \
    MethodId, {KSHANDLER_CHECKED(MethodHandler)}, MinMethod, MinData,                        \
        KSHANDLER_CHECKED(SupportHandler), Flags                                             \
  }

// Positional, in KSMETHOD_SET's field order.
#define DEFINE_KSMETHOD_SET(Set, MethodsCount, MethodItem, FastIoCount, FastIoTable) \
  { Set, MethodsCount, MethodItem, FastIoCount, FastIoTable }

#define DEFINE_KSMETHOD_SET_TABLE(tablename) const KSMETHOD_SET tablename[] =

typedef struct KSAUTOMATION_TABLE_ KSAUTOMATION_TABLE, *PKSAUTOMATION_TABLE;
// Three triples of count, item size and array. Each is 4 + 4 + 8 = 16 bytes, so the table is 48,
// pinned below.
struct KSAUTOMATION_TABLE_ {
  ULONG PropertySetsCount;
  ULONG PropertyItemSize;
  const KSPROPERTY_SET *PropertySets;
  ULONG MethodSetsCount;
  ULONG MethodItemSize;
  const KSMETHOD_SET *MethodSets;
  ULONG EventSetsCount;
  ULONG EventItemSize;
  const KSEVENT_SET *EventSets;
};

#define DEFINE_KSAUTOMATION_TABLE(table) const KSAUTOMATION_TABLE table =
// Each expands to three initialisers at once: count, item size and array. The count comes from
// SIZEOF_ARRAY, so the argument must be an array and not a pointer.
#define DEFINE_KSAUTOMATION_PROPERTIES(table) SIZEOF_ARRAY(table), sizeof(KSPROPERTY_ITEM), table
#define DEFINE_KSAUTOMATION_METHODS(table) SIZEOF_ARRAY(table), sizeof(KSMETHOD_ITEM), table
#define DEFINE_KSAUTOMATION_EVENTS(table) SIZEOF_ARRAY(table), sizeof(KSEVENT_ITEM), table
// The empty forms still fill in the item size, with a count of 0 and a NULL array.
#define DEFINE_KSAUTOMATION_PROPERTIES_NULL 0, sizeof(KSPROPERTY_ITEM), NULL
#define DEFINE_KSAUTOMATION_METHODS_NULL 0, sizeof(KSMETHOD_ITEM), NULL
#define DEFINE_KSAUTOMATION_EVENTS_NULL 0, sizeof(KSEVENT_ITEM), NULL

// ---- Create items -------------------------------------------------------------------------

#define KSCREATE_ITEM_SECURITYCHANGED 0x00000001
// Single bits 1, 2, 4 and 8, which can be combined.
#define KSCREATE_ITEM_WILDCARD 0x00000002
#define KSCREATE_ITEM_NOPARAMETERS 0x00000004
#define KSCREATE_ITEM_FREEONSTOP 0x00000008

// ---- The streaming objects ----------------------------------------------------------------

typedef struct _KSDEVICE_DESCRIPTOR KSDEVICE_DESCRIPTOR, *PKSDEVICE_DESCRIPTOR;
// These forward typedefs let the callback types and dispatch tables below name objects that are
// defined further down.
typedef struct _KSDEVICE_DISPATCH KSDEVICE_DISPATCH, *PKSDEVICE_DISPATCH;
typedef struct _KSDEVICE KSDEVICE, *PKSDEVICE;
typedef struct _KSFILTERFACTORY KSFILTERFACTORY, *PKSFILTERFACTORY;
typedef struct _KSFILTER_DESCRIPTOR KSFILTER_DESCRIPTOR, *PKSFILTER_DESCRIPTOR;
typedef struct _KSFILTER_DISPATCH KSFILTER_DISPATCH, *PKSFILTER_DISPATCH;
typedef struct _KSFILTER KSFILTER, *PKSFILTER;
typedef struct _KSPIN_DESCRIPTOR_EX KSPIN_DESCRIPTOR_EX, *PKSPIN_DESCRIPTOR_EX;
typedef struct _KSPIN_DISPATCH KSPIN_DISPATCH, *PKSPIN_DISPATCH;
typedef struct _KSCLOCK_DISPATCH KSCLOCK_DISPATCH, *PKSCLOCK_DISPATCH;
typedef struct _KSALLOCATOR_DISPATCH KSALLOCATOR_DISPATCH, *PKSALLOCATOR_DISPATCH;
typedef struct _KSPIN KSPIN, *PKSPIN;
typedef struct _KSNODE_DESCRIPTOR KSNODE_DESCRIPTOR, *PKSNODE_DESCRIPTOR;
typedef struct _KSSTREAM_POINTER_OFFSET KSSTREAM_POINTER_OFFSET, *PKSSTREAM_POINTER_OFFSET;
typedef struct _KSSTREAM_POINTER KSSTREAM_POINTER, *PKSSTREAM_POINTER;
typedef struct _KSMAPPING KSMAPPING, *PKSMAPPING;
typedef struct _KSPROCESSPIN KSPROCESSPIN, *PKSPROCESSPIN;
typedef struct _KSPROCESSPIN_INDEXENTRY KSPROCESSPIN_INDEXENTRY, *PKSPROCESSPIN_INDEXENTRY;

// An object bag: what the framework frees, with each item's free routine, when the owning
// device, filter factory, filter or pin goes away.
typedef PVOID KSOBJECT_BAG;

typedef NTSTATUS (NTAPI *PFNKSDEVICECREATE)(PKSDEVICE Device);
// The start callback receives both the translated and the untranslated resource list.
typedef NTSTATUS (NTAPI *PFNKSDEVICEPNPSTART)(PKSDEVICE Device, PIRP Irp,
                                        PCM_RESOURCE_LIST TranslatedResourceList,
                                        PCM_RESOURCE_LIST UntranslatedResourceList);
typedef NTSTATUS (NTAPI *PFNKSDEVICE)(PKSDEVICE Device);
typedef NTSTATUS (NTAPI *PFNKSDEVICEIRP)(PKSDEVICE Device, PIRP Irp);
typedef void (NTAPI *PFNKSDEVICEIRPVOID)(PKSDEVICE Device, PIRP Irp);
typedef NTSTATUS (NTAPI *PFNKSDEVICEQUERYCAPABILITIES)(PKSDEVICE Device, PIRP Irp,
                                                 PDEVICE_CAPABILITIES Capabilities);
typedef NTSTATUS (NTAPI *PFNKSDEVICEQUERYPOWER)(PKSDEVICE Device, PIRP Irp,
                                          DEVICE_POWER_STATE DeviceTo,
                                          DEVICE_POWER_STATE DeviceFrom,
                                          SYSTEM_POWER_STATE SystemTo,
                                          SYSTEM_POWER_STATE SystemFrom, POWER_ACTION Action);
typedef void (NTAPI *PFNKSDEVICESETPOWER)(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE To,
                                    DEVICE_POWER_STATE From);
typedef NTSTATUS (NTAPI *PFNKSFILTERFACTORYVOID)(PKSFILTERFACTORY FilterFactory);
typedef void (NTAPI *PFNKSFILTERFACTORYPOWER)(PKSFILTERFACTORY FilterFactory,
                                        DEVICE_POWER_STATE State);
typedef NTSTATUS (NTAPI *PFNKSFILTERIRP)(PKSFILTER Filter, PIRP Irp);
typedef NTSTATUS (NTAPI *PFNKSFILTERPROCESS)(PKSFILTER Filter, PKSPROCESSPIN_INDEXENTRY Index);
typedef NTSTATUS (NTAPI *PFNKSFILTERVOID)(PKSFILTER Filter);
typedef NTSTATUS (NTAPI *PFNKSPINIRP)(PKSPIN Pin, PIRP Irp);
typedef NTSTATUS (NTAPI *PFNKSPINSETDEVICESTATE)(PKSPIN Pin, KSSTATE ToState, KSSTATE FromState);
typedef NTSTATUS (NTAPI *PFNKSPINSETDATAFORMAT)(PKSPIN Pin, PKSDATAFORMAT OldFormat,
                                          PKSMULTIPLE_ITEM OldAttributeList,
                                          const KSDATARANGE *DataRange,
                                          const KSATTRIBUTE_LIST *AttributeRange);
typedef NTSTATUS (NTAPI *PFNKSPIN)(PKSPIN Pin);
typedef void (NTAPI *PFNKSPINVOID)(PKSPIN Pin);
typedef void (NTAPI *PFNKSPINPOWER)(PKSPIN Pin, DEVICE_POWER_STATE State);
typedef BOOLEAN (NTAPI *PFNKSPINSETTIMER)(PKSPIN Pin, PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
typedef BOOLEAN (NTAPI *PFNKSPINCANCELTIMER)(PKSPIN Pin, PKTIMER Timer);
// The only callback type in this header declared FASTCALL instead of NTAPI; a clock implementation
// must use that convention.
typedef LONGLONG(FASTCALL *PFNKSPINCORRELATEDTIME)(PKSPIN Pin, PLONGLONG SystemTime);
typedef struct {
  // Two LONGLONGs, 16 bytes.
  LONGLONG Granularity;
  LONGLONG Error;
} KSRESOLUTION, *PKSRESOLUTION;
typedef void (NTAPI *PFNKSPINRESOLUTION)(PKSPIN Pin, PKSRESOLUTION Resolution);
typedef struct {
  // OptionsFlags and RequirementsFlags are one ULONG under two names.
  union {
    ULONG OptionsFlags;
    ULONG RequirementsFlags;
  };
  POOL_TYPE PoolType;
  ULONG Frames;
  ULONG FrameSize;
  ULONG FileAlignment;
  ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;
// The PVOID written through Context has the same type that DeleteAllocator, Allocate and Free take
// as their first argument.
typedef NTSTATUS (NTAPI *PFNKSPININITIALIZEALLOCATOR)(PKSPIN Pin,
                                                PKSALLOCATOR_FRAMING AllocatorFraming,
                                                PVOID *Context);
typedef VOID (NTAPI *PFNKSDELETEALLOCATOR)(PVOID Context);
typedef PVOID (NTAPI *PFNKSDEFAULTALLOCATE)(PVOID Context);
typedef VOID (NTAPI *PFNKSDEFAULTFREE)(PVOID Context, PVOID Buffer);
typedef void (NTAPI *PFNKSSTREAMPOINTER)(PKSSTREAM_POINTER StreamPointer);
typedef void (NTAPI *PFNKSFREE)(PVOID Data);

// Fourteen function pointers, 112 bytes, pinned below; a dispatch table must fill them in this
// order.
struct _KSDEVICE_DISPATCH {
  PFNKSDEVICECREATE Add;
  PFNKSDEVICEPNPSTART Start;
  PFNKSDEVICE PostStart;
  PFNKSDEVICEIRP QueryStop;
  PFNKSDEVICEIRPVOID CancelStop;
  PFNKSDEVICEIRPVOID Stop;
  PFNKSDEVICEIRP QueryRemove;
  PFNKSDEVICEIRPVOID CancelRemove;
  PFNKSDEVICEIRPVOID Remove;
  PFNKSDEVICEQUERYCAPABILITIES QueryCapabilities;
  PFNKSDEVICEIRPVOID SurpriseRemoval;
  PFNKSDEVICEQUERYPOWER QueryPower;
  PFNKSDEVICESETPOWER SetPower;
  PFNKSDEVICEIRP QueryInterface;
};

// Four pointers, 32 bytes.
struct _KSFILTER_DISPATCH {
  PFNKSFILTERIRP Create;
  PFNKSFILTERIRP Close;
  PFNKSFILTERPROCESS Process;
  PFNKSFILTERVOID Reset;
};

// Ten pointers (eight callbacks and the clock and allocator tables), 80 bytes.
struct _KSPIN_DISPATCH {
  PFNKSPINIRP Create;
  PFNKSPINIRP Close;
  PFNKSPIN Process;
  PFNKSPINVOID Reset;
  PFNKSPINSETDATAFORMAT SetDataFormat;
  PFNKSPINSETDEVICESTATE SetDeviceState;
  PFNKSPIN Connect;
  PFNKSPINVOID Disconnect;
  const KSCLOCK_DISPATCH *Clock;
  const KSALLOCATOR_DISPATCH *Allocator;
};

struct _KSCLOCK_DISPATCH {
  PFNKSPINSETTIMER SetTimer;
  PFNKSPINCANCELTIMER CancelTimer;
  PFNKSPINCORRELATEDTIME CorrelatedTime;
  PFNKSPINRESOLUTION Resolution;
};

struct _KSALLOCATOR_DISPATCH {
  PFNKSPININITIALIZEALLOCATOR InitializeAllocator;
  PFNKSDELETEALLOCATOR DeleteAllocator;
  PFNKSDEFAULTALLOCATE Allocate;
  PFNKSDEFAULTFREE Free;
};

// Dispatch 8, FilterDescriptorsCount padded to 16, FilterDescriptors 16, and Version padded to 32
// make up the pinned size.
#define KSDEVICE_DESCRIPTOR_VERSION (0x100)

struct _KSDEVICE_DESCRIPTOR {
  const KSDEVICE_DISPATCH *Dispatch;
  ULONG FilterDescriptorsCount;
  const KSFILTER_DESCRIPTOR *const *FilterDescriptors;
  ULONG Version;
};

// The all-ones ULONG.
#define KSFILTER_DESCRIPTOR_VERSION ((ULONG)-1)
// Single bits 1, 2, 4 and 8, with DENY_USERMODE_ACCESS at the top bit.
#define KSFILTER_FLAG_DISPATCH_LEVEL_PROCESSING 0x00000001
#define KSFILTER_FLAG_CRITICAL_PROCESSING 0x00000002
#define KSFILTER_FLAG_HYPERCRITICAL_PROCESSING 0x00000004
#define KSFILTER_FLAG_RECEIVE_ZERO_LENGTH_SAMPLES 0x00000008
#define KSFILTER_FLAG_DENY_USERMODE_ACCESS 0x80000000

struct _KSFILTER_DESCRIPTOR {
  // Every count pads to 8 before its pointer, so PinDescriptors is at 40, Categories at 56,
  // NodeDescriptors at 72, Connections at 88 and ComponentId at 96, for 104 bytes.
  const KSFILTER_DISPATCH *Dispatch;
  const KSAUTOMATION_TABLE *AutomationTable;
  ULONG Version;
  ULONG Flags;
  const GUID *ReferenceGuid;
  ULONG PinDescriptorsCount;
  ULONG PinDescriptorSize;
  const KSPIN_DESCRIPTOR_EX *PinDescriptors;
  ULONG CategoriesCount;
  const GUID *Categories;
  ULONG NodeDescriptorsCount;
  ULONG NodeDescriptorSize;
  const KSNODE_DESCRIPTOR *NodeDescriptors;
  ULONG ConnectionsCount;
  const KSTOPOLOGY_CONNECTION *Connections;
  const KSCOMPONENTID *ComponentId;
};

#define DEFINE_KSFILTER_DESCRIPTOR(descriptor) const KSFILTER_DESCRIPTOR descriptor =
// For a table of two KSPIN_DESCRIPTOR_EX this gives 2, 136, table, which fills the count, element
// size and array fields in order.
#define DEFINE_KSFILTER_PIN_DESCRIPTORS(table) SIZEOF_ARRAY(table), sizeof(table[0]), table
#define DEFINE_KSFILTER_CATEGORIES(table) SIZEOF_ARRAY(table), table
// A single category, given as a count of 1 and the address of the GUID object.
#define DEFINE_KSFILTER_CATEGORY(category) 1, &(category)
#define DEFINE_KSFILTER_CATEGORIES_NULL 0, NULL
#define DEFINE_KSFILTER_NODE_DESCRIPTORS(table) SIZEOF_ARRAY(table), sizeof(table[0]), table
// Even with no nodes, the element size (24) is filled in.
#define DEFINE_KSFILTER_NODE_DESCRIPTORS_NULL 0, sizeof(KSNODE_DESCRIPTOR), NULL
#define DEFINE_KSFILTER_CONNECTIONS(table) SIZEOF_ARRAY(table), table
#define DEFINE_KSFILTER_DEFAULT_CONNECTIONS 0, NULL
// An array of const pointers to const descriptors, the type of
// KSDEVICE_DESCRIPTOR::FilterDescriptors.
#define DEFINE_KSFILTER_DESCRIPTOR_TABLE(table) const KSFILTER_DESCRIPTOR *const table[] =

// The three processing levels reuse the filter flag values 1, 2 and 4.
#define KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING KSFILTER_FLAG_DISPATCH_LEVEL_PROCESSING
#define KSPIN_FLAG_CRITICAL_PROCESSING KSFILTER_FLAG_CRITICAL_PROCESSING
#define KSPIN_FLAG_HYPERCRITICAL_PROCESSING KSFILTER_FLAG_HYPERCRITICAL_PROCESSING
// 0x8 here has the same value as KSFILTER_FLAG_RECEIVE_ZERO_LENGTH_SAMPLES; pin and filter flags
// are separate sets.
#define KSPIN_FLAG_ASYNCHRONOUS_PROCESSING 0x00000008
#define KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING 0x00000010
#define KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL 0x00000020
#define KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING 0x00000040
#define KSPIN_FLAG_ENFORCE_FIFO 0x00000080
#define KSPIN_FLAG_GENERATE_MAPPINGS 0x00000100
#define KSPIN_FLAG_DISTINCT_TRAILING_EDGE 0x00000200
#define KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY 0x00010000
#define KSPIN_FLAG_SPLITTER 0x00020000
#define KSPIN_FLAG_USE_STANDARD_TRANSPORT 0x00040000
#define KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT 0x00080000
#define KSPIN_FLAG_FIXED_FORMAT 0x00100000
#define KSPIN_FLAG_GENERATE_EOS_EVENTS 0x00200000
// 0x00010000 | 0x00200000 = 0x00210000.
#define KSPIN_FLAG_RENDERER (KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY | KSPIN_FLAG_GENERATE_EOS_EVENTS)
#define KSPIN_FLAG_IMPLEMENT_CLOCK 0x00400000
#define KSPIN_FLAG_SOME_FRAMES_REQUIRED_FOR_PROCESSING 0x00800000
#define KSPIN_FLAG_PROCESS_IF_ANY_IN_RUN_STATE 0x01000000
#define KSPIN_FLAG_DENY_USERMODE_ACCESS 0x80000000

struct _KSPIN_DESCRIPTOR_EX {
  // The two pointers (16) plus the 88-byte KSPIN_DESCRIPTOR put Flags at 104. InstancesPossible
  // and InstancesNecessary follow, 4 bytes of padding put AllocatorFraming at 120, and
  // IntersectHandler at 128 brings the size to 136.
  const KSPIN_DISPATCH *Dispatch;
  const KSAUTOMATION_TABLE *AutomationTable;
  KSPIN_DESCRIPTOR PinDescriptor;
  ULONG Flags;
  ULONG InstancesPossible;
  ULONG InstancesNecessary;
  const KSALLOCATOR_FRAMING_EX *AllocatorFraming;
  PFNKSINTERSECTHANDLEREX IntersectHandler;
};

// Each fills one count and pointer pair of KSPIN_DESCRIPTOR with 0 and NULL.
#define DEFINE_KSPIN_DEFAULT_INTERFACES 0, NULL
#define DEFINE_KSPIN_DEFAULT_MEDIUMS 0, NULL

struct _KSNODE_DESCRIPTOR {
  // Three pointers, 24 bytes.
  const KSAUTOMATION_TABLE *AutomationTable;
  const GUID *Type;
  const GUID *Name;
};

struct _KSDEVICE {
  // The six pointers run to 48, so Started is at 48. The power states are at 52 and 56, and the
  // size is padded from 60 to 64.
  const KSDEVICE_DESCRIPTOR *Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  PDEVICE_OBJECT FunctionalDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT NextDeviceObject;
  BOOLEAN Started;
  SYSTEM_POWER_STATE SystemPowerState;
  DEVICE_POWER_STATE DevicePowerState;
};

struct _KSFILTERFACTORY {
  // Three pointers, 24 bytes, the same opening layout as KSFILTER.
  const KSFILTER_DESCRIPTOR *FilterDescriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};

struct _KSFILTER {
  // Descriptor, Bag and Context, 24 bytes; KsDiscard and KsEdit use Bag.
  const KSFILTER_DESCRIPTOR *Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};

struct _KSPIN {
  // After the one-byte ConnectionIsExternal at 32, 7 bytes of padding align ConnectionInterface to
  // 40. Medium is at 64, Priority at 88, ConnectionFormat at 96, StreamHeaderSize at 112,
  // DeviceState at 120, and ClientState at 128, padded to 136.
  const KSPIN_DESCRIPTOR_EX *Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  ULONG Id;
  KSPIN_COMMUNICATION Communication;
  BOOLEAN ConnectionIsExternal;
  KSPIN_INTERFACE ConnectionInterface;
  KSPIN_MEDIUM ConnectionMedium;
  KSPRIORITY ConnectionPriority;
  PKSDATAFORMAT ConnectionFormat;
  PKSMULTIPLE_ITEM AttributeList;
  ULONG StreamHeaderSize;
  KSPIN_DATAFLOW DataFlow;
  KSSTATE DeviceState;
  KSRESET ResetState;
  KSSTATE ClientState;
};

struct _KSMAPPING {
  // 8 + 4 + 4 = 16 bytes.
  PHYSICAL_ADDRESS PhysicalAddress;
  ULONG ByteCount;
  ULONG Alignment;
};

struct _KSSTREAM_POINTER_OFFSET {
  // The same 8 bytes are read either as a byte pointer or as a KSMAPPING array. Count and
  // Remaining follow, 16 bytes in all.
  union {
    PUCHAR Data;
    PKSMAPPING Mappings;
  };
  ULONG Count;
  ULONG Remaining;
};

struct _KSSTREAM_POINTER {
  // Four pointers (32) plus two 16-byte offsets, 64 bytes. Offset is a separate pointer, not
  // either of the two embedded offsets.
  PVOID Context;
  PKSPIN Pin;
  PKSSTREAM_HEADER StreamHeader;
  PKSSTREAM_POINTER_OFFSET Offset;
  KSSTREAM_POINTER_OFFSET OffsetIn;
  KSSTREAM_POINTER_OFFSET OffsetOut;
};

struct _KSPROCESSPIN {
  // Five pointers, then Data, the byte counts, Flags and Terminate.
  PKSPIN Pin;
  PKSSTREAM_POINTER StreamPointer;
  PKSPROCESSPIN InPlaceCounterpart;
  PKSPROCESSPIN DelegateBranch;
  PKSPROCESSPIN CopySource;
  PVOID Data;
  ULONG BytesAvailable;
  ULONG BytesUsed;
  ULONG Flags;
  BOOLEAN Terminate;
};

struct _KSPROCESSPIN_INDEXENTRY {
  // Pins holds Count process pins.
  PKSPROCESSPIN *Pins;
  ULONG Count;
};

typedef enum {
  // Numbered 0 (Device) to 3 (Pin).
  KsObjectTypeDevice,
  KsObjectTypeFilterFactory,
  KsObjectTypeFilter,
  KsObjectTypePin
} KSOBJECTTYPE;

typedef enum {
  // UNLOCKED is 0 and LOCKED is 1, as passed to KsPinGetLeadingEdgeStreamPointer.
  KSSTREAM_POINTER_STATE_UNLOCKED = 0,
  KSSTREAM_POINTER_STATE_LOCKED
} KSSTREAM_POINTER_STATE;

// ---- Services -----------------------------------------------------------------------------

// The framework's exports, in the platform's convention (see NTAPI).
#define KSDDKAPI NTAPI

// Driver entry: records the device descriptor that every device of this driver follows.
KSDDKAPI NTSTATUS NTAPI KsInitializeDriver(PDRIVER_OBJECT DriverObject,
                                           PUNICODE_STRING RegistryPathName,
                                           const KSDEVICE_DESCRIPTOR *Descriptor);
// Each declaration spells both KSDDKAPI and NTAPI, and both expand to the same convention.
KSDDKAPI PKSDEVICE NTAPI KsGetDeviceForDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject);
KSDDKAPI void NTAPI KsAcquireDevice(PKSDEVICE Device);
KSDDKAPI void NTAPI KsReleaseDevice(PKSDEVICE Device);

// On success the new factory comes back through the last argument.
KSDDKAPI NTSTATUS NTAPI KsCreateFilterFactory(PDEVICE_OBJECT DeviceObject,
                                              const KSFILTER_DESCRIPTOR *Descriptor,
                                              PWSTR RefString,
                                              PSECURITY_DESCRIPTOR SecurityDescriptor,
                                              ULONG CreateItemFlags,
                                              PFNKSFILTERFACTORYPOWER SleepCallback,
                                              PFNKSFILTERFACTORYPOWER WakeCallback,
                                              PKSFILTERFACTORY *FilterFactory);

KSDDKAPI PKSSTREAM_POINTER NTAPI KsPinGetLeadingEdgeStreamPointer(PKSPIN Pin,
                                                                  KSSTREAM_POINTER_STATE State);
KSDDKAPI NTSTATUS NTAPI KsStreamPointerLock(PKSSTREAM_POINTER StreamPointer);
// Eject is a BOOLEAN passed on to the framework along with the unlock.
KSDDKAPI void NTAPI KsStreamPointerUnlock(PKSSTREAM_POINTER StreamPointer, BOOLEAN Eject);
KSDDKAPI void NTAPI KsPinAcquireProcessingMutex(PKSPIN Pin);
KSDDKAPI void NTAPI KsPinReleaseProcessingMutex(PKSPIN Pin);
// Asks the framework to run the pin's processing; never runs it inside the caller.
// Callable up to DISPATCH_LEVEL, with spin locks held.
KSDDKAPI void NTAPI KsPinAttemptProcessing(PKSPIN Pin, BOOLEAN Asynchronous);

// Takes an untyped object, so any pointer converts without a check on its kind.
KSDDKAPI PVOID NTAPI KsGetParent(PVOID Object);
KSDDKAPI PKSFILTER NTAPI KsPinGetParentFilter(PKSPIN Pin);
KSDDKAPI ULONG NTAPI KsFilterGetChildPinCount(PKSFILTER Filter, ULONG PinId);
KSDDKAPI PKSPIN NTAPI KsFilterGetFirstChildPin(PKSFILTER Filter, ULONG PinId);
KSDDKAPI PKSDEVICE NTAPI KsGetDevice(PVOID Object);
KSDDKAPI PKSFILTER NTAPI KsGetFilterFromIrp(PIRP Irp);
KSDDKAPI PKSPIN NTAPI KsGetPinFromIrp(PIRP Irp);
KSDDKAPI void NTAPI KsAcquireControl(PVOID Object);
KSDDKAPI void NTAPI KsReleaseControl(PVOID Object);

// These wrappers only cast their typed argument to PVOID, so each one calls the same untyped
// service.
static inline PKSDEVICE KsFilterFactoryGetDevice(PKSFILTERFACTORY FilterFactory) {
  return KsGetDevice((PVOID)FilterFactory);
}
static inline PKSDEVICE KsFilterGetDevice(PKSFILTER Filter) {
  return KsGetDevice((PVOID)Filter);
}
static inline PKSDEVICE KsPinGetDevice(PKSPIN Pin) { return KsGetDevice((PVOID)Pin); }
static inline void KsFilterAcquireControl(PKSFILTER Filter) { KsAcquireControl((PVOID)Filter); }
static inline void KsFilterReleaseControl(PKSFILTER Filter) { KsReleaseControl((PVOID)Filter); }
static inline void KsPinAcquireControl(PKSPIN Pin) { KsAcquireControl((PVOID)Pin); }
static inline void KsPinReleaseControl(PKSPIN Pin) { KsReleaseControl((PVOID)Pin); }

// Free is called with the item as its Data argument, through a PFNKSFREE.
KSDDKAPI NTSTATUS NTAPI KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free);
KSDDKAPI ULONG NTAPI KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item,
                                               BOOLEAN Free);
// Removes Pointer from Object's Bag with Free set to TRUE. It works on any object with a Bag
// field: KSDEVICE, KSFILTERFACTORY, KSFILTER and KSPIN.
#define KsDiscard(Object, Pointer) KsRemoveItemFromObjectBag((Object)->Bag, (PVOID)(Pointer), TRUE)

// Replaces *PointerToPointerToItem with a private copy in the bag (NewSize bytes, the first
// OldSize copied, the rest zeroed); the previous copy, if it was the bag's, is freed.
KSDDKAPI NTSTATUS NTAPI _KsEdit(KSOBJECT_BAG ObjectBag, PVOID *PointerToPointerToItem,
                                ULONG NewSize, ULONG OldSize, ULONG Tag);
// Both sizes are sizeof the pointed-to type, so the whole item is copied and nothing is zeroed.
// For a PKSPIN_DESCRIPTOR_EX both are 136; the sizeof does not evaluate the pointer.
#define KsEdit(Object, PointerToPointer, Tag)                                           \
  _KsEdit((Object)->Bag, (PVOID *)(PointerToPointer), sizeof(**(PointerToPointer)), \
          sizeof(**(PointerToPointer)), (Tag))
// For growing an item: editing a one-item KSALLOCATOR_FRAMING_EX with NewSize 200 and OldSize 112
// copies 112 bytes and zeroes the last 88, room for a second framing item.
#define KsEditSized(Object, PointerToPointer, NewSize, OldSize, Tag) \
  _KsEdit((Object)->Bag, (PVOID *)(PointerToPointer), (NewSize), (OldSize), (Tag))

#ifdef __cplusplus
}

// The platform's sizes on x86-64.
static_assert(sizeof(KSIDENTIFIER) == 24);
// The pin request is the 24-byte property head plus PinId and Reserved.
static_assert(sizeof(KSP_PIN) == 32);
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);
static_assert(sizeof(KSDATARANGE) == 64);
static_assert(sizeof(KSPIN_CONNECT) == 72);
static_assert(sizeof(KSPIN_DESCRIPTOR) == 88);
static_assert(sizeof(KSPIN_DESCRIPTOR_EX) == 136);
// Flags at 104 is 16 bytes of pointers plus the 88-byte KSPIN_DESCRIPTOR; AllocatorFraming at 120
// includes 4 bytes of padding after InstancesNecessary.
static_assert(offsetof(KSPIN_DESCRIPTOR_EX, Flags) == 104);
static_assert(offsetof(KSPIN_DESCRIPTOR_EX, AllocatorFraming) == 120);
static_assert(sizeof(KSFILTER_DESCRIPTOR) == 104);
static_assert(sizeof(KSDEVICE_DESCRIPTOR) == 32);
static_assert(sizeof(KSDEVICE_DISPATCH) == 112);
static_assert(sizeof(KSFILTER_DISPATCH) == 32);
static_assert(sizeof(KSPIN_DISPATCH) == 80);
static_assert(sizeof(KSAUTOMATION_TABLE) == 48);
static_assert(sizeof(KSPROPERTY_ITEM) == 72);
static_assert(sizeof(KSMETHOD_ITEM) == 40);
static_assert(sizeof(KSPROPERTY_SET) == 40);
static_assert(sizeof(KSMETHOD_SET) == 40);
static_assert(sizeof(KSPROPERTY_VALUES) == 40);
static_assert(sizeof(KSPROPERTY_MEMBERSLIST) == 24);
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
// 24 bytes of head plus one 88-byte framing item.
static_assert(sizeof(KSALLOCATOR_FRAMING_EX) == 112);
static_assert(sizeof(KS_FRAMING_ITEM) == 88);
static_assert(sizeof(KS_FRAMING_RANGE_WEIGHTED) == 20);
static_assert(sizeof(KSTIME) == 16);
static_assert(sizeof(KSSTREAM_HEADER) == 56);
// These offsets hold the 56-byte header layout field by field, so any reordering stops the build.
static_assert(offsetof(KSSTREAM_HEADER, PresentationTime) == 8);
static_assert(offsetof(KSSTREAM_HEADER, Duration) == 24);
static_assert(offsetof(KSSTREAM_HEADER, FrameExtent) == 32);
static_assert(offsetof(KSSTREAM_HEADER, DataUsed) == 36);
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40);
static_assert(offsetof(KSSTREAM_HEADER, OptionsFlags) == 48);
static_assert(sizeof(KSSTREAM_POINTER_OFFSET) == 16);
static_assert(sizeof(KSSTREAM_POINTER) == 64);
static_assert(sizeof(KSDEVICE) == 64);
static_assert(offsetof(KSDEVICE, FunctionalDeviceObject) == 24);
static_assert(offsetof(KSDEVICE, Started) == 48);
static_assert(sizeof(KSFILTER) == 24);
static_assert(sizeof(KSPIN) == 136);
// 96 includes the 7 padding bytes after ConnectionIsExternal; StreamHeaderSize at 112 follows the
// two 8-byte pointers.
static_assert(offsetof(KSPIN, ConnectionFormat) == 96);
static_assert(offsetof(KSPIN, StreamHeaderSize) == 112);
static_assert(offsetof(KSPIN, DeviceState) == 120);
#endif
