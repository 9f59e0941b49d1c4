// The driver's own processor time: what runs in a routine the platform called counts, by the
// kind of entry; what the driver hands down to a lower driver does not.
#include <time.h>

#include "support/kernel_test.h"

namespace {

class DriverCpuTest : public KernelTest {
 protected:
  void TearDown() override {
    hosted::driver_cpu::Stop();
    KernelTest::TearDown();
  }
};

int64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Keeps the calling thread busy for `ns` of its own processor time.
void Burn(int64_t ns) {
  const int64_t until = ThreadCpuNs() + ns;
  while (ThreadCpuNs() < until) {
  }
}

constexpr int64_t kDriverWork = 20'000'000;  // 20 ms
constexpr int64_t kLowerWork = 40'000'000;   // 40 ms

NTSTATUS NTAPI LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  Burn(kLowerWork);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

struct Job {
  PDEVICE_OBJECT lower = nullptr;
  PIO_WORKITEM item = nullptr;
  KEVENT done;
};

// Runs `routine` as a critical work item with `job` as its context (the routine frees the
// item and sets `done`) and waits until it and every deferred completion have run.
void RunWorkItem(Job* job, PIO_WORKITEM_ROUTINE routine) {
  DEVICE_OBJECT device{};
  KeInitializeEvent(&job->done, NotificationEvent, FALSE);
  job->item = IoAllocateWorkItem(&device);
  ASSERT_NE(job->item, nullptr);
  IoQueueWorkItem(job->item, routine, CriticalWorkQueue, job);
  ASSERT_EQ(KeWaitForSingleObject(&job->done, Executive, KernelMode, FALSE, nullptr),
            STATUS_SUCCESS);
  hosted::DrainDeferredWork();
}

TEST_F(DriverCpuTest, WorkItemTimeCountsButTheLowerDriversWorkInsideIoCallDriverDoesNot) {
  DRIVER_OBJECT lower_driver{};
  lower_driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerDispatch;
  DEVICE_OBJECT lower{};
  lower.DriverObject = &lower_driver;
  lower.StackSize = 1;
  Job job;
  job.lower = &lower;
  hosted::driver_cpu::Start();
  RunWorkItem(&job, [](PDEVICE_OBJECT, PVOID context) NTAPI {
    auto* j = static_cast<Job*>(context);
    Burn(kDriverWork / 2);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    (void)IoCallDriver(j->lower, irp);
    IoFreeIrp(irp);
    Burn(kDriverWork / 2);
    IoFreeWorkItem(j->item);
    KeSetEvent(&j->done, IO_NO_INCREMENT, FALSE);
  });
  hosted::driver_cpu::Stop();

  const hosted::driver_cpu::Totals totals = hosted::driver_cpu::Read();
  const int work = int(hosted::driver_cpu::Entry::WorkItem);
  EXPECT_GE(totals.ns[work], kDriverWork);
  EXPECT_LT(totals.ns[work], kDriverWork + kLowerWork / 2)
      << "the lower driver's " << kLowerWork << " ns were counted as the caller's";
  // Entered once; left and re-entered around IoCallDriver and KeSetEvent.
  EXPECT_EQ(totals.intervals[work], 3u);
  for (hosted::driver_cpu::Entry other :
       {hosted::driver_cpu::Entry::Completion, hosted::driver_cpu::Entry::Processing,
        hosted::driver_cpu::Entry::SystemThread}) {
    EXPECT_EQ(totals.ns[int(other)], 0) << int(other);
  }
}

// The hosted spin locks check the lock order on every nested acquisition, work the platform's
// own spin lock does not do: it is the platform's time, not the driver's.
constexpr int kChain = 4000;
KSPIN_LOCK g_chain[kChain];
KSPIN_LOCK g_outer;

// Takes the chain's first lock inside g_outer `times` times: each acquisition's order check
// walks the whole chain.
void NestedAcquisitions(int times) {
  for (int i = 0; i < times; ++i) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_outer);
    KeAcquireSpinLockAtDpcLevel(&g_chain[0]);
    KeReleaseSpinLockFromDpcLevel(&g_chain[0]);
    KeReleaseSpinLock(&g_outer, old);
  }
}

constexpr int kAcquisitions = 40;

TEST_F(DriverCpuTest, TheSpinLocksOrderChecksAreNotTheDriversTime) {
  KeInitializeSpinLock(&g_outer);
  for (KSPIN_LOCK& lock : g_chain) KeInitializeSpinLock(&lock);
  // chain[0] -> chain[1] -> ... -> chain[kChain - 1], one pair at a time.
  for (int i = 0; i + 1 < kChain; ++i) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_chain[i]);
    KeAcquireSpinLockAtDpcLevel(&g_chain[i + 1]);
    KeReleaseSpinLockFromDpcLevel(&g_chain[i + 1]);
    KeReleaseSpinLock(&g_chain[i], old);
  }
  const int64_t before = ThreadCpuNs();
  NestedAcquisitions(kAcquisitions);
  const int64_t checks = ThreadCpuNs() - before;
  ASSERT_GT(checks, kDriverWork) << "the order checks must cost more than the driver's own work";

  Job job;
  hosted::driver_cpu::Start();
  RunWorkItem(&job, [](PDEVICE_OBJECT, PVOID context) NTAPI {
    auto* j = static_cast<Job*>(context);
    Burn(kDriverWork);
    NestedAcquisitions(kAcquisitions);
    IoFreeWorkItem(j->item);
    KeSetEvent(&j->done, IO_NO_INCREMENT, FALSE);
  });
  hosted::driver_cpu::Stop();
  const hosted::driver_cpu::Totals totals = hosted::driver_cpu::Read();
  const int work = int(hosted::driver_cpu::Entry::WorkItem);
  EXPECT_GE(totals.ns[work], kDriverWork);
  EXPECT_LT(totals.ns[work], kDriverWork + checks / 2)
      << "the order checks' " << checks << " ns were counted as the driver's";
}

TEST_F(DriverCpuTest, NothingIsCountedWhileMeasuringIsOff) {
  hosted::driver_cpu::Start();
  hosted::driver_cpu::Stop();
  Job job;
  RunWorkItem(&job, [](PDEVICE_OBJECT, PVOID context) NTAPI {
    auto* j = static_cast<Job*>(context);
    Burn(1'000'000);
    IoFreeWorkItem(j->item);
    KeSetEvent(&j->done, IO_NO_INCREMENT, FALSE);
  });
  const hosted::driver_cpu::Totals totals = hosted::driver_cpu::Read();
  for (int k = 0; k < hosted::driver_cpu::kEntries; ++k) {
    EXPECT_EQ(totals.ns[k], 0) << k;
    EXPECT_EQ(totals.intervals[k], 0u) << k;
  }
}

}  // namespace
