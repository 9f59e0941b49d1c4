// The I/O manager's IRPs: allocation, the trip down a device stack (IoCallDriver), completion
// back up through the completion routines (IoCompleteRequest), cancellation and freeing.
// Every IRP is known to the verifier with a phase, so double completion, freeing an IRP a
// lower driver still owns, and touching an IRP that was freed stop the machine with the call.
#include "kernel_internal.h"

#include <cstdlib>

#include "hosted_io.h"

namespace hosted::internal {
namespace {

enum class IrpPhase {
  Allocated,   // with its allocator, never sent
  Sent,        // owned by a driver below (IoCallDriver returned or is running)
  Completing,  // its completion routines run
  Returned,    // back with its allocator after completion
};

struct IrpBox {
  IrpPhase phase = IrpPhase::Allocated;
  int pins = 0;              // IoCancelIrp calls in progress: the memory stays until they end
  bool free_pending = false;  // IoFreeIrp was called while pinned or inside a routine
  uint64_t sends = 0;         // IoCallDriver count; a routine that resends changes it
};

struct IrpTable {
  std::mutex mu;
  std::unordered_map<PIRP, IrpBox> boxes;
  uint64_t allocations = 0;  // IoAllocateIrp calls, failed ones included
  uint64_t fail_at = 0;      // 0: disarmed; else the value of `allocations` that fails
  KSPIN_LOCK cancel_lock = 0;
};

IrpTable& Table() {
  static IrpTable table;
  return table;
}

const char* PhaseName(IrpPhase phase) {
  switch (phase) {
    case IrpPhase::Allocated: return "allocated";
    case IrpPhase::Sent: return "owned by a lower driver";
    case IrpPhase::Completing: return "completing";
    case IrpPhase::Returned: return "completed";
  }
  return "?";
}

std::string IrpText(PIRP irp) {
  char text[64];
  snprintf(text, sizeof text, "IRP %p", static_cast<void*>(irp));
  return text;
}

// The one transition function of an IRP's phase; an invalid move is a bug check naming the
// call that tried it.
void Transition(IrpBox& box, PIRP irp, IrpPhase to, const char* call) {
  bool valid = false;
  switch (to) {
    case IrpPhase::Sent:
      // A dispatch routine may pass the IRP on down; a completion routine may send it again.
      valid = box.phase != IrpPhase::Sent || irp->CurrentLocation > 1;
      break;
    case IrpPhase::Completing:
      valid = box.phase == IrpPhase::Sent || box.phase == IrpPhase::Allocated;
      break;
    case IrpPhase::Returned:
      valid = box.phase == IrpPhase::Completing;
      break;
    case IrpPhase::Allocated:
      valid = false;
      break;
  }
  if (!valid) {
    BugCheck(call, IrpText(irp) + " is " + PhaseName(box.phase) +
                       (to == IrpPhase::Completing ? ": IRP double completion"
                                                   : ": invalid IRP transition"));
  }
  box.phase = to;
}

IrpBox& Find(IrpTable& table, PIRP irp, const char* call) {
  auto it = table.boxes.find(irp);
  if (it == table.boxes.end()) BugCheck(call, IrpText(irp) + " is not a live IRP");
  return it->second;
}

void Release(PIRP irp) { std::free(irp); }

PIRP NewIrp(CCHAR StackSize, const char* call) {
  if (StackSize < 1) hosted::BugCheck(call, "stack size below 1");
  size_t bytes = sizeof(IRP) + sizeof(IO_STACK_LOCATION) * size_t(StackSize);
  auto* irp = static_cast<PIRP>(std::calloc(1, bytes));
  if (irp == nullptr) return nullptr;
  irp->Type = IO_TYPE_IRP;
  irp->Size = USHORT(bytes);
  irp->StackCount = StackSize;
  irp->CurrentLocation = CHAR(StackSize + 1);
  irp->IoStatus.Status = STATUS_SUCCESS;
  auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
  irp->Tail.Overlay.CurrentStackLocation = stack + StackSize;
  IrpTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  table.boxes.emplace(irp, IrpBox{});
  return irp;
}

}  // namespace

// An IRP its owner freed while its completion was still being walked (the waiter of a
// synchronous request frees it as soon as the routine has signalled) keeps its box until the
// walk ends; it is no longer the owner's, so it does not count.
size_t OutstandingIrps() {
  std::lock_guard<std::mutex> lock(Table().mu);
  size_t count = 0;
  for (const auto& [irp, box] : Table().boxes) {
    if (!box.free_pending) count++;
  }
  return count;
}

}  // namespace hosted::internal

namespace hosted::io {
size_t OutstandingIrps() { return hosted::internal::OutstandingIrps(); }

uint64_t IrpAllocationCount() {
  hosted::internal::IrpTable& table = hosted::internal::Table();
  std::lock_guard<std::mutex> lock(table.mu);
  return table.allocations;
}

void FailIrpAllocation(uint64_t n) {
  hosted::internal::IrpTable& table = hosted::internal::Table();
  std::lock_guard<std::mutex> lock(table.mu);
  table.fail_at = n ? table.allocations + n : 0;
}

_IRP* AllocateSystemIrp(signed char stack_size) {
  return hosted::internal::NewIrp(stack_size, "AllocateSystemIrp");
}
}  // namespace hosted::io

using namespace hosted::internal;

extern "C" {

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  (void)ChargeQuota;
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
  {
    IrpTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mu);
    table.allocations++;
    if (table.fail_at != 0 && table.allocations == table.fail_at) {
      table.fail_at = 0;
      return nullptr;
    }
  }
  return NewIrp(StackSize, "IoAllocateIrp");
}

