// Remove locks: a count of outstanding uses of a device that the removal waits out. The
// verifier keeps each lock's tags, so releasing a tag that was never acquired, or a count
// that drops below zero, stops the machine with the call.
#include "kernel_internal.h"

namespace hosted::internal {
namespace {

struct RemoveLockTags {
  std::mutex mu;
  std::map<PIO_REMOVE_LOCK, std::multiset<PVOID>> held;
};

RemoveLockTags& Tags() {
  static RemoveLockTags tags;
  return tags;
}

void CheckSize(ULONG size, const char* call) {
  if (size != sizeof(IO_REMOVE_LOCK)) hosted::BugCheck(call, "remove lock of the wrong size");
}

}  // namespace
}  // namespace hosted::internal

using namespace hosted::internal;

extern "C" {

VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                              ULONG HighWatermark, ULONG RemlockSize) {
  (void)AllocateTag;
  (void)MaxLockedMinutes;
  (void)HighWatermark;
  CheckSize(RemlockSize, "IoInitializeRemoveLock");
  RequireIrqlAtMost(PASSIVE_LEVEL, "IoInitializeRemoveLock");
  Lock->Common.Removed = FALSE;
  Lock->Common.IoCount = 1;  // the bias that IoReleaseRemoveLockAndWait takes away
  KeInitializeEvent(&Lock->Common.RemoveEvent, NotificationEvent, FALSE);
  std::lock_guard<std::mutex> lock(Tags().mu);
  Tags().held[Lock].clear();
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                               ULONG RemlockSize) {
  (void)File;
  (void)Line;
  CheckSize(RemlockSize, "IoAcquireRemoveLock");
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoAcquireRemoveLock");
  InterlockedIncrement(&RemoveLock->Common.IoCount);
  if (__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_SEQ_CST)) {
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0) {
      KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_DELETE_PENDING;
  }
  std::lock_guard<std::mutex> lock(Tags().mu);
  Tags().held[RemoveLock].insert(Tag);
  return STATUS_SUCCESS;
}

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
  CheckSize(RemlockSize, "IoReleaseRemoveLock");
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoReleaseRemoveLock");
  {
    std::lock_guard<std::mutex> lock(Tags().mu);
    auto& held = Tags().held[RemoveLock];
    auto it = held.find(Tag);
    if (it == held.end()) {
      hosted::BugCheck("IoReleaseRemoveLock", "release of a tag that holds no reference: unbalanced remove lock");
    }
    held.erase(it);
  }
  LONG count = InterlockedDecrement(&RemoveLock->Common.IoCount);
  if (count < 0) hosted::BugCheck("IoReleaseRemoveLock", "remove lock count below zero");
  if (count == 0) KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
  CheckSize(RemlockSize, "IoReleaseRemoveLockAndWait");
  RequireIrqlAtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait");
  RemoveLock->Common.Removed = TRUE;
  IoReleaseRemoveLockEx(RemoveLock, Tag, RemlockSize);
  // Drop the initial bias; what remains are the uses still in flight.
  if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0) {
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
  }
}

}  // extern "C"
