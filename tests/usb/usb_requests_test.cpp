// The driver's USB request layer against a scripted device: configuration, pipe and port
// maintenance, vendor requests, bulk writes and their time-out, and the read loop's start and
// stop.
#include "usb_world.h"

namespace usbtest {
namespace {

// The default device is high speed with 512-byte packets. Configuration reads the device
// descriptor (18 bytes), the 9-byte configuration header and then the full 32-byte configuration
// whose total the header gives, and only then selects it. It does all of this with no log output
// and no virtual time spent.
TEST_F(UsbTest, ConfigurationTakesPipesZeroAndOneWithTheirPacketSizes) {
  Plug();
  ASSERT_EQ(InitUsbDevice(ext_.get()), 0);

  // The interface record the driver keeps after selection follows the descriptor's endpoint order:
  // endpoint 0x01 (bulk out) is pipe 0 and endpoint 0x81 (bulk in) is pipe 1.
  PUSBD_INTERFACE_INFORMATION info = ext_->interface_info;
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->NumberOfPipes, 2u);
  EXPECT_EQ(info->Pipes[0].EndpointAddress, 0x01);
  EXPECT_EQ(info->Pipes[1].EndpointAddress, 0x81);
  EXPECT_EQ(info->Pipes[0].MaximumPacketSize, 512);
  EXPECT_EQ(info->Pipes[1].MaximumPacketSize, 512);
  EXPECT_EQ(info->Pipes[0].PipeType, UsbdPipeTypeBulk);
  EXPECT_NE(info->Pipes[0].PipeHandle, nullptr);
  EXPECT_NE(info->Pipes[1].PipeHandle, nullptr);
  EXPECT_NE(info->Pipes[0].PipeHandle, info->Pipes[1].PipeHandle);
  // The 4096-byte transfer size is checked both in the driver's own record and in the port's view
  // of pipe 1.
  EXPECT_EQ(info->Pipes[0].MaximumTransferSize, 4096u);
  EXPECT_EQ(info->Pipes[1].MaximumTransferSize, 4096u);
  EXPECT_EQ(port_->MaximumTransferSize(1), 4096u);
  // full_speed stays 0 because the packets are 512 bytes.
  EXPECT_EQ(ext_->full_speed, 0);
  EXPECT_EQ(device_->configuration, 1);
  EXPECT_TRUE(port_->Configured());

  // Four requests in order: the device descriptor (wValue 0x0100, descriptor type 1 in the high
  // byte), the configuration header (0x0200, 9 bytes), the whole configuration (32 bytes), then
  // the select.
  std::vector<hosted::usb::RequestRecord> r = port_->Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].kind, RequestKind::GetDescriptor);
  EXPECT_EQ(r[0].setup.wValue, 0x0100);
  EXPECT_EQ(r[0].transfer_length, 18u);
  EXPECT_EQ(r[1].kind, RequestKind::GetDescriptor);
  EXPECT_EQ(r[1].setup.wValue, 0x0200);
  EXPECT_EQ(r[1].transfer_length, 9u);
  EXPECT_EQ(r[2].kind, RequestKind::GetDescriptor);
  EXPECT_EQ(r[2].transfer_length, 32u);
  EXPECT_EQ(r[3].kind, RequestKind::SelectConfiguration);
  for (const auto& record : r) EXPECT_EQ(record.status, STATUS_SUCCESS);
  EXPECT_EQ(Log(), std::vector<std::string>{});
  EXPECT_EQ(Elapsed(), 0);
}

// With a full-speed device and 64-byte packets, the driver sets full_speed and the pipe record
// carries the 64.
TEST_F(UsbTest, FullSpeedAttachSetsFullSpeed) {
  device_->high_speed = false;
  device_->config = BoardConfiguration(64);
  Plug();
  ASSERT_EQ(InitUsbDevice(ext_.get()), 0);
  EXPECT_EQ(ext_->full_speed, 1);
  EXPECT_EQ(ext_->interface_info->Pipes[0].MaximumPacketSize, 64);
}

