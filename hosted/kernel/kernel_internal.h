// The hosted kernel's private state, shared by its source files: the dispatcher (one lock over
// every dispatcher object, the wait lists, the participant counts and the clock), the per-thread
// records, the deferred-work queues and the handle table. Nothing outside hosted/kernel
// includes this file.
#pragma once

#include "hosted_kernel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>

namespace hosted::internal {

// Files that say `using namespace hosted::internal` reach the bug check unqualified.
using hosted::BugCheck;

struct ThreadRecord;

// One blocked wait. It lives on the waiting thread's stack; the signalling side satisfies it
// under the dispatcher lock, so the blocked count drops at signal time, not when the waiter
// gets the processor again.
struct WaitBlock {
  std::condition_variable cv;
  ThreadRecord* thread = nullptr;
  const void* object = nullptr;   // what is waited for; null for a plain delay
  const char* call = "";          // the platform call that blocked
  const void* site = nullptr;     // return address of that call, for hang reports
  std::function<bool()> ready;    // predicate waits (queues, thread ends, drains)
  bool idle = false;              // a service thread waiting for work: never a hang alone
  bool counted = false;           // counted among the blocked participants
  bool satisfied = false;
  bool has_deadline = false;
  int64_t deadline = 0;                      // clock units
  NTSTATUS status = STATUS_SUCCESS;          // what the wait returns once satisfied
  NTSTATUS timeout_status = STATUS_TIMEOUT;  // what it returns when its deadline passes
  // Satisfied, and its condition variable still to be notified by a DeferredWakes span: the
  // waiter does not leave (and free the block) before that.
  std::atomic<bool> wake_pending{false};
};

// Waiters satisfied on this thread while the span lasts are woken when it ends instead of
// under the dispatcher lock: declared before the lock's guard, it ends after the lock is
// released, so a woken waiter finds the lock free instead of waking only to block on it.
class DeferredWakes {
 public:
  DeferredWakes();
  ~DeferredWakes();
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;
  bool Add(WaitBlock* wb);  // false when full: the caller wakes it at once

 private:
  static constexpr size_t kMost = 16;
  WaitBlock* wakes_[kMost];
  size_t count_ = 0;
  DeferredWakes* previous_;
};

// Per thread, thread_local. Only the owning thread touches it, except `name` which hang
// reports read under the dispatcher lock while the thread is blocked.
struct ThreadRecord {
  int participation = 0;                 // > 0: takes part in the simulation
  KIRQL irql = PASSIVE_LEVEL;
  std::vector<PKSPIN_LOCK> spin_locks;   // held, in acquisition order (lock-order checks)
  std::vector<PXSTATE_SAVE> xstate_saves; // extended state saved and not yet restored, oldest first
  int mutexes = 0;                       // kernel mutexes owned
  std::vector<PRKMUTEX> held_mutexes;    // owned, once per acquisition (lock-order checks)
  std::string name;
  bool system_thread = false;            // PsTerminateSystemThread allowed
};

ThreadRecord& Self();
std::string ThreadName(const ThreadRecord& record);
inline ULONG_PTR ThreadToken(ThreadRecord& record) {
  return reinterpret_cast<ULONG_PTR>(&record);
}
const char* IrqlName(KIRQL irql);
// Bug checks when the caller's IRQL is above `max`.
void RequireIrqlAtMost(KIRQL max, const char* call);

// A deferred-work queue served by one participating thread.
struct DpcQueue {
  int processor = 0;
  std::deque<std::function<void()>> calls;
  uint64_t queued = 0;
  uint64_t done = 0;
  bool ended = false;
  std::thread thread;
};

enum class WorkItemState { Idle, Queued, Running, FreeWhileRunning, Freed };

struct WorkEntry {
  PIO_WORKITEM item;
  PIO_WORKITEM_ROUTINE routine;
  PVOID context;
};

struct WorkQueue {
  std::deque<WorkEntry> entries;
  uint64_t queued = 0;
  uint64_t done = 0;
  bool ended = false;
  std::thread thread;
};

// A thread object is a dispatcher object, as on the platform: a wait on it (through
// ObReferenceObjectByHandle) is satisfied once the thread has ended.
constexpr UCHAR kThreadObjectType = 6;
constexpr UCHAR kDispatcherInitialised = 0x5A;

// A thread started through PsCreateSystemThread or hosted::Thread.
struct ThreadObject {
  DISPATCHER_HEADER header{};  // must stay first: the object the driver waits on
  std::string name;
  std::function<void()> body;
  bool ended = false;       // guarded by the dispatcher lock
  std::thread thread;
};

struct FileObject;
using HandleTarget = std::variant<std::shared_ptr<FileObject>, std::shared_ptr<ThreadObject>>;

struct Core {
  KernelOptions options;
  std::filesystem::path root;
  bool remove_root = false;

