// Hosted kernel interface: the subset of the kernel's programming interface that the driver
// uses, under the kernel's own names and signatures, with the kernel's type widths on x86-64
// (LONG and ULONG are 32 bits). Written for the hosted build; the target build uses the
// platform's own headers instead, so nothing here may be invented: a name or signature that
// differs from the platform's fails the target build.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
// The platform's kernel headers bring in the compiler's intrinsics (wdm.h includes intrin.h),
// so vector code in a driver sees them through the same headers here.
#include <immintrin.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Basic types ------------------------------------------------------------------------

#define VOID void
// The platform has one calling convention on x86-64, Microsoft's, and uses it at every
// boundary between a driver and the system, both ways: the system's exports and every routine
// a driver hands to the system (dispatch, completion, work item, thread start, framework
// callbacks, handlers). The hosted system and the driver compiled against it cross the same
// boundaries the same way, so a driver image built for the platform can be bound to the
// stand-ins' exports, and a callback declared without the convention does not compile.
#define NTAPI __attribute__((ms_abi))
// Declares, for the hosted build, the kernel types, status codes, dispatcher objects, I/O manager
// records and exports that a driver uses. Every routine crossing the driver boundary takes the
// platform's calling convention through NTAPI. Records a driver reads in place keep the platform's
// member order and padding, and the asserts at the end pin their sizes and offsets. These include
// the device and driver objects, IRPs, stack locations and remove locks. The inline helpers work
// on those records directly: the stack location helpers follow Tail.Overlay.CurrentStackLocation,
// and the interlocked and cancel routine helpers use sequentially consistent compiler atomics.
#define NTAPI_INLINE NTAPI
// The kernel's and the system library's exports (the platform's default convention).
#define NTKERNELAPI NTAPI
#define NTSYSAPI NTAPI
#define DECLSPEC_IMPORT NTAPI
// There is no register convention of its own on x86-64: FASTCALL is the same convention.
#define FASTCALL NTAPI
#define IN
#define OUT
#define OPTIONAL
#define CONST const
// Declares a trailing variable-length array with one element, so sizeof counts one entry and the
// caller sizes the rest.
#define ANYSIZE_ARRAY 1

// Narrow character types are plain char; CCHAR is also the type of an IRP's stack counts and of
// the processor mode.
typedef char CHAR, *PCHAR, *PSTR;
typedef char CCHAR;
typedef const char *PCSTR;
typedef unsigned char UCHAR, *PUCHAR;
typedef short SHORT, CSHORT;
typedef unsigned short USHORT, *PUSHORT;
// LONG and ULONG are built on int, not long. Where long is 64 bits, as on an LP64 host, every
// record holding a LONG would move off the layout asserted at the end.
typedef int LONG, *PLONG;
typedef unsigned int ULONG, *PULONG;
typedef long long LONGLONG, *PLONGLONG;
typedef unsigned long long ULONGLONG, *PULONGLONG;
#ifndef MAXULONG
// Both limits are skipped together when MAXULONG is already defined. They are 2^31 - 1 and 2^32 -
// 1, the ranges of the 32-bit LONG and ULONG.
#define MAXLONG 0x7fffffff
#define MAXULONG 0xffffffff
#endif
// Pointer-sized integers are 64-bit long long. SIZE_T has this width, so a pool request can name
// more than a ULONG length can hold.
typedef long long LONG_PTR;
typedef unsigned long long ULONG_PTR, *PULONG_PTR;
typedef ULONG_PTR SIZE_T, *PSIZE_T;
// BOOLEAN is a single byte, which is why the IRP and mutex records below pack several of them next
// to each other.
typedef UCHAR BOOLEAN, *PBOOLEAN;
typedef void *PVOID;
typedef void *HANDLE, **PHANDLE;
// A wide character is 16 bits, UTF-16, as on the platform. Code built as the platform builds
// drivers (16-bit wchar_t, -fshort-wchar) writes wide strings as L"..." and WCHAR is its
// wchar_t; hosted code, built with the host's 32-bit wchar_t for its C++ library, gets the
// same 16-bit unit as char16_t (u"..."). Both name the same bytes in every shared record.
#if __SIZEOF_WCHAR_T__ == 2
typedef wchar_t WCHAR;
#else
typedef char16_t WCHAR;
#endif
typedef WCHAR *PWCH, *PWCHAR, *PWSTR;
typedef const WCHAR *PCWSTR, *PCWCH;
// NTSTATUS is signed, so NT_SUCCESS reduces to a sign test: any code with the top bit set, such as
// 0xC0000001, is negative.
typedef LONG NTSTATUS, *PNTSTATUS;
// One byte is enough for the levels 0 to 2 defined below.
typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG ACCESS_MASK;
// A spin lock is one pointer-sized word; KeInitializeSpinLock prepares it before the first
// acquire.
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

