// The verifier catches the driver's mistakes where they happen: leaked or mis-freed pool, waits
// at the wrong IRQL, spin-lock misuse, mutex misuse, freed work items.
#include "support/kernel_test.h"

#include <cstring>

using hosted::testing::ExpectBugCheck;

namespace {

// The same tag constants serve the leak report, the rule cases and special pool below, where
// reports print them as 'allc' and 'ofif'.
constexpr ULONG kTagAllc = 0x636C6C61;  // "allc" in memory
constexpr ULONG kTagOfif = 0x6669666F;  // "ofif" in memory

class VerifierTest : public KernelTest {};

// Allocations are grouped by tag: the two kTagAllc blocks give one line, 48 + 16 = 64 bytes over 2
// allocations, while the lone kTagOfif block takes the singular "allocation". Once every block is
// freed the report is the empty string.
TEST_F(VerifierTest, LeakReportNamesEachTagWithCountAndBytes) {
  void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 48, kTagAllc);
  void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTagAllc);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 7, kTagOfif);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(hosted::verifier::LeakReport(),
            "allc: 2 allocations, 64 bytes\n"
            "ofif: 1 allocation, 7 bytes\n");
  // Outstanding() has one entry per live allocation, so three here whatever their tags.
  EXPECT_EQ(hosted::verifier::Outstanding().size(), 3u);
  ExFreePoolWithTag(a, kTagAllc);
  ExFreePoolWithTag(b, kTagAllc);
  ExFreePoolWithTag(c, kTagOfif);
  EXPECT_EQ(hosted::verifier::LeakReport(), "");
}

// Each of the 64 fresh bytes must be non-zero, so a driver that reads pool it never wrote sees
// garbage instead of a lucky zero.
TEST_F(VerifierTest, NewPoolIsNotZeroSoForgottenInitialisationShows) {
  auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTagAllc));
  ASSERT_NE(p, nullptr);
  int zeros = 0;
  for (int i = 0; i < 64; ++i) zeros += p[i] == 0;
  EXPECT_EQ(zeros, 0);
  ExFreePoolWithTag(p, kTagAllc);
}

TEST_F(VerifierTest, ZeroByteAllocationIsTrackedLikeAnyOther) {
  // A zero-byte request still returns a non-null block, is listed with 0 bytes and must be freed
  // like any other.
  void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 0, kTagAllc);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(hosted::verifier::LeakReport(), "allc: 1 allocation, 0 bytes\n");
  ExFreePoolWithTag(p, kTagAllc);
}

TEST_F(VerifierTest, NthAllocationFailsAndOnlyThatOne) {
  uint64_t before = hosted::verifier::AllocationCount();
  // After FailAllocation(3), the third of the five allocations that follow returns null and the
  // fourth and fifth succeed again, so the failure is injected once, not from then on.
  hosted::verifier::FailAllocation(3);
  std::vector<void*> got;
  for (int i = 0; i < 5; ++i) got.push_back(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagAllc));
  EXPECT_NE(got[0], nullptr);
  EXPECT_NE(got[1], nullptr);
  EXPECT_EQ(got[2], nullptr);
  EXPECT_NE(got[3], nullptr);
  EXPECT_NE(got[4], nullptr);
  // The count rises by 5, not 4: a failed attempt is still counted as an allocation.
  EXPECT_EQ(hosted::verifier::AllocationCount() - before, 5u);  // the failed one counts
  // got[2] is null, so only the blocks that were really allocated are freed.
  for (void* p : got) {
    if (p) ExFreePoolWithTag(p, kTagAllc);
  }
}

// Each row breaks one rule; the bug check must name the call and the rule.
struct RuleCase {
  // Also becomes the test's parameter name through the generator in the instantiation below.
  const char* name;
  // Runs inside ExpectBugCheck and must reach the broken rule.
  std::function<void()> offend;
  std::function<void()> repair;  // restores the thread so the test can end cleanly
  // A substring that the bug-check report must contain.
  const char* expected;
};