TEST_F(UsbTest, FailedSelectIsReportedAndTheUnfilledInterfaceIsStillKept) {
  Plug();
  // Only the first SelectConfiguration fails, so the three descriptor reads before it still
  // succeed.
  port_->InjectFault({RequestKind::SelectConfiguration, 1, hosted::usb::Fault::Action::Fail});

  // InitUsbDevice reports the failed select as -1.
  EXPECT_EQ(InitUsbDevice(ext_.get()), -1);

  EXPECT_EQ(Log(), (std::vector<std::string>{"call USBD failed\n", "sx4817: ",
                                             "Failed to select an interface\n"}));
  // The interface record stays allocated with the pipe count from the descriptor but no pipe
  // handles. A later write has to refuse it, and the fixture's TearDown frees it.
  ASSERT_NE(ext_->interface_info, nullptr);
  EXPECT_EQ(ext_->interface_info->NumberOfPipes, 2u);
  EXPECT_EQ(ext_->interface_info->Pipes[0].PipeHandle, nullptr);
  EXPECT_EQ(ext_->full_speed, 1) << "an unfilled packet size reads as below high speed";
  hosted::dbglog::Clear();
  std::vector<uint8_t> block(512);
  // A write on the null pipe handle returns 2 and only logs; nothing reaches the port.
  EXPECT_EQ(DownloadBuffer(ext_.get(), block.data(), 512), 2);
  EXPECT_EQ(Log(), (std::vector<std::string>{"sx4817: ", "R4817  fatal\n", "sx4817: ",
                                             "Download Buffer : invalid pipe handle"}));
}

// There is no Plug here, so lower_device stays null from the fixture's memset. ConfigureDevice and
// CallUSBD both report success without sending a request and without filling interface_info.
TEST_F(UsbTest, WithoutLowerDeviceNothingIsSent) {
  ext_->connected = 1;
  EXPECT_EQ(ConfigureDevice(ext_.get()), STATUS_SUCCESS);
  URB urb{};
  EXPECT_EQ(CallUSBD(ext_.get(), &urb, nullptr, nullptr, 500), STATUS_SUCCESS);
  EXPECT_EQ(ext_->interface_info, nullptr);
}