#define TRUE 1
#define FALSE 0

// The anonymous struct and u name the same two halves, and on little-endian x86-64 LowPart is the
// low word of QuadPart. QuadPart 0x100000002 reads as LowPart 2 and HighPart 1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Forward and backward links, 16 bytes. The same record threads the dispatcher wait lists, the
// mutant list and the IRP tail below.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY *Flink;
  struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// 16 bytes with no padding (4 + 2 + 2 + 8), the order in which the STATIC_ GUID value lists are
// written.
typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID;

// Length and MaximumLength count bytes, not characters, and the text need not end in a null: four
// characters give Length 8. The two USHORTs take 4 bytes, so Buffer follows padding at offset 8.
typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

// ---- Status codes -----------------------------------------------------------------------

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
// STATUS_TIMEOUT and STATUS_PENDING are positive, so NT_SUCCESS accepts them. A caller that may
// see a timed-out wait or a pended request compares against these codes instead of relying on
// NT_SUCCESS alone.
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
// 0x80000005 is negative, so NT_SUCCESS rejects it, yet shifted right by 30 it gives 2, so
// NT_ERROR rejects it too.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_NO_SUCH_FILE ((NTSTATUS)0xC000000FL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_PROCEDURE_NOT_FOUND ((NTSTATUS)0xC000007AL)
#define STATUS_INVALID_IMAGE_FORMAT ((NTSTATUS)0xC000007BL)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_FILE_IS_A_DIRECTORY ((NTSTATUS)0xC00000BAL)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_NO_MATCH ((NTSTATUS)0xC0000272L)

// Success and informational codes have the sign bit clear; warnings and errors have it set.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// Only the top two bits matter: 0xC0000001 >> 30 is 3, an error; a warning gives 2 and a success
// 0.
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

// ---- Interrupt levels -------------------------------------------------------------------

#define PASSIVE_LEVEL 0
// Levels rise in this order, and PASSIVE_LEVEL and LOW_LEVEL are the same level 0.
// KeAcquireSpinLockRaiseToDpc below raises to DISPATCH_LEVEL.
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

NTKERNELAPI KIRQL KeGetCurrentIrql(VOID);
// KeRaiseIrql returns the previous level through OldIrql, and the matching KeLowerIrql call passes
// that value back.
NTKERNELAPI VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
NTKERNELAPI VOID KeLowerIrql(KIRQL NewIrql);

// ---- Checks and diagnostics -------------------------------------------------------------

// The hosted kernel always checks assertions: a failed one is a bug check naming the
// expression, like the platform's checked build.
NTKERNELAPI VOID RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber,
                           PSTR Message);
// Expands to an expression rather than a statement, so it can sit inside a condition. It evaluates
// exp once and yields TRUE when it holds, or FALSE if RtlAssert returns. The failure text is the
// stringised expression, with no message.
#define ASSERT(exp) \
  ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)

// The arguments arrive as the platform passes a variable argument list.
NTSYSAPI ULONG DbgPrint(PCSTR Format, ...);

// ---- Memory -----------------------------------------------------------------------------

typedef enum _POOL_TYPE {
  // Only three pool types are named, at the platform's numbers; NonPagedPoolNx is 512, not the
  // value after PagedPool.
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolNx = 512
} POOL_TYPE;

// A block is allocated with a four-byte tag, and ExFreePoolWithTag names that same tag when
// releasing it.
NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID ExFreePool(PVOID P);

#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// RtlFillMemory takes the length before the fill byte, the reverse of memset, and the macro swaps
// the two back.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// RtlEqualMemory is nonzero when the ranges match. RtlCompareMemory instead returns how many
// leading bytes match, so two equal 16-byte ranges give 16.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
NTKERNELAPI SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length);

// ---- Interlocked operations -------------------------------------------------------------

