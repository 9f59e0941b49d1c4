// The road of a frame from the simulated board through the bus, the read loop and the parser
// to the pin side's hand-off, with all four slots acquiring at once and the bus's bandwidth
// modelled (the board drops what the bus cannot carry). Every delivered frame is checked pixel
// for pixel against the picture the board drew for that slot and frame number.
#include <sstream>

#include "stream_world.h"

namespace acquisition_test {
namespace {

struct StreamCase {
  const char* name;
  ULONG scale;            // the mode's image size for all four channels
  uint64_t min_per_slot;  // frames each slot gets onto the bus in two seconds at least
  uint64_t min_total;
  // The share of the bus's rate the stream blocks fill at least (0: not asked).
  double min_bus_share = 0;
  // A bulk-in stalls after this many whole packets of its block (0: none): the packets are
  // lost with it and the frame they belonged to is lost, never delivered torn.
  uint32_t stall_after_packets = 0;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class EndToEnd : public StreamWorld, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(EndToEnd, FourSlotsAcquiringDeliverEachSlotsOwnFramesInOrderAndLoseNone) {
  const StreamCase& c = GetParam();
  for (ULONG channel = 0; channel < CHANNEL_COUNT; ++channel) {
    ChannelMode mode;
    ASSERT_EQ(GetChannelMode(board(), channel, &mode), 0);
    mode.scale = c.scale;
    mode.restart = 1;
    ASSERT_EQ(SetMode(board(), LONG(channel), &mode), STATUS_SUCCESS) << "channel " << channel;
  }
  ASSERT_EQ(LogCount("bad payload\n"), 0u);
  std::array<uint64_t, CHANNEL_COUNT> pin_tokens{};
  for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) board()->pins[slot] = &pin_tokens[slot];
  for (ULONG channel = 0; channel < CHANNEL_COUNT; ++channel) {
    ASSERT_EQ(StartAcquire(board(), channel), 0) << "channel " << channel;
  }

  // The pin side: every 10 ms each channel's waiting frames are taken, checked and given back.
  struct SlotTally {
    uint64_t delivered = 0;
    uint64_t mismatched = 0;
    uint32_t last_number = 0;
    bool increasing = true;
  };
  std::array<SlotTally, CHANNEL_COUNT> tally{};
  auto drain = [&] {
    for (ULONG channel = 0; channel < CHANNEL_COUNT; ++channel) {
      ULONG slot = 3 - channel;
      ULONG image_bytes = 0, number = 0;
      for (LONG index; (index = TakeFrame(board(), channel, &image_bytes, &number)) >= 0;) {
        const PUCHAR data = GetFrameData(board(), channel, index);
        SlotTally& t = tally[slot];
        t.increasing = t.increasing && number > t.last_number;
        t.last_number = number;
        // The n-th frame the driver completed for a slot is the n-th packet the board got
        // onto the bus for it.
        std::vector<uint32_t> sent = board_->SentFrameNumbers(slot);
        sim::wire::Mode mode = board_->SlotMode(slot);
        bool same = false;
        if (number >= 1 && number <= sent.size()) {
          sim::PictureInfo info{0, slot, sent[number - 1], sim::ControlsOfMode(mode)};
          std::vector<uint8_t> expected = sim::FrameImage(mode, info);
          same = image_bytes == expected.size() &&
                 std::memcmp(data, expected.data(), expected.size()) == 0;
        }
        if (!same) ++t.mismatched;
        ++t.delivered;
        ASSERT_EQ(ReleaseFrame(board(), channel, index), 0);
      }
    }
  };
  if (c.stall_after_packets != 0) board_->StallBulkIn(40, c.stall_after_packets);
  const uint64_t blocks_before = board_->GetCounters().blocks_sent;
  const int64_t began = hosted::Now();
  for (int tick = 0; tick < 200; ++tick) {
    hosted::Sleep(10 * kMs);
    drain();
  }
  const double bus_share = double(board_->GetCounters().blocks_sent - blocks_before) * 16384 /
                           (double(board_->BusRate()) * double(hosted::Now() - began) / 1e7);
  // The board stops sending; whatever it got onto the bus is parsed before the count.
  for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) {
    ASSERT_EQ(SendCommand(slot, CMD_STOP), STATUS_SUCCESS);
  }
  hosted::Sleep(100 * kMs);
  drain();

  uint64_t total_sent = 0;
  for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) {
    sim::SlotCounters counters = board_->GetSlotCounters(slot);
    const SlotTally& t = tally[slot];
    uint64_t dropped = board()->frame_number[slot] - t.delivered;
    total_sent += counters.sent;
    std::ostringstream summary;
    summary << "slot " << slot << ": captured " << counters.captured << ", sent "
            << counters.sent << ", dropped by the board " << counters.dropped << ", completed "
            << board()->frame_number[slot] << ", delivered " << t.delivered;
    EXPECT_GE(counters.sent, c.min_per_slot) << summary.str();
    // The board counts a frame whose packets a failed read took as not sent.
    EXPECT_EQ(t.delivered + dropped, counters.sent) << summary.str();
    EXPECT_EQ(t.mismatched, 0u) << summary.str();
    EXPECT_TRUE(t.increasing) << summary.str();
    EXPECT_EQ(hosted::ks::AttemptProcessingCount(reinterpret_cast<PKSPIN>(&pin_tokens[slot])),
              t.delivered)
        << "slot " << slot << ": one processing request per queued frame";
  }
  EXPECT_GE(total_sent, c.min_total);
  EXPECT_GE(bus_share, c.min_bus_share) << "at " << board_->BusRate() << " bytes/s";
  if (c.stall_after_packets == 0) {
    EXPECT_EQ(LogCount("bad payload\n") + LogCount("bad channel\n") + LogCount("pipe error\n"),
              0u);
  } else {
    EXPECT_GE(LogCount("pipe error\n"), 1u) << "the stall was met";
  }
  for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) board()->pins[slot] = nullptr;
}

// Half-size frames fit the bus four times over; four full-size colour streams want more than
// it carries, so the board drops frames before they reach the bus and the bus runs full,
// whatever rate the bus carries.
INSTANTIATE_TEST_SUITE_P(
    Sizes, EndToEnd,
    ::testing::Values(StreamCase{"HalfSizeAllFramesFit", 3, 55, 220},
                      StreamCase{"FullSizeBusRunsFull", 1, 1, 0, 0.9},
                      StreamCase{"FullSizeReadStallsPartWay", 1, 1, 0, 0, 5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace acquisition_test
