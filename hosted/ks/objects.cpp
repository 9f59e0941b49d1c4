// The framework's object tree and object bags: the registry that turns a public object pointer
// back into its record, the bag services (KsAddItemToObjectBag, KsRemoveItemFromObjectBag,
// _KsEdit), the tree queries (KsGetDevice, KsGetParent, ...) and the device and control
// mutexes.
#include "framework_internal.h"

#include <algorithm>

namespace hosted::ks::internal {

// A function-local static, built on first use and shared by every framework source file; its one
// mutex guards all the maps below and the records' guarded fields.
Core& TheCore() {
  static Core core;
  return core;
}

void RequirePassive(const char* call) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    hosted::BugCheck(call, "must be called at PASSIVE_LEVEL");
  }
}

// Two separate checks after each driver callback: first the IRQL, then whether any
// KeSaveExtendedProcessorState is still unmatched by its restore; either one bug-checks naming the
// callback.
void CheckReturnedPassive(const char* callback) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    hosted::BugCheck(callback, "the driver returned above PASSIVE_LEVEL (a spin lock left held?)");
  }
  if (hosted::verifier::ExtendedStateSavesHeld() != 0) {
    hosted::BugCheck(callback, "the driver returned with extended processor state saved and not "
                               "restored (KeSaveExtendedProcessorState without its restore)");
  }
}

// The wait has no timeout and is not alertable, so any result other than STATUS_SUCCESS is treated
// as a framework failure rather than returned.
void LockMutex(KMUTEX* mutex) {
  NTSTATUS status = KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
  if (status != STATUS_SUCCESS) hosted::BugCheck("framework mutex", "wait failed");
}

void UnlockMutex(KMUTEX* mutex) { KeReleaseMutex(mutex, FALSE); }

Object* FindLocked(const void* public_object) {
  Core& core = TheCore();
  auto found = core.objects.find(public_object);
  return found == core.objects.end() ? nullptr : found->second;
}

Object* Find(const void* public_object) {
  std::lock_guard guard(TheCore().lock);
  return FindLocked(public_object);
}

// Counts a client request against the object unless a close has begun. Only the first entrant
// (active going 0 to 1) clears `idle`; a second one (1 to 2) leaves it as is. Must be paired with
// LeaveRequest only when it returned true.
bool EnterRequest(Object* object) {
  std::lock_guard guard(TheCore().lock);
  if (object->closing) return false;
  if (object->active++ == 0) KeClearEvent(&object->idle);
  return true;
}

// The last request out (active back to 0) signals `idle`, which releases a BeginClose waiting on
// it.
void LeaveRequest(Object* object) {
  std::lock_guard guard(TheCore().lock);
  if (--object->active == 0) KeSetEvent(&object->idle, IO_NO_INCREMENT, FALSE);
}

// `closing` is set under Core::lock, so no EnterRequest can succeed afterwards. The wait happens
// outside the lock because LeaveRequest needs that lock to signal `idle`.
void BeginClose(Object* object) {
  {
    std::lock_guard guard(TheCore().lock);
    object->closing = true;
  }
  KeWaitForSingleObject(&object->idle, Executive, KernelMode, FALSE, nullptr);
}

// `idle` starts signalled because `active` starts at 0, so closing an object that never served a
// request does not block. Register runs last, so Find returns the object only once its mutex and
// event are ready.
void InitObject(Object* object, const void* public_object) {
  KeInitializeMutex(&object->control, 0);
  KeInitializeEvent(&object->idle, NotificationEvent, TRUE);
  object->bag.owner = object;
  Register(object, public_object);
}

// The bag is keyed by its own address, which is the KSOBJECT_BAG value the driver passes back (a
// pin's ks.Bag is &bag). Registering an address again overwrites the earlier record.
void Register(Object* object, const void* public_object) {
  Core& core = TheCore();
  std::lock_guard guard(core.lock);
  core.objects[public_object] = object;
  core.bags[&object->bag] = &object->bag;
}

// An unknown address is ignored. Only the lookups are dropped here; the bag's entries are freed by
// FreeBag, not here.
void Unregister(const void* public_object) {
  Core& core = TheCore();
  std::lock_guard guard(core.lock);
  auto found = core.objects.find(public_object);
  if (found == core.objects.end()) return;
  core.bags.erase(&found->second->bag);
  core.objects.erase(found);
}