static inline LONG InterlockedIncrement(LONG volatile *Addend) {
  // Increment and decrement return the new value: a count of 1 incremented returns 2.
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedDecrement(LONG volatile *Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchange(LONG volatile *Target, LONG Value) {
  // Returns the value that was replaced.
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value) {
  // Returns the value before the addition, unlike InterlockedIncrement: adding 3 to 5 stores 8 and
  // returns 5.
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange,
                                              LONG Comparand) {
  // On a mismatch the builtin writes the current value into Comparand; on a match Comparand
  // already holds it. With *Destination 5, Exchange 9 and Comparand 5, it stores 9 and returns 5.
  // With Comparand 4 it stores nothing and still returns 5.
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, 0, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}

// ---- Dispatcher objects: events, mutexes, waits -----------------------------------------

typedef struct _DISPATCHER_HEADER {
  // 24 bytes, shared by every dispatcher object: four one-byte fields, SignalState at 4 and the
  // wait list at 8.
  UCHAR Type;
  UCHAR Signalling;
  UCHAR Size;
  UCHAR DpcActive;  // the hosted kernel marks an initialised object here
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

// NotificationEvent is 0 and SynchronizationEvent 1.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

// An event is only its dispatcher header, so it keeps 24 bytes where it is embedded in the device
// object and the remove lock.
typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

struct _KTHREAD;
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;

// The header takes 24 bytes, the list entry sits at 24, the owner at 40, Abandoned at 48 and
// ApcDisable at 49, padded to 56. KMUTEX names the same record.
typedef struct _KMUTANT {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;
  struct _KTHREAD *OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

// Only two wait reasons are named, at the platform's values 0 and 6.
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;

// Processor modes, passed as a one-byte KPROCESSOR_MODE.
#define KernelMode 0
#define UserMode 1

// Priority boost passed to KeSetEvent or IoCompleteRequest when the woken thread gets no boost.
#define IO_NO_INCREMENT 0

NTKERNELAPI VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI VOID KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG KeResetEvent(PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event);
NTKERNELAPI VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
NTKERNELAPI LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
// A wait that ends on its timeout returns STATUS_TIMEOUT, a success code, so a caller tells it
// apart from STATUS_SUCCESS by comparing.
NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                           KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                           PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                            PLARGE_INTEGER Interval);
NTKERNELAPI VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Ticks since boot, never set back; the counter's ticks per second when asked.
NTKERNELAPI LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);

// ---- Spin locks -------------------------------------------------------------------------

NTKERNELAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// The raise-to-DPC acquire returns the level before the raise, which the paired KeReleaseSpinLock
// takes as NewIrql. The AtDpcLevel pair is for callers already at DISPATCH_LEVEL and leaves the
// level alone.
NTKERNELAPI KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
// Stores the old level through OldIrql as an assignment, so the macro yields no value of its own.
#define KeAcquireSpinLock(SpinLock, OldIrql) *(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock)

// ---- Objects, handles, threads ----------------------------------------------------------

#define OBJ_INHERIT 0x00000002L
// Attribute bits, combined with OR in OBJECT_ATTRIBUTES.Attributes.
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L

// 48 bytes: Length, padding, RootDirectory at 8, ObjectName at 16, Attributes at 24, then two
// pointers at 32 and 40.
typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Wrapped in do-while(0) so it acts as one statement after an if. It evaluates p six times, so p
// must not have side effects. It always sets Length to the record's size and clears
// SecurityQualityOfService.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = NULL;         \
  } while (0)

typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

#define DELETE 0x00010000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
// Evaluates to 0x001FFFFF: 0x000F0000 | 0x00100000 | 0x0000FFFF.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

typedef VOID(NTAPI KSTART_ROUTINE)(PVOID StartContext);
typedef KSTART_ROUTINE *PKSTART_ROUTINE;

// The new thread's handle comes back through ThreadHandle, and ZwClose releases it.
NTKERNELAPI NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                          POBJECT_ATTRIBUTES ObjectAttributes,
                                          HANDLE ProcessHandle, PCLIENT_ID ClientId,
                                          PKSTART_ROUTINE StartRoutine, PVOID StartContext);
NTKERNELAPI NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
NTKERNELAPI NTSTATUS ZwClose(HANDLE Handle);

// ---- Objects ----------------------------------------------------------------------------

typedef struct _OBJECT_TYPE *POBJECT_TYPE;

typedef struct _OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// On success Object receives a referenced pointer, which ObDereferenceObject releases.
NTKERNELAPI NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                               POBJECT_TYPE ObjectType,
                                               KPROCESSOR_MODE AccessMode, PVOID *Object,
                                               POBJECT_HANDLE_INFORMATION HandleInformation);
// FASTCALL is NTAPI here, so the f-prefixed export and its unprefixed macro share one convention.
NTKERNELAPI LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
#define ObDereferenceObject ObfDereferenceObject

// ---- Files ------------------------------------------------------------------------------

