// Pins: creation against a filter's pin descriptor, state changes one step at a time, the
// queue of client buffers and its stream pointers, and pin processing on a worker thread of
// the pin's own.
//
// Processing guarantees: Process runs at PASSIVE_LEVEL on the pin's worker, never inside
// KsPinAttemptProcessing's caller, one call at a time (the worker holds the pin's processing
// mutex across it, and every state step takes the same mutex), only in KSSTATE_RUN when the
// pin's flags ask for it (else in PAUSE and RUN), and only while a client buffer is queued
// unless the flags say frames are not required. A call that returns STATUS_SUCCESS is followed
// by another while buffers remain (a run of successes that hand nothing back is a bug check:
// the platform would spin on them for ever); any other result waits for the next trigger (a processing attempt, a buffer arrival the flags ask to process, the
// step into a processing state).
#include "framework_internal.h"
#include "ks_recorder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define Z4817_SPARE_MEMORY_POISON(data, bytes) ASAN_POISON_MEMORY_REGION(data, bytes)
#define Z4817_SPARE_MEMORY_UNPOISON(data, bytes) ASAN_UNPOISON_MEMORY_REGION(data, bytes)
#else
#define Z4817_SPARE_MEMORY_POISON(data, bytes) ((void)(data), (void)(bytes))
#define Z4817_SPARE_MEMORY_UNPOISON(data, bytes) ((void)(data), (void)(bytes))
#endif

