// Drivers, devices and filter factories: KsInitializeDriver, KsCreateFilterFactory and the
// machine's lifecycle calls (load, add, start, stop, power, remove).
#include "framework_internal.h"

#include <algorithm>
#include <cwctype>

namespace hosted::ks {

using namespace internal;

namespace {

// Enforces the device lifecycle. Added may follow Adding (after Add) or Started (on stop), Started
// may follow only Added, and Removed may follow Adding or Added. No move into Adding is valid. Any
// other pair stops the machine under the caller's name: starting a Started device, for example,
// tries Started to Started and is refused.
void MoveDevice(DeviceRecord* device, DeviceState to, const char* call) {
  DeviceState from = device->state;
  bool valid = false;
  switch (to) {
    case DeviceState::Added:
      valid = from == DeviceState::Adding || from == DeviceState::Started;
      break;
    case DeviceState::Started:
      valid = from == DeviceState::Added;
      break;
    case DeviceState::Removed:
      valid = from == DeviceState::Adding || from == DeviceState::Added;
      break;
    case DeviceState::Adding:
      break;
  }
  if (!valid) hosted::BugCheck(call, "invalid device state transition");
  device->state = to;
}

// The handle given out is the address of the record's KSDEVICE, so the framework's object lookup
// maps it back to the record. A pointer that is not registered, or is registered as another kind,
// stops the machine instead of being cast.
DeviceRecord* DeviceOf(Device* device, const char* call) {
  Object* object = Find(reinterpret_cast<const void*>(device));
  if (object == nullptr || object->kind != Kind::Device) {
    hosted::BugCheck(call, "not a device of the framework");
  }
  return static_cast<DeviceRecord*>(object);
}

// Unlinks the factory from its device under the core lock before anything is freed. The loops in
// RemoveDevice and StopDevice read that list under the same lock, so they never pick up a factory
// that is being torn down.
void FreeFactory(FactoryRecord* factory) {
  {
    std::lock_guard guard(TheCore().lock);
    auto& list = factory->device->factories;
    list.erase(std::remove(list.begin(), list.end(), factory), list.end());
  }
  FreeBag(factory);
  Unregister(&factory->ks);
  delete factory;
}

// Closes every filter of the device (their pins first), as the device goes away under them.
void CloseAllFilters(DeviceRecord* device) {
  // Each pass takes the lock only long enough to pick one filter, then closes it with the lock
  // released. It rescans from the first factory every time, so the loop ends only once CloseFilter
  // has emptied every factory's filter list.
  for (;;) {
    FilterRecord* filter = nullptr;
    {
      std::lock_guard guard(TheCore().lock);
      for (FactoryRecord* factory : device->factories) {
        if (!factory->filters.empty()) {
          filter = factory->filters.front();
          break;
        }
      }
    }
    if (filter == nullptr) return;
    CloseFilter(filter);
  }
}

}  // namespace

NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string& registry_path,
                    Driver** driver) {
  RequirePassive("LoadDriver");
  *driver = nullptr;
  // The record owns the path. The UNICODE_STRING points into it and counts bytes with no
  // terminator: a 10-character path gives Length and MaximumLength of 20.
  auto record = std::make_unique<DriverRecord>();
  record->registry_path = registry_path;
  record->registry_string.Buffer = record->registry_path.data();
  record->registry_string.Length =
      static_cast<USHORT>(record->registry_path.size() * sizeof(WCHAR));
  record->registry_string.MaximumLength = record->registry_string.Length;
  record->object.Type = 4;  // IO_TYPE_DRIVER
  record->object.Size = sizeof(DRIVER_OBJECT);
  {
    // The record is registered before DriverEntry runs, because KsInitializeDriver finds the
    // driver object in this map to attach the descriptor.
    std::lock_guard guard(TheCore().lock);
    TheCore().drivers[&record->object] = record.get();
  }
  NTSTATUS status = entry(&record->object, &record->registry_string);
  CheckReturnedPassive("DriverEntry");
  // A successful load therefore always has a descriptor, which AddDevice and the lifecycle calls
  // dereference without a check.
  if (NT_SUCCESS(status) && record->descriptor == nullptr) {
    hosted::BugCheck("LoadDriver", "DriverEntry succeeded without calling KsInitializeDriver");
  }
  // On failure the record is unregistered and then freed by the unique_ptr when the function
  // returns.
  if (!NT_SUCCESS(status)) {
    std::lock_guard guard(TheCore().lock);
    TheCore().drivers.erase(&record->object);
    return status;
  }
  *driver = reinterpret_cast<Driver*>(record.release());
  return STATUS_SUCCESS;
}

