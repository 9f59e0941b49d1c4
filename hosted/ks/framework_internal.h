// The hosted streaming framework's private records, shared by its source files. Each public
// framework object (KSDEVICE, KSFILTERFACTORY, KSFILTER, KSPIN) is the first member of a record
// that also holds its object bag, its control mutex, its children and its lifecycle state.
//
// Locking: one framework lock (a std::mutex, `Core::lock`) guards the registries, the object
// trees and every pin's buffer queue; it is only ever held for short bookkeeping and never
// across a call into the driver or a platform wait. Driver callbacks are serialised by kernel
// mutexes (platform waits): the device mutex (KsAcquireDevice), each object's control mutex
// (creation, state changes, close) and each pin's processing mutex (Process, state steps).
#pragma once

#include "framework.h"
#include "hosted_kernel.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace hosted::ks::internal {

using hosted::ks::File;

enum class Kind { Device, FilterFactory, Filter, Pin };

// One entry of an object bag: the item and the routine that frees it (ExFreePool when null).
struct BagEntry {
  PVOID item;
  PFNKSFREE free;
  PVOID token;  // the pool block the entry costs, as the platform's bag entries cost pool
};

struct Bag {
  struct Object* owner = nullptr;
  std::vector<BagEntry> entries;  // guarded by Core::lock; freed last-in first-out
};

struct DeviceRecord;

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() { hosted::verifier::ForgetLocks(&control, sizeof control); }
  Kind kind;
  Object* parent = nullptr;        // factory -> device, filter -> factory, pin -> filter
  DeviceRecord* device = nullptr;  // the owning device (itself for a device)
  Bag bag;
  KMUTEX control;  // KsAcquireControl; held by the framework across creation, state steps
                   // and close of this object
  int active = 0;        // guarded by Core::lock; client requests being served on this object
  bool closing = false;  // guarded by Core::lock; no new client request is accepted
  KEVENT idle;           // notification event, signalled while `active` is 0
};

// Client requests hold the object for their span so that a close (by the client or by the
// device going away) waits for them instead of freeing the object under a handler.
bool EnterRequest(Object* object);
void LeaveRequest(Object* object);
// Refuses new requests and waits until the ones in progress are done.
void BeginClose(Object* object);

// Driver lifecycle.
struct DriverRecord {
  DRIVER_OBJECT object{};
  std::u16string registry_path;
  UNICODE_STRING registry_string{};
  const KSDEVICE_DESCRIPTOR* descriptor = nullptr;  // from KsInitializeDriver
  std::vector<DeviceRecord*> devices;                // guarded by Core::lock
};

enum class DeviceState { Adding, Added, Started, Removed };
enum class ObjectState { Creating, Open, Closing, Closed };

struct FactoryRecord;
struct FilterRecord;
struct PinRecord;

struct DeviceRecord : Object {
  DeviceRecord() : Object(Kind::Device) {}
  ~DeviceRecord() override { hosted::verifier::ForgetLocks(&device_mutex, sizeof device_mutex); }
  KSDEVICE ks{};
  DEVICE_OBJECT fdo{};
  KMUTEX device_mutex;  // KsAcquireDevice / KsReleaseDevice
  DriverRecord* driver = nullptr;
  DeviceState state = DeviceState::Adding;
  std::vector<FactoryRecord*> factories;  // guarded by Core::lock, creation order
  // Set at surprise removal (guarded by Core::lock): no filter opens any more, and the handles
  // still open keep reaching the driver until the last one closes, which runs `last_close`.
  bool surprise_removed = false;
  std::function<void()> last_close;  // guarded by Core::lock; taken by the last close
};

struct FactoryRecord : Object {
  FactoryRecord() : Object(Kind::FilterFactory) {}
  KSFILTERFACTORY ks{};
  std::u16string reference;
  ULONG create_flags = 0;
  PFNKSFILTERFACTORYPOWER sleep = nullptr;
  PFNKSFILTERFACTORYPOWER wake = nullptr;
  std::vector<FilterRecord*> filters;  // guarded by Core::lock
};

