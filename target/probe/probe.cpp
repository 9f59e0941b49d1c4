// probe.sys: a minimal AVStream driver that is never installed. It exists so that the kernel
// build proves, before the real driver can link, that the driver's platform header compiles
// for the target and that one image can import from all four of the driver's providers
// (ntoskrnl.exe, HAL.dll, ks.sys, USBD.SYS) under the same compile and link rules as
// z4817ev.sys. Each callback below touches one family of calls the real driver depends on.
#include "platform.h"

namespace {

struct ProbeDevice {
  KSPIN_LOCK lock;     // guards frames and last
  ULONG frames;        // guarded by lock; leading edges seen by ProbeProcess
  LARGE_INTEGER last;  // guarded by lock; performance counter at the last leading edge (HAL)
};

ProbeDevice probe_device;

// PASSIVE_LEVEL, on the critical work queue: nothing to do; the point is the allocation.
VOID ProbeWork(PDEVICE_OBJECT device_object, PVOID context) {
  UNREFERENCED_PARAMETER(device_object);
  UNREFERENCED_PARAMETER(context);
}

// PASSIVE_LEVEL: builds a select-configuration request for the first interface of a
// configuration descriptor (USBD.SYS); returns the request, or null when the descriptor has
// no interface or pool is short. The caller frees it with ExFreePool.
PURB ProbeConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR config) {
  PURB urb = nullptr;
  USBD_INTERFACE_LIST_ENTRY interfaces[2];
  PUSB_INTERFACE_DESCRIPTOR interface_descriptor =
      USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1);
  if (interface_descriptor != nullptr) {
    interfaces[0].InterfaceDescriptor = interface_descriptor;
    interfaces[0].Interface = nullptr;
    interfaces[1].InterfaceDescriptor = nullptr;
    interfaces[1].Interface = nullptr;
    urb = USBD_CreateConfigurationRequestEx(config, interfaces);
  }
  return urb;
}

// PASSIVE_LEVEL, the framework's start callback: allocates and frees a work item for the
// functional device object and a configuration request for a descriptor without interfaces;
// returns STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES when the work item cannot be had.
NTSTATUS ProbeStart(PKSDEVICE device, PIRP irp, PCM_RESOURCE_LIST translated,
                    PCM_RESOURCE_LIST untranslated) {
  UNREFERENCED_PARAMETER(irp);
  UNREFERENCED_PARAMETER(translated);
  UNREFERENCED_PARAMETER(untranslated);
  NTSTATUS status = STATUS_SUCCESS;
  USB_CONFIGURATION_DESCRIPTOR config;
  RtlZeroMemory(&config, sizeof(config));
  config.bLength = sizeof(config);
  config.bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
  config.wTotalLength = sizeof(config);
  PURB urb = ProbeConfigurationRequest(&config);
  if (urb != nullptr) {
    ExFreePool(urb);
  }
  PIO_WORKITEM work_item = IoAllocateWorkItem(device->FunctionalDeviceObject);
  if (work_item == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    IoQueueWorkItem(work_item, ProbeWork, CriticalWorkQueue, nullptr);
    // The probe never runs; a real driver would free the item in its routine.
    IoFreeWorkItem(work_item);
  }
  DbgPrint("probe: start %x\n", status);
  return status;
}

// PASSIVE_LEVEL, the framework's pin processing: counts the leading edge under the spin lock
// and hands the buffer back untouched; returns STATUS_SUCCESS.
NTSTATUS ProbeProcess(PKSPIN pin) {
  KIRQL old_irql = KeAcquireSpinLockRaiseToDpc(&probe_device.lock);
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (leading != nullptr) {
    probe_device.frames += 1;
    probe_device.last = KeQueryPerformanceCounter(nullptr);
  }
  KeReleaseSpinLock(&probe_device.lock, old_irql);
  if (leading != nullptr) {
    KsStreamPointerAdvance(leading);
  }
  return STATUS_SUCCESS;
}

// The pin dispatch is referenced so that the pin call stays in the image.
const KSPIN_DISPATCH ProbePinDispatch = {
    nullptr,       // Create
    nullptr,       // Close
    ProbeProcess,  // Process
    nullptr,       // Reset
    nullptr,       // SetDataFormat
    nullptr,       // SetDeviceState
    nullptr,       // Connect
    nullptr,       // Disconnect
    nullptr,       // Clock
    nullptr,       // Allocator
};

const KSDEVICE_DISPATCH ProbeDeviceDispatch = {
    nullptr,     // Add
    ProbeStart,  // Start
    nullptr,     // PostStart
    nullptr,     // QueryStop
    nullptr,     // CancelStop
    nullptr,     // Stop
    nullptr,     // QueryRemove
    nullptr,     // CancelRemove
    nullptr,     // Remove
    nullptr,     // QueryCapabilities
    nullptr,     // SurpriseRemoval
    nullptr,     // QueryPower
    nullptr,     // SetPower
    nullptr,     // QueryInterface
};

const KSDEVICE_DESCRIPTOR ProbeDeviceDescriptor = {
    &ProbeDeviceDispatch,  // Dispatch
    0,                     // FilterDescriptorsCount
    nullptr,               // FilterDescriptors
    0,                     // Version
};

}  // namespace

// PASSIVE_LEVEL, at load: hands the driver to the streaming framework; returns its status.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  KeInitializeSpinLock(&probe_device.lock);
  probe_device.frames = 0;
  DbgPrint("probe: pin dispatch %p\n", &ProbePinDispatch);
  return KsInitializeDriver(driver_object, registry_path, &ProbeDeviceDescriptor);
}