typedef struct _IO_STATUS_BLOCK {
  // Status and Pointer share the first 8 bytes and Information follows at 8, 16 bytes in all.
  // Information carries a count or outcome, such as bytes moved or a FILE_ create result.
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID(NTAPI *PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                     ULONG Reserved);

// Only these classes are named, at the platform's numbers. The class picks the output record of
// ZwQueryInformationFile, and Length must cover that record.
typedef enum _FILE_INFORMATION_CLASS {
  FileDirectoryInformation = 1,
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FilePositionInformation = 14,
  FileEndOfFileInformation = 20
} FILE_INFORMATION_CLASS,
    *PFILE_INFORMATION_CLASS;

// 8 + 8 + 4 + 1 + 1 = 22 bytes of members, padded to 24.
typedef struct _FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

// Access bits for DesiredAccess when opening a file.
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004

// Share bits, combined with OR.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define FILE_ATTRIBUTE_NORMAL 0x00000080

// Dispositions are numbers, not bits: exactly one is passed as CreateDisposition.
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005

// IO_STATUS_BLOCK.Information of a successful create
#define FILE_SUPERSEDED 0x00000000
// Outcomes, not requests: FILE_CREATED (2) reports a new file whichever disposition allowed it.
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// ByteOffset.LowPart with HighPart -1
#define FILE_WRITE_TO_END_OF_FILE 0xffffffff
// With HighPart -1 these read as QuadPart -1 and -2: all 64 bits set, and one less.
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffe

// Option bits, combined with OR in CreateOptions.
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
// Either synchronous option makes a read or write on the handle return only once the transfer is
// done, differing in whether the wait is alertable.
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_RANDOM_ACCESS 0x00000800

// A successful create leaves one of the FILE_ outcome codes above in IoStatusBlock->Information.
NTSYSAPI NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                            POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                            PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                            ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                            PVOID EaBuffer, ULONG EaLength);
NTSYSAPI NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                      PVOID FileInformation, ULONG Length,
                                      FILE_INFORMATION_CLASS FileInformationClass);
// ByteOffset may be null or carry the special offsets above. On success IoStatusBlock->Information
// holds the bytes moved, and a read starting at the end returns STATUS_END_OF_FILE.
NTSYSAPI NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                          PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                          ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
NTSYSAPI NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                           PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                           ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);

// ---- Strings ----------------------------------------------------------------------------

NTKERNELAPI VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

// ---- Registry ---------------------------------------------------------------------------

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
// RTL_REGISTRY_OPTIONAL is the top bit ORed into RelativeTo, leaving the base choice in the low
// values.
#define RTL_REGISTRY_OPTIONAL 0x80000000

// Per-entry flags of a query table, combined with OR.
#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
// With RTL_QUERY_REGISTRY_TYPECHECK, the expected type is shifted by this amount into the top byte
// of DefaultType. A REG_DWORD check is (4 << 24) | REG_NONE, 0x04000000.
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

// Value types at the platform's numbers; the numbers in between are not named here.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

typedef NTSTATUS(NTAPI *PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType,
                                                     PVOID ValueData, ULONG ValueLength,
                                                     PVOID Context, PVOID EntryContext);

// 56 bytes: QueryRoutine 0, Flags 8, Name 16, EntryContext 24, DefaultType 32, DefaultData 40 and
// DefaultLength 48, with padding after each ULONG. A table ends with an entry whose QueryRoutine
// and Name are both null.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

NTKERNELAPI NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                            PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                            PVOID Context, PVOID Environment);

// ---- Devices, drivers, work items -------------------------------------------------------

struct _IRP;
typedef struct _IRP *PIRP;
struct _DRIVER_OBJECT;
typedef struct _DRIVER_OBJECT *PDRIVER_OBJECT;