  // ---- guarded by `lock` ----
  std::mutex lock;
  int participants = 0;
  int blocked = 0;
  int outside = 0;  // participants away in an OutsideSimulation span; they will come back
  int64_t virtual_now = 0;
  std::unordered_map<const void*, std::list<WaitBlock*>> waiters;  // FIFO per object
  std::set<WaitBlock*> blocked_waits;
  bool stopping = false;
  std::vector<std::unique_ptr<DpcQueue>> dpcs;
  WorkQueue work;
  std::unordered_map<PIO_WORKITEM, WorkItemState> work_items;
  std::vector<std::shared_ptr<ThreadObject>> system_threads;
  char drain_key = 0;  // the object drains wait on

  // ---- fixed after construction ----
  std::chrono::steady_clock::time_point real_start;
  int64_t system_time_base = 0;  // KeQuerySystemTime at clock 0

  // ---- guarded by `handle_lock` ----
  std::mutex handle_lock;
  std::map<uint64_t, HandleTarget> handles;
  // guarded by handle_lock: objects referenced through ObReferenceObjectByHandle, and how often
  std::map<const void*, std::pair<std::shared_ptr<ThreadObject>, LONG_PTR>> references;
  uint64_t next_handle = 1;
};

extern Core* g_core;
Core& Kern(const char* call);  // bug checks when no kernel exists

// ---- dispatcher (dispatcher.cpp); all *Locked functions expect core.lock held ----
int64_t NowLocked(Core& core);
// Blocks the caller on `wb` until satisfied. Bug checks a wait outside the simulation in
// virtual time. Returns wb.status.
NTSTATUS BlockLocked(Core& core, std::unique_lock<std::mutex>& lk, WaitBlock& wb);
void SatisfyLocked(Core& core, WaitBlock* wb, NTSTATUS status);
// Re-evaluates the predicate waits on `object`.
void NotifyLocked(Core& core, const void* object);
// A thread ended: its object is signalled and every wait on it is satisfied.
void SignalThreadEndLocked(Core& core, ThreadObject* object);
// Moves virtual time when every participant is blocked; reports a hang when nothing can
// ever happen again. `own` is the caller's own, already registered, wait block.
void CheckClockLocked(Core& core, std::unique_lock<std::mutex>& lk, WaitBlock* own);
// Waits until `ready()` holds (evaluated under the lock at every NotifyLocked(object)).
void WaitPredicateLocked(Core& core, std::unique_lock<std::mutex>& lk, const void* object,
                         std::function<bool()> ready, const char* call, bool idle);
void JoinLocked(Core& core, ThreadRecord& self);
void LeaveLocked(Core& core, std::unique_lock<std::mutex>& lk, ThreadRecord& self);

// ---- threads (threads.cpp) ----
std::shared_ptr<ThreadObject> StartThread(Core& core, std::string name, std::function<void()> body,
                                          bool system_thread);
void StartServiceThreads(Core& core);
void StopServiceThreads(Core& core);
// Work items still allocated (not freed) at this moment.
size_t OutstandingWorkItems();

// ---- handles (files.cpp) ----
HANDLE InsertHandle(Core& core, HandleTarget target);
std::string OpenHandleReport(Core& core);
void CloseAllHandles(Core& core);

// ---- pool (pool.cpp) ----
void ResetPool();

// ---- spin locks (spinlock.cpp) ----
// The lock-order record starts empty with each kernel; pool that is freed takes the locks it
// held out of the record, so a later allocation at the same address starts afresh.
// Bug-checks a first acquisition of `mutex` that would close a cycle with the spin locks and
// mutexes the calling thread holds, before the thread can block on it.
void CheckMutexOrder(PRKMUTEX mutex, const char* call);
void ResetLockOrder();
void ForgetLocksIn(const void* start, size_t bytes);

// ---- text ----
std::string Narrow(const char16_t* text, size_t count);
std::string Narrow(const UNICODE_STRING* text);
// A pool tag's four characters, an unprintable one as \xNN. FormatTag allocates nothing (the
// special pool's fault handler uses it): at most 16 characters and the terminating zero.
void FormatTag(ULONG tag, char (&text)[17]);
std::string TagText(ULONG tag);

}  // namespace hosted::internal
