// The dispatcher: events, mutexes, waits, delays and the clock that drives them. One lock
// guards every dispatcher object's state, the wait lists, the participant counts and the
// clock, so a signal satisfies its waiters and the blocked count drops in the same instant;
// virtual time can then never jump while a woken thread has yet to run.
#include "kernel_internal.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace hosted::internal {

// The running kernel, or null when there is none. Kern turns null into a bug check, and the scope
// destructors then do nothing.
Core* g_core = nullptr;

namespace {

// Dispatcher header types, as the platform numbers them.
constexpr UCHAR kNotificationEvent = 0;
constexpr UCHAR kSynchronizationEvent = 1;
constexpr UCHAR kMutant = 2;
// Marks a header that went through KeInitializeEvent/KeInitializeMutex: waiting on or
// signalling anything else is a bug on the platform too (its wait list would be garbage).
constexpr UCHAR kInitialised = kDispatcherInitialised;

std::string Hex(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

// Names a call site the way the bug-check stack does: a registered namer first, then the symbol,
// then the object file.
std::string SiteText(const void* site) {
  if (!site) return "?";
  Dl_info info{};
  std::string text = Hex(site);
  std::string image_name = NameCode(site);
  if (!image_name.empty()) {
    text += " in " + image_name;
  } else if (dladdr(site, &info) && info.dli_sname) {
    text += std::string(" in ") + info.dli_sname;
  } else if (info.dli_fname) {
    text += std::string(" in ") + info.dli_fname;
  }
  return text;
}

// Lists each blocked wait with its thread, call, object and the return address it was made from.
// Idle waits are marked, since only busy ones make a hang.
std::string HangReport(Core& core) {
  std::ostringstream out;
  out << "every participant (" << core.participants
      << ") is blocked and no wait has a deadline: nothing can ever happen again. Blocked waiters:\n";
  for (WaitBlock* wb : core.blocked_waits) {
    out << "  " << ThreadName(*wb->thread) << ": " << wb->call;
    if (wb->object) out << " on " << Hex(wb->object);
    out << (wb->idle ? " (idle, waiting for work)" : "") << ", called from " << SiteText(wb->site)
        << '\n';
  }
  return out.str();
}

// Undoes what BlockLocked recorded. The block leaves its object's list, and an emptied list is
// erased, so waiters holds only objects that have waiters. It also leaves blocked_waits and gives
// back its blocked count at most once.
void RemoveFromLists(Core& core, WaitBlock* wb) {
  if (wb->object) {
    auto it = core.waiters.find(wb->object);
    if (it != core.waiters.end()) {
      it->second.remove(wb);
      if (it->second.empty()) core.waiters.erase(it);
    }
  }
  core.blocked_waits.erase(wb);
  if (wb->counted) {
    core.blocked -= 1;
    wb->counted = false;
  }
}

// The check needs both the initialisation marker and one of the four known types; a header that
// fails it ends in a bug check naming the call.
DISPATCHER_HEADER& Header(PVOID object, const char* call) {
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  if (!header) hosted::BugCheck(call, "null dispatcher object");
  if (header->DpcActive != kInitialised ||
      (header->Type != kNotificationEvent && header->Type != kSynchronizationEvent &&
       header->Type != kMutant && header->Type != kThreadObjectType)) {
    hosted::BugCheck(call, "object " + Hex(object) +
                               " is not an initialised event, mutex or thread object");
  }
  return *header;
}

// Takes the object for `owner` if it is signalled (or owned by `owner`). Under the lock.
bool TryAcquireLocked(DISPATCHER_HEADER& header, ThreadRecord& owner) {
  switch (header.Type) {
    case kNotificationEvent:
    case kThreadObjectType:
      // Notification events and thread objects stay signalled, so every waiter passes and nothing
      // is consumed.
      return header.SignalState > 0;
    case kSynchronizationEvent:
      if (header.SignalState > 0) {
        // Taking a synchronization event resets it, so only one waiter passes per signal.
        header.SignalState = 0;
        return true;
      }
      return false;
    default: {
      auto* mutex = reinterpret_cast<KMUTEX*>(&header);
      if (header.SignalState > 0) {
        header.SignalState = 0;
        mutex->OwnerThread = reinterpret_cast<PKTHREAD>(ThreadToken(owner));
        owner.mutexes += 1;
        return true;
      }
      if (mutex->OwnerThread == reinterpret_cast<PKTHREAD>(ThreadToken(owner))) {
        // SignalState counts down with each recursive acquisition: 0, then -1, then -2.
        // KeReleaseMutex counts back up, and only the step to 1 frees the mutex.
        header.SignalState -= 1;  // recursive acquisition by the owner
        return true;
      }
      return false;
    }
  }
}

// Relative (negative), absolute (positive) or zero time-outs in clock units.
struct Deadline {
  bool infinite = true;
  bool poll = false;
  int64_t at = 0;
};

// Worked cases with now = 500 and system_time_base = 400: -200 gives a deadline of 700; an
// absolute 1000 gives clock time 600; an absolute 850 maps to 450, which is already past, and
// becomes a poll.
Deadline ToDeadline(Core& core, const LARGE_INTEGER* timeout) {
  Deadline d;
  if (!timeout) return d;
  d.infinite = false;
  int64_t now = NowLocked(core);
  int64_t t = timeout->QuadPart;
  if (t == 0) {
    d.poll = true;
  } else if (t < 0) {
    d.at = now + (-t);
  } else {
    d.at = t - core.system_time_base;
    if (d.at <= now) d.poll = true;
  }
  return d;
}

}  // namespace

Core& Kern(const char* call) {
  if (!g_core) hosted::BugCheck(call, "no hosted kernel is running");
  return *g_core;
}

int64_t NowLocked(Core& core) {
  // The real clock is also counted in 100 ns units since real_start, so deadlines mean the same in
  // either mode.
  if (core.options.clock == ClockMode::Virtual) return core.virtual_now;
  auto span = std::chrono::steady_clock::now() - core.real_start;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(span).count() / 100;
}

namespace {
// The innermost DeferredWakes on this thread; nested scopes chain back through previous_.
thread_local DeferredWakes* t_deferred_wakes = nullptr;
}

DeferredWakes::DeferredWakes() : previous_(t_deferred_wakes) { t_deferred_wakes = this; }

// The outer scope is restored first, then each deferred waiter is woken. A scope declared before
// the lock guard runs this after the lock is released, so woken threads do not at once block on
// the core lock.
DeferredWakes::~DeferredWakes() {
  t_deferred_wakes = previous_;
  for (size_t i = 0; i < count_; ++i) {
    WaitBlock* wb = wakes_[i];
    wb->cv.notify_one();
    // The last touch of the block: its waiter may leave from here on.
    wb->wake_pending.store(false, std::memory_order_release);
  }
}

bool DeferredWakes::Add(WaitBlock* wb) {
  // When the batch is full, Add refuses, and SatisfyLocked notifies at once under the lock
  // instead.
  if (count_ == kMost) return false;
  wb->wake_pending.store(true, std::memory_order_relaxed);
  wakes_[count_++] = wb;
  return true;
}

// Status and the satisfied flag are set under the lock before any notify, so a waiter that wakes
// always sees them.
void SatisfyLocked(Core& core, WaitBlock* wb, NTSTATUS status) {
  RemoveFromLists(core, wb);
  wb->status = status;
  wb->satisfied = true;
  if (t_deferred_wakes == nullptr || !t_deferred_wakes->Add(wb)) wb->cv.notify_one();
}

// Collects ready waits first, because SatisfyLocked removes each one from the very list being
// walked. A wait without a predicate is never satisfied here.
void NotifyLocked(Core& core, const void* object) {
  auto it = core.waiters.find(object);
  if (it == core.waiters.end()) return;
  std::vector<WaitBlock*> ready;
  for (WaitBlock* wb : it->second) {
    if (wb->ready && wb->ready()) ready.push_back(wb);
  }
  for (WaitBlock* wb : ready) SatisfyLocked(core, wb, STATUS_SUCCESS);
}

// Virtual time moves only when every participant is blocked. It then jumps to the earliest
// deadline and satisfies every wait due by then. With deadlines 300 and 500 and the clock at 100,
// the clock becomes 300, the first wait ends and the second stays.
void CheckClockLocked(Core& core, std::unique_lock<std::mutex>& lk, WaitBlock* own) {
  if (core.options.clock != ClockMode::Virtual) return;
  if (core.participants <= 0 || core.blocked < core.participants) return;
  bool any_deadline = false;
  int64_t earliest = 0;
  bool any_busy = false;
  for (WaitBlock* wb : core.blocked_waits) {
    if (!wb->idle) any_busy = true;
    if (wb->has_deadline && (!any_deadline || wb->deadline < earliest)) {
      earliest = wb->deadline;
      any_deadline = true;
    }
  }
  if (any_deadline) {
    // max keeps virtual time from going backwards when a deadline already lies in the past.
    core.virtual_now = std::max(core.virtual_now, earliest);
    std::vector<WaitBlock*> due;
    for (WaitBlock* wb : core.blocked_waits) {
      if (wb->has_deadline && wb->deadline <= core.virtual_now) due.push_back(wb);
    }
    for (WaitBlock* wb : due) SatisfyLocked(core, wb, wb->timeout_status);
    return;
  }
  // Service threads idling for work with nobody else around is a quiet machine, not a hang:
  // a thread outside the simulation may still queue work. Nor is it a hang while a
  // participant is away in an OutsideSimulation span: it comes back and may signal.
  if (!any_busy || core.outside > 0) return;
  std::string report = HangReport(core);
  // The caller's own block is taken off the lists before the lock is released, so no other thread
  // reaches it from there while the bug check runs.
  if (own) RemoveFromLists(core, own);
  lk.unlock();
  hosted::BugCheck(own ? own->call : "the clock", "hang: " + report);
}

// Registers the wait, lets the clock advance, and then sleeps on the block's own condition
// variable until satisfied. Advancing the clock can satisfy this very wait before it sleeps.
NTSTATUS BlockLocked(Core& core, std::unique_lock<std::mutex>& lk, WaitBlock& wb) {
  ThreadRecord& self = Self();
  if (core.options.clock == ClockMode::Virtual && self.participation <= 0) {
    lk.unlock();
    hosted::BugCheck(wb.call, "wait outside the simulation: a thread that does not take part "
                              "blocked in virtual time (join it with hosted::SimulationScope)");
  }
  wb.thread = &self;
  wb.satisfied = false;
  if (wb.object) core.waiters[wb.object].push_back(&wb);
  core.blocked_waits.insert(&wb);
  // Only participants count as blocked, so a non-participant's wait never lets virtual time
  // advance.
  if (self.participation > 0) {
    wb.counted = true;
    core.blocked += 1;
  }
  CheckClockLocked(core, lk, &wb);
  if (core.options.clock == ClockMode::Virtual || !wb.has_deadline) {
    while (!wb.satisfied) wb.cv.wait(lk);
  } else {
    // The deadline is in 100 ns units from real_start: 5000 means 500 microseconds after the
    // start.
    auto until = core.real_start + std::chrono::nanoseconds(wb.deadline * 100);
    while (!wb.satisfied) {
      // satisfied is checked again because a signal can land between the timeout and getting the
      // lock back.
      if (wb.cv.wait_until(lk, until) == std::cv_status::timeout && !wb.satisfied) {
        SatisfyLocked(core, &wb, wb.timeout_status);
      }
    }
  }
  // Satisfied by a thread that wakes it once it has let go of the lock: the block lives on
  // this stack, so stay until that thread is done with it (a few instructions away).
  while (wb.wake_pending.load(std::memory_order_acquire)) {
    lk.unlock();
    std::this_thread::yield();
    lk.lock();
  }
  return wb.status;
}

// Returns at once when ready already holds. Otherwise it waits, with no deadline, until
// NotifyLocked on object finds ready true.
void WaitPredicateLocked(Core& core, std::unique_lock<std::mutex>& lk, const void* object,
                         std::function<bool()> ready, const char* call, bool idle) {
  if (ready()) return;
  WaitBlock wb;
  wb.object = object;
  wb.ready = std::move(ready);
  wb.call = call;
  wb.idle = idle;
  wb.site = __builtin_return_address(0);
  BlockLocked(core, lk, wb);
}

// participation is a per-thread nesting count; only the first join and the last leave change
// participants.
void JoinLocked(Core& core, ThreadRecord& self) {
  if (self.participation++ == 0) core.participants += 1;
}

void LeaveLocked(Core& core, std::unique_lock<std::mutex>& lk, ThreadRecord& self) {
  if (--self.participation == 0) {
    core.participants -= 1;
    // Leaving can leave every remaining participant blocked, so the clock is checked here.
    CheckClockLocked(core, lk, nullptr);
  }
}

// A thread object stays signalled from then on, and every wait on it at this moment is satisfied.
void SignalThreadEndLocked(Core& core, ThreadObject* object) {
  object->header.SignalState = 1;
  auto it = core.waiters.find(&object->header);
  if (it == core.waiters.end()) return;
  std::vector<WaitBlock*> waiting(it->second.begin(), it->second.end());
  for (WaitBlock* wb : waiting) SatisfyLocked(core, wb, STATUS_SUCCESS);
}

}  // namespace hosted::internal

