// A channel whose pin was created before a low-power state and acquires after it: the firmware
// reloaded by the channel's open starts from its own default modes, so the channel's mode must
// reach the board again or its frames no longer match what the driver expects.
#include "reliability_world.h"

namespace reliability_test {
namespace {

class PowerTest : public pipeline_test::PipelineWorld {};

constexpr ClientFormat kY800Small{pipeline_test::kY800, 8, 320, 240, pipeline_test::kNtscInterval};

// Mended: the reload at the channel's open left the board in its default mode while the driver
// kept the pin's; every frame was then refused as "bad payload" and none was delivered.
TEST_F(PowerTest, PinCreatedBeforeD3StreamsAfterTheReloadAtItsOpen) {
  const size_t board = AddBoard();
  Stream stream;
  ASSERT_EQ(stream.Open(machine_->Device(board), 0, kY800Small), STATUS_SUCCESS);
  const uint64_t images = SimBoard(board).GetCounters().firmware_images;
  machine_->SetPower(board, PowerDeviceD3);
  machine_->SetPower(board, PowerDeviceD0);
  hosted::dbglog::Clear();

  ASSERT_EQ(stream.pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(SimBoard(board).GetCounters().firmware_images, images + 1);
  ASSERT_EQ(stream.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_TRUE(stream.Frames(3));
  EXPECT_EQ(stream.delivered, 3u);
  EXPECT_EQ(LogCount("bad payload\n"), 0u);
  // The board runs the pin's mode: 320x240 (NTSC, half size) in grey.
  sim::wire::Mode mode = SimBoard(board).SlotMode(3);
  EXPECT_EQ(mode.format, DriverBoard(board)->modes[3].format);
  EXPECT_EQ(mode.scale, DriverBoard(board)->modes[3].scale);
  EXPECT_EQ(mode.color, DriverBoard(board)->modes[3].color);
  EXPECT_EQ(mode.fdec, DriverBoard(board)->modes[3].fdec);
  stream.Close();
  EXPECT_TRUE(stream.AllHome());
}

}  // namespace
}  // namespace reliability_test
