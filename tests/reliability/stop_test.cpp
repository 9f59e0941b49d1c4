// Ending the read loop when the request that ends it cannot be sent: the four reads the board
// has nothing for stay with the bus until the pipe is aborted, so an abort lost to a failed
// allocation must not leave them there.
#include "reliability_world.h"

#include "usb/usb_layer.h"
#include "board/board.h"

#include <algorithm>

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

// The reads a stop could not end, as the bus shows them: each pending bulk-in request with
// the request block it carries.
std::vector<const void*> PendingReadBlocks(hosted::usb::Port& port) {
  std::vector<const void*> blocks;
  for (const auto& record : port.Requests()) {
    if (record.kind == hosted::usb::RequestKind::BulkIn && record.status == STATUS_PENDING) {
      blocks.push_back(record.urb);
    }
  }
  return blocks;
}

void LeaveAbortsUnanswered(hosted::usb::Port& port, uint32_t count) {
  for (uint32_t nth = 1; nth <= count; ++nth) {
    port.InjectFault({hosted::usb::RequestKind::AbortPipe, nth,
                      hosted::usb::Fault::Action::NoResponse});
  }
}

// Mended: when a reload's stop could not end the reads (the abort got no answer), the reload
// put a second read on every record over the kept request block: eight reads on the pipe, the
// old blocks leaked, and each old read, when it came back, went on through the new block that
// the new read was using.
TEST_F(StopTest, ReloadLeavesARecordAloneWhileItsReadOutlivedTheStop) {
  const size_t board = AddBoard();
  hosted::DrainDeferredWork();
  hosted::Sleep(1 * kMs);
  hosted::usb::Port& port = machine_->Port(board);
  hosted::dbglog::Clear();
  port.ClearRequests();
  // Both aborts of the reload's stop, the first and the one after the port reset.
  LeaveAbortsUnanswered(port, 2);

  EXPECT_EQ(LoadFirmware(Extension(board)), STATUS_SUCCESS) << LogText();
  hosted::DrainDeferredWork();

  for (ULONG record = 0; record < 4; ++record) {
    EXPECT_EQ(LogCount("r4817: read " + std::to_string(record) +
                       " still outstanding, not started again\n"),
              1u)
        << LogText();
  }
  // The old reads take the board's first ready reports with them as they end; the attempt
  // after the board's restart has four reads of its own.
  EXPECT_EQ(LogCount("[R4817]: firmware downloaded successfully, retries 1\n"), 1u) << LogText();
  EXPECT_EQ(port.Outstanding(1), 4u);
  std::vector<const void*> blocks = PendingReadBlocks(port);
  ASSERT_EQ(blocks.size(), 4u);
  std::sort(blocks.begin(), blocks.end());
  EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end())
      << "two reads on the pipe share one request block";
  // The kept blocks are freed once their reads are back: the unload finds no "allc" left.
  machine_->StopDevice(board);
  EXPECT_EQ(machine_->UnloadDriver(), "");
}

// Mended: with the abort unanswered the stop hung in the deconfiguration behind the reads
// (a hang report), and where it got through it freed the Board, the read buffers and their
// events while the reads were still with the bus. Now the stop resets the port and aborts
// once more, the deconfiguration ends what is left, and a read that outlives even that keeps
// the Board until its completion, which frees it.
TEST_F(StopTest, StopWithReadsOutlivingTheAbortEndsInBoundedTimeAndFreesNothingInUse) {
  using hosted::usb::RequestKind;
  constexpr int64_t kAbort = 500 * kMs;        // abort pipe time-out
  constexpr int64_t kReadWait = 1000 * kMs;    // the stop's wait for one read
  constexpr int64_t kDeconfigure = 500 * kMs;  // deconfiguration time-out
  struct Row {
    const char* name;
    uint32_t unanswered_aborts;
    bool deconfigure_unanswered;
    int64_t stop_time;
    bool kept;  // a read is still with the bus when the stop returns
  } rows[] = {
      // One wait per read, then the port reset and the second abort, which is answered.
      {"first abort unanswered", 1, false, kAbort + 4 * kReadWait, false},
      // The second wait ends with the first read that lets its second pass.
      {"both aborts unanswered", 2, false, 2 * kAbort + 5 * kReadWait, false},
      // The shutdown then waits one second for the reads before it leaves them the Board.
      {"aborts and deconfiguration unanswered", 2, true,
       2 * kAbort + 5 * kReadWait + kDeconfigure + kReadWait, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t board = AddBoard();
    hosted::DrainDeferredWork();
    hosted::usb::Port& port = machine_->Port(board);
    // The times below are the driver's own waits: the bus answers in its gentle order, which
    // adds no time of its own.
    port.SetSchedule(hosted::usb::Schedule{});
    hosted::dbglog::Clear();
    port.ClearRequests();
    LeaveAbortsUnanswered(port, row.unanswered_aborts);
    if (row.deconfigure_unanswered) {
      port.InjectFault({RequestKind::Deconfigure, 1, hosted::usb::Fault::Action::NoResponse});
    }

    machine_->StopDevice(board);
    const int64_t end = hosted::Now();

    std::vector<RequestKind> kinds;
    int64_t start = -1;
    for (const auto& record : port.Requests()) {
      if (record.kind == RequestKind::BulkIn) continue;
      kinds.push_back(record.kind);
      if (start < 0) start = record.time;
    }
    // From the abort on, the time is the driver's waits alone: a read the board answered just
    // before the stop may still be going back on the pipe, which the stop lets through first.
    EXPECT_EQ(end - start, row.stop_time);
    EXPECT_EQ(kinds, (std::vector<RequestKind>{RequestKind::AbortPipe, RequestKind::ResetPipe,
                                               RequestKind::ResetPort, RequestKind::AbortPipe,
                                               RequestKind::ResetPipe, RequestKind::Deconfigure}));
    EXPECT_EQ(LogCount("r4817: reads outlived the abort, resetting port\n"), 1u) << LogText();
    EXPECT_EQ(LogCount("Failed to deconfigure device\n"), row.deconfigure_unanswered ? 1u : 0u);
    EXPECT_EQ(LogCount("r4817: reads still outstanding at shutdown, board kept until they end\n"),
              row.kept ? 1u : 0u)
        << LogText();
    EXPECT_EQ(port.Outstanding(1), row.kept ? 4u : 0u);

    // The bus gives the reads back at last: their completions run on the kept Board, and the
    // last one frees it (the address sanitizer build sees any touch of freed memory).
    port.Unplug();
    hosted::Sleep(1 * kMs);
    hosted::DrainDeferredWork();
    EXPECT_EQ(port.Outstanding(1), 0u);
    EXPECT_EQ(hosted::io::OutstandingIrps(), 0u);
    EXPECT_EQ(machine_->UnloadDriver(), "") << "pool or IRPs left behind";
    machine_ = std::make_unique<Machine>();
  }
}

}  // namespace
}  // namespace reliability_test