// The device object as the platform lays it out (328 bytes on x86-64). The stand-ins use the
// members up to StackSize; the queue, DPC and lock behind them are the I/O manager's own, kept
// only so that DeviceExtension and every later member sit where a driver image reads them.
typedef struct _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  struct _DRIVER_OBJECT *DriverObject;
  struct _DEVICE_OBJECT *NextDevice;
  struct _DEVICE_OBJECT *AttachedDevice;
  struct _IRP *CurrentIrp;
  PVOID Timer;
  ULONG Flags;
  ULONG Characteristics;
  PVOID Vpb;
  // DeviceExtension sits at 64, where the per-device state is read from.
  PVOID DeviceExtension;
  ULONG DeviceType;
  // StackSize at 76 is the number of stack locations an IRP sent to this device needs. Padding
  // after this byte starts Queue at 80, and its 72 bytes put AlignmentRequirement at 152.
  CCHAR StackSize;
  union {
    LIST_ENTRY ListEntry;
    ULONG_PTR Wcb[9];
  } Queue;
  ULONG AlignmentRequirement;
  ULONG_PTR DeviceQueue[5];
  ULONG_PTR Dpc[8];
  ULONG ActiveThreadCount;
  PVOID SecurityDescriptor;
  // The DPC words fill 200 to 264, then ActiveThreadCount, padding and SecurityDescriptor at 272,
  // so DeviceLock sits at 280. SectorSize and Spare1 fill 304 to 308, and the last two pointers
  // end the record at 328.
  KEVENT DeviceLock;
  USHORT SectorSize;
  USHORT Spare1;
  struct _DEVOBJ_EXTENSION *DeviceObjectExtension;
  PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef NTSTATUS(NTAPI DRIVER_INITIALIZE)(struct _DRIVER_OBJECT *DriverObject,
                                          PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE *PDRIVER_INITIALIZE;
typedef NTSTATUS(NTAPI DRIVER_ADD_DEVICE)(struct _DRIVER_OBJECT *DriverObject,
                                          struct _DEVICE_OBJECT *PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE *PDRIVER_ADD_DEVICE;
typedef VOID(NTAPI DRIVER_STARTIO)(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef DRIVER_STARTIO *PDRIVER_STARTIO;
typedef VOID(NTAPI DRIVER_UNLOAD)(struct _DRIVER_OBJECT *DriverObject);
typedef DRIVER_UNLOAD *PDRIVER_UNLOAD;
typedef NTSTATUS(NTAPI DRIVER_DISPATCH)(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef DRIVER_DISPATCH *PDRIVER_DISPATCH;

typedef struct _DRIVER_EXTENSION {
  struct _DRIVER_OBJECT *DriverObject;
  // AddDevice at 8 is the routine the system calls for each new device; ServiceKeyName at 24 ends
  // the record at 40.
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  struct _FAST_IO_DISPATCH *FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_STARTIO DriverStartIo;
  // DriverUnload sits at 104, and MajorFunction follows at 112 with 0x1c entries, one per IRP_MJ_
  // code 0 through 0x1b. That is 224 bytes, ending the record at 336.
  PDRIVER_UNLOAD DriverUnload;
  // The I/O manager sends each request to the routine of its major function.
  PDRIVER_DISPATCH MajorFunction[0x1b + 1];
} DRIVER_OBJECT;

typedef VOID(NTAPI KDEFERRED_ROUTINE)(struct _KDPC *Dpc, PVOID DeferredContext,
                                      PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE *PKDEFERRED_ROUTINE;

typedef NTSTATUS(NTAPI IO_COMPLETION_ROUTINE)(PDEVICE_OBJECT DeviceObject, struct _IRP *Irp,
                                              PVOID Context);
typedef IO_COMPLETION_ROUTINE *PIO_COMPLETION_ROUTINE;

typedef struct _IO_WORKITEM *PIO_WORKITEM;
typedef VOID(NTAPI IO_WORKITEM_ROUTINE)(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE *PIO_WORKITEM_ROUTINE;

typedef enum _WORK_QUEUE_TYPE {
  CriticalWorkQueue,
  DelayedWorkQueue,
  HyperCriticalWorkQueue
} WORK_QUEUE_TYPE;

// A work item is allocated against a device, queued with a routine and context, then freed with
// IoFreeWorkItem.
NTKERNELAPI PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
NTKERNELAPI VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                 WORK_QUEUE_TYPE QueueType, PVOID Context);

// ---- Remove locks -----------------------------------------------------------------------

typedef struct _IO_REMOVE_LOCK_COMMON_BLOCK {
  // 32 bytes: Removed and three reserved bytes, IoCount at 4 and the remove event at 8.
  BOOLEAN Removed;
  BOOLEAN Reserved[3];
  LONG IoCount;
  KEVENT RemoveEvent;
} IO_REMOVE_LOCK_COMMON_BLOCK;

// The checked build's tracking block, which follows the common block when a driver is compiled
// with DBG=1 (its remove lock is then 120 bytes, and says so in every call's RemlockSize).
typedef struct _IO_REMOVE_LOCK_DBG_BLOCK {
  // 88 bytes: Signature 0, HighWatermark 4, MaxLockedTicks 8, AllocateTag 16, LockList 24 after
  // padding, Spin 40, LowMemoryCount 48, the reserved fields from 52 and Blocks at 80.
  LONG Signature;
  LONG HighWatermark;
  LONGLONG MaxLockedTicks;
  LONG AllocateTag;
  LIST_ENTRY LockList;
  KSPIN_LOCK Spin;
  LONG LowMemoryCount;
  ULONG Reserved1[4];
  PVOID Reserved2;
  struct _IO_REMOVE_LOCK_TRACKING_BLOCK *Blocks;
} IO_REMOVE_LOCK_DBG_BLOCK;

// Its size depends on DBG: 32 bytes, or 32 + 88 = 120 with the checked block. An undefined DBG
// counts as 0 in the #if.
typedef struct _IO_REMOVE_LOCK {
  IO_REMOVE_LOCK_COMMON_BLOCK Common;
#if DBG
  IO_REMOVE_LOCK_DBG_BLOCK Dbg;
#endif
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;


// ---- I/O manager: IRPs, stack locations, completion, cancellation, remove locks ----------

#define IO_TYPE_IRP 6

// Major codes index DRIVER_OBJECT.MajorFunction. The highest is IRP_MJ_PNP, which
// IRP_MJ_MAXIMUM_FUNCTION equals, hence that array's 0x1b + 1 entries.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// Bits of a stack location's Control: IoMarkIrpPending sets the pending bit and
// IoSetCompletionRoutine the invoke bits.
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80


#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
// Method takes bits 0-1, function bits 2-13, access bits 14-15 and device type bits 16 and up.
// CTL_CODE(0x22, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) is 0x220000 | 0x2000, which is 0x222000.
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

typedef struct _MDL *PMDL;
struct _FILE_OBJECT;

typedef VOID(NTAPI DRIVER_CANCEL)(PDEVICE_OBJECT DeviceObject, struct _IRP *Irp);
typedef DRIVER_CANCEL *PDRIVER_CANCEL;

// 72 bytes: four one-byte codes, the 32-byte parameter union at 8, then four pointers from 40.
typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ULONG OutputBufferLength;
      // Each ULONG is aligned to 8, putting InputBufferLength at 16 and IoControlCode at 24 within
      // the stack location. Without this, they would fall at 12 and 16, where a driver image does
      // not read them.
      ULONG InputBufferLength __attribute__((aligned(8)));
      ULONG IoControlCode __attribute__((aligned(8)));
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      // Four pointers make the union 32 bytes, so DeviceObject lands at 40.
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  struct _FILE_OBJECT *FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// The stack locations follow the IRP in the same allocation; CurrentLocation counts down
// from StackCount + 1 (no location owned yet) as the IRP travels down the device stack.
typedef struct _IRP {
  // The IRP's own part is 208 bytes, IoStatus at 48 and the Tail overlay from 120.
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    struct _IRP *MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      union {
        PIO_APC_ROUTINE UserApcRoutine;
        PVOID IssuingProcess;
      };
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  // CancelRoutine at 104 is changed only through the atomic IoSetCancelRoutine below.
  PDRIVER_CANCEL CancelRoutine;
  PVOID UserBuffer;
  union {
    struct {
      union {
        ULONG_PTR DeviceQueueEntry[3];
        struct {
          // Four DriverContext pointers overlay the three-word DeviceQueueEntry, so this union
          // takes 32 bytes and Thread lands at 152.
          PVOID DriverContext[4];
        };
      };
      PVOID Thread;
      PCHAR AuxiliaryBuffer;
      struct {
        LIST_ENTRY ListEntry;
        union {
          // The slot at 184 is what IoGetCurrentIrpStackLocation returns; it is shared with
          // PacketType.
          struct _IO_STACK_LOCATION *CurrentStackLocation;
          ULONG PacketType;
        };
      };
      struct _FILE_OBJECT *OriginalFileObject;
    } Overlay;
    // The Overlay arm is 80 bytes and Apc is 88, so Tail takes 88 and ends the IRP at 208.
    ULONG_PTR Apc[11];
    PVOID CompletionKey;
  } Tail;
} IRP;

// StackSize must cover the StackSize of the device the IRP is sent to; IoFreeIrp releases an IRP
// this call made.
NTKERNELAPI PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID IoFreeIrp(PIRP Irp);
NTKERNELAPI NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
#define IoCallDriver IofCallDriver
NTKERNELAPI VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCompleteRequest IofCompleteRequest
NTKERNELAPI BOOLEAN IoCancelIrp(PIRP Irp);
NTKERNELAPI VOID IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI VOID IoReleaseCancelSpinLock(KIRQL Irql);

// Meaningful only in a driver that received the IRP, once a location has been made current.
static inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation;
}
static inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
  // Locations run toward lower addresses as the IRP moves down, so the next driver's location is
  // one below. With the current at index 2, the next is index 1.
  return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
static inline VOID IoMarkIrpPending(PIRP Irp) {
  // Marks the current location, not the next, recording that this driver returned pending.
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}
static inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                          PVOID Context, BOOLEAN InvokeOnSuccess,
                                          BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  // The routine goes in the next location, the one the lower driver will own, so it runs when that
  // driver completes the IRP.
  PIO_STACK_LOCATION irpSp = IoGetNextIrpStackLocation(Irp);
  irpSp->CompletionRoutine = CompletionRoutine;
  irpSp->Context = Context;
  // Control is reset before the bits are set, dropping whatever an earlier call left. Success and
  // error without cancel give 0x40 | 0x80 = 0xC0.
  irpSp->Control = 0;
  if (InvokeOnSuccess) irpSp->Control = SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) irpSp->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) irpSp->Control |= SL_INVOKE_ON_CANCEL;
}
static inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL NewCancelRoutine) {
  // Swaps in the new routine atomically and returns the old one. A null result when clearing means
  // another path has already taken the routine out.
  return __atomic_exchange_n(&Irp->CancelRoutine, NewCancelRoutine, __ATOMIC_SEQ_CST);
}

// RemlockSize tells the callee which layout it was given, 32 or 120 bytes.
NTKERNELAPI VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag,
                                          ULONG MaxLockedMinutes, ULONG HighWatermark,
                                          ULONG RemlockSize);
