// Platform threads: system threads, hosted::Thread, the DPC threads (one per processor) and the
// critical work queue. Every one of them takes part in the simulation from birth: its creator
// counts it under the dispatcher lock before the std::thread exists, so time cannot jump in the
// gap between creation and the thread's first instruction.
#include "kernel_internal.h"

#include <dlfcn.h>

#include <cstdio>
#include <sstream>

namespace hosted::internal {

// Each OS thread gets its own record on its first call. The IRQL, held spin locks and mutex count
// that the checks read all come from here, so one thread's state never leaks into another's.
ThreadRecord& Self() {
  thread_local ThreadRecord record;
  return record;
}

// An unnamed record is named by its own address, for example "thread 0x7f12...". Because the
// record is thread-local, that address tells live threads apart.
std::string ThreadName(const ThreadRecord& record) {
  if (!record.name.empty()) return record.name;
  std::ostringstream out;
  out << "thread " << &record;
  return out.str();
}

namespace {

// Thrown by PsTerminateSystemThread and caught at the bottom of the thread.
struct ThreadExit {};

// Runs after a thread body, DPC or work routine returns. The first rule broken stops the machine:
// no spin locks still held, the IRQL back at `expected`, then no kernel mutexes still owned.
void CheckCleanReturn(const char* what, KIRQL expected) {
  ThreadRecord& self = Self();
  if (!self.spin_locks.empty()) {
    hosted::BugCheck(what, "returned holding " + std::to_string(self.spin_locks.size()) + " spin lock(s)");
  }
  if (self.irql != expected) {
    hosted::BugCheck(what, std::string("returned at ") + IrqlName(self.irql) + ", entered at " +
                               IrqlName(expected));
  }
  if (self.mutexes != 0) {
    hosted::BugCheck(what, "returned owning " + std::to_string(self.mutexes) + " kernel mutex(es)");
  }
}

// Zero means disarmed. Setting n makes the nth allocation from now fail, counted down by FaultDue.
uint64_t& WorkItemFailAt() {
  static uint64_t value = 0;
  return value;
}
uint64_t& ThreadFailAt() {
  static uint64_t value = 0;
  return value;
}
std::mutex& FaultLock() {
  static std::mutex lock;
  return lock;
}
// Attempts since the process started (failed ones included), so a sweep can count the
// injection points a scenario reaches; guarded by FaultLock.
uint64_t& WorkItemAttempts() {
  static uint64_t value = 0;
  return value;
}
uint64_t& ThreadAttempts() {
  static uint64_t value = 0;
  return value;
}
// Counts down an armed fault; true when this call is the one to fail.
bool FaultDue(uint64_t& counter) {
  std::lock_guard<std::mutex> guard(FaultLock());
  // A disarmed counter never fires. An armed one fires exactly once: with 3, the calls leave 2,
  // then 1, then 0, and only the third returns true; the counter then stays 0.
  if (counter == 0) return false;
  return --counter == 0;
}

}  // namespace

std::shared_ptr<ThreadObject> StartThread(Core& core, std::string name, std::function<void()> body,
                                          bool system_thread) {
  // The dispatcher header is filled in before the thread starts, so waits on the returned object
  // see a valid thread object from the first instant.
  auto object = std::make_shared<ThreadObject>();
  object->header.Type = kThreadObjectType;
  object->header.DpcActive = kDispatcherInitialised;
  object->name = std::move(name);
  object->body = std::move(body);
  {
    std::lock_guard<std::mutex> guard(core.lock);
    core.participants += 1;
  }
  // The lambda keeps `object` alive through its own shared_ptr even if the caller drops the
  // returned one. `core` is captured by reference and must outlive the thread.
  object->thread = std::thread([object, system_thread, &core] {
    ThreadRecord& self = Self();
    // Starts from a fresh record and counts itself a participant, matching the count its creator
    // already added under the lock.
    self = ThreadRecord{};
    self.participation = 1;
    self.name = object->name;
    self.system_thread = system_thread;
    try {
      object->body();
    } catch (const ThreadExit&) {
    }
    // Runs before `ended` is set, so a broken rule is reported while joiners still see the thread
    // running.
    CheckCleanReturn(object->name.c_str(), PASSIVE_LEVEL);
    // Ending the thread happens under the core lock in this order: mark it ended, signal its
    // waiters, drop it from the participants, then notify and check the clock. The clock check
    // therefore already sees one participant fewer.
    std::unique_lock<std::mutex> lk(core.lock);
    object->ended = true;
    SignalThreadEndLocked(core, object.get());
    self.participation = 0;
    core.participants -= 1;
    NotifyLocked(core, object.get());
    CheckClockLocked(core, lk, nullptr);
  });
  return object;
}

// ---- DPC threads and the critical work queue ----

namespace {

void DpcThread(Core& core, DpcQueue& queue) {
  for (;;) {
    std::function<void()> call;
    {
      std::unique_lock<std::mutex> lk(core.lock);
      WaitPredicateLocked(core, lk, &queue,
                          [&] { return !queue.calls.empty() || core.stopping; },
                          "DPC queue wait", true);
      // Wakes on work or on stopping. The loop ends only once the queue is empty, so DPCs queued
      // before a stop still run.
      if (queue.calls.empty()) break;
      call = std::move(queue.calls.front());
      queue.calls.pop_front();
    }
    ThreadRecord& self = Self();
    self.irql = DISPATCH_LEVEL;
    // The call runs outside the core lock at DISPATCH_LEVEL. `done` is raised only after the call
    // finishes, which DrainDeferredWork relies on to know the DPC is complete.
    call();
    CheckCleanReturn("a DPC", DISPATCH_LEVEL);
    self.irql = PASSIVE_LEVEL;
    std::lock_guard<std::mutex> guard(core.lock);
    queue.done += 1;
    NotifyLocked(core, &core.drain_key);
  }
}

// The allowed transitions are Idle or Running to Queued (a routine may requeue its own item),
// Queued to Running, Running to Idle or FreeWhileRunning, and Idle or FreeWhileRunning to Freed.
// Freed items stay in the table, so a later use is reported as a freed item, not as an unknown
// one.
void TransitionLocked(Core& core, PIO_WORKITEM item, WorkItemState to, const char* call) {
  auto it = core.work_items.find(item);
  if (it == core.work_items.end()) {
    hosted::BugCheck(call, "unknown work item");
  }
  WorkItemState from = it->second;
  bool ok = false;
  switch (to) {
    case WorkItemState::Queued:
      ok = from == WorkItemState::Idle || from == WorkItemState::Running;
      break;
    case WorkItemState::Running:
      ok = from == WorkItemState::Queued;
      break;
    case WorkItemState::Idle:  // the routine returned
      ok = from == WorkItemState::Running;
      break;
    case WorkItemState::FreeWhileRunning:
      ok = from == WorkItemState::Running;
      break;
    case WorkItemState::Freed:
      ok = from == WorkItemState::Idle || from == WorkItemState::FreeWhileRunning;
      break;
  }
  if (!ok) {
    // A specific message is picked for common misuse. For example, Queued to Queued reports a
    // double queue, and any move out of a freed state reports use after free.
    const char* rule = "invalid work item transition";
    if (from == WorkItemState::Freed || from == WorkItemState::FreeWhileRunning) {
      rule = "use of a freed work item";
    } else if (from == WorkItemState::Queued && to == WorkItemState::Queued) {
      rule = "work item queued while already queued";
    } else if (from == WorkItemState::Queued && to == WorkItemState::Freed) {
      rule = "work item freed while still queued";
    }
    hosted::BugCheck(call, rule);
  }
  it->second = to;
}

void WorkThread(Core& core) {
  WorkQueue& queue = core.work;
  for (;;) {
    WorkEntry entry;
    {
      std::unique_lock<std::mutex> lk(core.lock);
      WaitPredicateLocked(core, lk, &queue,
                          [&] { return !queue.entries.empty() || core.stopping; },
                          "work queue wait", true);
      if (queue.entries.empty()) break;
      entry = queue.entries.front();
      queue.entries.pop_front();
      // The item is marked Running under the same lock that removed its entry, so freeing it from
      // now on is deferred rather than immediate.
      TransitionLocked(core, entry.item, WorkItemState::Running, "critical work queue");
    }
    {
      hosted::driver_cpu::DriverScope in_driver(hosted::driver_cpu::Entry::WorkItem);
      // The item is the heap cell made by IoAllocateWorkItem, so dereferencing it gives the device
      // object passed at allocation.
      entry.routine(reinterpret_cast<PDEVICE_OBJECT>(*reinterpret_cast<void**>(entry.item)),
                    entry.context);
    }
    CheckCleanReturn("a work item routine", PASSIVE_LEVEL);
    std::lock_guard<std::mutex> guard(core.lock);
    auto it = core.work_items.find(entry.item);
    // If the routine freed its item, the memory goes now. If it requeued the item, the state is
    // Queued and is left alone, because its new entry is already in the queue.
    if (it->second == WorkItemState::FreeWhileRunning) {
      it->second = WorkItemState::Freed;
      delete reinterpret_cast<PDEVICE_OBJECT*>(entry.item);
    } else if (it->second == WorkItemState::Running) {
      it->second = WorkItemState::Idle;
    }
    queue.done += 1;
    NotifyLocked(core, &core.drain_key);
  }
}

}  // namespace

// The queues are unique_ptrs, so the raw pointer `q` each DPC thread holds stays valid.
void StartServiceThreads(Core& core) {
  for (int p = 0; p < core.options.processors; ++p) {
    auto queue = std::make_unique<DpcQueue>();
    queue->processor = p;
    core.dpcs.push_back(std::move(queue));
  }
  for (auto& queue : core.dpcs) {
    DpcQueue* q = queue.get();
    {
      std::lock_guard<std::mutex> guard(core.lock);
      // As in StartThread, each service thread is counted before its std::thread exists.
      core.participants += 1;
    }
    q->thread = std::thread([&core, q] {
      ThreadRecord& self = Self();
      self = ThreadRecord{};
      self.participation = 1;
      self.name = "DPC thread " + std::to_string(q->processor);
      DpcThread(core, *q);
      std::unique_lock<std::mutex> lk(core.lock);
      q->ended = true;
      self.participation = 0;
      core.participants -= 1;
      CheckClockLocked(core, lk, nullptr);
    });
  }
  {
    std::lock_guard<std::mutex> guard(core.lock);
    core.participants += 1;
  }
  core.work.thread = std::thread([&core] {
    ThreadRecord& self = Self();
    self = ThreadRecord{};
    self.participation = 1;
    self.name = "critical work queue";
    WorkThread(core);
    std::unique_lock<std::mutex> lk(core.lock);
    core.work.ended = true;
    self.participation = 0;
    core.participants -= 1;
    CheckClockLocked(core, lk, nullptr);
  });
}

void StopServiceThreads(Core& core) {
  {
    std::lock_guard<std::mutex> guard(core.lock);
    // `stopping` is set and every queue thread is woken under the lock. The joins happen outside
    // it, because each thread needs the lock to finish.
    core.stopping = true;
    for (auto& queue : core.dpcs) NotifyLocked(core, queue.get());
    NotifyLocked(core, &core.work);
  }
  for (auto& queue : core.dpcs) queue->thread.join();
  core.work.thread.join();
}

size_t OutstandingWorkItems() {
  if (!g_core) return 0;
  std::lock_guard<std::mutex> guard(g_core->lock);
  size_t count = 0;
  for (const auto& [item, state] : g_core->work_items) {
    // Freed entries remain in the table and are skipped. An item freed while its routine still
    // runs (FreeWhileRunning) still counts as outstanding.
    if (state != WorkItemState::Freed) count += 1;
  }
  return count;
}

}  // namespace hosted::internal