void UnloadDriver(Driver* driver) {
  RequirePassive("UnloadDriver");
  auto* record = reinterpret_cast<DriverRecord*>(driver);
  std::lock_guard guard(TheCore().lock);
  // The core lock is held throughout. Unloading is refused while any device is still listed, since
  // each device record points back at this driver record.
  if (!record->devices.empty()) hosted::BugCheck("UnloadDriver", "devices are still present");
  TheCore().drivers.erase(&record->object);
  delete record;
}

PDRIVER_OBJECT DriverObjectOf(Driver* driver) {
  return &reinterpret_cast<DriverRecord*>(driver)->object;
}

NTSTATUS AddDevice(Driver* driver, PDEVICE_OBJECT physical, PDEVICE_OBJECT next_lower,
                   Device** device) {
  RequirePassive("AddDevice");
  *device = nullptr;
  auto* driver_record = reinterpret_cast<DriverRecord*>(driver);
  auto* record = new DeviceRecord();
  // The record is its own device.
  record->device = record;
  record->driver = driver_record;
  KeInitializeMutex(&record->device_mutex, 0);
  record->fdo.Type = 3;  // IO_TYPE_DEVICE
  record->fdo.Size = sizeof(DEVICE_OBJECT);
  record->fdo.DriverObject = &driver_record->object;
  // The stack is one deeper than the lower device's: a lower StackSize of 2 gives 3, and no lower
  // device gives 1.
  record->fdo.StackSize = static_cast<CCHAR>(next_lower != nullptr ? next_lower->StackSize + 1 : 1);
  record->ks.Descriptor = driver_record->descriptor;
  record->ks.Bag = &record->bag;
  record->ks.FunctionalDeviceObject = &record->fdo;
  record->ks.PhysicalDeviceObject = physical;
  record->ks.NextDeviceObject = next_lower;
  record->ks.Started = FALSE;
  record->ks.SystemPowerState = PowerSystemWorking;
  record->ks.DevicePowerState = PowerDeviceD0;
  InitObject(record, &record->ks);
  // The device object's extension leads back to the framework's device, as on the platform.
  record->fdo.DeviceExtension = &record->ks;

  const KSDEVICE_DISPATCH* dispatch = record->ks.Descriptor->Dispatch;
  NTSTATUS status = STATUS_SUCCESS;
  if (dispatch != nullptr && dispatch->Add != nullptr) {
    status = dispatch->Add(&record->ks);
    CheckReturnedPassive("device Add");
  }
  // A device whose Add fails is moved to Removed and freed without ever joining the driver's list,
  // so UnloadDriver does not count it.
  if (!NT_SUCCESS(status)) {
    MoveDevice(record, DeviceState::Removed, "AddDevice");
    FreeBag(record);
    Unregister(&record->ks);
    delete record;
    return status;
  }
  MoveDevice(record, DeviceState::Added, "AddDevice");
  {
    std::lock_guard guard(TheCore().lock);
    driver_record->devices.push_back(record);
  }
  *device = reinterpret_cast<Device*>(&record->ks);
  return STATUS_SUCCESS;
}

NTSTATUS StartDevice(Device* device) {
  RequirePassive("StartDevice");
  DeviceRecord* record = DeviceOf(device, "StartDevice");
  const KSDEVICE_DISPATCH* dispatch = record->ks.Descriptor->Dispatch;
  NTSTATUS status = STATUS_SUCCESS;
  if (dispatch != nullptr && dispatch->Start != nullptr) {
    // Start receives a request IRP and null resource lists. If it fails, the device stays Added
    // and Started stays FALSE.
    status = WithIrp(record, 0,
                     [&](PIRP irp) { return dispatch->Start(&record->ks, irp, nullptr, nullptr); },
                     nullptr);
    CheckReturnedPassive("device Start");
  }
  if (!NT_SUCCESS(status)) return status;
  MoveDevice(record, DeviceState::Started, "StartDevice");
  // Started is set before PostStart, so PostStart already sees a started device.
  record->ks.Started = TRUE;
  if (dispatch != nullptr && dispatch->PostStart != nullptr) {
    dispatch->PostStart(&record->ks);
    CheckReturnedPassive("device PostStart");
  }
  return STATUS_SUCCESS;
}

