// The request layer against the simulated board on the hosted bus: what the board's own
// descriptors give, at high and at full speed, and the board dropping off by itself.
#include "sim/board.h"
#include "usb_world.h"

namespace usbtest {
namespace {

class SimBoardTest : public UsbTest {
 protected:
  // The port is built on a reference to the board, so it is reset before the board it points at.
  void TearDown() override {
    port_.reset();
    board_device_.reset();
    UsbTest::TearDown();
  }
  void PlugBoard(sim::BoardOptions options) {
    // Each plug turns the board's bandwidth model off, whatever options the caller passed.
    options.bandwidth_model = false;
    board_device_ = std::make_unique<sim::Board>(options);
    port_ = std::make_unique<hosted::usb::Port>(*board_device_, hosted::testing::GentleOrder());
    // The driver's extension is pointed at the new port and marked connected, so the request layer
    // sends its IRPs to this board.
    ext_->lower_device = port_->LowerDevice();
    ext_->connected = 1;
  }
  std::unique_ptr<sim::Board> board_device_;
};

TEST_F(SimBoardTest, BoardConfigurationGivesBulkOutPipeZeroAndBulkInPipeOne) {
  struct Case {
    bool full_speed;
    USHORT packet;
    UCHAR flag;
  };
  for (Case c : {Case{false, 512, 0}, Case{true, 64, 1}}) {
    SCOPED_TRACE(c.full_speed ? "full speed" : "high speed");
    sim::BoardOptions options;
    options.full_speed = c.full_speed;
    PlugBoard(options);
    // Cleared before the init so that the expected flag (0 at high speed, 1 at full speed) shows
    // what InitUsbDevice set, not a leftover.
    ext_->full_speed = 0;

    ASSERT_EQ(InitUsbDevice(ext_.get()), 0);

    PUSBD_INTERFACE_INFORMATION info = ext_->interface_info;
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->NumberOfPipes, 2u);
    // Bit 0x80 of an endpoint address is the USB direction bit: clear for out, set for in.
    EXPECT_EQ(info->Pipes[0].EndpointAddress & 0x80, 0) << "pipe 0 is bulk-out";
    EXPECT_EQ(info->Pipes[1].EndpointAddress & 0x80, 0x80) << "pipe 1 is bulk-in";
    EXPECT_EQ(info->Pipes[0].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(info->Pipes[1].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(info->Pipes[0].MaximumPacketSize, c.packet);
    EXPECT_EQ(ext_->full_speed, c.flag);
    EXPECT_EQ(board_device_->Configuration(), 1);
    // Everything is released here so that the next case's PlugBoard starts from a fresh port,
    // board and interface information.
    port_.reset();
    board_device_.reset();
    ExFreePoolWithTag(ext_->interface_info, BOARD_POOL_TAG);
    ext_->interface_info = nullptr;
  }
}

TEST_F(SimBoardTest, BoardDroppingOffEndsRequestsWithDeviceNotConnected) {
  PlugBoard({});
  ASSERT_EQ(InitUsbDevice(ext_.get()), 0);
  // The board is set to drop off at a control transfer, and the vendor request below is the
  // request expected to meet it.
  board_device_->DisconnectAtTransfer(1, sim::TransferKind::Control);
  std::vector<uint8_t> version(2);

  EXPECT_EQ(VendorRequestTransfer(0x30, 0, 0, version.data(), 2, 0, ext_.get()), 4);

  EXPECT_EQ(ReadShared(&ext_->connected), 0u);
  EXPECT_FALSE(port_->Plugged()) << "the bus saw the board leave";
  EXPECT_EQ(port_->Requests().back().status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Elapsed(), 0);
}

}  // namespace
}  // namespace usbtest
