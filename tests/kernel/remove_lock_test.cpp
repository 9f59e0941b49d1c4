// Remove locks of both flavours a driver can be compiled in: the free one (the 32-byte common
// block) and the checked one (DBG=1: the common block and a tracking block, 120 bytes). Each
// call passes the size the driver was compiled with.
#include <cstring>

#include "support/kernel_test.h"

#include <ntddk.h>

namespace {

class RemoveLockTest : public KernelTest {};

// A checked driver's remove lock, as its image lays it out.
struct CheckedRemoveLock {
  IO_REMOVE_LOCK_COMMON_BLOCK common;
  IO_REMOVE_LOCK_DBG_BLOCK dbg;
};
static_assert(sizeof(CheckedRemoveLock) == 120);

TEST_F(RemoveLockTest, CheckedDriversLockCountsUsesAndKeepsItsTrackingBlock) {
  CheckedRemoveLock checked;
  memset(&checked, 0xCC, sizeof checked);
  auto* lock = reinterpret_cast<PIO_REMOVE_LOCK>(&checked);
  int use = 0;
  IoInitializeRemoveLockEx(lock, 0x6B4C6D52, 2, 100, 120);
  EXPECT_EQ(checked.dbg.AllocateTag, 0x6B4C6D52);
  EXPECT_EQ(checked.dbg.HighWatermark, 100);
  EXPECT_EQ(checked.dbg.MaxLockedTicks, 2LL * 60 * 10000000);  // two minutes in 100 ns
  EXPECT_EQ(checked.dbg.LockList.Flink, &checked.dbg.LockList);
  EXPECT_EQ(checked.dbg.Blocks, nullptr);

  EXPECT_EQ(IoAcquireRemoveLockEx(lock, &use, __FILE__, __LINE__, 120), STATUS_SUCCESS);
  EXPECT_EQ(checked.common.IoCount, 2);
  IoReleaseRemoveLockEx(lock, &use, 120);
  EXPECT_EQ(IoAcquireRemoveLockEx(lock, &use, __FILE__, __LINE__, 120), STATUS_SUCCESS);
  IoReleaseRemoveLockAndWaitEx(lock, &use, 120);
  EXPECT_TRUE(checked.common.Removed);
  EXPECT_EQ(IoAcquireRemoveLockEx(lock, &use, __FILE__, __LINE__, 120), STATUS_DELETE_PENDING);
}

TEST_F(RemoveLockTest, LockOfNeitherSizeOrUsedAtTheOtherSizeStopsTheMachine) {
  CheckedRemoveLock storage;
  auto* lock = reinterpret_cast<PIO_REMOVE_LOCK>(&storage);
  int use = 0;
  struct Case {
    const char* name;
    ULONG initialised;  // 0: not initialised by the case
    ULONG used;
    const char* rule;
  };
  const Case cases[] = {
      {"initialised at neither size", 0, 64, "remove lock of the wrong size"},
      {"free lock acquired by checked code", 32, 120, "another size than initialised"},
      {"checked lock acquired by free code", 120, 32, "another size than initialised"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string report = hosted::testing::ExpectBugCheck([&] {
      if (c.initialised) IoInitializeRemoveLockEx(lock, 0, 0, 0, c.initialised);
      if (!c.initialised) IoInitializeRemoveLockEx(lock, 0, 0, 0, c.used);
      else IoAcquireRemoveLockEx(lock, &use, __FILE__, __LINE__, c.used);
    });
    EXPECT_NE(report.find(c.rule), std::string::npos) << report;
  }
}

}  // namespace