struct FilterRecord : Object {
  FilterRecord() : Object(Kind::Filter) {}
  KSFILTER ks{};
  ObjectState state = ObjectState::Creating;
  std::vector<PinRecord*> pins;  // guarded by Core::lock
  File* file = nullptr;          // the client's file, until the filter closes
};

// The pages wholly inside a queued client buffer, read-only while the framework holds it: a
// write to them stops the machine at the write (client_pages.cpp). `head` and `tail` are the
// offsets in the buffer where they begin and end; slot -1: none guarded.
struct ClientPages {
  int slot = -1;
  size_t head = 0;
  size_t tail = 0;
};
ClientPages GuardClientPages(const void* data, size_t bytes);
void ReleaseClientPages(ClientPages& pages);

// A client buffer while the framework holds it. The header's Data is the client's address,
// valid only in the client's process; the driver sees the buffer through `mapping`, the
// system-space mapping that OffsetOut.Data points at, and the client gets the mapping's bytes
// back at completion. A write through the client's address is caught: in the guarded pages
// at the write, in the rest at completion, where the rest is compared with `client_bytes`,
// what it held when it was queued (the bytes before `pages.head`, then those from
// `pages.tail` on; the whole buffer when no page is guarded).
struct StreamBuffer {
  KSSTREAM_POINTER pointer{};         // must stay first: the driver's handle on the buffer
  KSSTREAM_POINTER_OFFSET unused_in{};
  std::unique_ptr<uint64_t[]> header;  // the pin's stream header size, 8-byte aligned
  std::vector<uint8_t> mapping;        // FrameExtent bytes, then kMappingGuard guard bytes
  std::vector<uint8_t> client_bytes;   // the unguarded part of the client's buffer as queued
  ClientPages pages;
  PUCHAR client_data = nullptr;        // the client's address (the header's Data)
  size_t extent = 0;                   // the buffer's FrameExtent when it was queued
  ULONG header_bytes = 0;
  PKSSTREAM_HEADER client_header = nullptr;
  PIO_STATUS_BLOCK io_status = nullptr;
  PKEVENT done = nullptr;
  bool locked = false;
  bool cancelled = false;  // the pin stopped while the driver held it locked
  ~StreamBuffer();  // gives the mapping's and the copy's memory back for the next buffers
};

// Memory for a buffer's mapping or copy of `bytes` bytes, holding whatever it held: a client
// queues the same buffers again and again, so the memory of buffers that went back is kept
// (a few dozen blocks) instead of being freed and faulted in anew for every frame.
std::vector<uint8_t> TakeBufferMemory(size_t bytes);

struct PinRecord : Object {
  PinRecord() : Object(Kind::Pin) {}
  ~PinRecord() override { hosted::verifier::ForgetLocks(&processing, sizeof processing); }
  KSPIN ks{};
  ObjectState state = ObjectState::Creating;
  FilterRecord* filter = nullptr;
  File* file = nullptr;
  KMUTEX processing;  // held across Process (not across state steps)
  KEVENT wake;        // synchronization event: a processing attempt is due
  std::atomic<bool> exiting{false};     // the worker is asked to end
  std::atomic<bool> has_worker{false};  // a worker runs (the pin has a Process dispatch)
  std::unique_ptr<hosted::Thread> worker;
  std::deque<StreamBuffer*> queue;  // guarded by Core::lock, oldest first
  uint64_t ejected = 0;             // guarded by Core::lock; buffers handed back by the driver
  int64_t driver_hold_since = 0;    // when the driver took the processing mutex itself
};

struct Core {
  std::mutex lock;
  std::map<const void*, Object*> objects;  // by the public object's address
  std::map<PVOID, Bag*> bags;
  std::map<PVOID, int> item_refs;  // bags an item is in
  std::map<PIRP, Object*> irps;    // requests in flight and the object they address
  std::map<PDRIVER_OBJECT, DriverRecord*> drivers;
  std::set<File*> files;
  size_t unknown_attempts = 0;
};

