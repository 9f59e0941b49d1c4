// The bulk-in read loop on the hosted bus with the simulated board: failed reads recovered on
// the critical work queue, the limit of ten consecutive failures, stops that meet a queued
// recovery or a read being put back, a recovery that cannot get its work item, an unplugged
// board, and a read that ends short.
#include "stream_world.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "lower_device.h"

namespace acquisition_test {
namespace {

using hosted::usb::Fault;
using hosted::usb::RequestKind;
using ReadLoop = StreamWorld;
using Strings = std::vector<std::string>;

constexpr char kTooManyErrors[] = "[RecoverFromError]: too many errors. Stopping pipe\n";

std::vector<RequestKind> MaintenanceKinds(const std::vector<hosted::usb::RequestRecord>& records) {
  std::vector<RequestKind> kinds;
  for (const auto& record : records) {
    if (record.kind != RequestKind::BulkIn && record.kind != RequestKind::BulkOut) {
      kinds.push_back(record.kind);
    }
  }
  return kinds;
}

TEST_F(ReadLoop, NineFailuresThenASuccessLeaveTheRecordReadingWithErrorsBackAtZero) {
  StopAllReads();
  for (uint32_t n = 1; n <= 9; ++n) port_->InjectFault({RequestKind::BulkIn, n, Fault::Action::Fail});
  const int64_t start = hosted::Now();
  StartRecord(2);
  hosted::Sleep(10 * kMs);
  EXPECT_EQ(Record(2)->errors, 9u);
  EXPECT_EQ(ReadShared(&Record(2)->active), 1u);
  EXPECT_FALSE(Signalled(Record(2)->done));
  EXPECT_EQ(LogCount("pipe error\n"), 9u);
  EXPECT_EQ(LogCount("pipe error,not cancelled\n"), 9u);
  EXPECT_EQ(LogCount(kTooManyErrors), 0u);

  // The board answers a status request: the tenth read brings a block.
  ASSERT_EQ(SendCommand(1, CMD_GET_STATUS), STATUS_SUCCESS);
  hosted::Sleep(10 * kMs);
  EXPECT_EQ(Record(2)->errors, 0u);
  EXPECT_EQ(ReadShared(&Record(2)->active), 1u);
  EXPECT_FALSE(Signalled(Record(2)->done));
  EXPECT_TRUE(Signalled(&device_.status_events[2])) << "slot 1's status reached channel 2";

  std::vector<hosted::usb::RequestRecord> reads = Requests(RequestKind::BulkIn);
  ASSERT_EQ(reads.size(), 11u) << "nine failed, one answered, one waiting";
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(reads[i].status, STATUS_UNSUCCESSFUL) << "read " << i;
    EXPECT_EQ(reads[i].time, start) << "recovery costs no time when the bus answers at once";
  }
  EXPECT_EQ(reads[9].status, STATUS_SUCCESS);
  EXPECT_EQ(reads[10].status, STATUS_PENDING);
  // Every recovery looks at the port (enabled) and resets the bulk-in pipe only.
  std::vector<RequestKind> expected;
  for (int i = 0; i < 9; ++i) {
    expected.push_back(RequestKind::GetPortStatus);
    expected.push_back(RequestKind::ResetPipe);
  }
  std::vector<RequestKind> kinds = MaintenanceKinds(port_->Requests());
  EXPECT_EQ(kinds, expected);
}

// Whether the bus answers each abort before the reads it cancels (they come back after the
// recovery's abort returned) or after them.
class ReadLoopAbortOrder : public StreamWorld, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadLoopAbortOrder, TenFailuresInARowEndThatRecordOnlyAndTheOtherThreeKeepReading) {
  StopAllReads();
  if (GetParam()) {
    hosted::usb::Schedule schedule;
    schedule.seed = 1;
    schedule.fail_inline_percent = 0;
    schedule.complete_inline_percent = 0;
    schedule.abort_first_percent = 100;
    schedule.short_fails_percent = 0;
    port_->SetSchedule(schedule);
  }
  // Record 2's reads go to a pipe the bus does not know: each one fails at once, and no
  // pipe reset can mend it. It starts last, so that its first recovery finds the other three
  // reads queued.
  static int bogus_pipe;
  USBD_PIPE_HANDLE good_pipe = Record(2)->pipe;
  Record(2)->pipe = &bogus_pipe;
  const int64_t start = hosted::Now();
  StartRecord(0);
  StartRecord(1);
  StartRecord(3);
  StartRecord(2);
  hosted::Sleep(10 * kMs);

