// The functions the stand-ins export to driver images, by the module a driver imports each
// from on the platform and its name there. The loader binds an image's imports against this
// table and nothing else; an image that imports what is not here does not load, and names it.
#include "loader.h"

#include <ntddk.h>
#include <windef.h>
#include <ks.h>
#include <ksmedia.h>
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>

#include <cstring>

namespace hosted::loader {
namespace {

// The kernel's own copies of the C library's memory routines, called the platform's way.
__attribute__((ms_abi)) void* HostedMemcpy(void* to, const void* from, size_t bytes) {
  // ms_abi makes this wrapper receive its arguments the Microsoft x64 way (rcx, rdx, r8), as the
  // image passes them through its IAT. It then calls the host's memcpy with the host convention.
  // Like memcpy, it returns the destination.
  return memcpy(to, from, bytes);
}
__attribute__((ms_abi)) void* HostedMemset(void* to, int value, size_t bytes) {
  // memset converts value to unsigned char, so only its low byte fills the bytes.
  return memset(to, value, bytes);
}
__attribute__((ms_abi)) const void* HostedMemchr(const void* in, int value, size_t bytes) {
  // Returns null when value's low byte does not occur within bytes; a const pointer replaces the C
  // prototype's non-const one.
  return memchr(in, value, bytes);
}

// Bind searches this table linearly. A function name must match exactly and a module matches
// without regard to case, so an image importing from "NTOSKRNL.EXE" still binds to these entries.
// The image calls each address directly through its IAT with no glue in between, so every entry
// must use the Microsoft x64 convention, as the three wrappers above do. The C memory routines are
// listed under ntoskrnl.exe, the module this table names for them. An import missing from this
// table makes Load fail with LoadFailure::Unbound, naming it as module!function.
const Export kPlatformExports[] = {
    // ntoskrnl.exe
    {"ntoskrnl.exe", "DbgPrint", reinterpret_cast<const void*>(&DbgPrint)},
    {"ntoskrnl.exe", "ExAllocatePoolWithTag", reinterpret_cast<const void*>(&ExAllocatePoolWithTag)},
    {"ntoskrnl.exe", "ExFreePool", reinterpret_cast<const void*>(&ExFreePool)},
    {"ntoskrnl.exe", "ExFreePoolWithTag", reinterpret_cast<const void*>(&ExFreePoolWithTag)},
    {"ntoskrnl.exe", "ExIsProcessorFeaturePresent", reinterpret_cast<const void*>(&ExIsProcessorFeaturePresent)},
    {"ntoskrnl.exe", "IoAcquireRemoveLockEx", reinterpret_cast<const void*>(&IoAcquireRemoveLockEx)},
    {"ntoskrnl.exe", "IoAllocateIrp", reinterpret_cast<const void*>(&IoAllocateIrp)},
    {"ntoskrnl.exe", "IoAllocateWorkItem", reinterpret_cast<const void*>(&IoAllocateWorkItem)},
    {"ntoskrnl.exe", "IoCancelIrp", reinterpret_cast<const void*>(&IoCancelIrp)},
    {"ntoskrnl.exe", "IofCallDriver", reinterpret_cast<const void*>(&IofCallDriver)},
    {"ntoskrnl.exe", "IofCompleteRequest", reinterpret_cast<const void*>(&IofCompleteRequest)},
    {"ntoskrnl.exe", "IoFreeIrp", reinterpret_cast<const void*>(&IoFreeIrp)},
    {"ntoskrnl.exe", "IoFreeWorkItem", reinterpret_cast<const void*>(&IoFreeWorkItem)},
    {"ntoskrnl.exe", "IoInitializeRemoveLockEx", reinterpret_cast<const void*>(&IoInitializeRemoveLockEx)},
    {"ntoskrnl.exe", "IoQueueWorkItem", reinterpret_cast<const void*>(&IoQueueWorkItem)},
    {"ntoskrnl.exe", "IoReleaseRemoveLockEx", reinterpret_cast<const void*>(&IoReleaseRemoveLockEx)},
    {"ntoskrnl.exe", "KeAcquireSpinLockAtDpcLevel", reinterpret_cast<const void*>(&KeAcquireSpinLockAtDpcLevel)},
    {"ntoskrnl.exe", "KeAcquireSpinLockRaiseToDpc", reinterpret_cast<const void*>(&KeAcquireSpinLockRaiseToDpc)},
    {"ntoskrnl.exe", "KeClearEvent", reinterpret_cast<const void*>(&KeClearEvent)},
    {"ntoskrnl.exe", "KeDelayExecutionThread", reinterpret_cast<const void*>(&KeDelayExecutionThread)},
    {"ntoskrnl.exe", "KeInitializeEvent", reinterpret_cast<const void*>(&KeInitializeEvent)},
    {"ntoskrnl.exe", "KeInitializeMutex", reinterpret_cast<const void*>(&KeInitializeMutex)},
    {"ntoskrnl.exe", "KeReadStateEvent", reinterpret_cast<const void*>(&KeReadStateEvent)},
    {"ntoskrnl.exe", "KeReleaseMutex", reinterpret_cast<const void*>(&KeReleaseMutex)},
    {"ntoskrnl.exe", "KeReleaseSpinLock", reinterpret_cast<const void*>(&KeReleaseSpinLock)},
    {"ntoskrnl.exe", "KeReleaseSpinLockFromDpcLevel", reinterpret_cast<const void*>(&KeReleaseSpinLockFromDpcLevel)},
    {"ntoskrnl.exe", "KeResetEvent", reinterpret_cast<const void*>(&KeResetEvent)},
    {"ntoskrnl.exe", "KeRestoreExtendedProcessorState", reinterpret_cast<const void*>(&KeRestoreExtendedProcessorState)},
    {"ntoskrnl.exe", "KeSaveExtendedProcessorState", reinterpret_cast<const void*>(&KeSaveExtendedProcessorState)},
    {"ntoskrnl.exe", "KeSetEvent", reinterpret_cast<const void*>(&KeSetEvent)},
    {"ntoskrnl.exe", "KeWaitForSingleObject", reinterpret_cast<const void*>(&KeWaitForSingleObject)},
    {"ntoskrnl.exe", "memchr", reinterpret_cast<const void*>(&HostedMemchr)},
    {"ntoskrnl.exe", "memcpy", reinterpret_cast<const void*>(&HostedMemcpy)},
    {"ntoskrnl.exe", "memset", reinterpret_cast<const void*>(&HostedMemset)},
    {"ntoskrnl.exe", "PsCreateSystemThread", reinterpret_cast<const void*>(&PsCreateSystemThread)},
    {"ntoskrnl.exe", "PsTerminateSystemThread", reinterpret_cast<const void*>(&PsTerminateSystemThread)},
    {"ntoskrnl.exe", "RtlAssert", reinterpret_cast<const void*>(&RtlAssert)},
    {"ntoskrnl.exe", "RtlCompareMemory", reinterpret_cast<const void*>(&RtlCompareMemory)},
    {"ntoskrnl.exe", "RtlInitUnicodeString", reinterpret_cast<const void*>(&RtlInitUnicodeString)},
    {"ntoskrnl.exe", "RtlQueryRegistryValues", reinterpret_cast<const void*>(&RtlQueryRegistryValues)},
    {"ntoskrnl.exe", "ZwClose", reinterpret_cast<const void*>(&ZwClose)},
    {"ntoskrnl.exe", "ZwCreateFile", reinterpret_cast<const void*>(&ZwCreateFile)},
    {"ntoskrnl.exe", "ZwQueryInformationFile", reinterpret_cast<const void*>(&ZwQueryInformationFile)},
    {"ntoskrnl.exe", "ZwReadFile", reinterpret_cast<const void*>(&ZwReadFile)},
    {"ntoskrnl.exe", "ZwWriteFile", reinterpret_cast<const void*>(&ZwWriteFile)},
    // ks.sys
    {"ks.sys", "_KsEdit", reinterpret_cast<const void*>(&_KsEdit)},
    {"ks.sys", "KsAcquireDevice", reinterpret_cast<const void*>(&KsAcquireDevice)},
    {"ks.sys", "KsAddItemToObjectBag", reinterpret_cast<const void*>(&KsAddItemToObjectBag)},
    {"ks.sys", "KsCreateFilterFactory", reinterpret_cast<const void*>(&KsCreateFilterFactory)},
    {"ks.sys", "KsGetDevice", reinterpret_cast<const void*>(&KsGetDevice)},
    {"ks.sys", "KsGetFilterFromIrp", reinterpret_cast<const void*>(&KsGetFilterFromIrp)},
    {"ks.sys", "KsInitializeDriver", reinterpret_cast<const void*>(&KsInitializeDriver)},
    {"ks.sys", "KsPinAttemptProcessing", reinterpret_cast<const void*>(&KsPinAttemptProcessing)},
    {"ks.sys", "KsPinGetLeadingEdgeStreamPointer", reinterpret_cast<const void*>(&KsPinGetLeadingEdgeStreamPointer)},
    {"ks.sys", "KsReleaseDevice", reinterpret_cast<const void*>(&KsReleaseDevice)},
    {"ks.sys", "KsStreamPointerUnlock", reinterpret_cast<const void*>(&KsStreamPointerUnlock)},
    // USBD.SYS
    {"USBD.SYS", "USBD_CreateConfigurationRequestEx", reinterpret_cast<const void*>(&USBD_CreateConfigurationRequestEx)},
    {"USBD.SYS", "USBD_GetUSBDIVersion", reinterpret_cast<const void*>(&USBD_GetUSBDIVersion)},
    {"USBD.SYS", "USBD_ParseConfigurationDescriptorEx", reinterpret_cast<const void*>(&USBD_ParseConfigurationDescriptorEx)},
};

}  // namespace

// Returns a view of the static table, which lasts for the whole program, so it can be passed
// straight to Image::Load. The entries' addresses are written into an image's IAT when it is
// bound.
std::span<const Export> PlatformExports() { return kPlatformExports; }

}  // namespace hosted::loader