using namespace hosted::internal;

namespace hosted {

struct Thread::State {
  std::shared_ptr<ThreadObject> object;
  bool joined = false;
};

Thread::Thread(std::string name, std::function<void()> body) : state_(new State) {
  // Created as a non-system thread, so PsTerminateSystemThread inside it stops the machine.
  state_->object = StartThread(Kern("hosted::Thread"), std::move(name), std::move(body), false);
}

Thread::~Thread() {
  Join();
  delete state_;
}

void Thread::Join() {
  // The joined flag makes a second Join, and the one in the destructor, do nothing.
  if (state_->joined) return;
  Core& core = Kern("Thread::Join");
  {
    std::unique_lock<std::mutex> lk(core.lock);
    ThreadObject* object = state_->object.get();
    // Waits through the simulation until the thread sets `ended`. The OS join that follows then
    // only waits for the thread's last few lines.
    WaitPredicateLocked(core, lk, object, [object] { return object->ended; }, "Thread::Join", false);
  }
  state_->object->thread.join();
  state_->joined = true;
}

int ProcessorCount() { return Kern("ProcessorCount").options.processors; }

void QueueDpc(int processor, std::function<void()> call) {
  Core& core = Kern("QueueDpc");
  if (processor < 0 || processor >= core.options.processors) {
    BugCheck("QueueDpc", "no processor " + std::to_string(processor));
  }
  DeferredWakes wakes;  // the DPC thread wakes after the lock is released
  std::lock_guard<std::mutex> guard(core.lock);
  DpcQueue& queue = *core.dpcs[processor];
  queue.calls.push_back(std::move(call));
  queue.queued += 1;
  NotifyLocked(core, &queue);
}

void DrainDeferredWork() {
  Core& core = Kern("DrainDeferredWork");
  RequireIrqlAtMost(PASSIVE_LEVEL, "DrainDeferredWork");
  std::unique_lock<std::mutex> lk(core.lock);
  // Takes a snapshot of each queue's `queued` count at the time of the call and waits until `done`
  // catches up. For example, if a DPC queue has queued 5 and done 3, this waits for 5; work queued
  // after the call is not waited for.
  std::vector<uint64_t> dpc_targets;
  for (auto& queue : core.dpcs) dpc_targets.push_back(queue->queued);
  uint64_t work_target = core.work.queued;
  WaitPredicateLocked(
      core, lk, &core.drain_key,
      [&] {
        for (size_t i = 0; i < dpc_targets.size(); ++i) {
          if (core.dpcs[i]->done < dpc_targets[i]) return false;
        }
        return core.work.done >= work_target;
      },
      "DrainDeferredWork", false);
}

namespace verifier {

void FailWorkItemAllocation(uint64_t n) {
  std::lock_guard<std::mutex> guard(FaultLock());
  // Passing 0 disarms the fault.
  WorkItemFailAt() = n;
}

void FailThreadCreation(uint64_t n) {
  std::lock_guard<std::mutex> guard(FaultLock());
  ThreadFailAt() = n;
}

uint64_t WorkItemAllocationCount() {
  std::lock_guard<std::mutex> guard(FaultLock());
  return WorkItemAttempts();
}

uint64_t ThreadCreationCount() {
  std::lock_guard<std::mutex> guard(FaultLock());
  return ThreadAttempts();
}

std::vector<std::string> RunningSystemThreads() {
  Core& core = Kern("verifier::RunningSystemThreads");
  std::lock_guard<std::mutex> guard(core.lock);
  std::vector<std::string> names;
  for (const auto& object : core.system_threads) {
    if (!object->ended) names.push_back(object->name);
  }
  return names;
}

void CheckNoSystemThreadRuns(const char* call) {
  std::vector<std::string> running = RunningSystemThreads();
  if (running.empty()) return;
  std::string names;
  // Joins the names with ", ", for example "system thread a, system thread b".
  for (const std::string& name : running) names += (names.empty() ? "" : ", ") + name;
  hosted::BugCheck(call, "the driver unloads while its system thread(s) still run: " + names);
}

}  // namespace verifier
}  // namespace hosted

