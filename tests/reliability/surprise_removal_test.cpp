// A board pulled out while a client streams from it, the way the plug-and-play manager does it:
// the framework hears of the surprise removal, the handles stay open and the client goes on
// sending buffers, state changes, properties and methods to a device that is gone. Each must
// answer at once (the bus fails every request to the gone device when it is made), without a
// crash or a hang; the remove comes after the last close, with the remove lock balanced, and
// leaves nothing behind.
#include "reliability_world.h"
#include "support/vendor_methods.h"

namespace reliability_test {
namespace {

using namespace vendor_methods;

// The item number of brightness in the mode-item methods.
constexpr ULONG kBrightnessItem = 4;

class SurpriseRemoval : public KernelTest {
 protected:
  // Brings the board up, streams YUY2 320x240 from its channel 1 until frames flow, and pulls
  // the cable: the board is then surprise-removed, with the client's handles still open.
  static void StreamThenUnplug(Machine& machine, size_t board, Stream& stream) {
    ASSERT_EQ(machine.BringUp(board), STATUS_SUCCESS);
    const ClientFormat format{pipeline_test::kYuy2, 16, 320, 240, pipeline_test::kNtscInterval};
    ASSERT_EQ(stream.Open(machine.Device(board), 0, format), STATUS_SUCCESS);
    ASSERT_EQ(stream.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(stream.Frames(3));
    machine.Unplug(board);
    EXPECT_EQ(machine.State(board), BoardState::SurpriseRemoved);
  }
};

TEST_F(SurpriseRemoval, RunningPinKeepsItsHandlesAnsweredUntilTheLastCloseThenRemoveLeavesNothing) {
  Machine machine;
  const size_t board = machine.Plug();
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(StreamThenUnplug(machine, board, stream));
  // Not stopped under the open handles: the driver still has its device and Board.
  ASSERT_NE(machine.Extension(board), nullptr);
  ASSERT_NE(machine.DriverBoard(board), nullptr);
  EXPECT_EQ(hosted::dbglog::Text().find("board shutdown pdx"), std::string::npos);

  // The client keeps streaming: its buffers are taken and held, nothing fails or hangs.
  for (int i = 0; i < 10; ++i) {
    stream.Collect();
    EXPECT_EQ(stream.QueueAll(), STATUS_SUCCESS);
    hosted::Sleep(10 * kMs);
  }
  const int64_t start = hosted::Now();

  // Nobody opens the gone device again.
  Filter late;
  EXPECT_EQ(Filter::Open(machine.Device(board), Reference(1), &late), STATUS_NO_SUCH_DEVICE);

  // Properties: board commands' results never reach the client; the value is kept.
  EXPECT_EQ(SetProcamp(stream.filter, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 30), STATUS_SUCCESS);
  KSPROPERTY_VIDEOPROCAMP_S procamp{};
  procamp.Value = 0x55555555;
  EXPECT_EQ(stream.filter.Get(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
                              &procamp),
            STATUS_SUCCESS);
  EXPECT_EQ(procamp.Value, 30);

  // Methods: a mode item is set and read back; the firmware version of a gone board is 0.
  ModeItem item;
  item.channel = 1;
  item.item = kBrightnessItem;
  item.value = 40;
  ULONG returned = 0;
  EXPECT_EQ(stream.filter.CallMethod(kModeItemSet, kSetModeItem, &item, sizeof item, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, 40u);
  EXPECT_EQ(item.result, 0);
  item = ModeItem{};
  item.channel = 1;
  item.item = kBrightnessItem;
  EXPECT_EQ(stream.filter.CallMethod(kModeItemSet, kGetModeItem, &item, sizeof item, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(item.result, 0);
  EXPECT_EQ(item.value, 40);
  Version version;
  EXPECT_EQ(stream.filter.CallMethod(kModeItemSet, kGetVersion, &version, sizeof version,
                                     &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(version.value, 0u);

  // STOP walks the pin down; every buffer comes home, none with a frame from after the unplug.
  const uint64_t delivered = stream.delivered;
  EXPECT_EQ(stream.pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
  stream.Collect();
  EXPECT_TRUE(stream.AllHome());
  EXPECT_EQ(stream.delivered, delivered);
  EXPECT_GT(stream.empty, 0u);
  // And up again and down: the channel's commands fail at once against the gone board.
  EXPECT_EQ(stream.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(stream.QueueAll(), STATUS_SUCCESS);
  EXPECT_EQ(stream.pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
  stream.Collect();
  EXPECT_TRUE(stream.AllHome());
  // None of it waited for a board that cannot answer.
  EXPECT_EQ(hosted::Now() - start, 0);

  // The pin closes; the filter handle keeps the device: no request holds the remove lock
  // beyond its bias any more.
  stream.pin.Close();
  EXPECT_EQ(machine.State(board), BoardState::SurpriseRemoved);
  ASSERT_NE(machine.Extension(board), nullptr);
  EXPECT_EQ(machine.Extension(board)->remove_lock.Common.IoCount, 1);

  // The last close brings the remove, which stops the device first.
  stream.filter.Close();
  EXPECT_EQ(machine.State(board), BoardState::Removed);
  EXPECT_EQ(machine.Extension(board), nullptr);
  EXPECT_NE(hosted::dbglog::Text().find("board shutdown pdx"), std::string::npos);
  EXPECT_EQ(LeftBehind(machine), "");
}

// The client closes the moment the cable goes: the remove then runs while the failed reads
// of the unplug are still being recovered, and must still leave nothing behind.
TEST_F(SurpriseRemoval, CloseRightAfterTheUnplugRemovesWithNothingLeft) {
  Machine machine;
  const size_t board = machine.Plug();
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(StreamThenUnplug(machine, board, stream));
  stream.Close();
  EXPECT_TRUE(stream.AllHome());
  EXPECT_EQ(machine.State(board), BoardState::Removed);
  EXPECT_EQ(LeftBehind(machine), "");
}

}  // namespace
}  // namespace reliability_test