namespace {

// Callers must hold Core::lock. An address that is not a registered bag bug-checks instead of
// returning null.
Bag* FindBag(KSOBJECT_BAG bag, const char* call) {
  Core& core = TheCore();
  auto found = core.bags.find(bag);
  if (found == core.bags.end()) hosted::BugCheck(call, "not an object bag of a live object");
  return found->second;
}

// Drops one reference of `entry.item`; returns the routine to run when it was the last one.
bool ReleaseItemLocked(const BagEntry& entry) {
  Core& core = TheCore();
  // An item missing from item_refs counts as its last reference. For an item in two bags, the
  // count goes from 2 to 1 and the result is false, so its free routine waits for the other bag.
  auto ref = core.item_refs.find(entry.item);
  if (ref == core.item_refs.end()) return true;
  if (--ref->second > 0) return false;
  core.item_refs.erase(ref);
  return true;
}

// The entry's token is freed every time. The item itself is freed only on its last reference:
// through its own routine, or through ExFreePool when that routine is null.
void RunFree(const BagEntry& entry, bool last) {
  ExFreePool(entry.token);
  if (!last) return;
  if (entry.free != nullptr) {
    entry.free(entry.item);
    CheckReturnedPassive("object bag free routine");
  } else {
    ExFreePool(entry.item);
  }
}

}  // namespace

void FreeBag(Object* object) {
  // Free routines may themselves touch bags (a context's routine freeing what it holds), so
  // each entry is taken off under the lock and freed outside it, newest first.
  for (;;) {
    BagEntry entry{};
    bool last = false;
    {
      std::lock_guard guard(TheCore().lock);
      if (object->bag.entries.empty()) break;
      entry = object->bag.entries.back();
      object->bag.entries.pop_back();
      // The reference drop happens under the same lock as the pop, so a concurrent
      // KsRemoveItemFromObjectBag for the same item sees a consistent count.
      last = ReleaseItemLocked(entry);
    }
    RunFree(entry, last);
  }
}

}  // namespace hosted::ks::internal

using namespace hosted::ks::internal;

extern "C" {

NTSTATUS NTAPI KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    hosted::BugCheck("KsAddItemToObjectBag", "must be called at PASSIVE_LEVEL");
  }
  if (Item == nullptr) hosted::BugCheck("KsAddItemToObjectBag", "null item");
  // Allocated before the lock is taken, so a failed allocation returns before the bag is even
  // looked up.
  PVOID token = ExAllocatePoolWithTag(NonPagedPool, 16, kBagEntryTag);
  if (token == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Core& core = TheCore();
  std::lock_guard guard(core.lock);
  Bag* bag = FindBag(ObjectBag, "KsAddItemToObjectBag");
  for (const BagEntry& entry : bag->entries) {
    if (entry.item == Item) {
      // Already in this bag: the platform keeps one entry.
      ExFreePool(token);
      return STATUS_SUCCESS;
    }
  }
  // Reaching here means the item is new to this bag. Its count across bags grows, so only the
  // removal from the last bag runs the free routine.
  bag->entries.push_back(BagEntry{Item, Free, token});
  core.item_refs[Item] += 1;
  return STATUS_SUCCESS;
}

// Returns how many bags still hold the item. Example: an item in bags A and B removed from A with
// Free set drops its count from 2 to 1, frees only A's token and returns 1.
ULONG NTAPI KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    hosted::BugCheck("KsRemoveItemFromObjectBag", "must be called at PASSIVE_LEVEL");
  }
  BagEntry entry{};
  bool last = false;
  ULONG remaining = 0;
  {
    Core& core = TheCore();
    std::lock_guard guard(core.lock);
    Bag* bag = FindBag(ObjectBag, "KsRemoveItemFromObjectBag");
    auto found = std::find_if(bag->entries.begin(), bag->entries.end(),
                              [&](const BagEntry& e) { return e.item == Item; });
    // When the item is not in this bag, nothing changes; the result is the number of other bags
    // holding it, or 0.
    if (found == bag->entries.end()) {
      auto ref = core.item_refs.find(Item);
      return ref == core.item_refs.end() ? 0 : static_cast<ULONG>(ref->second);
    }
    entry = *found;
    bag->entries.erase(found);
    last = ReleaseItemLocked(entry);
    if (!last) remaining = static_cast<ULONG>(core.item_refs[Item]);
  }
  // With Free FALSE the item is left to the caller even when this was its last bag; only the
  // entry's token goes.
  if (Free) {
    RunFree(entry, last);
  } else {
    ExFreePool(entry.token);
  }
  return remaining;
}