extern "C" {

// The opaque work item holds the device object pointer; its state lives in the kernel's table.
PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
  Core& core = Kern("IoAllocateWorkItem");
  {
    std::lock_guard<std::mutex> guard(FaultLock());
    // The attempt is counted before the fault check, so an injected failure still counts as a
    // reached injection point.
    WorkItemAttempts()++;
  }
  if (FaultDue(WorkItemFailAt())) return nullptr;
  // The work item is just a heap cell holding the device pointer; its state lives in
  // core.work_items.
  auto* item = reinterpret_cast<PIO_WORKITEM>(new PDEVICE_OBJECT(DeviceObject));
  std::lock_guard<std::mutex> guard(core.lock);
  core.work_items[item] = WorkItemState::Idle;
  return item;
}

VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem");
  Core& core = Kern("IoFreeWorkItem");
  std::unique_lock<std::mutex> lk(core.lock);
  auto it = core.work_items.find(IoWorkItem);
  // An unknown item falls through to TransitionLocked, which stops the machine.
  if (it != core.work_items.end() && it->second == WorkItemState::Running) {
    // Freeing the item from its own routine is allowed; the memory goes when it returns.
    TransitionLocked(core, IoWorkItem, WorkItemState::FreeWhileRunning, "IoFreeWorkItem");
    return;
  }
  // Any other state than Idle, such as Queued or already Freed, stops the machine before the
  // delete.
  TransitionLocked(core, IoWorkItem, WorkItemState::Freed, "IoFreeWorkItem");
  delete reinterpret_cast<PDEVICE_OBJECT*>(IoWorkItem);
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                     WORK_QUEUE_TYPE QueueType, PVOID Context) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
  Core& core = Kern("IoQueueWorkItem");
  if (!WorkerRoutine) hosted::BugCheck("IoQueueWorkItem", "null routine");
  // All three accepted types feed the single critical work queue.
  if (QueueType != CriticalWorkQueue && QueueType != DelayedWorkQueue &&
      QueueType != HyperCriticalWorkQueue) {
    hosted::BugCheck("IoQueueWorkItem", "unknown work queue type");
  }
  std::lock_guard<std::mutex> guard(core.lock);
  // The state check comes before the push, so a double queue stops the machine without adding an
  // entry.
  TransitionLocked(core, IoWorkItem, WorkItemState::Queued, "IoQueueWorkItem");
  core.work.entries.push_back({IoWorkItem, WorkerRoutine, Context});
  core.work.queued += 1;
  NotifyLocked(core, &core.work);
}

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
  Core& core = Kern("PsCreateSystemThread");
  if (!ThreadHandle || !StartRoutine) {
    hosted::BugCheck("PsCreateSystemThread", "null handle pointer or start routine");
  }
  {
    std::lock_guard<std::mutex> guard(FaultLock());
    ThreadAttempts()++;
  }
  // An injected failure returns before *ThreadHandle is written.
  if (FaultDue(ThreadFailAt())) return STATUS_INSUFFICIENT_RESOURCES;
  // Hang reports name the thread after its start routine.
  std::string name = "system thread";
  Dl_info info{};
  // Uses the start routine's symbol name when dladdr finds one, otherwise its address.
  if (dladdr(reinterpret_cast<void*>(StartRoutine), &info) && info.dli_sname) {
    name += std::string(" ") + info.dli_sname;
  } else {
    char address[32];
    snprintf(address, sizeof address, " %p", reinterpret_cast<void*>(StartRoutine));
    name += address;
  }
  // The thread may already be running before it is added to system_threads below.
  auto object = StartThread(core, name, [StartRoutine, StartContext] {
    hosted::driver_cpu::DriverScope in_driver(hosted::driver_cpu::Entry::SystemThread);
    StartRoutine(StartContext);
  },
                            true);
  {
    std::lock_guard<std::mutex> guard(core.lock);
    // The thread is added here so RunningSystemThreads and the unload check can find it, including
    // after it has ended.
    core.system_threads.push_back(object);
  }
  *ThreadHandle = InsertHandle(core, object);
  if (ClientId) {
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
    // The thread id is the thread object's address.
    ClientId->UniqueThread = object.get();
  }
  return STATUS_SUCCESS;
}