Core& TheCore();

// Bytes after a buffer's mapping that must still hold their pattern when it completes: a
// driver writing past OffsetOut.Remaining overwrites them.
constexpr size_t kMappingGuard = 64;
constexpr uint8_t kMappingGuardByte = 0xFD;
// Buffers are copied and compared in pieces of this size, each while it is in the cache.
constexpr size_t kBufferPiece = 16384;

// Pool tags of the framework's own allocations.
constexpr ULONG kBagEntryTag = 0x626F534B;  // "KSob"
constexpr ULONG kFormatTag = 0x6D66534B;    // "KSfm"

// Object registry and bags (objects.cpp).
void Register(Object* object, const void* public_object);
void Unregister(const void* public_object);
Object* Find(const void* public_object);  // null when unknown; takes Core::lock
Object* FindLocked(const void* public_object);
void InitObject(Object* object, const void* public_object);
// Frees every item of the object's bag (their free routines run) and forgets the bag.
void FreeBag(Object* object);

// Requests (requests.cpp): runs `call` with a fresh IRP that KsGetFilterFromIrp and
// KsGetPinFromIrp resolve to `target`; returns the IRP's reported information in `information`.
// The IRP may fail to be allocated (STATUS_INSUFFICIENT_RESOURCES, `call` not made).
NTSTATUS WithIrp(Object* target, ULONG_PTR initial_information,
                 const std::function<NTSTATUS(PIRP)>& call, ULONG_PTR* information);
// For what the system always delivers (closes, device stop and removal, power changes): the
// IRP comes from the system's own reserve, so `call` is always made.
void WithSystemIrp(Object* target, const std::function<void(PIRP)>& call);
void RequirePassive(const char* call);
// After a driver callback: the driver must have returned at PASSIVE_LEVEL.
void CheckReturnedPassive(const char* callback);

void LockMutex(KMUTEX* mutex);
void UnlockMutex(KMUTEX* mutex);

// Pins (pin.cpp).
NTSTATUS CreatePinOn(FilterRecord* filter, const KSPIN_CONNECT* connect, ULONG length,
                     File** file);
void ClosePin(PinRecord* pin);
NTSTATUS PinProperty(PinRecord* pin, const KSPROPERTY* request, ULONG request_length,
                     void* data, ULONG data_length, ULONG* returned);
void Complete(StreamBuffer* buffer, NTSTATUS status);
NTSTATUS QueueBuffer(PinRecord* pin, PKSSTREAM_HEADER header, PIO_STATUS_BLOCK io_status,
                     PKEVENT done);

// Filters (filter.cpp).
void CloseFilter(FilterRecord* filter);
NTSTATUS FilterPinProperty(FilterRecord* filter, const KSPROPERTY* request,
                           ULONG request_length, void* data, ULONG data_length,
                           ULONG* returned);

// Automation tables (automation.cpp).
NTSTATUS AutomationProperty(Object* target, const KSAUTOMATION_TABLE* table,
                            const void* request, ULONG request_length, void* data,
                            ULONG data_length, ULONG* returned);
NTSTATUS AutomationMethod(Object* target, const KSAUTOMATION_TABLE* table, const void* request,
                          ULONG request_length, void* data, ULONG data_length,
                          ULONG* returned);

// Recorder of KsPinAttemptProcessing calls (ks_recorder.cpp).
void RecordAttemptProcessing(PKSPIN pin);
// Timing rules (ks_recorder.cpp): a hold of `held` (100 ns units) by `what`, checked against
// `limit`.
void RecordHold(const std::string& what, int64_t held, int64_t limit);

}  // namespace hosted::ks::internal

namespace hosted::ks {

// A client's open filter or pin. Created and freed under Core::lock.
struct File {
  internal::Kind kind;
  internal::Object* object;  // null once the object was closed under the client
};

}  // namespace hosted::ks