NTKERNELAPI NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag,
                                           PCSTR File, ULONG Line, ULONG RemlockSize);
NTKERNELAPI VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag,
                                       ULONG RemlockSize);
NTKERNELAPI VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag,
                                              ULONG RemlockSize);
// The wrappers supply sizeof(IO_REMOVE_LOCK) from the caller's own build, plus the call site's
// file and line on acquire.
#define IoInitializeRemoveLock(Lock, AllocateTag, MaxLockedMinutes, HighWatermark) \
  IoInitializeRemoveLockEx(Lock, AllocateTag, MaxLockedMinutes, HighWatermark,     \
                           sizeof(IO_REMOVE_LOCK))
#define IoAcquireRemoveLock(RemoveLock, Tag) \
  IoAcquireRemoveLockEx(RemoveLock, Tag, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLock(RemoveLock, Tag) \
  IoReleaseRemoveLockEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))
// Drops the caller's hold and waits until every other hold is released.
#define IoReleaseRemoveLockAndWait(RemoveLock, Tag) \
  IoReleaseRemoveLockAndWaitEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))

// ---- Power states and PnP records (used by the streaming framework's device callbacks) -----

typedef enum _SYSTEM_POWER_STATE {
  // System and device power states at the platform's numbers; each Maximum marks the end of its
  // range.
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject
} POWER_ACTION, *PPOWER_ACTION;