// The parameter is an index into RuleCases(), not the case itself.
class VerifierRuleTest : public VerifierTest, public ::testing::WithParamInterface<int> {};

// The case lambdas capture nothing, so state shared between a case's offend and its repair lives
// in these globals: g_old carries the IRQL saved by offend to repair's KeLowerIrql or
// KeReleaseSpinLock, and g_pool carries a live block to repair's free.
KSPIN_LOCK g_lock;
KSPIN_LOCK g_inner;
KEVENT g_event;
KMUTEX g_mutex;
KMUTEX g_inner_mutex;
KIRQL g_old;
void* g_pool;

// A function-local static builds the table once, so the instantiation's Range and every test index
// the same vector.
const std::vector<RuleCase>& RuleCases() {
  static const std::vector<RuleCase> cases = {
      {"WaitAtDispatch",
       [] {
         KeInitializeEvent(&g_event, NotificationEvent, FALSE);
         // A wait with a real timeout (-10000) at DISPATCH_LEVEL is the offence; a zero timeout
         // would be a poll, which PollAtDispatchIsAllowed shows is permitted.
         KeRaiseIrql(DISPATCH_LEVEL, &g_old);
         LARGE_INTEGER t{};
         t.QuadPart = -10000;
         KeWaitForSingleObject(&g_event, Executive, KernelMode, FALSE, &t);
       },
       [] { KeLowerIrql(g_old); }, "KeWaitForSingleObject called at DISPATCH_LEVEL"},
      {"DelayAtDispatch",
       [] {
         // Taking the lock raises IRQL to DISPATCH_LEVEL and leaves the previous level in g_old
         // for repair.
         g_old = KeAcquireSpinLockRaiseToDpc(&g_lock);
         LARGE_INTEGER t{};
         t.QuadPart = -10000;
         KeDelayExecutionThread(KernelMode, FALSE, &t);
       },
       [] { KeReleaseSpinLock(&g_lock, g_old); }, "KeDelayExecutionThread called at DISPATCH_LEVEL"},
      {"MutexAtDispatch",
       [] {
         KeInitializeMutex(&g_mutex, 0);
         KeRaiseIrql(DISPATCH_LEVEL, &g_old);
         LARGE_INTEGER t{};
         // The timeout is zero here, yet unlike an event poll a mutex acquire at DISPATCH_LEVEL is
         // still reported.
         KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, &t);
       },
       [] { KeLowerIrql(g_old); }, "mutex acquired at DISPATCH_LEVEL"},
      {"RecursiveSpinLock",
       [] {
         g_old = KeAcquireSpinLockRaiseToDpc(&g_lock);
         // Same lock, same thread; this report names no call, whereas the RaiseToDpc variant below
         // expects the call's name in front of the rule.
         KeAcquireSpinLockAtDpcLevel(&g_lock);
       },
       [] { KeReleaseSpinLock(&g_lock, g_old); }, "recursive acquire of spin lock"},
      {"RecursiveSpinLockRaiseToDpc",
       [] {
         g_old = KeAcquireSpinLockRaiseToDpc(&g_lock);
         KeAcquireSpinLockRaiseToDpc(&g_lock);
       },
       [] { KeReleaseSpinLock(&g_lock, g_old); }, "KeAcquireSpinLockRaiseToDpc: recursive acquire of spin lock"},
      {"LockOrderInversion",
       [] {
         // The board's lock before a queue's lock, then the other way round.
         KeInitializeSpinLock(&g_inner);
         // The first pass records g_lock before g_inner; the second takes them the other way round
         // and is stopped at the acquire of g_lock, so repair releases only g_inner and the test
         // later finds g_lock at 0.
         g_old = KeAcquireSpinLockRaiseToDpc(&g_lock);
         KeAcquireSpinLockAtDpcLevel(&g_inner);
         KeReleaseSpinLockFromDpcLevel(&g_inner);
         KeReleaseSpinLock(&g_lock, g_old);
         g_old = KeAcquireSpinLockRaiseToDpc(&g_inner);
         KeAcquireSpinLockAtDpcLevel(&g_lock);
       },
       [] { KeReleaseSpinLock(&g_inner, g_old); }, "lock order inversion: spin lock"},
      {"MutexOrderInversion",
       [] {
         // The configuration mutex before the command mutex, then the other way round; taking
         // the outer one again on its owner thread is no inversion.
         KeInitializeMutex(&g_mutex, 0);
         KeInitializeMutex(&g_inner_mutex, 0);
         // Order recorded is g_mutex before g_inner_mutex; the recursive take of g_mutex while
         // g_inner_mutex is held is no inversion, but inner-then-outer is, and it is stopped at
         // the second wait, leaving only g_inner_mutex for repair.
         KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr);
         KeWaitForSingleObject(&g_inner_mutex, Executive, KernelMode, FALSE, nullptr);
         KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr);
         KeReleaseMutex(&g_mutex, FALSE);
         KeReleaseMutex(&g_inner_mutex, FALSE);
         KeReleaseMutex(&g_mutex, FALSE);
         KeWaitForSingleObject(&g_inner_mutex, Executive, KernelMode, FALSE, nullptr);
         KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr);
       },
       [] { KeReleaseMutex(&g_inner_mutex, FALSE); }, "KeWaitForSingleObject: lock order inversion: mutex"},
      {"ReleaseOfLockNotHeld", [] { KeReleaseSpinLockFromDpcLevel(&g_lock); }, [] {},
       "KeReleaseSpinLockFromDpcLevel: called at PASSIVE_LEVEL, not DISPATCH_LEVEL"},
      {"ReleaseOfLockNotHeldAtDpc",
       [] {
         // At DISPATCH_LEVEL the IRQL check passes, so the release of a lock that was only
         // initialised is reported as not held; at PASSIVE_LEVEL the case above reports the IRQL
         // instead.
         KeRaiseIrql(DISPATCH_LEVEL, &g_old);
         KeReleaseSpinLockFromDpcLevel(&g_lock);
       },
       [] { KeLowerIrql(g_old); }, "release of a spin lock the thread does not hold"},
      {"AtDpcLevelAcquireFromPassive", [] { KeAcquireSpinLockAtDpcLevel(&g_lock); }, [] {},
       "KeAcquireSpinLockAtDpcLevel: called at PASSIVE_LEVEL, not DISPATCH_LEVEL"},
      {"LowerIrqlUpwards", [] { KeLowerIrql(DISPATCH_LEVEL); }, [] {},
       "KeLowerIrql: lower to DISPATCH_LEVEL from the lower PASSIVE_LEVEL"},
      {"MutexReleasedByNonOwner",
       [] {
         // The mutex was never acquired, so this thread is not its owner.
         KeInitializeMutex(&g_mutex, 0);
         KeReleaseMutex(&g_mutex, FALSE);
       },
       [] {}, "mutex released by a thread that does not own it"},
      {"PagedPoolAtDispatch",
       [] {
         KeRaiseIrql(DISPATCH_LEVEL, &g_old);
         ExAllocatePoolWithTag(PagedPool, 8, kTagAllc);
       },
       [] { KeLowerIrql(g_old); }, "PagedPool requested at DISPATCH_LEVEL"},
      {"FreeWithWrongTag",
       [] {
         // Allocated with one tag and freed with the other; repair frees with the right tag, which
         // keeps the leak report clean.
         g_pool = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagAllc);
         ExFreePoolWithTag(g_pool, kTagOfif);
       },
       [] { ExFreePoolWithTag(g_pool, kTagAllc); }, "freed with tag 'ofif', allocated with tag 'allc'"},
      {"DoubleFree",
       [] {
         g_pool = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagAllc);
         // The second free of the same pointer is the offence; nothing is left to repair.
         ExFreePoolWithTag(g_pool, kTagAllc);
         ExFreePoolWithTag(g_pool, kTagAllc);
       },
       [] {}, "double free of pool"},
      {"FreeOfForeignMemory",
       [] {
         // A static array never came from pool.
         static char not_pool[8];
         ExFreePool(not_pool);
       },
       [] {}, "not allocated from pool"},
      {"FileCallAtDispatch",
       [] {
         KeRaiseIrql(DISPATCH_LEVEL, &g_old);
         // The IRQL is what the report must name, even though the handle is null.
         ZwClose(nullptr);
       },
       [] { KeLowerIrql(g_old); }, "ZwClose called at DISPATCH_LEVEL"},
      {"RegistryQueryAtDispatch",
       [] {
         KeRaiseIrql(DISPATCH_LEVEL, &g_old);
         RTL_QUERY_REGISTRY_TABLE table[1] = {};
         // An empty query table is enough: the call is reported for its IRQL alone.
         RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"z4817ev\\Parameters", table, nullptr, nullptr);
       },
       [] { KeLowerIrql(g_old); }, "RtlQueryRegistryValues called at DISPATCH_LEVEL"},
      {"ThreadCreationAtDispatch",
       [] {
         KeRaiseIrql(DISPATCH_LEVEL, &g_old);
         HANDLE h;
         // The thread routine does nothing; only creation at DISPATCH_LEVEL is reported.
         PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) NTAPI {}, nullptr);
       },
       [] { KeLowerIrql(g_old); }, "PsCreateSystemThread called at DISPATCH_LEVEL"},
      {"WorkItemFreedTwice",
       [] {
         // The second free is reported as the use of a freed work item, the same rule as the queue
         // after free in the next case.
         PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
         IoFreeWorkItem(item);
         IoFreeWorkItem(item);
       },
       [] {}, "use of a freed work item"},
      {"WorkItemQueuedAfterFree",
       [] {
         PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
         IoFreeWorkItem(item);
         IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) NTAPI {}, CriticalWorkQueue, nullptr);
       },
       [] {}, "use of a freed work item"},
      {"FailedAssertion", [] { ASSERT(1 + 1 == 3); }, [] {}, "assertion failed: 1 + 1 == 3"},
      {"UninitialisedEvent",
       [] {
         // Zero-filled storage that never went through KeInitializeEvent is recognised as no
         // event, mutex or thread object.
         KEVENT zeroed{};
         KeSetEvent(&zeroed, IO_NO_INCREMENT, FALSE);
       },
       [] {}, "is not an initialised event, mutex or thread object"},
  };
  return cases;
}