  EXPECT_EQ(LogCount(kTooManyErrors), 1u);
  EXPECT_EQ(LogCount("pipe error\n"), 10u);
  EXPECT_EQ(Record(2)->errors, 10u);
  EXPECT_TRUE(Signalled(Record(2)->done));
  EXPECT_EQ(Record(2)->work_item, nullptr);
  std::vector<hosted::usb::RequestRecord> failed;
  for (const auto& read : Requests(RequestKind::BulkIn)) {
    if (read.pipe == -1) failed.push_back(read);
  }
  ASSERT_EQ(failed.size(), 10u) << "ten reads, then no more";
  for (const auto& read : failed) {
    EXPECT_EQ(read.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(read.time, start);
  }
  // The other three reads are queued on pipe 1, so the bus refuses each recovery's pipe
  // reset; the recovery aborts the pipe, resets it and puts the three aborted reads back.
  std::vector<hosted::usb::RequestRecord> resets = Requests(RequestKind::ResetPipe);
  ASSERT_EQ(resets.size(), 20u);
  for (size_t i = 0; i < resets.size(); ++i) {
    EXPECT_EQ(resets[i].status, i % 2 == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS) << "reset " << i;
  }
  EXPECT_EQ(Requests(RequestKind::AbortPipe).size(), 10u);
  EXPECT_EQ(LogCount("[RecoverFromError]: pipe reset refused, aborting pipe 1\n"), 10u);
  for (ULONG k : {0u, 1u, 3u}) {
    EXPECT_EQ(Record(k)->errors, 0u) << "record " << k;
    EXPECT_EQ(ReadShared(&Record(k)->active), 1u) << "record " << k;
    EXPECT_FALSE(Signalled(Record(k)->done)) << "record " << k;
  }
  EXPECT_EQ(port_->Outstanding(1), 3u);

  // The three carry the whole stream: every frame slot 1 sends is completed.
  ASSERT_NO_FATAL_FAILURE(ExpectSlotOneStreamsWhole());
  EXPECT_EQ(LogCount(kTooManyErrors), 1u);
  Record(2)->pipe = good_pipe;
}

// ReadStream starts the four records while the first one's reads fail at once: its recoveries
// run beside the start. A read started while a recovery holds the pipe is left to that
// recovery, so no reset after an abort finds a read on the pipe and no recovery waits.
TEST_F(ReadLoop, ReadsStartedBesideARecoveryAreLeftToItAndNothingWaits) {
  StopAllReads();
  static int bogus_pipe;
  USBD_PIPE_HANDLE good_pipe = Record(0)->pipe;
  Record(0)->pipe = &bogus_pipe;
  const int64_t start = hosted::Now();
  EXPECT_EQ(ReadStream(&device_), 0);
  hosted::Sleep(10 * kMs);

  EXPECT_EQ(LogCount(kTooManyErrors), 1u);
  EXPECT_EQ(Record(0)->errors, 10u);
  for (const auto& read : Requests(RequestKind::BulkIn)) {
    if (read.pipe == -1) EXPECT_EQ(read.time, start);
  }
  std::vector<hosted::usb::RequestRecord> requests = port_->Requests();
  for (size_t i = 1; i < requests.size(); ++i) {
    if (requests[i].kind == RequestKind::ResetPipe &&
        requests[i - 1].kind == RequestKind::AbortPipe) {
      EXPECT_EQ(requests[i].status, STATUS_SUCCESS) << "reset " << requests[i].sequence;
    }
  }
  for (ULONG k : {1u, 2u, 3u}) {
    EXPECT_EQ(ReadShared(&Record(k)->active), 1u) << "record " << k;
    EXPECT_FALSE(Signalled(Record(k)->done)) << "record " << k;
  }
  EXPECT_EQ(port_->Outstanding(1), 3u);
  Record(0)->pipe = good_pipe;
}

// Either way the recoveries cost no time: a recovery waits for the cancelled reads to come
// back, not for a polling interval.
INSTANTIATE_TEST_SUITE_P(, ReadLoopAbortOrder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AbortAnsweredFirst" : "AbortAnsweredLast";
                         });