// Replaces *PointerToPointerToItem with a zeroed NewSize block that the bag owns. It keeps
// min(NewSize, OldSize) old bytes: OldSize 16 and NewSize 32 copy 16 bytes and leave 16 zero;
// NewSize 8 copies 8.
NTSTATUS NTAPI _KsEdit(KSOBJECT_BAG ObjectBag, PVOID* PointerToPointerToItem, ULONG NewSize,
                       ULONG OldSize, ULONG Tag) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    hosted::BugCheck("_KsEdit", "must be called at PASSIVE_LEVEL");
  }
  if (PointerToPointerToItem == nullptr || NewSize == 0) {
    hosted::BugCheck("_KsEdit", "null pointer or zero size");
  }
  PVOID old_item = *PointerToPointerToItem;
  {
    std::lock_guard guard(TheCore().lock);
    // Checked first so an unknown bag bug-checks before anything is allocated.
    FindBag(ObjectBag, "_KsEdit");  // the bag must belong to a live object
  }
  PVOID copy = ExAllocatePoolWithTag(NonPagedPool, NewSize, Tag);
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  memset(copy, 0, NewSize);
  if (old_item != nullptr) memcpy(copy, old_item, std::min(NewSize, OldSize));
  NTSTATUS status = KsAddItemToObjectBag(ObjectBag, copy, nullptr);
  if (!NT_SUCCESS(status)) {
    ExFreePool(copy);
    return status;
  }
  *PointerToPointerToItem = copy;
  // An old item the bag does not hold, such as a descriptor the driver passed in, is left
  // untouched; only a bag-held copy is removed and freed.
  if (old_item != nullptr) {
    // The previous private copy, if the bag held one, is no longer referenced.
    bool in_bag = false;
    {
      std::lock_guard guard(TheCore().lock);
      Bag* bag = FindBag(ObjectBag, "_KsEdit");
      for (const BagEntry& entry : bag->entries) in_bag = in_bag || entry.item == old_item;
    }
    if (in_bag) KsRemoveItemFromObjectBag(ObjectBag, old_item, TRUE);
  }
  return STATUS_SUCCESS;
}

// Every record stores its device, and a device stores itself, so the answer is a single map
// lookup.
PKSDEVICE NTAPI KsGetDevice(PVOID Object) {
  hosted::ks::internal::Object* object = Find(Object);
  if (object == nullptr) hosted::BugCheck("KsGetDevice", "not a framework object");
  return &object->device->ks;
}

PKSDEVICE NTAPI KsGetDeviceForDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject) {
  Core& core = TheCore();
  std::lock_guard guard(core.lock);
  // A linear scan over all registered objects; null when no device has this functional device
  // object.
  for (auto& [address, object] : core.objects) {
    if (object->kind == Kind::Device &&
        static_cast<DeviceRecord*>(object)->ks.FunctionalDeviceObject == FunctionalDeviceObject) {
      return &static_cast<DeviceRecord*>(object)->ks;
    }
  }
  return nullptr;
}

PVOID NTAPI KsGetParent(PVOID Object) {
  Core& core = TheCore();
  std::lock_guard guard(core.lock);
  hosted::ks::internal::Object* object = FindLocked(Object);
  if (object == nullptr) hosted::BugCheck("KsGetParent", "not a framework object");
  hosted::ks::internal::Object* parent = object->parent;
  // A device has no parent, so this returns null. The switch maps the parent's record kind back to
  // the public structure embedded in it.
  if (parent == nullptr) return nullptr;
  switch (parent->kind) {
    case Kind::Device:
      return &static_cast<DeviceRecord*>(parent)->ks;
    case Kind::FilterFactory:
      return &static_cast<FactoryRecord*>(parent)->ks;
    case Kind::Filter:
      return &static_cast<FilterRecord*>(parent)->ks;
    case Kind::Pin:
      return &static_cast<PinRecord*>(parent)->ks;
  }
  return nullptr;
}

PKSFILTER NTAPI KsPinGetParentFilter(PKSPIN Pin) {
  hosted::ks::internal::Object* object = Find(Pin);
  if (object == nullptr || object->kind != Kind::Pin) {
    hosted::BugCheck("KsPinGetParentFilter", "not a pin");
  }
  return &static_cast<PinRecord*>(object)->filter->ks;
}