// Each run resets g_lock, lets ExpectBugCheck return the report text, then runs repair before
// checking; the report must carry both the rule and a stack, and repair must leave the thread at
// PASSIVE_LEVEL with g_lock free (0).
TEST_P(VerifierRuleTest, BugCheckNamesCallAndRule) {
  const RuleCase& c = RuleCases()[GetParam()];
  KeInitializeSpinLock(&g_lock);
  std::string report = ExpectBugCheck(c.offend);
  c.repair();
  EXPECT_NE(report.find(c.expected), std::string::npos) << "expected \"" << c.expected << "\" in:\n" << report;
  EXPECT_NE(report.find("stack:"), std::string::npos);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(g_lock, 0u);
}

// Range(0, size) gives one test per case, and the generator names each after its case, e.g.
// Rules/VerifierRuleTest.BugCheckNamesCallAndRule/DoubleFree.
INSTANTIATE_TEST_SUITE_P(Rules, VerifierRuleTest, ::testing::Range(0, static_cast<int>(RuleCases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(RuleCases()[info.param].name);
                         });

// A free spin lock holds 0 and a held one a non-zero owner token; the acquire returns the previous
// IRQL, which the release restores.
TEST_F(VerifierTest, SpinLockHoldsOwnerTokenAndRestoresIrql) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  EXPECT_EQ(lock, 0u);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_NE(lock, 0u);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(lock, 0u);
}