// Only passed through by pointer here.
struct _CM_RESOURCE_LIST;
// Records that appear only behind pointers, so their layouts are not needed here.
typedef struct _CM_RESOURCE_LIST CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
struct _DEVICE_CAPABILITIES;
typedef struct _DEVICE_CAPABILITIES DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
typedef PVOID PSECURITY_DESCRIPTOR;
// A physical address is the 64-bit LARGE_INTEGER.
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef struct _FILE_OBJECT *PFILE_OBJECT;
struct _KDPC;
typedef struct _KDPC *PKDPC, *PRKDPC;
struct _KTIMER;
typedef struct _KTIMER *PKTIMER;

// ---- Processor features and extended processor state ------------------------------------

// Vector code beyond SSE2 asks the kernel whether the processor and the system support it,
// and saves the thread's extended state (the upper halves of the vector registers) around its
// use: the kernel does not preserve that state for kernel code on its own.
#define PF_XMMI64_INSTRUCTIONS_AVAILABLE 10
// Feature numbers for ExIsProcessorFeaturePresent at the platform's values: 10 for the SSE2-class
// XMMI64 set, 40 for AVX2.
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40
NTKERNELAPI BOOLEAN NTAPI ExIsProcessorFeaturePresent(ULONG ProcessorFeature);

typedef unsigned long long ULONG64, *PULONG64;
// Bit 2 of the mask given to KeSaveExtendedProcessorState selects the AVX state; the value is 4.
#define XSTATE_MASK_AVX (1ULL << 2)

struct _XSAVE_AREA;
typedef struct _XSAVE_AREA *PXSAVE_AREA;
// 32 bytes: Mask 0, Length 8, Reserved1 12, Area 16, Buffer 24.
typedef struct _XSTATE_CONTEXT {
  ULONG64 Mask;
  ULONG Length;
  ULONG Reserved1;
  PXSAVE_AREA Area;
  PVOID Buffer;
} XSTATE_CONTEXT, *PXSTATE_CONTEXT;
static_assert(sizeof(XSTATE_CONTEXT) == 32);
// Prev 0, Thread 8, Level 16, then 7 bytes of padding before the 32-byte context at 24, 56 bytes
// in all.
typedef struct _XSTATE_SAVE {
  struct _XSTATE_SAVE *Prev;
  struct _KTHREAD *Thread;
  UCHAR Level;
  XSTATE_CONTEXT XStateContext;
} XSTATE_SAVE, *PXSTATE_SAVE;
static_assert(sizeof(XSTATE_SAVE) == 56);
static_assert(offsetof(XSTATE_SAVE, Level) == 16);
static_assert(offsetof(XSTATE_SAVE, XStateContext) == 24);