namespace hosted::ks::internal {

namespace {

void MovePin(PinRecord* pin, ObjectState to, const char* call) {
  ObjectState from = pin->state;
  bool valid = (to == ObjectState::Open && from == ObjectState::Creating) ||
               (to == ObjectState::Closing && from == ObjectState::Open) ||
               (to == ObjectState::Closed &&
                (from == ObjectState::Creating || from == ObjectState::Closing));
  if (!valid) hosted::BugCheck(call, "invalid pin state transition");
  pin->state = to;
}

// Takes the core's lock: a state step writes DeviceState while the pin's worker reads it.
bool ProcessingState(const PinRecord* pin) {
  KSSTATE state;
  {
    std::lock_guard guard(TheCore().lock);
    state = pin->ks.DeviceState;
  }
  if (pin->ks.Descriptor->Flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY) {
    return state == KSSTATE_RUN;
  }
  return state == KSSTATE_PAUSE || state == KSSTATE_RUN;
}

const char* StateText(KSSTATE state) {
  switch (state) {
    case KSSTATE_STOP: return "STOP";
    case KSSTATE_ACQUIRE: return "ACQUIRE";
    case KSSTATE_PAUSE: return "PAUSE";
    case KSSTATE_RUN: return "RUN";
  }
  return "?";
}

bool FramesRequired(const PinRecord* pin) {
  return !(pin->ks.Descriptor->Flags & KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING);
}

ULONG HeaderSize(const PinRecord* pin) {
  return pin->ks.StreamHeaderSize != 0 ? pin->ks.StreamHeaderSize : sizeof(KSSTREAM_HEADER);
}

void Wake(PinRecord* pin) { KeSetEvent(&pin->wake, IO_NO_INCREMENT, FALSE); }

}  // namespace

// Returns a buffer to its client: the data the driver wrote through the system mapping, the
// header as the driver left it, the status, the event. A driver that wrote through the
// client's own address, or past the mapping's end, is stopped here, on its own thread when
// it ejected the buffer.
void Complete(StreamBuffer* buffer, NTSTATUS status) {
  const size_t extent = buffer->extent;
  if (extent != 0) {
    for (size_t i = 0; i < kMappingGuard; ++i) {
      if (buffer->mapping[extent + i] != kMappingGuardByte) {
        hosted::BugCheck("KsStreamPointerUnlock",
                         "the driver wrote past OffsetOut.Remaining (" + std::to_string(i + 1) +
                             " byte(s) beyond the buffer's " + std::to_string(extent) + ")");
      }
    }
    // The guarded pages caught any write to them; the rest is compared with what it held.
    const bool guarded = buffer->pages.slot >= 0;
    const size_t head = guarded ? buffer->pages.head : extent;
    const size_t tail = guarded ? buffer->pages.tail : extent;
    ReleaseClientPages(buffer->pages);
    auto unchanged = [&](size_t from, size_t to) {
      if (from >= to) return true;
      const size_t saved = from < head ? from : head + (from - tail);
      return memcmp(buffer->client_data + from, buffer->client_bytes.data() + saved, to - from) == 0;
    };
    // A piece at a time, so that each piece of the client's buffer is compared and then
    // overwritten while it is still in the cache.
    for (size_t at = 0; at < extent; at += kBufferPiece) {
      const size_t n = std::min(kBufferPiece, extent - at);
      if (!unchanged(at, std::min(at + n, head)) ||
          !unchanged(std::max(at, tail), at + n)) {
        char address[32];
        snprintf(address, sizeof address, "%p", static_cast<void*>(buffer->client_data));
        hosted::BugCheck("KsStreamPointerUnlock",
                         std::string("the driver wrote through the stream header's Data (") +
                             address +
                             "), the client's address in the client's process; a driver writes "
                             "through the stream pointer's OffsetOut.Data");
      }
      memcpy(buffer->client_data + at, buffer->mapping.data() + at, n);
    }
  }
  ULONG bytes = std::min(buffer->header_bytes, buffer->client_header->Size);
  memcpy(buffer->client_header, buffer->header.get(), bytes);
  buffer->io_status->Status = status;
  buffer->io_status->Information = bytes;
  PKEVENT done = buffer->done;
  delete buffer;
  KeSetEvent(done, IO_NO_INCREMENT, FALSE);
}

namespace {

// Every queued buffer goes back to its client, cancelled, oldest first.
// A buffer the driver holds locked (a Process running beside the step to STOP) stays with
// the driver, marked cancelled, until its stream pointer is unlocked: as on the platform, the
// pointer's reference keeps the frame, and it goes back cancelled when that reference goes.
// `all` (the pin's close, its worker gone) returns every buffer.
void CancelQueued(PinRecord* pin, bool all) {
  std::deque<StreamBuffer*> held, returned;
  {
    std::lock_guard guard(TheCore().lock);
    for (StreamBuffer* buffer : pin->queue) {
      if (buffer->locked && !all) {
        buffer->cancelled = true;
        held.push_back(buffer);
      } else {
        returned.push_back(buffer);
      }
    }
    pin->queue.swap(held);
  }
  for (StreamBuffer* buffer : returned) Complete(buffer, STATUS_CANCELLED);
}

bool QueueEmpty(PinRecord* pin) {
  std::lock_guard guard(TheCore().lock);
  return pin->queue.empty();
}

// STATUS_SUCCESS asks for another call while there is work; the platform makes it at once,
// so a success that moves nothing is made again and again for ever. This many in a row stop
// the machine instead.
constexpr int kIdleSuccessLimit = 64;

void RunProcessing(PinRecord* pin) {
  LockMutex(&pin->processing);
  const KSPIN_DISPATCH* dispatch = pin->ks.Descriptor->Dispatch;
  int idle_successes = 0;
  for (;;) {
    if (!ProcessingState(pin)) break;
    if (FramesRequired(pin) && QueueEmpty(pin)) break;
    uint64_t ejected_before;
    {
      std::lock_guard guard(TheCore().lock);
      ejected_before = pin->ejected;
    }
    int64_t began = hosted::Now();
    NTSTATUS status;
    {
      hosted::driver_cpu::DriverScope in_driver(hosted::driver_cpu::Entry::Processing);
      status = dispatch->Process(&pin->ks);
    }
    CheckReturnedPassive("pin Process");
    RecordHold("processing mutex (Process)", hosted::Now() - began,
               hosted::ks::kProcessingHoldLimit);
    if (status != STATUS_SUCCESS) break;
    bool moved;
    {
      std::lock_guard guard(TheCore().lock);
      moved = pin->ejected != ejected_before;
    }
    idle_successes = moved ? 0 : idle_successes + 1;
    if (idle_successes >= kIdleSuccessLimit) {
      hosted::BugCheck("pin Process", "returned STATUS_SUCCESS " +
                                          std::to_string(kIdleSuccessLimit) +
                                          " times in a row without handing a buffer back; the "
                                          "framework would call it again for ever");
    }
  }
  UnlockMutex(&pin->processing);
}

void WorkerBody(PinRecord* pin) {
  for (;;) {
    KeWaitForSingleObject(&pin->wake, Executive, KernelMode, FALSE, nullptr);
    if (pin->exiting.load()) break;
    RunProcessing(pin);
  }
}

// One step of the pin's state. The pin's control mutex is held, as on the platform, and the
// processing mutex is not: Process may run while the driver changes state (a buffer arrives,
// the driver asks for processing). The schedule decides whether processing is set going just
// before the step, so that it overlaps it; a driver that needs Process held off takes the
// processing mutex itself.
NTSTATUS Step(PinRecord* pin, KSSTATE to, bool forced) {
  KSSTATE from = pin->ks.DeviceState;
  const KSPIN_DISPATCH* dispatch = pin->ks.Descriptor->Dispatch;
  NTSTATUS status = STATUS_SUCCESS;
  if (pin->has_worker.load() &&
      hosted::schedule::Choose(hosted::schedule::kProcessDuringStateStep, 2) == 1) {
    Wake(pin);
  }
  if (dispatch != nullptr && dispatch->SetDeviceState != nullptr) {
    int64_t began = hosted::Now();
    status = dispatch->SetDeviceState(&pin->ks, to, from);
    CheckReturnedPassive("pin SetDeviceState");
    RecordHold(std::string("SetDeviceState ") + StateText(from) + "->" + StateText(to),
               hosted::Now() - began, hosted::ks::kStateStepLimit);
  }
  if (NT_SUCCESS(status) || forced) {
    // One aligned store, as on the platform: a Process running beside the step may read the
    // field and sees the old state or the new one.
    std::lock_guard guard(TheCore().lock);
    std::atomic_ref(pin->ks.DeviceState).store(to, std::memory_order_relaxed);
  }
  if (pin->ks.DeviceState == KSSTATE_STOP && from != KSSTATE_STOP) CancelQueued(pin, false);
  if (pin->has_worker.load() && ProcessingState(pin)) Wake(pin);
  return status;
}

// Walks the pin to `target` one state at a time. A refused step leaves the pin in the state
// it had reached and returns the refusal; `forced` (closing) walks on regardless.
NTSTATUS WalkTo(PinRecord* pin, KSSTATE target, bool forced) {
  while (pin->ks.DeviceState != target) {
    KSSTATE from = pin->ks.DeviceState;
    KSSTATE to = static_cast<KSSTATE>(from < target ? from + 1 : from - 1);
    NTSTATUS status = Step(pin, to, forced);
    if (!NT_SUCCESS(status) && !forced) return status;
  }
  return STATUS_SUCCESS;
}

void StopWorker(PinRecord* pin) {
  if (!pin->has_worker.load()) return;
  pin->exiting.store(true);
  Wake(pin);
  pin->worker->Join();
  pin->has_worker.store(false);
}

void DestroyPin(PinRecord* pin) {
  StopWorker(pin);
  FreeBag(pin);
  {
    std::lock_guard guard(TheCore().lock);
    auto& pins = pin->filter->pins;
    pins.erase(std::remove(pins.begin(), pins.end(), pin), pins.end());
    if (pin->file != nullptr) pin->file->object = nullptr;
  }
  if (pin->ks.ConnectionFormat != nullptr) ExFreePool(pin->ks.ConnectionFormat);
  Unregister(&pin->ks);
  pin->worker.reset();
  delete pin;
}

bool GuidMatches(const GUID& a, const GUID& b) {
  return IsEqualGUID(a, b) || IsEqualGUID(a, GUID_NULL) || IsEqualGUID(b, GUID_NULL);
}

bool StandardInterface(const KSPIN_DESCRIPTOR& descriptor, const KSPIN_INTERFACE& wanted) {
  if (descriptor.InterfacesCount == 0) {
    return IsEqualGUID(wanted.Set, KSINTERFACESETID_Standard) &&
           wanted.Id == KSINTERFACE_STANDARD_STREAMING;
  }
  for (ULONG i = 0; i < descriptor.InterfacesCount; ++i) {
    if (IsEqualGUID(descriptor.Interfaces[i].Set, wanted.Set) &&
        descriptor.Interfaces[i].Id == wanted.Id) {
      return true;
    }
  }
  return false;
}

bool StandardMedium(const KSPIN_DESCRIPTOR& descriptor, const KSPIN_MEDIUM& wanted) {
  if (descriptor.MediumsCount == 0) {
    return IsEqualGUID(wanted.Set, KSMEDIUMSETID_Standard) &&
           wanted.Id == KSMEDIUM_TYPE_ANYINSTANCE;
  }
  for (ULONG i = 0; i < descriptor.MediumsCount; ++i) {
    if (IsEqualGUID(descriptor.Mediums[i].Set, wanted.Set) &&
        descriptor.Mediums[i].Id == wanted.Id) {
      return true;
    }
  }
  return false;
}

}  // namespace

NTSTATUS CreatePinOn(FilterRecord* filter, const KSPIN_CONNECT* connect, ULONG length,
                     File** file) {
  *file = nullptr;
  if (connect == nullptr || length < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
    return STATUS_INVALID_PARAMETER;
  }
  KSPIN_CONNECT request;
  memcpy(&request, connect, sizeof(request));
  KSDATAFORMAT head;
  memcpy(&head, connect + 1, sizeof(head));
  ULONG format_room = length - sizeof(KSPIN_CONNECT);
  if (head.FormatSize < sizeof(KSDATAFORMAT) || head.FormatSize > format_room) {
    return STATUS_INVALID_PARAMETER;
  }
  const KSFILTER_DESCRIPTOR* filter_descriptor = filter->ks.Descriptor;
  if (request.PinId >= filter_descriptor->PinDescriptorsCount) return STATUS_INVALID_PARAMETER;
  ULONG stride =
      std::max<ULONG>(filter_descriptor->PinDescriptorSize, sizeof(KSPIN_DESCRIPTOR_EX));
  const auto* descriptor = reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(
      reinterpret_cast<const unsigned char*>(filter_descriptor->PinDescriptors) +
      static_cast<size_t>(request.PinId) * stride);
  if (!StandardInterface(descriptor->PinDescriptor, request.Interface) ||
      !StandardMedium(descriptor->PinDescriptor, request.Medium)) {
    return STATUS_NO_MATCH;
  }
  LockMutex(&filter->control);
  NTSTATUS status = STATUS_SUCCESS;
  if (KsFilterGetChildPinCount(&filter->ks, request.PinId) >= descriptor->InstancesPossible) {
    // Every instance the descriptor allows on this filter exists already.
    UnlockMutex(&filter->control);
    return STATUS_UNSUCCESSFUL;
  }
  const KSPIN_DESCRIPTOR& pins = descriptor->PinDescriptor;
  const KSDATARANGE* range = nullptr;
  for (ULONG i = 0; i < pins.DataRangesCount && range == nullptr; ++i) {
    const KSDATARANGE* candidate = pins.DataRanges[i];
    if (GuidMatches(head.MajorFormat, candidate->MajorFormat) &&
        GuidMatches(head.SubFormat, candidate->SubFormat) &&
        GuidMatches(head.Specifier, candidate->Specifier)) {
      range = candidate;
    }
  }
  if (range == nullptr) {
    UnlockMutex(&filter->control);
    return STATUS_NO_MATCH;
  }
  auto* format = static_cast<PKSDATAFORMAT>(
      ExAllocatePoolWithTag(NonPagedPool, head.FormatSize, kFormatTag));
  if (format == nullptr) {
    UnlockMutex(&filter->control);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  memcpy(format, connect + 1, head.FormatSize);

  auto* pin = new PinRecord();
  pin->parent = filter;
  pin->filter = filter;
  pin->device = filter->device;
  pin->ks.Descriptor = descriptor;
  pin->ks.Bag = &pin->bag;
  pin->ks.Context = filter->ks.Context;  // the filter's until the pin's Create replaces it
  pin->ks.Id = request.PinId;
  pin->ks.Communication = pins.Communication;
  pin->ks.ConnectionIsExternal = TRUE;
  pin->ks.ConnectionInterface = request.Interface;
  pin->ks.ConnectionMedium = request.Medium;
  pin->ks.ConnectionPriority = request.Priority;
  pin->ks.ConnectionFormat = format;
  pin->ks.StreamHeaderSize = 0;
  pin->ks.DataFlow = pins.DataFlow;
  pin->ks.DeviceState = KSSTATE_STOP;
  pin->ks.ResetState = KSRESET_END;
  pin->ks.ClientState = KSSTATE_STOP;
  KeInitializeMutex(&pin->processing, 0);
  KeInitializeEvent(&pin->wake, SynchronizationEvent, FALSE);
  InitObject(pin, &pin->ks);
  LockMutex(&pin->control);
  {
    std::lock_guard guard(TheCore().lock);
    filter->pins.push_back(pin);
  }

  const KSPIN_DISPATCH* dispatch = descriptor->Dispatch;
  if (dispatch != nullptr && dispatch->SetDataFormat != nullptr) {
    // Every range whose GUIDs match is offered in turn, as the framework does: a driver whose
    // ranges differ only in size answers STATUS_NO_MATCH for the ones the format does not fit.
    status = STATUS_NO_MATCH;
    for (ULONG i = 0; i < pins.DataRangesCount && status == STATUS_NO_MATCH; ++i) {
      const KSDATARANGE* candidate = pins.DataRanges[i];
      if (!GuidMatches(head.MajorFormat, candidate->MajorFormat) ||
          !GuidMatches(head.SubFormat, candidate->SubFormat) ||
          !GuidMatches(head.Specifier, candidate->Specifier)) {
        continue;
      }
      status = dispatch->SetDataFormat(&pin->ks, nullptr, nullptr, candidate, nullptr);
      CheckReturnedPassive("pin SetDataFormat");
    }
  }
  if (NT_SUCCESS(status) && dispatch != nullptr && dispatch->Create != nullptr) {
    status = WithIrp(pin, 0, [&](PIRP irp) { return dispatch->Create(&pin->ks, irp); }, nullptr);
    CheckReturnedPassive("pin Create");
  }
  if (NT_SUCCESS(status) && dispatch != nullptr && dispatch->Process != nullptr) {
    pin->worker = std::make_unique<hosted::Thread>("pin worker", [pin] { WorkerBody(pin); });
    pin->has_worker.store(true);
  }
  if (!NT_SUCCESS(status)) {
    MovePin(pin, ObjectState::Closed, "CreatePin");
    UnlockMutex(&pin->control);
    DestroyPin(pin);
    UnlockMutex(&filter->control);
    return status;
  }
  MovePin(pin, ObjectState::Open, "CreatePin");
  auto* created = new File{Kind::Pin, pin};
  {
    std::lock_guard guard(TheCore().lock);
    pin->file = created;
    TheCore().files.insert(created);
  }
  UnlockMutex(&pin->control);
  UnlockMutex(&filter->control);
  *file = created;
  return STATUS_SUCCESS;
}

void ClosePin(PinRecord* pin) {
  BeginClose(pin);
  LockMutex(&pin->control);
  MovePin(pin, ObjectState::Closing, "ClosePin");
  pin->ks.ClientState = KSSTATE_STOP;
  WalkTo(pin, KSSTATE_STOP, true);
  StopWorker(pin);
  CancelQueued(pin, true);
  const KSPIN_DISPATCH* dispatch = pin->ks.Descriptor->Dispatch;
  if (dispatch != nullptr && dispatch->Close != nullptr) {
    WithSystemIrp(pin, [&](PIRP irp) { dispatch->Close(&pin->ks, irp); });
    CheckReturnedPassive("pin Close");
  }
  MovePin(pin, ObjectState::Closed, "ClosePin");
  UnlockMutex(&pin->control);
  DestroyPin(pin);
}

namespace {

// A format set on an existing pin, in any state: the new format becomes the pin's connection
// format and the driver's SetDataFormat sees it there, with the old one as OldFormat, for each
// range whose GUIDs match until one does not answer STATUS_NO_MATCH. A refusal puts the old
// format back. Under the pin's control mutex, as state changes are.
NTSTATUS ChangeFormat(PinRecord* pin, const void* data, ULONG data_length) {
  if (data == nullptr || data_length < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
  KSDATAFORMAT head;
  memcpy(&head, data, sizeof(head));
  if (head.FormatSize < sizeof(KSDATAFORMAT) || head.FormatSize > data_length) {
    return STATUS_INVALID_PARAMETER;
  }
  const KSPIN_DESCRIPTOR& pins = pin->ks.Descriptor->PinDescriptor;
  auto matches = [&](const KSDATARANGE* candidate) {
    return GuidMatches(head.MajorFormat, candidate->MajorFormat) &&
           GuidMatches(head.SubFormat, candidate->SubFormat) &&
           GuidMatches(head.Specifier, candidate->Specifier);
  };
  bool any = false;
  for (ULONG i = 0; i < pins.DataRangesCount; ++i) any = any || matches(pins.DataRanges[i]);
  if (!any) return STATUS_NO_MATCH;
  auto* format = static_cast<PKSDATAFORMAT>(
      ExAllocatePoolWithTag(NonPagedPool, head.FormatSize, kFormatTag));
  if (format == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  memcpy(format, data, head.FormatSize);
  LockMutex(&pin->control);
  PKSDATAFORMAT old = pin->ks.ConnectionFormat;
  pin->ks.ConnectionFormat = format;
  NTSTATUS status = STATUS_SUCCESS;
  const KSPIN_DISPATCH* dispatch = pin->ks.Descriptor->Dispatch;
  if (dispatch != nullptr && dispatch->SetDataFormat != nullptr) {
    status = STATUS_NO_MATCH;
    for (ULONG i = 0; i < pins.DataRangesCount && status == STATUS_NO_MATCH; ++i) {
      if (!matches(pins.DataRanges[i])) continue;
      status = dispatch->SetDataFormat(&pin->ks, old, nullptr, pins.DataRanges[i], nullptr);
      CheckReturnedPassive("pin SetDataFormat");
    }
  }
  if (NT_SUCCESS(status)) {
    ExFreePool(old);
  } else {
    pin->ks.ConnectionFormat = old;
    ExFreePool(format);
  }
  UnlockMutex(&pin->control);
  return status;
}

}  // namespace

NTSTATUS PinProperty(PinRecord* pin, const KSPROPERTY* request, ULONG request_length,
                     void* data, ULONG data_length, ULONG* returned) {
  (void)request_length;
  *returned = 0;
  if (request->Flags & KSPROPERTY_TYPE_SETSUPPORT) return STATUS_SUCCESS;
  switch (request->Id) {
    case KSPROPERTY_CONNECTION_STATE: {
      *returned = sizeof(KSSTATE);
      if (data_length < sizeof(KSSTATE)) {
        return data_length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
      }
      if (request->Flags & KSPROPERTY_TYPE_GET) {
        memcpy(data, &pin->ks.DeviceState, sizeof(KSSTATE));
        return STATUS_SUCCESS;
      }
      if (!(request->Flags & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_PARAMETER;
      *returned = 0;
      KSSTATE target;
      memcpy(&target, data, sizeof(target));
      if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
      LockMutex(&pin->control);
      pin->ks.ClientState = target;
      NTSTATUS status = WalkTo(pin, target, false);
      UnlockMutex(&pin->control);
      return status;
    }
    case KSPROPERTY_CONNECTION_DATAFORMAT: {
      if (request->Flags & KSPROPERTY_TYPE_SET) return ChangeFormat(pin, data, data_length);
      if (!(request->Flags & KSPROPERTY_TYPE_GET)) return STATUS_NOT_FOUND;
      ULONG size = pin->ks.ConnectionFormat->FormatSize;
      *returned = size;
      if (data_length == 0) return STATUS_BUFFER_OVERFLOW;
      if (data_length < size) return STATUS_BUFFER_TOO_SMALL;
      memcpy(data, pin->ks.ConnectionFormat, size);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX: {
      if (!(request->Flags & KSPROPERTY_TYPE_GET)) return STATUS_NOT_FOUND;
      const KSALLOCATOR_FRAMING_EX* framing = pin->ks.Descriptor->AllocatorFraming;
      if (framing == nullptr) return STATUS_NOT_FOUND;
      ULONG count = std::max<ULONG>(framing->CountItems, 1);
      ULONG size = sizeof(KSALLOCATOR_FRAMING_EX) + (count - 1) * sizeof(KS_FRAMING_ITEM);
      *returned = size;
      if (data_length == 0) return STATUS_BUFFER_OVERFLOW;
      if (data_length < size) return STATUS_BUFFER_TOO_SMALL;
      memcpy(data, framing, size);
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_NOT_FOUND;
  }
}

namespace {

constexpr size_t kSpareBufferMemory = 64;
std::mutex spare_memory_lock;
std::vector<std::vector<uint8_t>> spare_memory;  // guarded by spare_memory_lock

}  // namespace

// Memory of buffers that went back is kept for the next ones. Under AddressSanitizer it is
// poisoned while it waits, so a driver writing through a mapping it no longer owns is still
// caught, as it was when that memory was freed.
std::vector<uint8_t> TakeBufferMemory(size_t bytes) {
  std::vector<uint8_t> memory;
  {
    std::lock_guard guard(spare_memory_lock);
    for (size_t i = spare_memory.size(); i-- > 0;) {
      if (spare_memory[i].capacity() >= bytes) {
        memory = std::move(spare_memory[i]);
        spare_memory.erase(spare_memory.begin() + std::ptrdiff_t(i));
        break;
      }
    }
  }
  Z4817_SPARE_MEMORY_UNPOISON(memory.data(), memory.capacity());
  memory.resize(bytes);
  return memory;
}

StreamBuffer::~StreamBuffer() {
  ReleaseClientPages(pages);
  std::lock_guard guard(spare_memory_lock);
  for (std::vector<uint8_t>* memory : {&mapping, &client_bytes}) {
    if (memory->capacity() == 0) continue;
    if (spare_memory.size() >= kSpareBufferMemory) {
      Z4817_SPARE_MEMORY_UNPOISON(spare_memory.front().data(), spare_memory.front().capacity());
      spare_memory.erase(spare_memory.begin());
    }
    Z4817_SPARE_MEMORY_POISON(memory->data(), memory->capacity());
    spare_memory.push_back(std::move(*memory));
  }
}

NTSTATUS QueueBuffer(PinRecord* pin, PKSSTREAM_HEADER header, PIO_STATUS_BLOCK io_status,
                     PKEVENT done) {
  if (header == nullptr || io_status == nullptr || done == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG needed = HeaderSize(pin);
  if (header->Size < needed || header->Size % 8 != 0) return STATUS_INVALID_BUFFER_SIZE;
  if (header->Data == nullptr && header->FrameExtent != 0) return STATUS_INVALID_PARAMETER;
  auto* buffer = new StreamBuffer();
  buffer->header_bytes = needed;
  buffer->header = std::make_unique<uint64_t[]>(needed / 8 + 1);
  memcpy(buffer->header.get(), header, needed);
  auto* copy = reinterpret_cast<PKSSTREAM_HEADER>(buffer->header.get());
  copy->Size = needed;
  buffer->client_header = header;
  buffer->io_status = io_status;
  buffer->done = done;
  buffer->pointer.Pin = &pin->ks;
  buffer->pointer.StreamHeader = copy;
  if (copy->FrameExtent != 0) {
    // The system mapping shows the same memory as the client's buffer, so it starts out
    // holding the client's bytes; its own address is never the client's.
    const size_t extent = copy->FrameExtent;
    buffer->client_data = static_cast<PUCHAR>(copy->Data);
    buffer->extent = extent;
    // Guarded before anything is read, so the copies below are what the client's buffer holds
    // from here on until it comes back.
    buffer->pages = GuardClientPages(buffer->client_data, extent);
    const bool guarded = buffer->pages.slot >= 0;
    const size_t head = guarded ? buffer->pages.head : extent;
    const size_t tail = guarded ? buffer->pages.tail : extent;
    if (head + (extent - tail) != 0) {
      buffer->client_bytes = TakeBufferMemory(head + (extent - tail));
      memcpy(buffer->client_bytes.data(), buffer->client_data, head);
      memcpy(buffer->client_bytes.data() + head, buffer->client_data + tail, extent - tail);
    }
    buffer->mapping = TakeBufferMemory(extent + kMappingGuard);
    for (size_t at = 0; at < extent; at += kBufferPiece) {
      const size_t n = std::min(kBufferPiece, extent - at);
      memcpy(buffer->mapping.data() + at, buffer->client_data + at, n);
    }
    memset(buffer->mapping.data() + extent, kMappingGuardByte, kMappingGuard);
  }
  buffer->pointer.OffsetOut.Data = buffer->mapping.empty() ? nullptr : buffer->mapping.data();
  buffer->pointer.OffsetOut.Count = copy->FrameExtent;
  buffer->pointer.OffsetOut.Remaining = copy->FrameExtent;
  buffer->pointer.Offset = &buffer->pointer.OffsetOut;
  KeClearEvent(done);
  bool was_empty = false;
  {
    std::lock_guard guard(TheCore().lock);
    if (pin->ks.DeviceState == KSSTATE_STOP) {
      delete buffer;
      return STATUS_INVALID_DEVICE_STATE;
    }
    was_empty = pin->queue.empty();
    pin->queue.push_back(buffer);
  }
  ULONG flags = pin->ks.Descriptor->Flags;
  bool trigger = !(flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING) &&
                 ((flags & KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL) || was_empty);
  if (trigger && pin->has_worker.load()) Wake(pin);
  return STATUS_PENDING;
}

}  // namespace hosted::ks::internal

namespace hosted::ks {

size_t QueuedBufferCount(PKSPIN pin) {
  std::lock_guard guard(internal::TheCore().lock);
  internal::Object* object = internal::FindLocked(pin);
  if (object == nullptr || object->kind != internal::Kind::Pin) return 0;
  return static_cast<internal::PinRecord*>(object)->queue.size();
}

size_t LockedBufferCount(PKSPIN pin) {
  std::lock_guard guard(internal::TheCore().lock);
  internal::Object* object = internal::FindLocked(pin);
  if (object == nullptr || object->kind != internal::Kind::Pin) return 0;
  const auto& queue = static_cast<internal::PinRecord*>(object)->queue;
  return size_t(std::count_if(queue.begin(), queue.end(),
                              [](const internal::StreamBuffer* b) { return b->locked; }));
}

}  // namespace hosted::ks

using namespace hosted::ks::internal;

namespace {

PinRecord* PinFor(PKSPIN pin, const char* call) {
  Object* object = FindLocked(pin);
  if (object == nullptr || object->kind != Kind::Pin) hosted::BugCheck(call, "not a pin");
  return static_cast<PinRecord*>(object);
}

}  // namespace

extern "C" {

PKSSTREAM_POINTER NTAPI KsPinGetLeadingEdgeStreamPointer(PKSPIN Pin, KSSTREAM_POINTER_STATE State) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    hosted::BugCheck("KsPinGetLeadingEdgeStreamPointer", "called above DISPATCH_LEVEL");
  }
  std::lock_guard guard(TheCore().lock);
  PinRecord* pin = PinFor(Pin, "KsPinGetLeadingEdgeStreamPointer");
  // A buffer cancelled under another stream pointer is no longer the leading edge's.
  auto live = std::find_if(pin->queue.begin(), pin->queue.end(),
                           [](const StreamBuffer* b) { return !b->cancelled; });
  if (live == pin->queue.end()) return nullptr;
  StreamBuffer* buffer = *live;
  if (State == KSSTREAM_POINTER_STATE_LOCKED) buffer->locked = true;
  return &buffer->pointer;
}

NTSTATUS NTAPI KsStreamPointerLock(PKSSTREAM_POINTER StreamPointer) {
  std::lock_guard guard(TheCore().lock);
  PinRecord* pin = PinFor(StreamPointer->Pin, "KsStreamPointerLock");
  auto* buffer = reinterpret_cast<StreamBuffer*>(StreamPointer);
  if (std::find(pin->queue.begin(), pin->queue.end(), buffer) == pin->queue.end()) {
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  buffer->locked = true;
  return STATUS_SUCCESS;
}

void NTAPI KsStreamPointerUnlock(PKSSTREAM_POINTER StreamPointer, BOOLEAN Eject) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    hosted::BugCheck("KsStreamPointerUnlock", "called above DISPATCH_LEVEL");
  }
  if (StreamPointer == nullptr) hosted::BugCheck("KsStreamPointerUnlock", "null stream pointer");
  StreamBuffer* buffer = reinterpret_cast<StreamBuffer*>(StreamPointer);
  // Handing the buffer back to its client is the framework's work.
  hosted::driver_cpu::PlatformScope platform;
  {
    std::lock_guard guard(TheCore().lock);
    PinRecord* pin = PinFor(StreamPointer->Pin, "KsStreamPointerUnlock");
    auto found = std::find(pin->queue.begin(), pin->queue.end(), buffer);
    if (found == pin->queue.end()) {
      hosted::BugCheck("KsStreamPointerUnlock", "the stream pointer is not on this pin's queue");
    }
    if (!buffer->locked) {
      hosted::BugCheck("KsStreamPointerUnlock", "the stream pointer is not locked");
    }
    buffer->locked = false;
    if (!Eject && !buffer->cancelled) return;
    pin->queue.erase(found);
    pin->ejected += 1;
  }
  // The driver's view of the data ends here; the header it filled goes back to the client.
  Complete(buffer, buffer->cancelled ? STATUS_CANCELLED : STATUS_SUCCESS);
}

void NTAPI KsPinAcquireProcessingMutex(PKSPIN Pin) {
  RequirePassive("KsPinAcquireProcessingMutex");
  PinRecord* pin;
  {
    std::lock_guard guard(TheCore().lock);
    pin = PinFor(Pin, "KsPinAcquireProcessingMutex");
  }
  LockMutex(&pin->processing);
  pin->driver_hold_since = hosted::Now();
}

void NTAPI KsPinReleaseProcessingMutex(PKSPIN Pin) {
  PinRecord* pin;
  {
    std::lock_guard guard(TheCore().lock);
    pin = PinFor(Pin, "KsPinReleaseProcessingMutex");
  }
  RecordHold("processing mutex (held by the driver)", hosted::Now() - pin->driver_hold_since,
             hosted::ks::kProcessingHoldLimit);
  UnlockMutex(&pin->processing);
}

void NTAPI KsPinAttemptProcessing(PKSPIN Pin, BOOLEAN Asynchronous) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    hosted::BugCheck("KsPinAttemptProcessing", "called above DISPATCH_LEVEL");
  }
  if (Pin == nullptr) hosted::BugCheck("KsPinAttemptProcessing", "null pin");
  hosted::driver_cpu::PlatformScope platform;  // Process, when run here, counts as the driver's
  RecordAttemptProcessing(Pin);
  PinRecord* pin;
  {
    std::lock_guard guard(TheCore().lock);
    Object* object = FindLocked(Pin);
    if (object == nullptr || object->kind != Kind::Pin) {
      // A pin that was never created here or is already gone: recorded, nothing to run.
      TheCore().unknown_attempts += 1;
      return;
    }
    pin = static_cast<PinRecord*>(object);
    if (!pin->has_worker.load() || pin->exiting.load()) return;
  }
  // A synchronous attempt at PASSIVE_LEVEL may process in the caller, as the platform may;
  // otherwise (and always at DISPATCH_LEVEL) setting the event needs no wait, and the worker
  // runs Process later, at PASSIVE_LEVEL.
  if (!Asynchronous && KeGetCurrentIrql() == PASSIVE_LEVEL &&
      hosted::schedule::Choose(hosted::schedule::kProcessInCaller, 2) == 1) {
    RunProcessing(pin);
    return;
  }
  Wake(pin);
}

}  // extern "C"