// A zero timeout is a poll and is allowed at DISPATCH_LEVEL: it times out while the event is clear
// and succeeds once it is set.
TEST_F(VerifierTest, PollAtDispatchIsAllowed) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  KeLowerIrql(old);
}

// The outsider is a plain std::thread, not a hosted one, so its wait is reported rather than
// performed, and virtual time stays at 0 despite its one-second timeout.
TEST_F(VerifierTest, WaitOutsideTheSimulationIsCaught) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::string report;
  {
    // A thread that never joined the simulation: its wait would let time jump under it.
    std::thread outsider([&] {
      report = ExpectBugCheck([&] {
        LARGE_INTEGER t{};
        t.QuadPart = -10000000;
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t);
      });
    });
    // Joining a std::thread blocks outside the platform, so the test thread steps out of the count
    // for it.
    hosted::OutsideSimulation outside;
    outsider.join();
  }
  EXPECT_NE(report.find("wait outside the simulation"), std::string::npos) << report;
  EXPECT_EQ(Elapsed(), 0);
}

// A created system thread's handle is listed in the handle report until ZwClose; a second close of
// the same handle returns STATUS_INVALID_HANDLE.
TEST_F(VerifierTest, UnclosedHandleIsReported) {
  HANDLE thread;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) NTAPI {}, nullptr),
            STATUS_SUCCESS);
  std::string report = hosted::verifier::HandleReport();
  EXPECT_NE(report.find("system thread"), std::string::npos) << report;
  EXPECT_EQ(ZwClose(thread), STATUS_SUCCESS);
  EXPECT_EQ(hosted::verifier::HandleReport(), "");
  EXPECT_EQ(ZwClose(thread), STATUS_INVALID_HANDLE);
}

