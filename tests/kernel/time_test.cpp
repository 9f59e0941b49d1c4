// Virtual time: exact, fast, and never early. Time moves only when every participant is
// blocked in a platform wait, straight to the earliest deadline; a machine where nothing can
// ever happen again is reported as a hang with its waiters.
#include <atomic>
#include <chrono>
#include <thread>

#include "support/kernel_test.h"

namespace {

class TimeTest : public KernelTest {};

LARGE_INTEGER Relative(int64_t units) {
  LARGE_INTEGER t;
  t.QuadPart = -units;
  return t;
}

NTSTATUS Wait(PVOID object, int64_t units) {
  LARGE_INTEGER t = Relative(units);
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &t);
}

NTSTATUS WaitForever(PVOID object) { return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }

TEST_F(TimeTest, FiveSecondWaitTimesOutAfterExactlyFiftyMillionUnits) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  EXPECT_EQ(Wait(&event, 50'000'000), STATUS_TIMEOUT);
  EXPECT_EQ(Elapsed(), 50'000'000);
}

TEST_F(TimeTest, DelaysAddUpExactly) {
  LARGE_INTEGER t = Relative(150'000);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
  t = Relative(6'000'000);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
  hosted::Sleep(9'000'000);
  EXPECT_EQ(Elapsed(), 15'150'000);
}

TEST_F(TimeTest, ZeroTimeoutPollsWithoutMovingTime) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(Elapsed(), 0);
}

TEST_F(TimeTest, AbsoluteTimeoutCountsFromSystemTime) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LARGE_INTEGER at;
  at.QuadPart = now.QuadPart + 20'000'000;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &at), STATUS_TIMEOUT);
  EXPECT_EQ(Elapsed(), 20'000'000);
  LARGE_INTEGER later;
  KeQuerySystemTime(&later);
  EXPECT_EQ(later.QuadPart - now.QuadPart, 20'000'000);
  // A moment already past polls.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);
  EXPECT_EQ(Elapsed(), 20'000'000);
}

TEST_F(TimeTest, WaitEndsWhenAnotherThreadSignalsBeforeTheDeadline) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  hosted::Thread signaller("signaller", [&] {
    hosted::Sleep(3'000'000);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  });
  EXPECT_EQ(Wait(&event, 50'000'000), STATUS_SUCCESS);
  EXPECT_EQ(Elapsed(), 3'000'000);
}

// A third thread's deadline must not fire while the signalled thread has yet to run: the
// chain sleeper -> relay -> test completes at 100 ms, long before the test's 1 s deadline.
TEST_F(TimeTest, SignalChainIsNeverOvertakenByAThirdThreadsDeadline) {
  for (int round = 0; round < 100; ++round) {
    KEVENT first, second;
    KeInitializeEvent(&first, SynchronizationEvent, FALSE);
    KeInitializeEvent(&second, NotificationEvent, FALSE);
    int64_t start = hosted::Now();
    hosted::Thread relay("relay", [&] {
      ASSERT_EQ(WaitForever(&first), STATUS_SUCCESS);
      KeSetEvent(&second, IO_NO_INCREMENT, FALSE);
    });
    hosted::Thread sleeper("sleeper", [&] {
      hosted::Sleep(1'000'000);
      KeSetEvent(&first, IO_NO_INCREMENT, FALSE);
    });
    ASSERT_EQ(Wait(&second, 10'000'000), STATUS_SUCCESS) << "round " << round;
    ASSERT_EQ(hosted::Now() - start, 1'000'000) << "round " << round;
  }
}

TEST_F(TimeTest, WaitersWithTheSameDeadlineWakeTogether) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  std::atomic<int64_t> woke_at[2] = {-1, -1};
  {
    hosted::Thread a("a", [&] {
      EXPECT_EQ(Wait(&never, 7'000'000), STATUS_TIMEOUT);
      woke_at[0] = hosted::Now();
    });
    hosted::Thread b("b", [&] {
      EXPECT_EQ(Wait(&never, 7'000'000), STATUS_TIMEOUT);
      woke_at[1] = hosted::Now();
    });
  }
  EXPECT_EQ(woke_at[0] - start_, 7'000'000);
  EXPECT_EQ(woke_at[1] - start_, 7'000'000);
  EXPECT_EQ(Elapsed(), 7'000'000);
}

