// The bulk-in read loop on the hosted bus with the simulated board: failed reads recovered on
// the critical work queue, the limit of ten consecutive failures, stops that meet a queued
// recovery or a read being put back, a recovery that cannot get its work item, and an
// unplugged board.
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

TEST_F(ReadLoop, TenFailuresInARowEndThatRecordOnlyAndTheOtherThreeKeepReading) {
  StopAllReads();
  // Record 2's reads go to a pipe the bus does not know: each one fails at once, and no
  // pipe reset can mend it.
  static int bogus_pipe;
  USBD_PIPE_HANDLE good_pipe = Record(2)->pipe;
  Record(2)->pipe = &bogus_pipe;
  const int64_t start = hosted::Now();
  StartRecord(0);
  StartRecord(1);
  StartRecord(2);
  StartRecord(3);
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
  EXPECT_EQ(Requests(RequestKind::ResetPipe).size(), 10u);
  for (ULONG k : {0u, 1u, 3u}) {
    EXPECT_EQ(Record(k)->errors, 0u) << "record " << k;
    EXPECT_EQ(ReadShared(&Record(k)->active), 1u) << "record " << k;
    EXPECT_FALSE(Signalled(Record(k)->done)) << "record " << k;
  }
  EXPECT_EQ(port_->Outstanding(1), 3u);

  // The three carry the whole stream: every frame slot 1 sends is completed.
  ASSERT_EQ(StartAcquire(board(), 2), 0);
  hosted::Sleep(500 * kMs);
  ASSERT_EQ(SendCommand(1, CMD_STOP), STATUS_SUCCESS);
  hosted::Sleep(100 * kMs);
  sim::SlotCounters sent = board_->GetSlotCounters(1);
  EXPECT_GE(sent.sent, 10u);
  EXPECT_EQ(board()->frame_number[1], sent.sent);
  EXPECT_EQ(LogCount(kTooManyErrors), 1u);
  Record(2)->pipe = good_pipe;
}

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

}  // namespace
}  // namespace acquisition_test