// A system thread that signals its waiter may be preempted before it ends, still inside the
// driver's code: an unload then is a bug check naming the thread, and only a wait on the
// thread itself (not on the event it set) tells that it is gone.
TEST_F(VerifierTest, UnloadWhileASystemThreadStillRunsIsABugCheckUntilTheThreadIsWaitedFor) {
  // Forces a preemption of the thread after its KeSetEvent; the check below shows that pause lasts
  // 10,000,000 units of virtual time, one second.
  hosted::schedule::Force(hosted::schedule::kPreemptAfterSetEvent, 2);
  static KEVENT signalled;
  KeInitializeEvent(&signalled, NotificationEvent, FALSE);
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID) NTAPI {
                                   KeSetEvent(&signalled, IO_NO_INCREMENT, FALSE);
                                   PsTerminateSystemThread(STATUS_SUCCESS);
                                 },
                                 nullptr),
            STATUS_SUCCESS);
  // This wait returns while the thread is still paused inside its routine.
  ASSERT_EQ(KeWaitForSingleObject(&signalled, Executive, KernelMode, FALSE, nullptr),
            STATUS_SUCCESS);
  PVOID object = nullptr;
  // The reference keeps the thread object alive after its handle is closed below.
  ASSERT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, nullptr, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  // A zero-timeout poll on the thread object times out: the thread has not ended yet.
  EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  // The check bug-checks while the thread runs, and its report carries the given label.
  std::string report =
      hosted::testing::ExpectBugCheck([] { hosted::verifier::CheckNoSystemThreadRuns("unload"); });
  EXPECT_NE(report.find("unload"), std::string::npos) << report;
  EXPECT_NE(report.find("system thread"), std::string::npos) << report;

  EXPECT_EQ(ZwClose(thread), STATUS_SUCCESS);  // the reference keeps the object
  // Waiting on the thread object itself is what outlasts the preemption and returns only once the
  // thread has ended.
  EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Elapsed(), 10'000'000) << "preempted for a second after the signal";
  EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS)
      << "an ended thread stays signalled";
  EXPECT_NE(hosted::verifier::HandleReport(), "") << "the reference is still held";
  // Dropping the last reference returns 0, and with it both running threads and handles are clear;
  // ExpectBugCheck returns "" when no bug check happens.
  EXPECT_EQ(ObDereferenceObject(object), 0);
  EXPECT_TRUE(hosted::verifier::RunningSystemThreads().empty());
  EXPECT_EQ(hosted::testing::ExpectBugCheck(
                [] { hosted::verifier::CheckNoSystemThreadRuns("unload"); }),
            "");
  EXPECT_EQ(hosted::verifier::HandleReport(), "");
}