TEST_F(TimeTest, SynchronizationEventReleasesOneWaiterPerSignal) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::atomic<int> woken = 0;
  hosted::Thread a("a", [&] {
    WaitForever(&event);
    ++woken;
  });
  hosted::Thread b("b", [&] {
    WaitForever(&event);
    ++woken;
  });
  hosted::Sleep(10'000);  // both are waiting by now: time moved only because they blocked
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  hosted::Sleep(10'000);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(KeReadStateEvent(&event), 0);  // the release consumed the signal
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  a.Join();
  b.Join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);  // nobody waits: stays set
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
  EXPECT_EQ(Wait(&event, 0), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(TimeTest, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<int> woken = 0;
  {
    hosted::Thread a("a", [&] {
      WaitForever(&event);
      ++woken;
    });
    hosted::Thread b("b", [&] {
      WaitForever(&event);
      ++woken;
    });
    hosted::Sleep(10'000);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  }
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(Wait(&event, 0), STATUS_SUCCESS);
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  KeClearEvent(&event);
  EXPECT_EQ(Wait(&event, 0), STATUS_TIMEOUT);
}

TEST_F(TimeTest, MutexIsRecursiveForItsOwnerAndExcludesOthersUntilFullyReleased) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  ASSERT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
  ASSERT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
  std::atomic<int64_t> acquired_at = -1;
  hosted::Thread other("other", [&] {
    EXPECT_EQ(Wait(&mutex, 1'000'000), STATUS_TIMEOUT);  // owned twice by the test
    EXPECT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
    acquired_at = hosted::Now();
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
  });
  hosted::Sleep(2'000'000);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
  hosted::Sleep(1'000'000);
  EXPECT_EQ(acquired_at.load(), -1);  // still owned once
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
  other.Join();
  EXPECT_EQ(acquired_at - start_, 3'000'000);
  EXPECT_EQ(Wait(&mutex, 0), STATUS_SUCCESS);
  KeReleaseMutex(&mutex, FALSE);
}

TEST_F(TimeTest, OutsideSimulationLetsTimeMoveWhileTheThreadIsAway) {
  std::atomic<bool> done = false;
  hosted::Thread sleeper("sleeper", [&] {
    hosted::Sleep(40'000'000);
    done = true;
  });
  {
    // Blocks outside the platform (a spin on a flag stands for a read of standard input):
    // the sleeper's deadline may pass meanwhile because this thread is out of the count.
    hosted::OutsideSimulation away;
    while (!done) std::this_thread::yield();
  }
  sleeper.Join();
  EXPECT_EQ(Elapsed(), 40'000'000);
}

TEST_F(TimeTest, WaitersWithoutDeadlineAreNoHangWhileAParticipantIsAway) {
  // A worker waits for ever on an event that only this thread signals; while this thread is
  // away (reading standard input, say), nothing can move, but it is no hang: it comes back.
  KEVENT go;
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  std::atomic<bool> woke = false;
  hosted::Thread worker("worker", [&] {
    KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    woke = true;
  });
  {
    hosted::OutsideSimulation away;
    // Long enough, in wall time, for the worker to block with nobody else in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
  worker.Join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(Elapsed(), 0);
}

using TimeDeathTest = TimeTest;

TEST_F(TimeDeathTest, HangIsReportedWithEveryBlockedWaiter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static KEVENT never;
        static KEVENT also_never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeInitializeEvent(&also_never, SynchronizationEvent, FALSE);
        hosted::Thread stuck("stuck worker", [] { WaitForever(&also_never); });
        WaitForever(&never);
      },
      "hang: every participant .* is blocked and no wait has a deadline(.|\n)*"
      "(stuck worker: KeWaitForSingleObject on 0x[0-9a-f]+(.|\n)*main: KeWaitForSingleObject|"
      "main: KeWaitForSingleObject on 0x[0-9a-f]+(.|\n)*stuck worker: KeWaitForSingleObject)");
}

TEST(RealTimeTest, TimeoutsFollowTheWallClock) {
  hosted::KernelOptions options;
  options.clock = hosted::ClockMode::Real;
  hosted::Kernel kernel(options);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  int64_t start = hosted::Now();
  EXPECT_EQ(Wait(&event, 20'000), STATUS_TIMEOUT);
  EXPECT_GE(hosted::Now() - start, 20'000);
  hosted::Thread signaller("signaller", [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
  EXPECT_EQ(WaitForever(&event), STATUS_SUCCESS);
}

}  // namespace