// Save before the first AVX instruction and restore with the same XSTATE_SAVE after the last one.
// The save can fail, and the vector path must not run when it does.
NTKERNELAPI NTSTATUS NTAPI KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave);
NTKERNELAPI VOID NTAPI KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave);

#ifdef __cplusplus
}

// The platform's layouts on x86-64, which a driver image compiled against the platform's own
// headers reads and writes.
static_assert(sizeof(WCHAR) == 2);
// Only C++ units compile these checks.
static_assert(sizeof(LIST_ENTRY) == 16);
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(offsetof(UNICODE_STRING, Buffer) == 8);
static_assert(sizeof(DISPATCHER_HEADER) == 24);
static_assert(offsetof(DISPATCHER_HEADER, SignalState) == 4);
static_assert(offsetof(DISPATCHER_HEADER, WaitListHead) == 8);
static_assert(sizeof(KEVENT) == 24);
static_assert(sizeof(KMUTEX) == 56);
static_assert(offsetof(KMUTEX, MutantListEntry) == 24);
static_assert(offsetof(KMUTEX, OwnerThread) == 40);
static_assert(offsetof(KMUTEX, Abandoned) == 48);
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);
static_assert(offsetof(OBJECT_ATTRIBUTES, ObjectName) == 16);
static_assert(offsetof(OBJECT_ATTRIBUTES, Attributes) == 24);
static_assert(offsetof(OBJECT_ATTRIBUTES, SecurityQualityOfService) == 40);
static_assert(sizeof(IO_STATUS_BLOCK) == 16);
static_assert(sizeof(CLIENT_ID) == 16);
static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == 56);
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, Name) == 16);
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, DefaultType) == 32);
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, DefaultLength) == 48);
static_assert(sizeof(DEVICE_OBJECT) == 328);
static_assert(offsetof(DEVICE_OBJECT, Flags) == 48);
static_assert(offsetof(DEVICE_OBJECT, DeviceExtension) == 64);
static_assert(offsetof(DEVICE_OBJECT, StackSize) == 76);
static_assert(offsetof(DEVICE_OBJECT, AlignmentRequirement) == 152);
static_assert(offsetof(DEVICE_OBJECT, DeviceLock) == 280);
static_assert(offsetof(DEVICE_OBJECT, Reserved) == 320);
static_assert(sizeof(DRIVER_EXTENSION) == 40);
static_assert(offsetof(DRIVER_EXTENSION, AddDevice) == 8);
static_assert(sizeof(DRIVER_OBJECT) == 336);
static_assert(offsetof(DRIVER_OBJECT, DriverExtension) == 48);
static_assert(offsetof(DRIVER_OBJECT, DriverUnload) == 104);
static_assert(offsetof(DRIVER_OBJECT, MajorFunction) == 112);
static_assert(sizeof(IO_STACK_LOCATION) == 72);
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == 8);
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 40);
static_assert(offsetof(IO_STACK_LOCATION, CompletionRoutine) == 56);
static_assert(offsetof(IO_STACK_LOCATION, Context) == 64);
static_assert(sizeof(IRP) == 208);
static_assert(offsetof(IRP, IoStatus) == 48);
static_assert(offsetof(IRP, UserEvent) == 80);
static_assert(offsetof(IRP, Overlay) == 88);
static_assert(offsetof(IRP, CancelRoutine) == 104);
static_assert(offsetof(IRP, UserBuffer) == 112);
static_assert(offsetof(IRP, Tail) == 120);
static_assert(offsetof(IRP, Tail.Overlay.Thread) == 152);
static_assert(offsetof(IRP, Tail.Overlay.ListEntry) == 168);
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 184);
static_assert(offsetof(IRP, Tail.Overlay.OriginalFileObject) == 192);
static_assert(sizeof(IO_REMOVE_LOCK_COMMON_BLOCK) == 32);
static_assert(sizeof(IO_REMOVE_LOCK_DBG_BLOCK) == 88);
static_assert(offsetof(IO_REMOVE_LOCK_DBG_BLOCK, LockList) == 24);
static_assert(offsetof(IO_REMOVE_LOCK_DBG_BLOCK, Blocks) == 80);
// IO_REMOVE_LOCK itself is 32 bytes free and 120 checked (DBG=1): the layout check compares
// both flavours.
static_assert(offsetof(IO_REMOVE_LOCK, Common) == 0);
#endif
