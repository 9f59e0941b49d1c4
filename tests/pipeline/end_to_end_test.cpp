// Two boards with all eight channels running at once through the client library, each in its
// own format, size and rate, for ten seconds of virtual time. Every delivered frame is checked
// pixel for pixel against the picture its board drew for that channel and frame; at the end
// every frame each board got onto the bus is accounted for as delivered or dropped.
#include "pipeline_world.h"

#include "protocol/protocol.h"
#include "usb/usb_layer.h"

#include <algorithm>
#include <sstream>

namespace pipeline_test {
namespace {

struct ChannelPlan {
  size_t board;
  ULONG channel;
  ClientFormat format;
  int64_t client_period;  // a slow client queues one buffer this often; 0: always three queued
};

constexpr ChannelPlan kPlans[] = {
    {0, 0, {kUyvy, 16, 640, 480, kNtscInterval}},
    {0, 1, {kYuy2, 16, 320, 240, kNtscInterval}, 100 * kMs},
    {0, 2, {kRgb, 24, 640, 240, kNtscInterval}},
    {0, 3, {kMjpg, 24, 320, 240, 666667}},
    {1, 0, {kYv16, 16, 320, 240, kNtscInterval}},
    {1, 1, {kRgb, 32, 640, 480, 1000000}, 250 * kMs},
    {1, 2, {kY800, 8, 640, 480, kNtscInterval}},
    {1, 3, {kUyvy, 16, 320, 240, 1666667}},
};
constexpr int kBuffersPerPin = 3;

struct Stream {
  const ChannelPlan* plan = nullptr;
  Pin* pin = nullptr;
  struct ClientBuffer : Buffer {
    using Buffer::Buffer;
    bool checked = false;  // its last frame has been checked
  };
  std::vector<std::unique_ptr<ClientBuffer>> buffers;
  uint64_t delivered = 0;
  uint64_t mismatched = 0;
  uint64_t bad_times = 0;
  LONGLONG last_number = 0;
  LONGLONG last_drops = 0;
  bool increasing = true;
  std::string first_mismatch;
  int64_t next_queue = 0;  // a slow client's next turn
};

class EndToEnd : public PipelineWorld {
 protected:
  // The image the client should hold for the frame the board sent as its `sent_index`-th
  // packet of the slot, built from the board's picture in the client's layout.
  std::vector<uint8_t> Expected(const Stream& stream, size_t sent_index) {
    const ChannelPlan& plan = *stream.plan;
    const ULONG slot = 3 - plan.channel;
    const ULONG w = ULONG(plan.format.width), h = ULONG(plan.format.height);
    sim::PictureInfo info = Drawn(plan.board, slot, sent_index);
    if (plan.format.compression == kMjpg) {
      return sim::FrameImage(SimBoard(plan.board).SlotMode(slot), info);
    }
    sim::Planes planes = sim::RenderPicture(w, h, info);
    const size_t n = size_t(w) * h;
    std::vector<uint8_t> out;
    auto chroma = [&](size_t i) { return i % 2 == 0 ? planes.cb[i / 2] : planes.cr[i / 2]; };
    switch (plan.format.compression) {
      case kUyvy:
      case kYuy2:
        out.resize(2 * n);
        for (size_t i = 0; i < n; ++i) {
          bool uyvy = plan.format.compression == kUyvy;
          out[2 * i] = uyvy ? chroma(i) : planes.y[i];
          out[2 * i + 1] = uyvy ? planes.y[i] : chroma(i);
        }
        break;
      case kYv16:
        out = planes.y;
        out.insert(out.end(), planes.cr.begin(), planes.cr.end());
        out.insert(out.end(), planes.cb.begin(), planes.cb.end());
        break;
      case kY800:
        out = planes.y;
        break;
      default: {
        const ULONG bpp = plan.format.bit_count / 8;
        out.assign(bpp * n, 0);
        for (ULONG line = 0; line < h; ++line) {
          for (ULONG x = 0; x < w; ++x) {
            size_t i = size_t(line) * w + x;
            uint8_t* pixel = &out[bpp * (size_t(h - 1 - line) * w + x)];
            YuvToRgbPixel(planes.y[i], planes.cb[i / 2], planes.cr[i / 2], &pixel[0], &pixel[1],
                          &pixel[2]);
          }
        }
        break;
      }
    }
    return out;
  }

  void Check(Stream& stream, Buffer& buffer) {
    PKS_FRAME_INFO info = buffer.FrameInfo();
    const LONGLONG number = info->PictureNumber;
    stream.increasing = stream.increasing && number > stream.last_number;
    stream.last_number = number;
    stream.last_drops = info->DropCount;
    ++stream.delivered;
    if (buffer.Header()->PresentationTime.Time != (number - 1) * stream.plan->format.interval) {
      ++stream.bad_times;
    }
    std::span<const uint8_t> got = buffer.UsedData();
    std::vector<uint8_t> want = number >= 1 ? Expected(stream, size_t(number - 1))
                                            : std::vector<uint8_t>{};
    if (want.empty() || got.size() != want.size() ||
        !std::equal(want.begin(), want.end(), got.begin())) {
      if (stream.mismatched++ == 0) {
        std::ostringstream text;
        text << "frame " << number << ": " << got.size() << " bytes, want " << want.size();
        stream.first_mismatch = text.str();
      }
    }
  }