// Only pipes 0 and 1 exist. AbortPipe and ResetPipe, which share the signature (extension, pipe
// index), both refuse pipe 2 before any request goes out.
TEST_F(UsbTest, PipeTwoIsAnInvalidPipeForAbortAndReset) {
  PlugAndConfigure();
  for (auto request : {AbortPipe, ResetPipe}) {
    hosted::dbglog::Clear();
    EXPECT_EQ(request(ext_.get(), 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Log(), Tagged("invalid pipe - Exiting"));
  }
  EXPECT_EQ(Kinds(), std::vector<RequestKind>{});
}

TEST_F(UsbTest, OldBusDriverGetsTheShortPipeRequest) {
  PlugAndConfigure();
  // A USBDI version of 0x100 makes ResetPipe log the old-bus message and build the smaller
  // request. Going back to 0x600, the fixture's default, gives the larger one.
  hosted::usb::SetUsbdiVersion(0x100);
  EXPECT_EQ(ResetPipe(ext_.get(), 1), STATUS_SUCCESS);
  EXPECT_EQ(Log(), Tagged("Detected OSR2.1"));
  hosted::usb::SetUsbdiVersion(0x600);
  EXPECT_EQ(ResetPipe(ext_.get(), 1), STATUS_SUCCESS);
  auto r = port_->Requests();
  ASSERT_EQ(r.size(), 2u);
  // The URB lengths tell the two request forms apart: 36 bytes for the old bus driver and 40
  // otherwise, both aimed at pipe 1.
  EXPECT_EQ(r[0].urb_length, 36);
  EXPECT_EQ(r[1].urb_length, 40);
  EXPECT_EQ(r[0].pipe, 1);
}

// A bulk write the device never answers: the driver waits its 1000 ms, cancels the request and
// logs the time-out before the generic failure. It then does not try to recover the pipe or the
// port, and the device stays marked connected.
TEST_F(UsbTest, BulkOutWriteNeverTakenTimesOutAfterExactly1000msWithoutPipeReset) {
  PlugAndConfigure();
  device_->out_status = TransferStatus::NoResponse;
  std::vector<uint8_t> block(512, 0x11);

  EXPECT_EQ(DownloadBuffer(ext_.get(), block.data(), 512), STATUS_IO_TIMEOUT);

  // Virtual time moves by exactly the wait: 1000 ms is 10,000,000 units of 100 ns.
  EXPECT_EQ(Elapsed(), 1000 * kMs);
  EXPECT_EQ(Log(), (std::vector<std::string>{"sx4817: ", "USBD timed out\n", "sx4817: ",
                                             "CallUSBD Time Out", "call USBD failed\n"}));
  auto r = port_->Requests();
  ASSERT_EQ(r.size(), 1u) << "no port status, abort or reset after a time-out";
  EXPECT_EQ(r[0].kind, RequestKind::BulkOut);
  EXPECT_EQ(r[0].pipe, 0);
  EXPECT_EQ(r[0].transfer_length, 512u);
  EXPECT_EQ(r[0].transfer_flags, 0u);
  // The cancel shows both as the IRP status and as the URB status.
  EXPECT_EQ(r[0].status, STATUS_CANCELLED);
  EXPECT_EQ(r[0].urb_status, USBD_STATUS_CANCELED);
  EXPECT_EQ(ReadShared(&ext_->connected), 1u);
}

// One failed-write scenario: whether the port is still enabled, what the device answers to the
// write, and the requests expected in order.
struct FailedWriteCase {
  const char* name;
  bool port_enabled;
  TransferStatus device_answer;
  std::vector<RequestKind> requests;
  bool halted_before_reset;
};

// Both cases fail the write with STATUS_UNSUCCESSFUL and then read the port status. A disabled
// port gets an abort of pipe 0, a port reset and a pipe reset; a stall on an enabled port gets
// only the pipe reset. Either way the halt on 0x01 is cleared once, the port is enabled again and
// the next write succeeds.
TEST_F(UsbTest, FailedWriteRecoversThePipeAndAPortThatDroppedOff) {
  const FailedWriteCase cases[] = {
      {"port disabled: abort, reset port, reset pipe", false, TransferStatus::Ok,
       {RequestKind::BulkOut, RequestKind::GetPortStatus, RequestKind::AbortPipe,
        RequestKind::ResetPort, RequestKind::ResetPipe},
       false},
      {"stall with the port enabled: reset pipe only", true, TransferStatus::Stall,
       {RequestKind::BulkOut, RequestKind::GetPortStatus, RequestKind::ResetPipe},
       true},
  };
  PlugAndConfigure();
  for (const FailedWriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty request, log and clear-halt records, so its checks see only its
    // own write and recovery.
    port_->ClearRequests();
    hosted::dbglog::Clear();
    device_->cleared.clear();
    port_->SetPortEnabled(c.port_enabled);
    device_->out_status = c.device_answer;
    std::vector<uint8_t> block(512, 0x22);

    EXPECT_EQ(DownloadBuffer(ext_.get(), block.data(), 512), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(Kinds(), c.requests);
    // Only the abort and pipe-reset records are checked: both must target pipe 0, the bulk-out
    // pipe, and succeed.
    for (const auto& record : port_->Requests()) {
      if (record.kind == RequestKind::AbortPipe || record.kind == RequestKind::ResetPipe) {
        EXPECT_EQ(record.pipe, 0);
        EXPECT_EQ(record.status, STATUS_SUCCESS);
      }
    }
    EXPECT_TRUE(port_->PortEnabled()) << "a port reset brings the port back";
    EXPECT_FALSE(port_->PipeHalted(0)) << "the pipe reset clears the stall";
    EXPECT_EQ(device_->cleared, std::vector<uint8_t>{0x01});
    EXPECT_EQ(Log(), std::vector<std::string>{"call USBD failed\n"});
    // Recovery takes no virtual time; only the unanswered write earlier waits.
    EXPECT_EQ(Elapsed(), 0);
    device_->out_status = TransferStatus::Ok;
    EXPECT_EQ(DownloadBuffer(ext_.get(), block.data(), 512), 0) << "the next write goes through";
  }
}

// The call order is (request, index, value, buffer, length, direction, extension), so 0x51 must
// reach wIndex and 0x52 wValue. Direction 0 reads with bmRequestType 0xC0 and 1 writes with 0x40.
// Any failure returns 4, and an unanswered request costs the full 1000 ms.
TEST_F(UsbTest, VendorRequestTransferPutsTheRequestOnTheWireAndReturns4OnFailure) {
  struct Case {
    const char* name;
    ULONG direction;
    TransferStatus answer;
    LONG result;
    uint8_t request_type;
    int64_t elapsed_ms;
  };
  const Case cases[] = {
      {"read", 0, TransferStatus::Ok, 0, 0xC0, 0},
      {"write", 1, TransferStatus::Ok, 0, 0x40, 0},
      {"stalled read", 0, TransferStatus::Stall, 4, 0xC0, 0},
      {"unanswered write", 1, TransferStatus::NoResponse, 4, 0x40, 1000},
  };
  PlugAndConfigure();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->setups.clear();
    device_->control_status = c.answer;
    // On a read the device overwrites wLength bytes with 0x5A, so a good read ends as eight 0x5A.
    // On a write the device keeps exactly these bytes.
    std::vector<uint8_t> buffer = {0x00, 0x10, 1, 2, 3, 4, 5, 6};
    int64_t before = hosted::Now();

    EXPECT_EQ(VendorRequestTransfer(0x23, 0x51, 0x52, buffer.data(), 8, c.direction, ext_.get()),
              c.result);

    // Elapsed time is 0 for every case except the unanswered write, which takes 1000 ms.
    EXPECT_EQ(hosted::Now() - before, c.elapsed_ms * kMs);
    ASSERT_EQ(device_->setups.size(), 1u);
    const SetupPacket& s = device_->setups[0];
    EXPECT_EQ(s.bmRequestType, c.request_type);
    EXPECT_EQ(s.bRequest, 0x23);
    EXPECT_EQ(s.wValue, 0x52);
    EXPECT_EQ(s.wIndex, 0x51);
    EXPECT_EQ(s.wLength, 8);
    if (c.direction == 0 && c.result == 0) {
      EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0x5A));
    }
    if (c.direction == 1 && c.result == 0) {
      EXPECT_EQ(device_->written, (std::vector<uint8_t>{0x00, 0x10, 1, 2, 3, 4, 5, 6}));
    }
  }
}

