// A board pulled out while a client streams from it, the way the plug-and-play manager does it:
// the framework hears of the surprise removal, the handles stay open and the client goes on
// sending buffers, state changes, properties and methods to a device that is gone. Each must
// answer at once (the bus fails every request to the gone device when it is made), without a
// crash or a hang; the remove comes after the last close, with the remove lock balanced, and
// leaves nothing behind.
#include "reliability_world.h"

namespace reliability_test {
namespace {

constexpr GUID kModeItemSet = {
    0xC9C5121F, 0x0B7F, 0x4694, {0x90, 0x90, 0x21, 0x77, 0xD0, 0x3A, 0x07, 0x20}};
constexpr ULONG kSetModeItem = 0;
constexpr ULONG kGetModeItem = 1;
constexpr ULONG kGetVersion = 7;
constexpr ULONG kBrightnessItem = 4;

struct ModeItem {
  uint8_t header[24] = {};
  int32_t channel = 0;
  uint32_t item = 0;
  int32_t value = 0;
  int32_t result = 0x55555555;
};
static_assert(sizeof(ModeItem) == 40);

struct Version {
  uint8_t header[24] = {};
  int32_t selector = 0;
  int32_t value = 0x55555555;
};
static_assert(sizeof(Version) == 32);

class SurpriseRemoval : public KernelTest {};

TEST_F(SurpriseRemoval, RunningPinKeepsItsHandlesAnsweredUntilTheLastCloseThenRemoveLeavesNothing) {
  Machine machine;
  const size_t board = machine.Plug();
  ASSERT_EQ(machine.BringUp(board), STATUS_SUCCESS);
  Stream stream;
  const ClientFormat format{pipeline_test::kYuy2, 16, 320, 240, pipeline_test::kNtscInterval};
  ASSERT_EQ(stream.Open(machine.Device(board), 0, format), STATUS_SUCCESS);
  ASSERT_EQ(stream.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(stream.Frames(3));

  machine.Unplug(board);
  EXPECT_EQ(machine.State(board), BoardState::SurpriseRemoved);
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
  EXPECT_EQ(version.value, 0);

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
  ASSERT_EQ(machine.BringUp(board), STATUS_SUCCESS);
  Stream stream;
  const ClientFormat format{pipeline_test::kYuy2, 16, 320, 240, pipeline_test::kNtscInterval};
  ASSERT_EQ(stream.Open(machine.Device(board), 0, format), STATUS_SUCCESS);
  ASSERT_EQ(stream.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(stream.Frames(3));

  machine.Unplug(board);
  EXPECT_EQ(machine.State(board), BoardState::SurpriseRemoved);
  stream.Close();
  EXPECT_TRUE(stream.AllHome());
  EXPECT_EQ(machine.State(board), BoardState::Removed);
  EXPECT_EQ(LeftBehind(machine), "");
}

}  // namespace
}  // namespace reliability_test