struct Gate {
  KEVENT open;
  PIO_WORKITEM item;
};

// Holds the critical work queue until the test opens the gate.
VOID NTAPI HoldWorkQueue(PDEVICE_OBJECT, PVOID context) {
  Gate* gate = static_cast<Gate*>(context);
  KeWaitForSingleObject(&gate->open, Executive, KernelMode, FALSE, nullptr);
  IoFreeWorkItem(gate->item);
}

TEST_F(ReadLoop, RecordStoppedWhileItsRecoveryIsQueuedIsNotReadAgainAndTheStopDoesNotWait) {
  StopAllReads();
  Gate gate;
  KeInitializeEvent(&gate.open, NotificationEvent, FALSE);
  gate.item = IoAllocateWorkItem(&functional_device_);
  ASSERT_NE(gate.item, nullptr);
  IoQueueWorkItem(gate.item, HoldWorkQueue, CriticalWorkQueue, &gate);
  port_->InjectFault({RequestKind::BulkIn, 1, Fault::Action::Fail});
  StartRecord(2);
  hosted::Sleep(1 * kMs);
  ASSERT_NE(Record(2)->work_item, nullptr) << "the recovery waits behind the held queue";
  ASSERT_NE(Record(2)->failed_request, nullptr);

  int64_t stop_began = 0, stop_ended = 0;
  hosted::Thread stopper("stop", [&] {
    stop_began = hosted::Now();
    StopReadPipe(&device_);
    stop_ended = hosted::Now();
  });
  hosted::Sleep(5 * kMs);
  KeSetEvent(&gate.open, IO_NO_INCREMENT, FALSE);
  stopper.Join();

  EXPECT_EQ(stop_ended - stop_began, 5 * kMs) << "the stop ended when the recovery ran";
  EXPECT_EQ(Requests(RequestKind::BulkIn).size(), 1u) << "a stopped record is not read again";
  EXPECT_TRUE(Signalled(Record(2)->done));
  EXPECT_EQ(Record(2)->work_item, nullptr);
  EXPECT_EQ(Record(2)->failed_request, nullptr);
  EXPECT_EQ(Record(2)->urb, nullptr) << "the stop freed the request block of an ended read";
  EXPECT_EQ(LogCount(kTooManyErrors), 0u);
  EXPECT_EQ(LogCount("r4817: stopping read pipe\n"), 1u);
}

// A device between the driver and the bus that holds the n-th bulk-in read put on the pipe
// after Arm(), as a slow processor would between the completion's (or the recovery's) look at
// `active` and its submission. It signals `holding` and lets the read go once the bus has
// served a pipe abort that came after it, or after 100 ms of real time when no abort comes
// (a stop that waits for this very read before it aborts).
class HoldingLowerDevice {
 public:
  explicit HoldingLowerDevice(hosted::usb::Port& port) : port_(port) {
    std::memset(&driver_, 0, sizeof(driver_));
    std::memset(&device_, 0, sizeof(device_));
    hosted::usb::InitLowerDevice(&driver_, &device_, &Dispatch, this);
    KeInitializeEvent(&holding, NotificationEvent, FALSE);
  }
  PDEVICE_OBJECT Device() { return &device_; }
  void Arm(int nth) { countdown_ = nth; }

  KEVENT holding;