TEST_F(VerifierTest, WorkItemNotFreedIsALeak) {
  PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
  ASSERT_NE(item, nullptr);
  // Work items are counted in their own line of the leak report, not under a pool tag.
  EXPECT_EQ(hosted::verifier::LeakReport(), "work items: 1 not freed\n");
  IoFreeWorkItem(item);
  EXPECT_EQ(hosted::verifier::LeakReport(), "");
}

// Locks in freed memory leave the order record, in both directions: a new lock at the same
// address starts with no order, while the order of locks still alive is kept.
TEST_F(VerifierTest, FreedLocksLeaveTheLockOrderAndLiveOnesKeepIt) {
  // The locks live in pool so that freeing them later removes them from the order record.
  auto* locks = static_cast<KSPIN_LOCK*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, 3 * sizeof(KSPIN_LOCK), kTagAllc));
  ASSERT_NE(locks, nullptr);
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  for (int i = 0; i < 3; ++i) KeInitializeSpinLock(&locks[i]);
  auto nest = [](PKSPIN_LOCK outer, PKSPIN_LOCK inner) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(outer);
    KeAcquireSpinLockAtDpcLevel(inner);
    KeReleaseSpinLockFromDpcLevel(inner);
    KeReleaseSpinLock(outer, old);
  };
  // mutex -> 0 -> 1 -> 2
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  // With the mutex held the order becomes mutex, then 0, then 1; after the mutex is released, 1
  // before 2 is added.
  nest(&locks[0], &locks[1]);
  KeReleaseMutex(&mutex, FALSE);
  nest(&locks[1], &locks[2]);
  // Forgetting locks[1] drops every order through it, so 2 before 1 and 1 before 0 are recorded
  // fresh with no inversion; 1 before 2 then contradicts the new 2 before 1.
  hosted::verifier::ForgetLocks(&locks[1], sizeof(KSPIN_LOCK));
  nest(&locks[2], &locks[1]);  // no order left through the forgotten lock
  nest(&locks[1], &locks[0]);
  std::string report = ExpectBugCheck([&] { nest(&locks[1], &locks[2]); });
  EXPECT_NE(report.find("lock order inversion: spin lock"), std::string::npos) << report;
  // The bug check stopped inside nest after the outer acquire from PASSIVE_LEVEL, so locks[1] is
  // still held and its saved IRQL is PASSIVE_LEVEL.
  KeReleaseSpinLock(&locks[1], PASSIVE_LEVEL);  // held when the inner acquire stopped
  ExFreePoolWithTag(locks, kTagAllc);  // pool forgets by itself
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  KeReleaseMutex(&mutex, FALSE);
}

using VerifierDeathTest = VerifierTest;

TEST_F(VerifierDeathTest, WorkItemReturningWithSpinLockHeldStopsTheMachine) {
  // The threadsafe style re-runs the test binary for the child, which matters because the kernel
  // runs its own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The work item takes a spin lock and returns holding it; DrainDeferredWork runs the item, and
  // the verifier stops at its return.
  EXPECT_DEATH(
      {
        static KSPIN_LOCK lock = 0;
        PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
        IoQueueWorkItem(
            item, [](PDEVICE_OBJECT, PVOID) NTAPI { KeAcquireSpinLockRaiseToDpc(&lock); }, CriticalWorkQueue,
            nullptr);
        hosted::DrainDeferredWork();
      },
      "a work item routine: returned holding 1 spin lock");
}