  // Takes back every buffer that came back, checks it and queues it again; a slow client
  // only when its turn has come, unless `hurry`.
  void Sweep(std::vector<Stream>& streams, bool hurry) {
    for (Stream& stream : streams) {
      for (auto& buffer : stream.buffers) {
        if (buffer->Queued()) continue;
        if (buffer->Status() == STATUS_SUCCESS && !buffer->checked) {
          Check(stream, *buffer);
          buffer->checked = true;
        }
        if (!hurry && hosted::Now() < stream.next_queue) continue;
        stream.next_queue = hosted::Now() + stream.plan->client_period;
        buffer->checked = false;
        ASSERT_EQ(stream.pin->Queue(*buffer), STATUS_PENDING);
      }
    }
  }

  // Stops the board's slot with a command of our own, behind the driver's back, so that every
  // frame the board got onto the bus is still taken, counted and delivered.
  void StopBoardSlot(size_t board, ULONG slot) {
    DeviceExtension* device = Extension(board);
    CommandBlock block;
    std::memset(&block, 0, sizeof(block));
    block.magic = COMMAND_MAGIC;
    block.slot = slot;
    block.command = CMD_STOP;
    KeWaitForSingleObject(&device->command_mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = DownloadBuffer(device, &block, sizeof(block));
    KeReleaseMutex(&device->command_mutex, FALSE);
    ASSERT_EQ(status, STATUS_SUCCESS);
  }
};

TEST_F(EndToEnd, EightChannelsOnTwoBoardsEachGetTheirOwnPicturesAndLoseNoFrameUnaccounted) {
  AddBoard(0);
  AddBoard(1);
  std::vector<Stream> streams(std::size(kPlans));
  for (size_t i = 0; i < streams.size(); ++i) {
    Stream& stream = streams[i];
    stream.plan = &kPlans[i];
    const ClientFormat& format = stream.plan->format;
    stream.pin = &CreatePin(OpenFilter(stream.plan->board, stream.plan->channel), format);
    ULONG height = ULONG(format.height);
    for (int b = 0; b < (stream.plan->client_period != 0 ? 1 : kBuffersPerPin); ++b) {
      stream.buffers.push_back(std::make_unique<Stream::ClientBuffer>(
          ULONG(format.width) * height * format.bit_count / 8));
    }
  }
  for (Stream& stream : streams) {
    ASSERT_EQ(stream.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (auto& buffer : stream.buffers) ASSERT_EQ(stream.pin->Queue(*buffer), STATUS_PENDING);
  }

  const int64_t start = hosted::Now();
  while (hosted::Now() - start < 10 * kSecond) {
    hosted::Sleep(5 * kMs);
    Sweep(streams, false);
  }
  for (size_t board = 0; board < 2; ++board) {
    for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) StopBoardSlot(board, slot);
  }
  // Whatever the boards got onto the bus is parsed and delivered before the count.
  for (int tick = 0; tick < 100; ++tick) {
    hosted::Sleep(5 * kMs);
    Sweep(streams, true);
  }

  for (Stream& stream : streams) {
    const ChannelPlan& plan = *stream.plan;
    const ULONG slot = 3 - plan.channel;
    SCOPED_TRACE("board " + std::to_string(plan.board) + " channel " +
                 std::to_string(plan.channel) + " " + FormatName(plan.format));
    sim::SlotCounters counters = SimBoard(plan.board).GetSlotCounters(slot);
    // At least half the frames of ten seconds at the channel's rate, or of the slow client's.
    const int64_t period = std::max<int64_t>(plan.format.interval, plan.client_period);
    EXPECT_GE(stream.delivered, uint64_t(10 * kSecond / period / 2));
    // Only the slow clients make the driver drop frames.
    if (plan.client_period == 0) {
      EXPECT_EQ(stream.last_drops, 0);
    } else {
      EXPECT_GT(stream.last_drops, 0);
    }
    EXPECT_EQ(stream.mismatched, 0u) << stream.first_mismatch;
    EXPECT_EQ(stream.bad_times, 0u);
    EXPECT_TRUE(stream.increasing);
    EXPECT_EQ(stream.delivered + uint64_t(stream.last_drops), counters.sent)
        << "delivered " << stream.delivered << ", dropped " << stream.last_drops;
    EXPECT_EQ(uint64_t(stream.last_number), counters.sent);
  }
  // The clients' buffers are all back before the pins close.
  for (Stream& stream : streams) stream.pin->Close();
}

}  // namespace
}  // namespace pipeline_test