 private:
  static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* self = static_cast<HoldingLowerDevice*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
        urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
        (urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0 &&
        self->countdown_.fetch_sub(1) == 1) {
      self->Hold();
    }
    PDEVICE_OBJECT bus = self->port_.LowerDevice();
    return bus->DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL](bus, irp);
  }

  void Hold() {
    const size_t seen = port_.Requests().size();
    KeSetEvent(&holding, IO_NO_INCREMENT, FALSE);
    for (int ms = 0; ms < 100; ++ms) {
      std::vector<hosted::usb::RequestRecord> requests = port_.Requests();
      for (size_t i = seen; i < requests.size(); ++i) {
        if (requests[i].kind == RequestKind::AbortPipe && requests[i].status != STATUS_PENDING) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  hosted::usb::Port& port_;
  DRIVER_OBJECT driver_;
  DEVICE_OBJECT device_;
  std::atomic<int> countdown_{0};
};

struct LateReadCase {
  const char* name;
  bool failed_first;  // the put-back read fails and the recovery puts the next one back
};

class LateRead : public StreamWorld, public ::testing::WithParamInterface<LateReadCase> {};

TEST_P(LateRead, StopThatMeetsAReadBeingPutBackEndsIt) {
  StopAllReads();
  StartRecord(2);
  HoldingLowerDevice holder(*port_);
  device_.lower_device = holder.Device();
  if (GetParam().failed_first) port_->InjectFault({RequestKind::BulkIn, 1, Fault::Action::Fail});
  holder.Arm(GetParam().failed_first ? 2 : 1);
  int64_t stop_began = 0, stop_ended = 0;
  hosted::Thread stopper("stop", [&] {
    KeWaitForSingleObject(&holder.holding, Executive, KernelMode, FALSE, nullptr);
    stop_began = hosted::Now();
    StopReadPipe(&device_);
    stop_ended = hosted::Now();
  });
  // The board's answer completes the read, and the record puts its next read back (when that
  // one fails, the recovery puts the one after it back).
  EXPECT_EQ(SendCommand(1, CMD_GET_STATUS), STATUS_SUCCESS);
  stopper.Join();
  hosted::DrainDeferredWork();
  device_.lower_device = port_->LowerDevice();

  EXPECT_LT(stop_ended - stop_began, 1000 * kMs) << "no read was left for the stop to wait on";
  EXPECT_EQ(port_->Outstanding(1), 0u);
  EXPECT_TRUE(Signalled(Record(2)->done));
  EXPECT_EQ(Record(2)->urb, nullptr);
  EXPECT_EQ(LogCount("r4817: read 2 still outstanding, request block kept\n"), 0u);
  if (GetParam().failed_first) EXPECT_EQ(LogCount("pipe error,not cancelled\n"), 1u);
}

const LateReadCase kLateReads[] = {{"ByTheCompletion", false}, {"ByTheRecovery", true}};
INSTANTIATE_TEST_SUITE_P(PutBack, LateRead, ::testing::ValuesIn(kLateReads),
                         [](const ::testing::TestParamInfo<LateReadCase>& info) {
                           return std::string(info.param.name);
                         });

// The design took the work item for granted; without one the failed read would be lost with
// its IRP and its remove-lock reference, and the stop would wait for a loop that is gone.
TEST_F(ReadLoop, FailedReadWithoutAWorkItemEndsItsRecordCleanly) {
  StopAllReads();
  port_->InjectFault({RequestKind::BulkIn, 1, Fault::Action::Fail});
  hosted::verifier::FailWorkItemAllocation(1);
  StartRecord(2);
  hosted::Sleep(1 * kMs);
  EXPECT_EQ(Log(), (Strings{"pipe error\n", "pipe error,not cancelled\n",
                            "[ReadPipeComplete]: no work item for recovery. Stopping pipe\n"}));
  EXPECT_TRUE(Signalled(Record(2)->done));
  EXPECT_EQ(Record(2)->errors, 1u);
  EXPECT_EQ(Record(2)->work_item, nullptr);
  EXPECT_EQ(Record(2)->failed_request, nullptr);
  EXPECT_EQ(Requests(RequestKind::BulkIn).size(), 1u);
  EXPECT_TRUE(Requests(RequestKind::ResetPipe).empty());
  // The stop finds the loop ended and does not wait for it.
  const int64_t before = hosted::Now();
  StopReadPipe(&device_);
  EXPECT_EQ(hosted::Now(), before);
}

TEST_F(ReadLoop, UnpluggedBoardEndsEveryReadWithoutRecovery) {
  ASSERT_EQ(port_->Outstanding(1), 4u);
  port_->Unplug();
  hosted::Sleep(1 * kMs);
  EXPECT_EQ(LogCount("IRP cancelled ReadPipee"), 4u);
  EXPECT_EQ(LogCount("pipe error\n"), 0u);
  for (ULONG k = 0; k < 4; ++k) {
    EXPECT_TRUE(Signalled(Record(k)->done)) << "record " << k;
    EXPECT_EQ(Record(k)->errors, 0u) << "record " << k;
  }
}

// A read that ends short carries only part of its block and the next read brings the rest:
// each is parsed only as far as it went, so the frame they belong to is whole and no byte of
// an earlier block stands in for what did not come.
TEST_F(ReadLoop, ShortReadIsParsedOnlyAsFarAsItWentAndTheFrameStaysWhole) {
  ChannelMode mode;
  ASSERT_EQ(GetChannelMode(board(), 0, &mode), 0);
  mode.scale = 3;  // 320x240: ten blocks a frame
  mode.restart = 1;
  ASSERT_EQ(SetMode(board(), 0, &mode), STATUS_SUCCESS);
  uint64_t pin_token = 0;
  board()->pins[3] = &pin_token;
  ASSERT_EQ(StartAcquire(board(), 0), 0);
  // The third read from now falls inside the first frame.
  board_->EndBulkInShort(3, 5);
  hosted::Sleep(200 * kMs);
  ASSERT_EQ(SendCommand(3, CMD_STOP), STATUS_SUCCESS);
  hosted::Sleep(100 * kMs);

  std::vector<ULONG> transferred;
  for (const hosted::usb::RequestRecord& record : Requests(RequestKind::BulkIn)) {
    if (record.status == STATUS_SUCCESS && record.transferred != 16384) {
      transferred.push_back(record.transferred);
    }
  }
  EXPECT_EQ(transferred, (std::vector<ULONG>{5 * 512, 16384 - 5 * 512}));
  std::vector<uint32_t> sent = board_->SentFrameNumbers(3);
  ASSERT_GE(sent.size(), 3u);
  const sim::wire::Mode wire_mode = board_->SlotMode(3);
  ULONG image_bytes = 0;
  ULONG number = 0;
  size_t delivered = 0;
  for (LONG index; (index = TakeFrame(board(), 0, &image_bytes, &number)) >= 0;) {
    SCOPED_TRACE("frame " + std::to_string(number));
    ASSERT_EQ(number, delivered + 1);
    std::vector<uint8_t> expected = sim::FrameImage(
        wire_mode, sim::PictureInfo{0, 3, sent[number - 1], sim::ControlsOfMode(wire_mode)});
    ASSERT_EQ(image_bytes, expected.size());
    EXPECT_EQ(std::memcmp(GetFrameData(board(), 0, index), expected.data(), expected.size()), 0);
    ASSERT_EQ(ReleaseFrame(board(), 0, index), 0);
    delivered++;
  }
  EXPECT_EQ(delivered, sent.size()) << "every frame the board sent was completed";
  EXPECT_EQ(LogCount("bad payload\n"), 0u);
  board()->pins[3] = nullptr;
}

namespace rough {

// A bus that fails at once, inside IoCallDriver, every request whose failure it knows on
// arrival; everything else pends as usual.
hosted::usb::Schedule FailAtOnce() {
  hosted::usb::Schedule schedule;
  schedule.seed = 1;
  schedule.fail_inline_percent = 100;
  schedule.complete_inline_percent = 0;
  schedule.abort_first_percent = 0;
  return schedule;
}

struct ReadsState {
  size_t outstanding;
  size_t active;
  size_t ended;
};

ReadsState StateOf(hosted::usb::Port& port, Board* board) {
  ReadsState state{port.Outstanding(1), 0, 0};
  for (PipeTransfer& t : board->in_transfers) {
    if (ReadShared(&t.active)) ++state.active;
    if (KeReadStateEvent(t.done)) ++state.ended;
  }
  return state;
}

}  // namespace rough

// The bus fails the read put back after a block inside the call: the completion routine has
// run for it by then (error counted, recovery queued), so the resubmitting completion must not
// also report it and end the loop. Four reads stay on the pipe and nothing is reported twice.
TEST_F(ReadLoop, ReadTheBusFailsInsideTheCallIsLeftToItsCompletion) {
  ASSERT_EQ(port_->Outstanding(1), 4u);
  port_->SetSchedule(rough::FailAtOnce());
  port_->InjectFault({RequestKind::BulkIn, 1, Fault::Action::Fail});
  ASSERT_EQ(SendCommand(1, CMD_GET_STATUS), STATUS_SUCCESS);
  hosted::Sleep(10 * kMs);

  std::vector<hosted::usb::RequestRecord> reads = Requests(RequestKind::BulkIn);
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0].status, STATUS_UNSUCCESSFUL) << "the put-back read, failed on arrival";
  EXPECT_EQ(reads[0].urb_status, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(LogCount("pipe error,not cancelled\n"), 1u);
  EXPECT_EQ(LogCount("!!!!!!callusbd failed c0000001!!!!!!!!!!!\n"), 0u);
  rough::ReadsState state = rough::StateOf(*port_, board());
  EXPECT_EQ(state.outstanding, 4u) << "the recovery put the failed read back";
  EXPECT_EQ(state.active, 4u);
  EXPECT_EQ(state.ended, 0u) << "no loop is declared ended while its read is recovered";
  for (PipeTransfer& t : board()->in_transfers) {
    EXPECT_EQ(t.work_item, nullptr);
    EXPECT_EQ(t.failed_request, nullptr);
  }
  // A stop now waits for all four reads and frees every request block.
  StopReadPipe(&device_);
  hosted::DrainDeferredWork();
  EXPECT_EQ(port_->Outstanding(1), 0u);
  for (PipeTransfer& t : board()->in_transfers) {
    EXPECT_EQ(t.urb, nullptr);
    EXPECT_TRUE(Signalled(t.done));
  }
  EXPECT_EQ(LogCount("r4817: read 0 still outstanding, request block kept\n"), 0u);
}

// A read fails while the hub port has dropped off; the recovery aborts pipe 1 before it resets
// the port. The abort ends the other three records' reads too: the recovery puts them back,
// so four reads stay on the pipe and every slot's stream still flows.
TEST_F(ReadLoop, RecoveryThatAbortsThePipePutsEveryAbortedReadBack) {
  ASSERT_EQ(port_->Outstanding(1), 4u);
  port_->SetSchedule(rough::FailAtOnce());
  // The board's answer completes one read; as its put-back read arrives the port drops off:
  // that read fails on arrival, the three queued before it wait for the port.
  port_->InjectFault({RequestKind::BulkIn, 1, Fault::Action::DropPort});
  ASSERT_EQ(SendCommand(1, CMD_GET_STATUS), STATUS_SUCCESS);
  hosted::Sleep(10 * kMs);

  EXPECT_TRUE(port_->PortEnabled()) << "the recovery reset the port";
  EXPECT_EQ(LogCount("pipe error,not cancelled\n"), 1u);
  EXPECT_EQ(LogCount("IRP cancelled ReadPipee"), 3u) << "the abort ended the other three reads";
  EXPECT_EQ(LogCount("[RecoverFromError]: restarting read 0 after pipe abort\n") +
                LogCount("[RecoverFromError]: restarting read 1 after pipe abort\n") +
                LogCount("[RecoverFromError]: restarting read 2 after pipe abort\n") +
                LogCount("[RecoverFromError]: restarting read 3 after pipe abort\n"),
            3u);
  std::vector<RequestKind> expected{RequestKind::GetPortStatus, RequestKind::AbortPipe,
                                    RequestKind::ResetPort, RequestKind::ResetPipe};
  std::vector<RequestKind> kinds;
  for (RequestKind kind : MaintenanceKinds(port_->Requests())) {
    if (kind != RequestKind::BulkOut) kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, expected);
  rough::ReadsState state = rough::StateOf(*port_, board());
  EXPECT_EQ(state.outstanding, 4u);
  EXPECT_EQ(state.active, 4u);
  EXPECT_EQ(state.ended, 0u);

  // All four carry the stream again: every frame slot 1 sends is completed.
  ASSERT_NO_FATAL_FAILURE(ExpectSlotOneStreamsWhole());
  EXPECT_EQ(port_->Outstanding(1), 4u);
}

}  // namespace
}  // namespace acquisition_test