TEST_F(VerifierDeathTest, DpcReturningBelowDispatchStopsTheMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A DPC is entered at DISPATCH_LEVEL and must return there; lowering to PASSIVE_LEVEL inside it
  // is caught at the return.
  EXPECT_DEATH(
      {
        hosted::QueueDpc(1, [] { KeLowerIrql(PASSIVE_LEVEL); });
        hosted::DrainDeferredWork();
      },
      "a DPC: returned at PASSIVE_LEVEL, entered at DISPATCH_LEVEL");
}

}  // namespace

namespace {

// Special pool, as the platform's verifier gives it: a read or write past an allocation's end
// or after its free stops the machine where it happens; a write into the slack before the
// 16-byte boundary is caught when the allocation is freed.
class SpecialPoolTest : public VerifierTest {
 protected:
  // Saves the current special-pool setting in was_ and turns it on; TearDown puts was_ back so
  // other tests see the setting they had.
  void SetUp() override {
    VerifierTest::SetUp();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under the sanitizers, pool is checked by them instead";
#endif
    was_ = hosted::verifier::SpecialPool();
    hosted::verifier::SetSpecialPool(true);
  }
  void TearDown() override {
    hosted::verifier::SetSpecialPool(was_);
    VerifierTest::TearDown();
  }
  bool was_ = false;
};

TEST_F(SpecialPoolTest, AnAllocationEndsAtAnInaccessiblePageAlignedTo16Bytes) {
  for (size_t bytes : {1u, 16u, 100u, 4096u, 5000u}) {
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTagAllc));
    ASSERT_NE(p, nullptr);
    // The size is rounded up to 16 and the result must be page-aligned: for 100 bytes, 112; for
    // 5000, 5008. Each block starts 16-aligned and ends right at a page boundary.
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + ((bytes + 15) & ~size_t(15));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << bytes;
    EXPECT_EQ(end % 4096, 0u) << bytes;
    // Every requested byte may be written; only the slack and beyond are guarded.
    std::memset(p, 1, bytes);  // all of it is the caller's
    ExFreePoolWithTag(p, kTagAllc);
  }
  EXPECT_EQ(hosted::verifier::LeakReport(), "");
}

TEST_F(SpecialPoolTest, AWriteIntoTheSlackIsCaughtAtTheFree) {
  auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 13, kTagAllc));
  ASSERT_NE(p, nullptr);
  // 13 rounds up to 16, so p[13] is in the 3 bytes of slack, not on the guard page: nothing stops
  // here, and the write is found when the block is freed.
  p[13] = 0;  // one past the end, still inside the 16-byte granule
  // The report names the freeing call, the requested size and the tag.
  std::string report = ExpectBugCheck([&] { ExFreePoolWithTag(p, kTagAllc); });
  EXPECT_NE(report.find("ExFreePoolWithTag: special pool: the 13-byte allocation tagged 'allc'"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("was written past its end"), std::string::npos) << report;
}

using SpecialPoolDeathTest = SpecialPoolTest;

// 32 is already a multiple of 16, so p[32] is the first byte of the inaccessible page; volatile
// keeps the compiler from dropping the access.
TEST_F(SpecialPoolDeathTest, AnAccessPastTheEndOrAfterTheFreeStopsTheMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile unsigned char*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagAllc));
        p[32] = 1;
      },
      "BUG CHECK in special pool: past the end of a 32-byte allocation tagged 'allc'");
  // The read after the free is caught at the access itself, not later.
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile unsigned char*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagAllc));
        ExFreePoolWithTag(const_cast<unsigned char*>(p), kTagAllc);
        (void)p[0];
      },
      "BUG CHECK in special pool: use after the free of a 32-byte allocation tagged 'allc'");
}

}  // namespace
