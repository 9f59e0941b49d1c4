// Deferred work and platform threads: DPCs at DISPATCH_LEVEL in queue order per processor, work
// items at PASSIVE_LEVEL on the critical work queue, system threads with their handles, and
// the fault knobs for work items and threads.
#include <atomic>
#include <thread>

#include "support/kernel_test.h"

namespace {

class DeferredTest : public KernelTest {};

TEST_F(DeferredTest, DpcsRunAtDispatchInQueueOrderPerProcessor) {
  // One list per processor; only that processor's DPCs append to it.
  std::vector<int> order[2];
  std::atomic<int> wrong_irql = 0;
  for (int i = 0; i < 200; ++i) {
    // Even i go to processor 0 and odd i to processor 1, so processor 0 should see 0, 2, 4, ...
    // and processor 1 should see 1, 3, 5, ....
    int processor = i % 2;
    // i and processor are copied because the DPC runs after the loop; order and wrong_irql are
    // captured by reference and stay alive until the drain returns.
    hosted::QueueDpc(processor, [&, i, processor] {
      // Atomic because DPCs on both processors may update it at the same time.
      if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++wrong_irql;
      order[processor].push_back(i);  // one DPC at a time per processor: no lock needed
    });
  }
  // Runs every queued DPC before returning, so the lists are complete when read.
  hosted::DrainDeferredWork();
  EXPECT_EQ(wrong_irql.load(), 0);
  ASSERT_EQ(order[0].size(), 100u);
  ASSERT_EQ(order[1].size(), 100u);
  for (int k = 0; k < 100; ++k) {
    // The k-th entry on processor 0 is 2k and on processor 1 it is 2k+1; for k = 3 that is 6 and
    // 7.
    EXPECT_EQ(order[0][k], 2 * k);
    EXPECT_EQ(order[1][k], 2 * k + 1);
  }
  EXPECT_EQ(hosted::ProcessorCount(), 2);
  // Running DPCs must leave Elapsed() at 0.
  EXPECT_EQ(Elapsed(), 0);
}

// Filled in by the work routine and read by the test only after done is set; item is here so the
// routine can free itself.
struct WorkSeen {
  KEVENT done;
  // Starts at 0xFF so a routine that never ran cannot pass the PASSIVE_LEVEL check.
  KIRQL irql = 0xFF;
  PDEVICE_OBJECT device = nullptr;
  std::thread::id thread;
  PIO_WORKITEM item = nullptr;
};

TEST_F(DeferredTest, WorkItemRunsAtPassiveOnTheWorkQueueThread) {
  DEVICE_OBJECT device{};
  WorkSeen seen;
  KeInitializeEvent(&seen.done, NotificationEvent, FALSE);
  seen.item = IoAllocateWorkItem(&device);
  ASSERT_NE(seen.item, nullptr);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from DISPATCH_LEVEL, as a read completion does
  IoQueueWorkItem(
      seen.item,
      [](PDEVICE_OBJECT device, PVOID context) NTAPI {
        auto* s = static_cast<WorkSeen*>(context);
        s->irql = KeGetCurrentIrql();
        s->device = device;
        s->thread = std::this_thread::get_id();
        LARGE_INTEGER t;
        // A negative time is relative, in 100 ns units: 2,000,000 units is 0.2 s, the amount
        // Elapsed() must show afterwards.
        t.QuadPart = -2'000'000;  // a work item may block
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        IoFreeWorkItem(s->item);  // freeing from its own routine is allowed
        KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
      },
      CriticalWorkQueue, &seen);
  // Back to the caller's IRQL before the untimed wait below, which must not be made at
  // DISPATCH_LEVEL.
  KeLowerIrql(old);
  ASSERT_EQ(KeWaitForSingleObject(&seen.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
  EXPECT_EQ(seen.device, &device);
  // The routine must have run on a thread other than the test's.
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(Elapsed(), 2'000'000);
}

TEST_F(DeferredTest, WorkItemQueuedTwiceBeforeItRunsIsCaught) {
  PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
  // A notification event stays signalled once set, so the blocker is released for good.
  KEVENT gate;
  KeInitializeEvent(&gate, NotificationEvent, FALSE);
  // Keep the queue busy so the item is still waiting when it is queued again.
  PIO_WORKITEM blocker = IoAllocateWorkItem(nullptr);
  IoQueueWorkItem(
      blocker,
      [](PDEVICE_OBJECT, PVOID gate) NTAPI {
        KeWaitForSingleObject(gate, Executive, KernelMode, FALSE, nullptr);
      },
      CriticalWorkQueue, &gate);
  auto routine = [](PDEVICE_OBJECT, PVOID) NTAPI {};
  IoQueueWorkItem(item, routine, CriticalWorkQueue, nullptr);
  std::string report =
      hosted::testing::ExpectBugCheck([&] { IoQueueWorkItem(item, routine, CriticalWorkQueue, nullptr); });
  EXPECT_NE(report.find("work item queued while already queued"), std::string::npos) << report;
  // Freeing it while it is still pending must also bug-check, so the real free waits until after
  // the drain.
  report = hosted::testing::ExpectBugCheck([&] { IoFreeWorkItem(item); });
  EXPECT_NE(report.find("work item freed while still queued"), std::string::npos) << report;
  // Releases the blocker; the drain then runs both items, after which each can be freed.
  KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
  hosted::DrainDeferredWork();
  IoFreeWorkItem(item);
  IoFreeWorkItem(blocker);
}

TEST_F(DeferredTest, SystemThreadRunsUntilTerminateAndItsHandleCloses) {
  // Lives on the test's stack; it stays valid for the thread because kernel_.reset() below waits
  // for the thread to end.
  struct Context {
    KEVENT done;
    std::atomic<bool> after_terminate = false;
    KIRQL irql = 0xFF;
  } context;
  KeInitializeEvent(&context.done, NotificationEvent, FALSE);
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID p) NTAPI {
                  auto* c = static_cast<Context*>(p);
                  c->irql = KeGetCurrentIrql();
                  LARGE_INTEGER t;
                  // Relative 1 s delay in 100 ns units, which Elapsed() must report as 10,000,000.
                  t.QuadPart = -10'000'000;
                  KeDelayExecutionThread(KernelMode, FALSE, &t);
                  KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
                  // The thread must end here; the store after it must never run, and
                  // after_terminate checks that.
                  PsTerminateSystemThread(STATUS_SUCCESS);
                  c->after_terminate = true;
                },
                &context),
            STATUS_SUCCESS);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(ZwClose(thread), STATUS_SUCCESS);  // closing the handle does not stop the thread
  ASSERT_EQ(KeWaitForSingleObject(&context.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Elapsed(), 10'000'000);
  EXPECT_EQ(context.irql, PASSIVE_LEVEL);
  kernel_.reset();  // waits for the system thread to end
  EXPECT_FALSE(context.after_terminate);
  // A new kernel so kernel_ is set again for the rest of the fixture.
  kernel_ = std::make_unique<hosted::Kernel>();
}

TEST_F(DeferredTest, ThreadAndWorkItemFaultsHitTheNthRequestOnly) {
  // With 2, only the second creation fails: the first and third succeed, as the statuses below
  // show.
  hosted::verifier::FailThreadCreation(2);
  HANDLE handles[3] = {};
  NTSTATUS status[3];
  for (int i = 0; i < 3; ++i) {
    status[i] = PsCreateSystemThread(&handles[i], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) NTAPI {}, nullptr);
  }
  EXPECT_EQ(status[0], STATUS_SUCCESS);
  EXPECT_EQ(status[1], STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(status[2], STATUS_SUCCESS);
  ZwClose(handles[0]);
  ZwClose(handles[2]);

  // With 1, the very next allocation fails and the one after it succeeds.
  hosted::verifier::FailWorkItemAllocation(1);
  EXPECT_EQ(IoAllocateWorkItem(nullptr), nullptr);
  PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
  EXPECT_NE(item, nullptr);
  IoFreeWorkItem(item);
}

TEST_F(DeferredTest, DrainWaitsForWorkQueuedSoFarIncludingBlockedWork) {
  std::atomic<int> ran = 0;
  PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
  IoQueueWorkItem(
      item,
      [](PDEVICE_OBJECT, PVOID p) NTAPI {
        // The 5,000,000 slept here is the only time Elapsed() may show afterwards.
        hosted::Sleep(5'000'000);
        ++*static_cast<std::atomic<int>*>(p);
      },
      CriticalWorkQueue, &ran);
  hosted::QueueDpc(0, [&] { ++ran; });
  // Returns only after both the sleeping work item and the DPC have run, so ran must be 2.
  hosted::DrainDeferredWork();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(Elapsed(), 5'000'000);
  IoFreeWorkItem(item);
}

}  // namespace