// A reference on the object behind a handle (thread handles only: the driver waits for its
// own threads to end). The object stays alive until the last reference is dropped, even when
// the handle is closed and the thread has ended.
NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
  Core& core = Kern("ObReferenceObjectByHandle");
  if (Object == nullptr) hosted::BugCheck("ObReferenceObjectByHandle", "null object pointer");
  std::lock_guard<std::mutex> guard(core.handle_lock);
  auto it = core.handles.find(reinterpret_cast<uint64_t>(Handle));
  if (it == core.handles.end()) return STATUS_INVALID_HANDLE;
  // Only thread handles can be referenced. Any other kind of object behind the handle returns
  // STATUS_OBJECT_TYPE_MISMATCH.
  auto* thread = std::get_if<std::shared_ptr<ThreadObject>>(&it->second);
  if (thread == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
  // References are keyed by the header address, which is what the caller receives. Keeping the
  // shared_ptr here is what keeps the object alive after its handle is closed.
  auto& reference = core.references[&(*thread)->header];
  reference.first = *thread;
  reference.second += 1;
  *Object = &(*thread)->header;
  if (HandleInformation != nullptr) {
    HandleInformation->HandleAttributes = 0;
    HandleInformation->GrantedAccess = THREAD_ALL_ACCESS;
  }
  return STATUS_SUCCESS;
}

LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "ObfDereferenceObject");
  Core& core = Kern("ObfDereferenceObject");
  std::lock_guard<std::mutex> guard(core.handle_lock);
  auto it = core.references.find(Object);
  if (it == core.references.end()) {
    hosted::BugCheck("ObfDereferenceObject", "an object this driver holds no reference on");
  }
  // Returns the remaining count. At zero the entry is erased, releasing this table's shared_ptr.
  LONG_PTR left = --it->second.second;
  if (left == 0) core.references.erase(it);
  return left;
}

NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS) {
  if (!Self().system_thread) {
    hosted::BugCheck("PsTerminateSystemThread", "called from a thread that is not a system thread");
  }
  // Unwinds the driver's frames back to StartThread's catch, running their destructors on the way.
  // This call never returns normally.
  throw ThreadExit{};
}

}  // extern "C"
