// Interrupt levels and spin locks. IRQL is a per-thread number; a spin lock holds the token of
// its owner thread (0 = free), so recursion and foreign releases are caught at once.
#include "kernel_internal.h"

#include <cstdio>

namespace hosted::internal {

const char* IrqlName(KIRQL irql) {
  switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    default: return "an IRQL above DISPATCH_LEVEL";
  }
}

void RequireIrqlAtMost(KIRQL max, const char* call) {
  KIRQL irql = Self().irql;
  if (irql > max) {
    BugCheck(call, std::string(call) + " called at " + IrqlName(irql) + " (allowed up to " +
                       IrqlName(max) + ")");
  }
}

namespace {

std::string Address(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

// The order in which locks have been nested so far: an edge a -> b means b was taken while a
// was held. Taking a lock that already (directly or through others) comes before one the thread
// holds closes a cycle: two threads taking the pair in opposite orders deadlock, even if this
// run never interleaved them badly. Both directions are kept, ordered by address, so that
// forgetting the locks of freed memory costs only what it removes.
using LockEdges = std::map<const void*, std::set<const void*>>;
struct LockOrder {
  std::mutex lock;
  LockEdges after;   // a -> the locks taken while a was held
  LockEdges before;  // b -> the locks held when b was taken
};

LockOrder& Order() {
  static LockOrder order;
  return order;
}

bool Reaches(LockOrder& order, const void* from, const void* to, std::set<const void*>& seen) {
  if (from == to) return true;
  if (!seen.insert(from).second) return false;
  auto it = order.after.find(from);
  if (it == order.after.end()) return false;
  for (const void* next : it->second) {
    if (Reaches(order, next, to, seen)) return true;
  }
  return false;
}

void CheckOrder(ThreadRecord& self, const void* lock, const char* kind, const char* call) {
  if (self.spin_locks.empty() && self.held_mutexes.empty()) return;
  LockOrder& order = Order();
  std::unique_lock<std::mutex> guard(order.lock);
  auto check = [&](const void* outer) {
    std::set<const void*> seen;
    if (Reaches(order, lock, outer, seen)) {
      guard.unlock();
      BugCheck(call, std::string("lock order inversion: ") + kind + " " + Address(lock) +
                         " taken while holding " + Address(outer) + ", but earlier " +
                         Address(outer) + " was taken while " + Address(lock) + " was held");
    }
  };
  for (const void* outer : self.spin_locks) check(outer);
  for (const void* outer : self.held_mutexes) check(outer);
  auto record = [&](const void* outer) {
    order.after[outer].insert(lock);
    order.before[lock].insert(outer);
  };
  for (const void* outer : self.spin_locks) record(outer);
  for (const void* outer : self.held_mutexes) record(outer);
}

void CheckAcquire(PKSPIN_LOCK lock, const char* call) {
  ThreadRecord& self = Self();
  ULONG_PTR token = ThreadToken(self);
  auto* word = reinterpret_cast<std::atomic<ULONG_PTR>*>(lock);
  if (word->load(std::memory_order_relaxed) == token) {
    BugCheck(call, "recursive acquire of spin lock " + Address(lock) + " by the thread that holds it");
  }
  CheckOrder(self, lock, "spin lock", call);
}

// The checks on a spin lock are the verifier's work, not the lock's: the driver's account
// (driver_cpu) is paused across them, and keeps the lock's own interlocked operations.
using VerifierWork = hosted::driver_cpu::PlatformScope;

// Called after the checks (and, for the raising variant, after the raise).
void SpinRaw(PKSPIN_LOCK lock) {
  ThreadRecord& self = Self();
  ULONG_PTR token = ThreadToken(self);
  auto* word = reinterpret_cast<std::atomic<ULONG_PTR>*>(lock);
  // A spinning participant counts as running: spin locks never enter a platform wait, and
  // their holders cannot block either (they run at DISPATCH_LEVEL).
  for (;;) {
    ULONG_PTR expected = 0;
    if (word->compare_exchange_weak(expected, token, std::memory_order_acquire)) break;
    std::this_thread::yield();
  }
  VerifierWork checks;
  self.spin_locks.push_back(lock);
}

void ReleaseRaw(PKSPIN_LOCK lock, const char* call) {
  auto* word = reinterpret_cast<std::atomic<ULONG_PTR>*>(lock);
  {
    VerifierWork checks;
    ThreadRecord& self = Self();
    ULONG_PTR token = ThreadToken(self);
    if (word->load(std::memory_order_relaxed) != token) {
      BugCheck(call, "release of a spin lock the thread does not hold");
    }
    for (auto it = self.spin_locks.end(); it != self.spin_locks.begin();) {
      --it;
      if (*it == lock) {
        self.spin_locks.erase(it);
        break;
      }
    }
  }
  word->store(0, std::memory_order_release);
}

}  // namespace

void CheckMutexOrder(PRKMUTEX mutex, const char* call) {
  ThreadRecord& self = Self();
  // A kernel mutex may be taken again by its owner; only a first acquisition orders it.
  for (PRKMUTEX held : self.held_mutexes) {
    if (held == mutex) return;
  }
  CheckOrder(self, mutex, "mutex", call);
}

void ResetLockOrder() {
  LockOrder& order = Order();
  std::lock_guard<std::mutex> guard(order.lock);
  order.after.clear();
  order.before.clear();
}

void ForgetLocksIn(const void* start, size_t bytes) {
  LockOrder& order = Order();
  std::lock_guard<std::mutex> guard(order.lock);
  const void* end = static_cast<const char*>(start) + bytes;
  // Removes the locks in [start, end) from `edges` and their mentions from `reverse`.
  auto forget = [&](LockEdges& edges, LockEdges& reverse) {
    auto first = edges.lower_bound(start);
    auto last = edges.lower_bound(end);
    for (auto it = first; it != last; ++it) {
      for (const void* other : it->second) {
        auto back = reverse.find(other);
        if (back == reverse.end()) continue;
        back->second.erase(it->first);
        if (back->second.empty()) reverse.erase(back);
      }
    }
    edges.erase(first, last);
  };
  forget(order.after, order.before);
  forget(order.before, order.after);
}

}  // namespace hosted::internal