// ReadStream starts one 16384-byte bulk-in read on pipe 1 for each of the four records. Each read
// holds a remove-lock reference on top of the owner's one.
TEST_F(UsbTest, ReadStreamKeepsFourReadsOf16KiBOutstandingOnPipeOne) {
  PlugAndConfigure();
  SetUpReadRecords();

  EXPECT_EQ(ReadStream(ext_.get()), 0);

  EXPECT_EQ(port_->Outstanding(1), 4u);
  auto r = port_->Requests();
  ASSERT_EQ(r.size(), 4u);
  for (const auto& record : r) {
    EXPECT_EQ(record.kind, RequestKind::BulkIn);
    EXPECT_EQ(record.pipe, 1);
    EXPECT_EQ(record.transfer_length, 16384u);
    EXPECT_EQ(record.urb_length, 128);
    EXPECT_EQ(record.transfer_flags, 3u) << "device to host, short transfer OK";
  }
  // Every record is marked active, has its request block allocated and has no errors counted.
  for (PipeTransfer& t : board_->in_transfers) {
    EXPECT_EQ(ReadShared(&t.active), 1u);
    EXPECT_EQ(t.errors, 0u);
    EXPECT_NE(t.urb, nullptr);
  }
  EXPECT_EQ(ext_->remove_lock.Common.IoCount, 1 + 4) << "each read holds the remove lock";

  // Blocks arrive in order and each completed read is put back.
  for (uint8_t b = 1; b <= 6; ++b) device_->SendBlock(std::vector<uint8_t>(16384, b));
  // Waits for up to 50 sleeps for six blocks. Records take blocks in turn 0, 1, 2, 3 and then 0, 1
  // again, which shows each completed read is resubmitted on the same record.
  for (int i = 0; i < 50 && DeliveredBlocks().Count() < 6; ++i) hosted::Sleep(1);
  {
    // OnBlock appends under this mutex, so reading the list takes it too.
    std::lock_guard<std::mutex> lock(DeliveredBlocks().mu);
    std::vector<std::pair<int, uint8_t>> expected = {{0, 1}, {1, 2}, {2, 3},
                                                     {3, 4}, {0, 5}, {1, 6}};
    EXPECT_EQ(DeliveredBlocks().blocks, expected);
  }
  // After six deliveries four reads are still outstanding, because each completion put its record
  // back.
  EXPECT_EQ(port_->Outstanding(1), 4u);

  StopReadPipe(ext_.get());
}

