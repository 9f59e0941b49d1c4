// The hosted bus itself, driven with raw IRPs: where and in which order completions run,
// abort, cancel and unplug.
#include "usb_world.h"

#include <functional>

namespace usbtest {
namespace {

// One raw bulk-in read with its own IRP and URB, as a function driver builds it.
struct RawRead {
  PIRP irp = nullptr;
  URB urb{};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(16384);
  int index = 0;
};

struct Completions {
  std::mutex mu;
  std::vector<int> order;
  std::vector<NTSTATUS> status;
  std::vector<USBD_STATUS> urb_status;
  std::vector<KIRQL> irql;
  std::atomic<int> inside{0};
  bool overlapped = false;
  KEVENT all_done;
  size_t expected = 0;
  std::function<void()> after_first;  // called by the first completion, once it is counted
};

Completions* g_completions = nullptr;

NTSTATUS NTAPI RawReadComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* read = static_cast<RawRead*>(context);
  Completions& c = *g_completions;
  if (c.inside.fetch_add(1) != 0) c.overlapped = true;
  bool last;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.order.push_back(read->index);
    c.status.push_back(irp->IoStatus.Status);
    c.urb_status.push_back(read->urb.UrbHeader.Status);
    c.irql.push_back(KeGetCurrentIrql());
    last = c.order.size() == c.expected;
  }
  c.inside.fetch_sub(1);
  if (read->index == 0 && c.after_first) c.after_first();
  if (last) KeSetEvent(&c.all_done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

class BusTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    KeInitializeEvent(&completions_.all_done, NotificationEvent, FALSE);
    g_completions = &completions_;
  }
  void TearDown() override {
    port_.reset();
    hosted::DrainDeferredWork();
    for (auto& read : reads_) {
      if (read->irp != nullptr) IoFreeIrp(read->irp);
    }
    reads_.clear();
    g_completions = nullptr;
    UsbTest::TearDown();
  }

  // Submits n reads on pipe 1 and returns what IoCallDriver answered for each.
  std::vector<NTSTATUS> SubmitReads(int n) {
    completions_.expected += size_t(n);
    KeClearEvent(&completions_.all_done);
    std::vector<NTSTATUS> answers;
    for (int i = 0; i < n; ++i) {
      auto read = std::make_unique<RawRead>();
      read->index = int(reads_.size());
      read->irp = IoAllocateIrp(port_->LowerDevice()->StackSize, FALSE);
      UsbBuildInterruptOrBulkTransferRequest(
          &read->urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
          ext_->interface_info->Pipes[1].PipeHandle, read->buffer.data(), nullptr, 16384,
          USBD_TRANSFER_DIRECTION_IN, nullptr);
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(read->irp);
      next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
      next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
      next->Parameters.Others.Argument1 = &read->urb;
      IoSetCompletionRoutine(read->irp, RawReadComplete, read.get(), TRUE, TRUE, TRUE);
      answers.push_back(IoCallDriver(port_->LowerDevice(), read->irp));
      reads_.push_back(std::move(read));
    }
    return answers;
  }

  void WaitForCompletions() {
    KeWaitForSingleObject(&completions_.all_done, Executive, KernelMode, FALSE, nullptr);
  }

  Completions completions_;
  std::vector<std::unique_ptr<RawRead>> reads_;
};

TEST_F(BusTest, ReadsOfOnePipeCompleteInSubmissionOrderOneAtATimeAtDispatchLevel) {
  PlugAndConfigure();
  std::vector<NTSTATUS> answers = SubmitReads(8);
  EXPECT_EQ(answers, std::vector<NTSTATUS>(8, STATUS_PENDING));
  for (uint8_t b = 0; b < 8; ++b) device_->SendBlock(std::vector<uint8_t>(16384 - b, b));

  WaitForCompletions();

  EXPECT_EQ(completions_.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(completions_.status, std::vector<NTSTATUS>(8, STATUS_SUCCESS));
  EXPECT_EQ(completions_.irql, std::vector<KIRQL>(8, DISPATCH_LEVEL));
  EXPECT_FALSE(completions_.overlapped) << "two completions of one pipe ran at once";
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(reads_[i]->buffer[0], i) << "read " << i << " got block " << i;
    EXPECT_EQ(reads_[i]->urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 16384u - i);
  }
}