VOID NTAPI IoFreeIrp(PIRP Irp) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
  IrpTable& table = Table();
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(table.mu);
    IrpBox& box = Find(table, Irp, "IoFreeIrp");
    if (box.free_pending) hosted::BugCheck("IoFreeIrp", IrpText(Irp) + " freed twice");
    if (box.phase == IrpPhase::Sent) {
      hosted::BugCheck("IoFreeIrp", IrpText(Irp) + " is still owned by a lower driver");
    }
    if (box.phase == IrpPhase::Completing || box.pins > 0) {
      box.free_pending = true;
    } else {
      table.boxes.erase(Irp);
      release = true;
    }
  }
  if (release) Release(Irp);
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
  IrpTable& table = Table();
  {
    std::lock_guard<std::mutex> lock(table.mu);
    IrpBox& box = Find(table, Irp, "IoCallDriver");
    if (box.free_pending) hosted::BugCheck("IoCallDriver", IrpText(Irp) + " was freed");
    Transition(box, Irp, IrpPhase::Sent, "IoCallDriver");
    ++box.sends;
  }
  if (Irp->CurrentLocation <= 1) {
    hosted::BugCheck("IoCallDriver", IrpText(Irp) + " has no stack location left (NO_MORE_IRP_STACK_LOCATIONS)");
  }
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = DeviceObject;
  PDRIVER_OBJECT driver = DeviceObject->DriverObject;
  if (driver == nullptr || driver->MajorFunction[stack->MajorFunction] == nullptr) {
    hosted::BugCheck("IoCallDriver", "the device object's driver has no routine for major function " +
                                         std::to_string(stack->MajorFunction));
  }
  // The request's work is the lower driver's (the bus), not the caller's.
  hosted::driver_cpu::PlatformScope platform;
  return driver->MajorFunction[stack->MajorFunction](DeviceObject, Irp);
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  (void)PriorityBoost;
  hosted::driver_cpu::PlatformScope platform;
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
  IrpTable& table = Table();
  {
    std::lock_guard<std::mutex> lock(table.mu);
    IrpBox& box = Find(table, Irp, "IoCompleteRequest");
    Transition(box, Irp, IrpPhase::Completing, "IoCompleteRequest");
  }
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    hosted::BugCheck("IoCompleteRequest", IrpText(Irp) + " completed with STATUS_PENDING");
  }
  if (Irp->CancelRoutine != nullptr) {
    hosted::BugCheck("IoCompleteRequest", IrpText(Irp) + " completed with its cancel routine set");
  }
  // Walk back up the stack: each location's routine was installed by the driver above it.
  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    NTSTATUS status = Irp->IoStatus.Status;
    bool invoke = (NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                  (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                  (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL));
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    memset(stack, 0, sizeof *stack);
    if (routine != nullptr && invoke) {
      PDEVICE_OBJECT above = Irp->CurrentLocation <= Irp->StackCount
                                 ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                 : nullptr;
      uint64_t sends;
      {
        std::lock_guard<std::mutex> lock(table.mu);
        sends = Find(table, Irp, "IoCompleteRequest").sends;
      }
      KIRQL before = KeGetCurrentIrql();
      NTSTATUS result;
      {
        hosted::driver_cpu::DriverScope in_driver(hosted::driver_cpu::Entry::Completion);
        result = routine(above, Irp, context);
      }
      if (KeGetCurrentIrql() != before) {
        hosted::BugCheck("IoCompleteRequest", "completion routine returned at another IRQL");
      }
      if (result == STATUS_MORE_PROCESSING_REQUIRED) {
        bool release = false;
        {
          std::lock_guard<std::mutex> lock(table.mu);
          IrpBox& box = Find(table, Irp, "IoCompleteRequest");
          if (box.sends == sends) box.phase = IrpPhase::Returned;  // else resent: stays Sent
          if (box.free_pending && box.pins == 0 && box.phase == IrpPhase::Returned) {
            table.boxes.erase(Irp);
            release = true;
          }
        }
        if (release) Release(Irp);
        return;
      }
      std::lock_guard<std::mutex> lock(table.mu);
      IrpBox& box = Find(table, Irp, "IoCompleteRequest");
      if (box.free_pending || box.sends != sends) {
        hosted::BugCheck("IoCompleteRequest",
                         IrpText(Irp) + ": a completion routine freed or resent the IRP and did "
                                        "not return STATUS_MORE_PROCESSING_REQUIRED");
      }
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      IoMarkIrpPending(Irp);
    }
  }
  // No routine kept it: the IRP is back with whoever allocated it.
  std::lock_guard<std::mutex> lock(table.mu);
  Transition(Find(table, Irp, "IoCompleteRequest"), Irp, IrpPhase::Returned, "IoCompleteRequest");
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
  *Irql = KeAcquireSpinLockRaiseToDpc(&Table().cancel_lock);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&Table().cancel_lock, Irql); }

BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
  IrpTable& table = Table();
  {
    std::lock_guard<std::mutex> lock(table.mu);
    IrpBox& box = Find(table, Irp, "IoCancelIrp");
    if (box.free_pending) hosted::BugCheck("IoCancelIrp", IrpText(Irp) + " was freed");
    box.pins++;
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  Irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  BOOLEAN cancelled = FALSE;
  if (routine != nullptr) {
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                : nullptr;
    // The routine releases the cancel spin lock itself.
    routine(device, Irp);
    cancelled = TRUE;
  } else {
    IoReleaseCancelSpinLock(irql);
  }
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(table.mu);
    IrpBox& box = Find(table, Irp, "IoCancelIrp");
    box.pins--;
    if (box.free_pending && box.pins == 0 && box.phase != IrpPhase::Completing) {
      table.boxes.erase(Irp);
      release = true;
    }
  }
  if (release) Release(Irp);
  return cancelled;
}

}  // extern "C"