// A host controller that fails a short bulk-in unless the read allows it: the board's block
// that ends short still arrives as a good read, and the loop goes on without an error.
TEST_F(UsbTest, ReadStreamTakesAShortBlockOnAControllerThatFailsShortReads) {
  PlugAndConfigure();
  SetUpReadRecords();
  // Every short bulk-in fails at the controller unless the read allows short transfers, and
  // nothing fails or completes inline; seed 7 fixes the schedule's remaining choices.
  port_->SetSchedule({.seed = 7,
                      .fail_inline_percent = 0,
                      .complete_inline_percent = 0,
                      .short_fails_percent = 100});
  ASSERT_EQ(ReadStream(ext_.get()), 0);

  // The first block is 2560 bytes, five full 512-byte packets but less than the 16384 asked for,
  // so it ends short. The second block fills a read exactly.
  device_->SendBlock(std::vector<uint8_t>(5 * 512, 1));
  device_->SendBlock(std::vector<uint8_t>(16384, 2));
  for (int i = 0; i < 50 && DeliveredBlocks().Count() < 2; ++i) hosted::Sleep(1);

  std::vector<ULONG> carried;
  // Only finished bulk-in reads are counted; STATUS_PENDING records are the reads still waiting.
  // Each must succeed and carry its block's length, the short one first.
  for (const auto& record : port_->Requests()) {
    if (record.kind != RequestKind::BulkIn || record.status == STATUS_PENDING) continue;
    EXPECT_EQ(record.urb_status, USBD_STATUS_SUCCESS) << "read " << record.sequence;
    carried.push_back(record.transferred);
  }
  EXPECT_EQ(carried, (std::vector<ULONG>{5 * 512, 16384}));
  // No pipe-error line: the short read was not treated as an error.
  EXPECT_EQ(hosted::dbglog::Count("pipe error\n"), 0u);
  EXPECT_EQ(port_->Outstanding(1), 4u);

  StopReadPipe(ext_.get());
}