TEST_F(BusTest, AbortCompletesEveryPendingReadWithCancelledInOrderBeforeItReturns) {
  PlugAndConfigure();
  SubmitReads(3);

  EXPECT_EQ(AbortPipe(ext_.get(), 1), STATUS_SUCCESS);

  // The abort's own completion follows the reads' on the pipe's processor.
  EXPECT_EQ(completions_.order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(completions_.status, std::vector<NTSTATUS>(3, STATUS_CANCELLED));
  EXPECT_EQ(completions_.urb_status, std::vector<USBD_STATUS>(3, USBD_STATUS_CANCELED));
  EXPECT_EQ(completions_.irql, std::vector<KIRQL>(3, DISPATCH_LEVEL));
  EXPECT_EQ(port_->Outstanding(1), 0u);
  EXPECT_EQ(Elapsed(), 0);
}

// The platform resets only a pipe whose transfers have all been cancelled.
TEST_F(BusTest, PipeResetWhileReadsAreQueuedFailsBusyAndSucceedsAfterTheAbort) {
  PlugAndConfigure();
  SubmitReads(2);

  EXPECT_EQ(ResetPipe(ext_.get(), 1), STATUS_UNSUCCESSFUL);
  std::vector<hosted::usb::RequestRecord> resets;
  for (const auto& record : port_->Requests()) {
    if (record.kind == RequestKind::ResetPipe) resets.push_back(record);
  }
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].urb_status, USBD_STATUS(0x80000400L)) << "USBD_STATUS_ERROR_BUSY";
  EXPECT_EQ(port_->Outstanding(1), 2u) << "the refused reset cancelled nothing";

  EXPECT_EQ(AbortPipe(ext_.get(), 1), STATUS_SUCCESS);
  WaitForCompletions();
  EXPECT_EQ(ResetPipe(ext_.get(), 1), STATUS_SUCCESS);
}