using namespace hosted::internal;

namespace hosted {

int64_t Now() {
  Core& core = Kern("hosted::Now");
  std::lock_guard<std::mutex> guard(core.lock);
  return NowLocked(core);
}

ClockMode CurrentClockMode() { return Kern("hosted::CurrentClockMode").options.clock; }

SimulationScope::SimulationScope() {
  Core& core = Kern("SimulationScope");
  std::lock_guard<std::mutex> guard(core.lock);
  JoinLocked(core, Self());
}

SimulationScope::~SimulationScope() {
  if (!g_core) return;
  std::unique_lock<std::mutex> lk(g_core->lock);
  LeaveLocked(*g_core, lk, Self());
}

namespace {
// A per-thread stack of saved counts, so nested OutsideSimulation scopes restore in reverse order.
thread_local std::vector<int> t_saved_participation;
}

// Drops the whole nesting count at once and counts the thread as outside, so CheckClockLocked does
// not report a hang while it is away.
OutsideSimulation::OutsideSimulation() {
  Core& core = Kern("OutsideSimulation");
  std::unique_lock<std::mutex> lk(core.lock);
  ThreadRecord& self = Self();
  t_saved_participation.push_back(self.participation);
  if (self.participation > 0) {
    self.participation = 0;
    core.participants -= 1;
    core.outside += 1;
    CheckClockLocked(core, lk, nullptr);
  }
}

OutsideSimulation::~OutsideSimulation() {
  int saved = t_saved_participation.back();
  t_saved_participation.pop_back();
  if (!g_core) return;
  std::lock_guard<std::mutex> guard(g_core->lock);
  ThreadRecord& self = Self();
  if (saved > 0) {
    self.participation = saved;
    g_core->participants += 1;
    g_core->outside -= 1;
  }
}

namespace {

// A wait once the caller's IRQL has been judged: takes the object at once when it is
// signalled, else blocks until it is or the time-out passes.
NTSTATUS WaitForObject(PVOID Object, PLARGE_INTEGER Timeout, const char* call, const void* site) {
  Core& core = Kern(call);
  ThreadRecord& self = Self();
  auto* header = static_cast<DISPATCHER_HEADER*>(Object);
  // Mutex order is checked before the core lock is taken. A mutex that is actually acquired is
  // recorded in held_mutexes, and KeReleaseMutex removes that record.
  bool mutex = header && header->Type == 2;
  if (mutex) CheckMutexOrder(static_cast<PRKMUTEX>(Object), call);
  std::unique_lock<std::mutex> lk(core.lock);
  DISPATCHER_HEADER& h = Header(Object, call);
  NTSTATUS status;
  if (TryAcquireLocked(h, self)) {
    status = STATUS_SUCCESS;
  } else {
    Deadline deadline = ToDeadline(core, Timeout);
    // A zero timeout, or a deadline already past, returns STATUS_TIMEOUT without blocking.
    if (deadline.poll) return STATUS_TIMEOUT;
    WaitBlock wb;
    wb.object = Object;
    wb.call = call;
    wb.site = site;
    wb.has_deadline = !deadline.infinite;
    wb.deadline = deadline.at;
    status = BlockLocked(core, lk, wb);
  }
  if (mutex && status == STATUS_SUCCESS) self.held_mutexes.push_back(static_cast<PRKMUTEX>(Object));
  return status;
}

}  // namespace

NTSTATUS PlatformWait(PVOID object, PLARGE_INTEGER timeout) {
  return WaitForObject(object, timeout, "hosted::PlatformWait", __builtin_return_address(0));
}

// Turns a positive span in 100 ns units into a relative interval; zero or a negative span returns
// at once.
void Sleep(int64_t span_100ns) {
  if (span_100ns <= 0) return;
  LARGE_INTEGER interval;
  interval.QuadPart = -span_100ns;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace hosted

extern "C" {

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  if (Type != NotificationEvent && Type != SynchronizationEvent) {
    hosted::BugCheck("KeInitializeEvent", "unknown event type");
  }
  // Types 0 and 1 are the notification and synchronization values that TryAcquireLocked switches
  // on.
  Event->Header.Type = Type == NotificationEvent ? 0 : 1;
  Event->Header.Signalling = 0;
  Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  Event->Header.DpcActive = 0x5A;
  Event->Header.SignalState = State ? 1 : 0;
  // The wait list head only points at itself; the real waiters are kept in core.waiters.
  Event->Header.WaitListHead.Flink = &Event->Header.WaitListHead;
  Event->Header.WaitListHead.Blink = &Event->Header.WaitListHead;
}

static PRKEVENT CheckEvent(PRKEVENT Event, const char* call) {
  DISPATCHER_HEADER& header = Header(Event, call);
  if (header.Type == 2) hosted::BugCheck(call, "object is a mutex, not an event");
  if (header.Type == kThreadObjectType) hosted::BugCheck(call, "object is a thread, not an event");
  return Event;
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  hosted::driver_cpu::PlatformScope platform;  // waking a waiter is the scheduler's work
  RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
  Core& core = Kern("KeSetEvent");
  LONG previous;
  bool readied;
  {
    // Declared before the guard, so it is destroyed after the guard has unlocked.
    DeferredWakes wakes;  // after the lock is released
    std::lock_guard<std::mutex> guard(core.lock);
    CheckEvent(Event, "KeSetEvent");
    previous = Event->Header.SignalState;
    auto it = core.waiters.find(Event);
    std::vector<WaitBlock*> waiting;
    if (it != core.waiters.end()) waiting.assign(it->second.begin(), it->second.end());
    readied = !waiting.empty();
    // A notification event stays set and releases every waiter. A synchronization event with
    // waiters hands the signal straight to the first one and stays reset.
    if (Event->Header.Type == 0) {
      Event->Header.SignalState = 1;
      for (WaitBlock* wb : waiting) SatisfyLocked(core, wb, STATUS_SUCCESS);
    } else if (!waiting.empty()) {
      SatisfyLocked(core, waiting.front(), STATUS_SUCCESS);  // releases one; stays reset
    } else {
      Event->Header.SignalState = 1;
    }
  }
  // A waiter it readied (or one that comes to the event later) may run first, and for as long
  // as it likes: a system thread that signals its end before it returns is still running
  // when its waiter goes on.
  (void)readied;
  ThreadRecord& self = Self();
  if (self.system_thread && self.irql == PASSIVE_LEVEL) {
    // The weights make the thread go on at once most of the time, sleep 1 ms (10,000 x 100 ns)
    // sometimes, and rarely sleep 1 s. This happens only for system threads at PASSIVE_LEVEL.
    int choice = hosted::schedule::ChooseWeighted(hosted::schedule::kPreemptAfterSetEvent, {90, 9, 1});
    if (choice == 1) hosted::Sleep(10'000);
    if (choice == 2) hosted::Sleep(10'000'000);
  }
  return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
  Core& core = Kern("KeClearEvent");
  std::lock_guard<std::mutex> guard(core.lock);
  CheckEvent(Event, "KeClearEvent")->Header.SignalState = 0;
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
  Core& core = Kern("KeResetEvent");
  std::lock_guard<std::mutex> guard(core.lock);
  LONG previous = CheckEvent(Event, "KeResetEvent")->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
  Core& core = Kern("KeReadStateEvent");
  std::lock_guard<std::mutex> guard(core.lock);
  return CheckEvent(Event, "KeReadStateEvent")->Header.SignalState;
}

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
  Mutex->Header.Type = 2;
  Mutex->Header.Signalling = 0;
  Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
  Mutex->Header.DpcActive = 0x5A;
  Mutex->Header.SignalState = 1;
  Mutex->Header.WaitListHead.Flink = &Mutex->Header.WaitListHead;
  Mutex->Header.WaitListHead.Blink = &Mutex->Header.WaitListHead;
  Mutex->MutantListEntry.Flink = Mutex->MutantListEntry.Blink = nullptr;
  Mutex->OwnerThread = nullptr;
  Mutex->Abandoned = FALSE;
  Mutex->ApcDisable = 1;
}

LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
  Core& core = Kern("KeReleaseMutex");
  std::unique_lock<std::mutex> lk(core.lock);
  DISPATCHER_HEADER& header = Header(Mutex, "KeReleaseMutex");
  if (header.Type != 2) {
    lk.unlock();
    hosted::BugCheck("KeReleaseMutex", "object is an event, not a mutex");
  }
  ThreadRecord& self = Self();
  if (Mutex->OwnerThread != reinterpret_cast<PKTHREAD>(ThreadToken(self))) {
    lk.unlock();
    hosted::BugCheck("KeReleaseMutex", "mutex released by a thread that does not own it");
  }
  // Searches from the end, so for a recursive hold only the latest record of this mutex is
  // removed.
  for (auto it = self.held_mutexes.end(); it != self.held_mutexes.begin();) {
    --it;
    if (*it == Mutex) {
      self.held_mutexes.erase(it);
      break;
    }
  }
  LONG previous = header.SignalState;
  // For a recursive hold, -1 becomes 0 and the caller keeps ownership; only reaching 1 frees the
  // mutex.
  header.SignalState += 1;
  if (header.SignalState == 1) {
    Mutex->OwnerThread = nullptr;
    self.mutexes -= 1;
    auto it = core.waiters.find(Mutex);
    if (it != core.waiters.end() && !it->second.empty()) {
      // Ownership passes to the first waiter right here, under the lock.
      WaitBlock* next = it->second.front();
      header.SignalState = 0;
      Mutex->OwnerThread = reinterpret_cast<PKTHREAD>(ThreadToken(*next->thread));
      next->thread->mutexes += 1;
      SatisfyLocked(core, next, STATUS_SUCCESS);
    }
  }
  return previous;
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER Timeout) {
  const char* call = "KeWaitForSingleObject";
  // A zero timeout is a poll and is allowed up to DISPATCH_LEVEL. Any blocking wait needs
  // APC_LEVEL or below, and a mutex is refused at DISPATCH_LEVEL or above either way.
  bool blocking = !Timeout || Timeout->QuadPart != 0;
  auto* header = static_cast<DISPATCHER_HEADER*>(Object);
  if (header && header->Type == 2 && Self().irql >= DISPATCH_LEVEL) {
    hosted::BugCheck(call, std::string("mutex acquired at ") + IrqlName(Self().irql));
  }
  if (blocking) RequireIrqlAtMost(APC_LEVEL, call);
  RequireIrqlAtMost(DISPATCH_LEVEL, call);
  hosted::driver_cpu::PlatformScope platform;
  return hosted::WaitForObject(Object, Timeout, call, __builtin_return_address(0));
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
  const char* call = "KeDelayExecutionThread";
  const void* site = __builtin_return_address(0);
  RequireIrqlAtMost(APC_LEVEL, call);
  Core& core = Kern(call);
  if (!Interval) hosted::BugCheck(call, "null interval");
  std::unique_lock<std::mutex> lk(core.lock);
  Deadline deadline = ToDeadline(core, Interval);
  // An interval that has already passed returns success at once.
  if (deadline.poll) return STATUS_SUCCESS;
  WaitBlock wb;
  wb.call = call;
  wb.site = site;
  wb.has_deadline = true;
  wb.deadline = deadline.at;
  // Reaching the deadline is the normal end of a delay, so it reports success.
  wb.timeout_status = STATUS_SUCCESS;
  return BlockLocked(core, lk, wb);
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  Core& core = Kern("KeQuerySystemTime");
  std::lock_guard<std::mutex> guard(core.lock);
  // Both the base and the clock are in 100 ns units.
  CurrentTime->QuadPart = core.system_time_base + NowLocked(core);
}

// The clock since boot, counted at 10 MHz.
LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  Core& core = Kern("KeQueryPerformanceCounter");
  std::lock_guard<std::mutex> guard(core.lock);
  // 10 MHz is exactly one tick per 100 ns clock unit.
  if (PerformanceFrequency != nullptr) PerformanceFrequency->QuadPart = 10'000'000;
  LARGE_INTEGER ticks;
  ticks.QuadPart = NowLocked(core);
  return ticks;
}

}  // extern "C"
