// Remove locks: a count of outstanding uses of a device that the removal waits out. The
// verifier keeps each lock's tags, so releasing a tag that was never acquired, or a count
// that drops below zero, stops the machine with the call.
#include "kernel_internal.h"

namespace hosted::internal {
namespace {

struct RemoveLockTags {
  std::mutex mu;
  std::map<PIO_REMOVE_LOCK, std::multiset<PVOID>> held;
  std::map<PIO_REMOVE_LOCK, ULONG> size;  // as initialised: the free or the checked record
};

RemoveLockTags& Tags() {
  static RemoveLockTags tags;
  return tags;
}

// A driver compiled free passes the common block's size; one compiled checked (DBG=1), the
// common block followed by the tracking block. Nothing else is a remove lock.
constexpr ULONG kFreeSize = sizeof(IO_REMOVE_LOCK_COMMON_BLOCK);
constexpr ULONG kCheckedSize = sizeof(IO_REMOVE_LOCK_COMMON_BLOCK) + sizeof(IO_REMOVE_LOCK_DBG_BLOCK);

void CheckSize(ULONG size, const char* call) {
  if (size != kFreeSize && size != kCheckedSize) {
    hosted::BugCheck(call, "remove lock of the wrong size");
  }
}

// The size the lock was initialised with must be the one every later call passes: a lock of
// one flavour used by code of the other is read at the wrong size.
void CheckSameSize(PIO_REMOVE_LOCK lock, ULONG size, const char* call) {
  CheckSize(size, call);
  std::lock_guard<std::mutex> guard(Tags().mu);
  auto it = Tags().size.find(lock);
  if (it == Tags().size.end()) hosted::BugCheck(call, "remove lock that was never initialised");
  if (it->second != size) hosted::BugCheck(call, "remove lock used at another size than initialised");
}

}  // namespace
}  // namespace hosted::internal

using namespace hosted::internal;

extern "C" {

VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                              ULONG HighWatermark, ULONG RemlockSize) {
  CheckSize(RemlockSize, "IoInitializeRemoveLock");
  RequireIrqlAtMost(PASSIVE_LEVEL, "IoInitializeRemoveLock");
  Lock->Common.Removed = FALSE;
  Lock->Common.IoCount = 1;  // the bias that IoReleaseRemoveLockAndWait takes away
  KeInitializeEvent(&Lock->Common.RemoveEvent, NotificationEvent, FALSE);
  if (RemlockSize == kCheckedSize) {
    // The tracking block follows the common block; the tags themselves are the verifier's.
    auto* dbg = reinterpret_cast<IO_REMOVE_LOCK_DBG_BLOCK*>(&Lock->Common + 1);
    memset(dbg, 0, sizeof(*dbg));
    dbg->HighWatermark = static_cast<LONG>(HighWatermark);
    dbg->MaxLockedTicks = static_cast<LONGLONG>(MaxLockedMinutes) * 60 * 10000000;
    dbg->AllocateTag = static_cast<LONG>(AllocateTag);
    dbg->LockList.Flink = dbg->LockList.Blink = &dbg->LockList;
  }
  std::lock_guard<std::mutex> lock(Tags().mu);
  Tags().held[Lock].clear();
  Tags().size[Lock] = RemlockSize;
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                               ULONG RemlockSize) {
  (void)File;
  (void)Line;
  CheckSameSize(RemoveLock, RemlockSize, "IoAcquireRemoveLock");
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
  CheckSameSize(RemoveLock, RemlockSize, "IoReleaseRemoveLock");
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
  CheckSameSize(RemoveLock, RemlockSize, "IoReleaseRemoveLockAndWait");
  RequireIrqlAtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait");
  RemoveLock->Common.Removed = TRUE;
  IoReleaseRemoveLockEx(RemoveLock, Tag, RemlockSize);
  // Drop the initial bias; what remains are the uses still in flight.
  if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0) {
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
  }
}

}  // extern "C"