// Without memory for the third record's request block the read loop starts short: the two
// records already started keep reading and are put back after every block, the other two
// never start.
TEST_F(UsbTest, ReadStreamWithoutARequestBlockLeavesTheStartedRecordsReading) {
  PlugAndConfigure();
  SetUpReadRecords();
  // The third allocation is the request block of record 2 (counting from 0). Records 0 and 1 have
  // already started; 2 and 3 never do.
  hosted::verifier::FailAllocation(3);

  // ReadStream reports STATUS_NO_MEMORY but leaves the two started reads running.
  EXPECT_EQ(ReadStream(ext_.get()), STATUS_NO_MEMORY);

  EXPECT_EQ(Log(), Tagged("ReadStream : Unable to alloc URB"));
  EXPECT_EQ(port_->Outstanding(1), 2u);
  for (int i = 0; i < CHANNEL_COUNT; ++i) {
    PipeTransfer& t = board_->in_transfers[i];
    EXPECT_EQ(ReadShared(&t.active), i < 2 ? 1u : 0u) << "record " << i;
    EXPECT_EQ(t.urb != nullptr, i < 2) << "record " << i;
  }
  // The owner's reference plus one for each of the two started reads.
  EXPECT_EQ(ext_->remove_lock.Common.IoCount, 1 + 2);
  for (uint8_t b = 1; b <= 4; ++b) device_->SendBlock(std::vector<uint8_t>(16384, b));
  for (int i = 0; i < 50 && DeliveredBlocks().Count() < 4; ++i) hosted::Sleep(1);
  {
    std::lock_guard<std::mutex> lock(DeliveredBlocks().mu);
    // The blocks alternate between records 0 and 1 only.
    std::vector<std::pair<int, uint8_t>> expected = {{0, 1}, {1, 2}, {0, 3}, {1, 4}};
    EXPECT_EQ(DeliveredBlocks().blocks, expected);
  }
  EXPECT_EQ(port_->Outstanding(1), 2u);

  StopReadPipe(ext_.get());
  // StopReadPipe frees the request blocks of the two started records; the other two never had one.
  for (const PipeTransfer& t : board_->in_transfers) EXPECT_EQ(t.urb, nullptr);
}

// Stopping a running loop sends an abort and then a reset. It then sees each read's done event
// set, frees every request block and gives back every remove-lock reference. All of this takes no
// virtual time because the aborted reads complete at once.
TEST_F(UsbTest, StopReadPipeEndsEveryReadBeforeFreeingItsBlock) {
  PlugAndConfigure();
  SetUpReadRecords();
  ASSERT_EQ(ReadStream(ext_.get()), 0);
  port_->ClearRequests();
  hosted::dbglog::Clear();

  StopReadPipe(ext_.get());

  EXPECT_EQ(Kinds(), (std::vector<RequestKind>{RequestKind::AbortPipe, RequestKind::ResetPipe}));
  for (int i = 0; i < CHANNEL_COUNT; ++i) {
    PipeTransfer& t = board_->in_transfers[i];
    EXPECT_EQ(ReadShared(&t.active), 0u);
    EXPECT_EQ(t.stopping, 0u);
    EXPECT_EQ(t.urb, nullptr);
    EXPECT_EQ(KeReadStateEvent(t.done), 1) << "read " << i << " ended";
  }
  EXPECT_EQ(LiveIrps(), 0u);
  EXPECT_EQ(ext_->remove_lock.Common.IoCount, 1);
  EXPECT_EQ(Log().front(), "r4817: stopping read pipe\n");
  EXPECT_EQ(Elapsed(), 0) << "the aborted reads end at once";
}