// The bus driver takes a pipe reset at PASSIVE_LEVEL only.
TEST_F(BusTest, PipeResetAbovePassiveLevelIsABugCheck) {
  PlugAndConfigure();
  _URB_PIPE_REQUEST request;
  RtlZeroMemory(&request, sizeof(request));
  request.Hdr.Length = sizeof(request);
  request.Hdr.Function = URB_FUNCTION_RESET_PIPE;
  request.PipeHandle = ext_->interface_info->Pipes[1].PipeHandle;
  PIRP irp = IoAllocateIrp(port_->LowerDevice()->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = &request;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  std::string report =
      hosted::testing::ExpectBugCheck([&] { (void)IoCallDriver(port_->LowerDevice(), irp); });
  KeLowerIrql(old);
  EXPECT_NE(report.find("ResetPipe sent at IRQL 2; the bus driver takes it at PASSIVE_LEVEL only"),
            std::string::npos)
      << report;
  // The bus stopped before it took the IRP: it comes back to us for the next test's sake.
  irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  IoFreeIrp(irp);
}

// With a seed that fails at once whatever fails on arrival, a read on a disabled port
// completes inside IoCallDriver, on the caller's thread at the caller's IRQL.
TEST_F(BusTest, ReadRefusedOnArrivalCompletesInsideTheCallAtTheCallersIrql) {
  PlugAndConfigure();
  port_->SetSchedule({.seed = 7, .fail_inline_percent = 100});
  port_->SetPortEnabled(false);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  std::vector<NTSTATUS> answers = SubmitReads(1);
  const size_t completed_inside = completions_.order.size();
  KeLowerIrql(old);
  EXPECT_EQ(answers, std::vector<NTSTATUS>{STATUS_UNSUCCESSFUL});
  EXPECT_EQ(completed_inside, 1u) << "the completion ran before IoCallDriver returned";
  EXPECT_EQ(completions_.irql, std::vector<KIRQL>{DISPATCH_LEVEL});
  EXPECT_EQ(completions_.urb_status, std::vector<USBD_STATUS>{USBD_STATUS_DEV_NOT_RESPONDING});
}

// A read sent at DISPATCH_LEVEL (a completion routine reading again) may complete inside
// IoCallDriver, its completion nested in the call, but only when it is next in its pipe's
// order: a read behind another still pending pends, and the pipe's order holds.
TEST_F(BusTest, ReadAtDispatchLevelCompletesInsideTheCallOnlyWhenNextInItsPipesOrder) {
  PlugAndConfigure();
  port_->SetSchedule({.seed = 7, .complete_inline_percent = 100});
  device_->SendBlock(std::vector<uint8_t>(16384, 1));
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  std::vector<NTSTATUS> first = SubmitReads(1);
  const size_t completed_inside = completions_.order.size();
  // Nothing to read: the bus gives up its spin and the read pends; the next one waits
  // behind it.
  std::vector<NTSTATUS> later = SubmitReads(2);
  KeLowerIrql(old);
  EXPECT_EQ(first, std::vector<NTSTATUS>{STATUS_SUCCESS});
  EXPECT_EQ(completed_inside, 1u) << "the completion ran before IoCallDriver returned";
  EXPECT_EQ(later, std::vector<NTSTATUS>(2, STATUS_PENDING));

  device_->SendBlock(std::vector<uint8_t>(16384, 2));
  device_->SendBlock(std::vector<uint8_t>(16384, 3));
  WaitForCompletions();
  EXPECT_EQ(completions_.order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(completions_.irql, std::vector<KIRQL>(3, DISPATCH_LEVEL));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reads_[i]->buffer[0], i + 1) << "read " << i;
}

// The first read's completion reads again while the second read has data: the new read
// is not next in the pipe's order, so it pends, and the second read's completion runs
// before it.
TEST_F(BusTest, ReadAgainFromACompletionDoesNotOvertakeTheReadsBeforeIt) {
  PlugAndConfigure();
  port_->SetSchedule({.seed = 7, .complete_inline_percent = 100});
  std::vector<NTSTATUS> again;
  completions_.after_first = [&] { again = SubmitReads(1); };
  SubmitReads(2);
  for (uint8_t b = 1; b <= 3; ++b) device_->SendBlock(std::vector<uint8_t>(16384, b));

  WaitForCompletions();

  EXPECT_EQ(again, std::vector<NTSTATUS>{STATUS_PENDING});
  EXPECT_EQ(completions_.order, (std::vector<int>{0, 1, 2}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reads_[i]->buffer[0], i + 1) << "read " << i;
}

// A controller that fails a short bulk-in without USBD_SHORT_TRANSFER_OK halts the pipe: the
// read that ended short fails with the bytes it carried, the read behind it finds the pipe
// halted.
TEST_F(BusTest, ShortReadWithoutTheShortTransferFlagMayFailAndHaltThePipe) {
  PlugAndConfigure();
  port_->SetSchedule({.seed = 7, .complete_inline_percent = 0, .short_fails_percent = 100});
  SubmitReads(2);
  device_->SendBlock(std::vector<uint8_t>(100, 1));

  WaitForCompletions();

  EXPECT_EQ(completions_.status, std::vector<NTSTATUS>(2, STATUS_UNSUCCESSFUL));
  EXPECT_EQ(completions_.urb_status,
            (std::vector<USBD_STATUS>{USBD_STATUS(0xC0000009L), USBD_STATUS_ENDPOINT_HALTED}))
      << "USBD_STATUS_DATA_UNDERRUN, then the halted pipe";
  EXPECT_EQ(reads_[0]->urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
  EXPECT_EQ(reads_[0]->buffer[99], 1);
}

// An abort may be answered before the reads it cancels have completed.
TEST_F(BusTest, AbortMayCompleteBeforeTheReadsItCancels) {
  PlugAndConfigure();
  port_->SetSchedule({.seed = 7, .complete_inline_percent = 0, .abort_first_percent = 100});
  SubmitReads(3);

  EXPECT_EQ(AbortPipe(ext_.get(), 1), STATUS_SUCCESS);
  WaitForCompletions();
  EXPECT_EQ(completions_.order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(completions_.status, std::vector<NTSTATUS>(3, STATUS_CANCELLED));
  std::vector<hosted::usb::RequestRecord> all = port_->Requests();
  EXPECT_EQ(all.back().kind, RequestKind::AbortPipe);
}

TEST_F(BusTest, CancelOfAPendingTransferCompletesItWithCancelled) {
  PlugAndConfigure();
  SubmitReads(2);
  // The first read is running in the device, the second waits in the pipe's queue.
  EXPECT_TRUE(IoCancelIrp(reads_[1]->irp));
  EXPECT_TRUE(IoCancelIrp(reads_[0]->irp));

  WaitForCompletions();

  EXPECT_EQ(completions_.status, std::vector<NTSTATUS>(2, STATUS_CANCELLED));
  EXPECT_EQ(completions_.urb_status, std::vector<USBD_STATUS>(2, USBD_STATUS_CANCELED));
  // The pipe stays usable.
  SubmitReads(1);
  device_->SendBlock(std::vector<uint8_t>(16384, 7));
  WaitForCompletions();
  EXPECT_EQ(completions_.status.back(), STATUS_SUCCESS);
  EXPECT_EQ(reads_[2]->buffer[0], 7);
}

TEST_F(BusTest, UnplugEndsPendingAndLaterRequestsWithDeviceNotConnected) {
  PlugAndConfigure();
  SubmitReads(2);

  port_->Unplug();
  WaitForCompletions();
  SubmitReads(1);
  WaitForCompletions();

  EXPECT_EQ(completions_.status, std::vector<NTSTATUS>(3, STATUS_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(completions_.urb_status, std::vector<USBD_STATUS>(3, USBD_STATUS_DEVICE_GONE));
  EXPECT_EQ(completions_.irql, std::vector<KIRQL>(3, DISPATCH_LEVEL));

  // The driver learns it from its next request and refuses from then on.
  EXPECT_EQ(ResetPipe(ext_.get(), 1), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(ReadShared(&ext_->connected), 0u);
  std::vector<uint8_t> data(2);
  EXPECT_EQ(VendorRequestTransfer(0x30, 0, 0, data.data(), 2, 0, ext_.get()), 4);
  EXPECT_EQ(GetPortStatus(ext_.get()), 0u) << "the port request fails on a gone device";
  EXPECT_EQ(Elapsed(), 0);
}

TEST_F(BusTest, PortStatusReportsConnectedAndEnabledBits) {
  PlugAndConfigure();
  EXPECT_EQ(GetPortStatus(ext_.get()), ULONG(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));
  port_->SetPortEnabled(false);
  EXPECT_EQ(GetPortStatus(ext_.get()), ULONG(USBD_PORT_CONNECTED));
  ResetPort(ext_.get());
  EXPECT_EQ(device_->port_resets, 1);
  EXPECT_EQ(GetPortStatus(ext_.get()), ULONG(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));
  auto r = port_->Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2].ioctl, ULONG(IOCTL_INTERNAL_USB_RESET_PORT));
  EXPECT_EQ(r[0].ioctl, ULONG(IOCTL_INTERNAL_USB_GET_PORT_STATUS));
}

TEST_F(BusTest, InjectedFaultsHitTheNthRequestOfTheirKind) {
  PlugAndConfigure();
  port_->InjectFault({RequestKind::BulkOut, 2, hosted::usb::Fault::Action::Stall});
  std::vector<uint8_t> block(512);
  EXPECT_EQ(DownloadBuffer(ext_.get(), block.data(), 512), 0);
  EXPECT_EQ(DownloadBuffer(ext_.get(), block.data(), 512), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(DownloadBuffer(ext_.get(), block.data(), 512), 0) << "the recovery cleared the stall";
  auto r = port_->Requests();
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[1].urb_status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(device_->out_endpoints.size(), 2u) << "the stalled write never reached the device";
}

}  // namespace
}  // namespace usbtest