namespace hosted::verifier {
void ForgetLocks(const void* start, size_t bytes) { hosted::internal::ForgetLocksIn(start, bytes); }
}  // namespace hosted::verifier

using namespace hosted::internal;

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(VOID) { return Self().irql; }

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  ThreadRecord& self = Self();
  if (NewIrql < self.irql) {
    hosted::BugCheck("KeRaiseIrql", std::string("raise to ") + IrqlName(NewIrql) + " from the higher " +
                                        IrqlName(self.irql));
  }
  *OldIrql = self.irql;
  self.irql = NewIrql;
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
  ThreadRecord& self = Self();
  if (NewIrql > self.irql) {
    hosted::BugCheck("KeLowerIrql", std::string("lower to ") + IrqlName(NewIrql) + " from the lower " +
                                        IrqlName(self.irql));
  }
  if (NewIrql < DISPATCH_LEVEL && !self.spin_locks.empty()) {
    hosted::BugCheck("KeLowerIrql", "lowered below DISPATCH_LEVEL while holding a spin lock");
  }
  self.irql = NewIrql;
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  {
    VerifierWork checks;
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLockRaiseToDpc");
    CheckAcquire(SpinLock, "KeAcquireSpinLockRaiseToDpc");
  }
  ThreadRecord& self = Self();
  KIRQL old = self.irql;
  self.irql = DISPATCH_LEVEL;
  SpinRaw(SpinLock);
  return old;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  ThreadRecord& self = Self();
  if (self.irql != DISPATCH_LEVEL) {
    hosted::BugCheck("KeReleaseSpinLock", std::string("called at ") + IrqlName(self.irql) +
                                              ", not DISPATCH_LEVEL");
  }
  if (NewIrql > DISPATCH_LEVEL) {
    hosted::BugCheck("KeReleaseSpinLock", "restores an IRQL above DISPATCH_LEVEL");
  }
  ReleaseRaw(SpinLock, "KeReleaseSpinLock");
  if (NewIrql < DISPATCH_LEVEL && !self.spin_locks.empty()) {
    hosted::BugCheck("KeReleaseSpinLock", "lowered below DISPATCH_LEVEL while still holding a spin lock");
  }
  self.irql = NewIrql;
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  {
    VerifierWork checks;
    if (Self().irql != DISPATCH_LEVEL) {
      hosted::BugCheck("KeAcquireSpinLockAtDpcLevel",
                       std::string("called at ") + IrqlName(Self().irql) + ", not DISPATCH_LEVEL");
    }
    CheckAcquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
  }
  SpinRaw(SpinLock);
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  if (Self().irql != DISPATCH_LEVEL) {
    hosted::BugCheck("KeReleaseSpinLockFromDpcLevel",
                     std::string("called at ") + IrqlName(Self().irql) + ", not DISPATCH_LEVEL");
  }
  ReleaseRaw(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

}  // extern "C"
