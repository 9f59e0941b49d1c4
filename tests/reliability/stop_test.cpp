// Ending the read loop when the request that ends it cannot be sent: the four reads the board
// has nothing for stay with the bus until the pipe is aborted, so an abort lost to a failed
// allocation must not leave them there.
#include "reliability_world.h"

#include "usb/usb_layer.h"

namespace reliability_test {
namespace {

class StopTest : public pipeline_test::PipelineWorld {};

// Mended: a device stop whose abort found no IRP (or no pool for its request block) left the
// four reads with the bus; their request blocks stayed allocated for good ("allc" leak at
// unload) and a later restart of the loop overwrote them.
TEST_F(StopTest, StopEndsTheReadsWhenTheFirstAbortCannotBeAllocated) {
  struct Row {
    const char* name;
    void (*arm)(uint64_t);
  } rows[] = {
      {"IRP", hosted::io::FailIrpAllocation},
      {"pool", hosted::verifier::FailAllocation},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t board = AddBoard();
    hosted::DrainDeferredWork();
    hosted::dbglog::Clear();
    const int64_t start = hosted::Now();
    // The abort is the first request of the stop and its first allocation.
    row.arm(1);
    StopReadPipe(Extension(board));
    row.arm(0);
    hosted::DrainDeferredWork();
    EXPECT_EQ(LogCount("r4817: read 0 still outstanding, request block kept\n"), 0u) << LogText();
    EXPECT_EQ(machine_->Port(board).Outstanding(1), 0u) << LogText();
    EXPECT_EQ(hosted::io::OutstandingIrps(), 0u);
    // One retry after 10 ms; the reads end at once with the abort.
    EXPECT_LT(hosted::Now() - start, 500 * kMs);
    machine_->StopDevice(board);
    EXPECT_EQ(machine_->UnloadDriver(), "");
    machine_ = std::make_unique<Machine>();
  }
}

}  // namespace
}  // namespace reliability_test