ULONG NTAPI KsFilterGetChildPinCount(PKSFILTER Filter, ULONG PinId) {
  Core& core = TheCore();
  std::lock_guard guard(core.lock);
  hosted::ks::internal::Object* object = FindLocked(Filter);
  if (object == nullptr || object->kind != Kind::Filter) {
    hosted::BugCheck("KsFilterGetChildPinCount", "not a filter");
  }
  ULONG count = 0;
  // Adds 1 for each pin with this Id. CreatePinOn compares this count with InstancesPossible while
  // it holds the filter's control mutex.
  for (PinRecord* pin : static_cast<FilterRecord*>(object)->pins) count += pin->ks.Id == PinId;
  return count;
}

PKSPIN NTAPI KsFilterGetFirstChildPin(PKSFILTER Filter, ULONG PinId) {
  Core& core = TheCore();
  std::lock_guard guard(core.lock);
  hosted::ks::internal::Object* object = FindLocked(Filter);
  if (object == nullptr || object->kind != Kind::Filter) {
    hosted::BugCheck("KsFilterGetFirstChildPin", "not a filter");
  }
  // `pins` is appended in creation order, so this returns the oldest live pin with this Id.
  for (PinRecord* pin : static_cast<FilterRecord*>(object)->pins) {
    if (pin->ks.Id == PinId) return &pin->ks;
  }
  return nullptr;
}

void NTAPI KsAcquireDevice(PKSDEVICE Device) {
  // Find takes and drops Core::lock before the mutex wait, so the framework lock is never held
  // across the platform wait.
  hosted::ks::internal::Object* object = Find(Device);
  if (object == nullptr || object->kind != Kind::Device) {
    hosted::BugCheck("KsAcquireDevice", "not a framework device");
  }
  RequirePassive("KsAcquireDevice");
  LockMutex(&static_cast<DeviceRecord*>(object)->device_mutex);
}

void NTAPI KsReleaseDevice(PKSDEVICE Device) {
  hosted::ks::internal::Object* object = Find(Device);
  if (object == nullptr || object->kind != Kind::Device) {
    hosted::BugCheck("KsReleaseDevice", "not a framework device");
  }
  // No IRQL or ownership check here; the release goes straight to KeReleaseMutex.
  UnlockMutex(&static_cast<DeviceRecord*>(object)->device_mutex);
}

void NTAPI KsAcquireControl(PVOID Object) {
  hosted::ks::internal::Object* object = Find(Object);
  if (object == nullptr) hosted::BugCheck("KsAcquireControl", "not a framework object");
  RequirePassive("KsAcquireControl");
  // Works for any record kind, because each one carries its own control mutex.
  LockMutex(&object->control);
}

void NTAPI KsReleaseControl(PVOID Object) {
  hosted::ks::internal::Object* object = Find(Object);
  if (object == nullptr) hosted::BugCheck("KsReleaseControl", "not a framework object");
  UnlockMutex(&object->control);
}

PKSFILTER NTAPI KsGetFilterFromIrp(PIRP Irp) {
  Core& core = TheCore();
  std::lock_guard guard(core.lock);
  // The irps map holds only requests that WithIrp or WithSystemIrp are serving; any other IRP
  // bug-checks.
  auto found = core.irps.find(Irp);
  if (found == core.irps.end()) {
    hosted::BugCheck("KsGetFilterFromIrp", "the IRP is not a request the framework is serving");
  }
  hosted::ks::internal::Object* object = found->second;
  // A pin resolves to its filter. A device or factory target yields null.
  if (object->kind == Kind::Filter) return &static_cast<FilterRecord*>(object)->ks;
  if (object->kind == Kind::Pin) return &static_cast<PinRecord*>(object)->filter->ks;
  return nullptr;
}

PKSPIN NTAPI KsGetPinFromIrp(PIRP Irp) {
  Core& core = TheCore();
  std::lock_guard guard(core.lock);
  auto found = core.irps.find(Irp);
  if (found == core.irps.end()) {
    hosted::BugCheck("KsGetPinFromIrp", "the IRP is not a request the framework is serving");
  }
  hosted::ks::internal::Object* object = found->second;
  // Only a pin target yields a pin; a filter target yields null rather than a bug check.
  return object->kind == Kind::Pin ? &static_cast<PinRecord*>(object)->ks : nullptr;
}

}  // extern "C"