// Once the cable is pulled, the abort finds the device gone and clears connected, and the bus has
// already ended every read. StopReadPipe therefore returns without waiting.
TEST_F(UsbTest, StopReadPipeAfterUnplugReturnsAtOnce) {
  PlugAndConfigure();
  SetUpReadRecords();
  ASSERT_EQ(ReadStream(ext_.get()), 0);
  port_->Unplug();
  hosted::dbglog::Clear();

  StopReadPipe(ext_.get());

  EXPECT_EQ(Elapsed(), 0);
  EXPECT_EQ(ReadShared(&ext_->connected), 0u) << "the abort found the device gone";
  for (const PipeTransfer& t : board_->in_transfers) {
    EXPECT_EQ(t.stopping, 1u) << "stopping stays set on a gone device";
    EXPECT_EQ(KeReadStateEvent(t.done), 1) << "the bus ended the read";
    EXPECT_EQ(t.urb, nullptr);
  }
  EXPECT_EQ(LiveIrps(), 0u);

  // Later requests refuse at once.
  hosted::dbglog::Clear();
  // With connected cleared, AbortPipe refuses at once and only logs.
  EXPECT_EQ(AbortPipe(ext_.get(), 1), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Log(), Tagged("not connected"));
  std::vector<uint8_t> block(512);
  EXPECT_EQ(DownloadBuffer(ext_.get(), block.data(), 512), STATUS_INVALID_PARAMETER);
  // ReadStream returns 1 and starts no record, so the second StopReadPipe has nothing to wait for.
  EXPECT_EQ(ReadStream(ext_.get()), 1);
  EXPECT_EQ(ReadShared(&board_->in_transfers[0].active), 0u)
      << "a read that never started is not stopped";
  StopReadPipe(ext_.get());
  EXPECT_EQ(Elapsed(), 0) << "no wait for a read that was never outstanding";
  EXPECT_EQ(board_->in_transfers[0].urb, nullptr);
}

TEST_F(UsbTest, ReadStreamRefusedByTheRemoveLockStartsNothing) {
  PlugAndConfigure();
  SetUpReadRecords();
  // Acquiring and then releasing-and-waiting marks the lock removed and brings IoCount from 1 to
  // 0. Every later acquire fails, and TearDown skips its count check because Removed is set.
  IoAcquireRemoveLock(&ext_->remove_lock, this);
  IoReleaseRemoveLockAndWait(&ext_->remove_lock, this);

  // ReadStream returns 1 when the remove lock refuses the first read, and starts none of the four.
  EXPECT_EQ(ReadStream(ext_.get()), 1);

  EXPECT_EQ(Kinds(), std::vector<RequestKind>{});
  EXPECT_EQ(ReadShared(&board_->in_transfers[0].active), 0u);
  EXPECT_EQ(board_->in_transfers[1].urb, nullptr) << "the rest are not started";
  EXPECT_EQ(LiveIrps(), 0u);
  EXPECT_EQ(ext_->remove_lock.Common.IoCount, 0) << "the refused reference was given back";
}

// Selecting with a null configuration descriptor is a deconfigure. The device's configuration goes
// to 0, the port is no longer configured, and the pipe handles from before are refused by the bus.
TEST_F(UsbTest, DeconfigurationClosesThePipes) {
  PlugAndConfigure();
  struct _URB_SELECT_CONFIGURATION urb;
  memset(&urb, 0, sizeof urb);
  UsbBuildSelectConfigurationRequest((PURB)&urb, (USHORT)sizeof urb, nullptr);
  // The request structure is expected to be 88 bytes on this build.
  EXPECT_EQ(sizeof urb, 88u);

  EXPECT_EQ(CallUSBD(ext_.get(), (PURB)&urb, nullptr, nullptr, 500), STATUS_SUCCESS);

  EXPECT_EQ(Kinds(), std::vector<RequestKind>{RequestKind::Deconfigure});
  EXPECT_EQ(device_->configuration, 0);
  EXPECT_FALSE(port_->Configured());
  std::vector<uint8_t> block(512);
  EXPECT_EQ(DownloadBuffer(ext_.get(), block.data(), 512), STATUS_INVALID_PARAMETER)
      << "the old pipe handle is refused by the bus";
}

}  // namespace
}  // namespace usbtest
