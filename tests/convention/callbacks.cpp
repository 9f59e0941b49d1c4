// Callbacks handed to the platform, each declared with or without the platform's convention.
// convention.cmake builds it as it is, which must compile, and once per callback with that one
// declared in the host's own convention, which must not.
#include <ntddk.h>
#include <ks.h>
#include <ksmedia.h>

// Each callback's convention; convention.cmake empties one of them (the host's own convention).
#ifndef CONVENTION_1
#define CONVENTION_1 NTAPI
#endif
#ifndef CONVENTION_2
#define CONVENTION_2 NTAPI
#endif
#ifndef CONVENTION_3
#define CONVENTION_3 NTAPI
#endif
#ifndef CONVENTION_4
#define CONVENTION_4 NTAPI
#endif
#ifndef CONVENTION_5
#define CONVENTION_5 NTAPI
#endif
#ifndef CONVENTION_6
#define CONVENTION_6 NTAPI
#endif
#ifndef CONVENTION_7
#define CONVENTION_7 NTAPI
#endif
#ifndef CONVENTION_8
#define CONVENTION_8 NTAPI
#endif
#ifndef CONVENTION_9
#define CONVENTION_9 NTAPI
#endif

static NTSTATUS CONVENTION_1 GetValue(PIRP, PKSPROPERTY, PULONG) {
  return STATUS_SUCCESS;
}

static NTSTATUS CONVENTION_2 SetValue(PIRP, PKSPROPERTY, PULONG) {
  return STATUS_SUCCESS;
}

static NTSTATUS CONVENTION_3 RunMethod(PIRP, PKSMETHOD, PVOID) {
  return STATUS_SUCCESS;
}

static NTSTATUS CONVENTION_4 Process(PKSPIN) {
  return STATUS_SUCCESS;
}

static NTSTATUS CONVENTION_5 Completion(PDEVICE_OBJECT, PIRP, PVOID) {
  return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID CONVENTION_6 ThreadStart(PVOID) {}

static VOID CONVENTION_7 FreeItem(PVOID) {}

static VOID CONVENTION_8 WorkItem(PDEVICE_OBJECT, PVOID) {}

static NTSTATUS CONVENTION_9 AddDevice(PKSDEVICE) {
  return STATUS_SUCCESS;
}

DEFINE_KSPROPERTY_TABLE(Properties){
    DEFINE_KSPROPERTY_ITEM(0, GetValue, sizeof(KSPROPERTY), sizeof(ULONG), SetValue, nullptr, 0,
                           nullptr, nullptr, 0),
};

DEFINE_KSMETHOD_TABLE(Methods){
    DEFINE_KSMETHOD_ITEM(0, KSMETHOD_TYPE_MODIFY, RunMethod, sizeof(KSMETHOD), 0, nullptr),
};

const KSPIN_DISPATCH PinDispatch = {nullptr, nullptr, Process, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr};
const KSDEVICE_DISPATCH DeviceDispatch = {AddDevice};

void Use(PIRP irp, PIO_WORKITEM item, PKSPIN pin, HANDLE* thread) {
  IoSetCompletionRoutine(irp, Completion, nullptr, TRUE, TRUE, TRUE);
  PsCreateSystemThread(thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadStart,
                       nullptr);
  KsAddItemToObjectBag(pin->Bag, nullptr, FreeItem);
  IoQueueWorkItem(item, WorkItem, CriticalWorkQueue, nullptr);
}