void StopDevice(Device* device) {
  RequirePassive("StopDevice");
  DeviceRecord* record = DeviceOf(device, "StopDevice");
  // Stopping a device that is not Started does nothing. RemoveDevice relies on this for devices
  // that were never started.
  if (record->state != DeviceState::Started) return;
  // Filters and their pins are closed before the driver's Stop runs.
  CloseAllFilters(record);
  const KSDEVICE_DISPATCH* dispatch = record->ks.Descriptor->Dispatch;
  if (dispatch != nullptr && dispatch->Stop != nullptr) {
    WithSystemIrp(record, [&](PIRP irp) { dispatch->Stop(&record->ks, irp); });
    CheckReturnedPassive("device Stop");
  }
  record->ks.Started = FALSE;
  MoveDevice(record, DeviceState::Added, "StopDevice");
  std::vector<FactoryRecord*> doomed;
  {
    std::lock_guard guard(TheCore().lock);
    for (FactoryRecord* factory : record->factories) {
      if (factory->create_flags & KSCREATE_ITEM_FREEONSTOP) doomed.push_back(factory);
    }
  }
  for (FactoryRecord* factory : doomed) FreeFactory(factory);
}

void SetDevicePower(Device* device, DEVICE_POWER_STATE to) {
  RequirePassive("SetDevicePower");
  DeviceRecord* record = DeviceOf(device, "SetDevicePower");
  DEVICE_POWER_STATE from = record->ks.DevicePowerState;
  std::vector<FactoryRecord*> factories;
  {
    std::lock_guard guard(TheCore().lock);
    // The factory list is copied so that the sleep, wake and SetPower callbacks run without the
    // core lock.
    factories = record->factories;
  }
  // Sleep callbacks run only when leaving D0 for a deeper state, and before SetPower. D0 to D3
  // calls them, while D2 to D3 calls neither sleep nor wake.
  if (to > PowerDeviceD0 && from == PowerDeviceD0) {
    for (FactoryRecord* factory : factories) {
      if (factory->sleep != nullptr) factory->sleep(&factory->ks, to);
    }
  }
  const KSDEVICE_DISPATCH* dispatch = record->ks.Descriptor->Dispatch;
  if (dispatch != nullptr && dispatch->SetPower != nullptr) {
    WithSystemIrp(record, [&](PIRP irp) { dispatch->SetPower(&record->ks, irp, to, from); });
    CheckReturnedPassive("device SetPower");
  }
  // The new state is recorded before the wake callbacks, which run only on a return to D0 from
  // another state.
  record->ks.DevicePowerState = to;
  if (to == PowerDeviceD0 && from != PowerDeviceD0) {
    for (FactoryRecord* factory : factories) {
      if (factory->wake != nullptr) factory->wake(&factory->ks, to);
    }
  }
}

void RemoveDevice(Device* device) {
  RequirePassive("RemoveDevice");
  DeviceRecord* record = DeviceOf(device, "RemoveDevice");
  // A started device is stopped first, so its filters are closed and Stop runs before Remove.
  if (record->state == DeviceState::Started) StopDevice(device);
  const KSDEVICE_DISPATCH* dispatch = record->ks.Descriptor->Dispatch;
  if (dispatch != nullptr && dispatch->Remove != nullptr) {
    WithSystemIrp(record, [&](PIRP irp) { dispatch->Remove(&record->ks, irp); });
    CheckReturnedPassive("device Remove");
  }
  // Factories are taken from the back one at a time, re-reading the list under the lock after each
  // is freed.
  for (;;) {
    FactoryRecord* factory = nullptr;
    {
      std::lock_guard guard(TheCore().lock);
      if (!record->factories.empty()) factory = record->factories.back();
    }
    if (factory == nullptr) break;
    FreeFactory(factory);
  }
  // This move is always from Added, because a started device was stopped above. After the delete,
  // the caller's Device pointer no longer names anything.
  MoveDevice(record, DeviceState::Removed, "RemoveDevice");
  FreeBag(record);
  {
    std::lock_guard guard(TheCore().lock);
    auto& list = record->driver->devices;
    list.erase(std::remove(list.begin(), list.end(), record), list.end());
  }
  Unregister(&record->ks);
  delete record;
}

PKSDEVICE KsDeviceOf(Device* device) { return &DeviceOf(device, "KsDeviceOf")->ks; }

std::vector<std::u16string> FilterReferences(Device* device) {
  DeviceRecord* record = DeviceOf(device, "FilterReferences");
  std::lock_guard guard(TheCore().lock);
  std::vector<std::u16string> references;
  // Reference strings are returned in the order the factories were created.
  for (FactoryRecord* factory : record->factories) references.push_back(factory->reference);
  return references;
}

}  // namespace hosted::ks

using namespace hosted::ks::internal;

extern "C" {

// Only records the descriptor on the driver object that LoadDriver registered, and ignores the
// registry path. A second call replaces the first descriptor.
NTSTATUS NTAPI KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                  const KSDEVICE_DESCRIPTOR* Descriptor) {
  (void)RegistryPathName;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    hosted::BugCheck("KsInitializeDriver", "must be called at PASSIVE_LEVEL");
  }
  if (Descriptor == nullptr) hosted::BugCheck("KsInitializeDriver", "null device descriptor");
  std::lock_guard guard(TheCore().lock);
  auto found = TheCore().drivers.find(DriverObject);
  if (found == TheCore().drivers.end()) {
    hosted::BugCheck("KsInitializeDriver", "not a driver object the machine is loading");
  }
  found->second->descriptor = Descriptor;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI KsCreateFilterFactory(PDEVICE_OBJECT DeviceObject,
                                     const KSFILTER_DESCRIPTOR* Descriptor, PWSTR RefString,
                                     PSECURITY_DESCRIPTOR SecurityDescriptor,
                                     ULONG CreateItemFlags,
                                     PFNKSFILTERFACTORYPOWER SleepCallback,
                                     PFNKSFILTERFACTORYPOWER WakeCallback,
                                     PKSFILTERFACTORY* FilterFactory) {
  (void)SecurityDescriptor;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    hosted::BugCheck("KsCreateFilterFactory", "must be called at PASSIVE_LEVEL");
  }
  PKSDEVICE ks_device = KsGetDeviceForDeviceObject(DeviceObject);
  if (ks_device == nullptr) {
    hosted::BugCheck("KsCreateFilterFactory", "not the functional device object of a device");
  }
  if (Descriptor == nullptr) hosted::BugCheck("KsCreateFilterFactory", "null filter descriptor");
  auto* device = static_cast<DeviceRecord*>(Find(ks_device));
  // A null RefString counts as the empty reference, so a second factory without a reference on the
  // same device collides with the first.
  std::u16string reference = RefString != nullptr ? std::u16string(RefString) : std::u16string();
  {
    std::lock_guard guard(TheCore().lock);
    // Reference strings are unique per device. A duplicate is refused with
    // STATUS_OBJECT_NAME_COLLISION before any record is made.
    for (FactoryRecord* existing : device->factories) {
      if (existing->reference == reference) return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  auto* factory = new FactoryRecord();
  factory->parent = device;
  factory->device = device;
  factory->reference = reference;
  factory->create_flags = CreateItemFlags;
  factory->sleep = SleepCallback;
  factory->wake = WakeCallback;
  factory->ks.FilterDescriptor = Descriptor;
  factory->ks.Bag = &factory->bag;
  // The factory takes the device's Context as it is at this moment. A later change to the device's
  // Context is not seen here.
  factory->ks.Context = device->ks.Context;
  InitObject(factory, &factory->ks);
  {
    std::lock_guard guard(TheCore().lock);
    device->factories.push_back(factory);
  }
  // FilterFactory is optional. The factory stays owned by the device and is freed on remove, or on
  // stop when KSCREATE_ITEM_FREEONSTOP is set.
  if (FilterFactory != nullptr) *FilterFactory = &factory->ks;
  return STATUS_SUCCESS;
}

}  // extern "C"
