// Pin processing through the hosted machine and the client: frame numbers, drop counts and
// time stamps, preview mode, the refusal of a client narrower than the board, grey channels in
// packed formats, MJPG image lengths, and client buffers too small for the image they would
// receive.
#include "pipeline_world.h"

#include <algorithm>
#include <span>

#include "protocol/protocol.h"

namespace pipeline_test {
namespace {

constexpr ULONG kChannel = 0;  // "z4817ev_chan1"
constexpr ULONG kSlot = 3;     // its board slot
constexpr uint8_t kUntouched = 0xEE;

class PinProcessing : public PipelineWorld {
 protected:
  // Changes the channel's mode on the board the way the vendor mode-item method does.
  void ChangeMode(size_t board, void (*change)(ChannelMode*)) {
    ChannelMode mode;
    ASSERT_EQ(GetChannelMode(DriverBoard(board), kChannel, &mode), 0);
    change(&mode);
    mode.restart = 1;
    ASSERT_EQ(SetMode(DriverBoard(board), LONG(kChannel), &mode), STATUS_SUCCESS);
  }

  // Puts a frame on the channel's queue as the parser would have completed it: buffer
  // `index` with `received` bytes of `fill` in its memory and a header claiming `image_bytes`.
  void InjectFrame(size_t board, LONG index, ULONG received, ULONG image_bytes, ULONG number,
                   uint8_t fill) {
    ::Board* b = DriverBoard(board);
    FrameBuffer* frame = &b->rings[kSlot].buffers[index];
    // The pin gives a delivered frame back just after the client's buffer.
    ASSERT_TRUE(WaitUntil([&] { return FrameState(board, kSlot, ULONG(index)) == FRAME_FREE; },
                          10 * kMs))
        << "buffer " << index << " is in use";
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(b->lock);
    if (frame->data != nullptr) std::memset(frame->data, fill, FRAME_BUFFER_BYTES);
    frame->state = FRAME_COMPLETE;
    frame->received = received;
    FrameQueueEntry entry{index, image_bytes, number};
    BOOLEAN pushed = QueuePush(&b->queues[kSlot], &entry);
    KeReleaseSpinLock(b->lock, irql);
    ASSERT_TRUE(pushed);
  }

  std::vector<uint8_t> BoardFrame(size_t board, size_t sent_index) {
    return sim::FrameImage(SimBoard(board).SlotMode(kSlot), Drawn(board, kSlot, sent_index));
  }
};

TEST_F(PinProcessing, FramesOneTwoThreeFiveCarryTheirNumberDropCountAndTime) {
  size_t board = AddBoard();
  Pin& pin = CreatePin(OpenFilter(board, kChannel), {kUyvy, 16, 640, 480, kNtscInterval});
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(640 * 480 * 2);
  struct Want {
    LONGLONG number, drops;
  };
  // The client queues a buffer for frames 1 to 3, then none while frames 4 to 10 arrive: the
  // six frame buffers hold 4 to 9, and frame 10 takes the place of 4, the oldest.
  for (Want want : {Want{1, 0}, Want{2, 0}, Want{3, 0}, Want{5, 1}}) {
    if (want.number == 5) {
      ASSERT_TRUE(WaitUntil([&] { return FramesCompleted(board, kSlot) >= 10; }));
      ASSERT_EQ(FramesCompleted(board, kSlot), 10u) << "frame 11 came too";
    }
    ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
    ASSERT_TRUE(Delivered(pin, buffer));
    PKSSTREAM_HEADER header = buffer.Header();
    PKS_FRAME_INFO info = buffer.FrameInfo();
    EXPECT_EQ(info->PictureNumber, want.number);
    EXPECT_EQ(info->DropCount, want.drops) << "frame " << want.number;
    EXPECT_EQ(info->dwFrameFlags, 0u);
    EXPECT_EQ(header->PresentationTime.Time, (want.number - 1) * kNtscInterval);
    EXPECT_EQ(header->PresentationTime.Numerator, 1u);
    EXPECT_EQ(header->PresentationTime.Denominator, 1u);
    EXPECT_EQ(header->Duration, kNtscInterval);
    EXPECT_EQ(header->OptionsFlags, ULONG(KSSTREAM_HEADER_OPTIONSF_TIMEVALID |
                                          KSSTREAM_HEADER_OPTIONSF_DURATIONVALID));
    EXPECT_EQ(header->DataUsed, 640u * 480 * 2);
    // The dropped-frames counters of the device move with every frame.
    EXPECT_EQ(Extension(board)->picture_number[kChannel], ULONG(want.number));
    EXPECT_EQ(Extension(board)->drop_count[kChannel], ULONG(want.drops));
    // The picture is the one the board drew as the frame's number-th packet.
    sim::Planes planes = sim::RenderPicture(640, 480, Drawn(board, kSlot, size_t(want.number - 1)));
    std::span<const uint8_t> got = buffer.UsedData();
    bool same = true;
    for (size_t i = 0; i < 640 * 480 && same; ++i) {
      same = got[2 * i + 1] == planes.y[i] &&
             got[2 * i] == (i % 2 == 0 ? planes.cb[i / 2] : planes.cr[i / 2]);
    }
    EXPECT_TRUE(same) << "frame " << want.number << " is not the board's picture";
  }
  EXPECT_EQ(ContextOf(pin)->frame_count, 4u);
}

TEST_F(PinProcessing, PreviewModeDeliversEveryFrameWithoutTimeStamp) {
  hosted::SetServiceDword("z4817ev\\Parameters", "PreviewMode", 1);
  size_t board = AddBoard();
  Pin& pin = CreatePin(OpenFilter(board, kChannel), {kYuy2, 16, 320, 240, kNtscInterval});
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(ContextOf(pin)->preview_mode, 1u);
  Buffer buffer(320 * 240 * 2);
  for (LONGLONG number = 1; number <= 3; ++number) {
    ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
    ASSERT_TRUE(Delivered(pin, buffer));
    EXPECT_EQ(buffer.FrameInfo()->PictureNumber, number);
    EXPECT_EQ(buffer.Header()->PresentationTime.Time, 0);
    EXPECT_EQ(buffer.Header()->OptionsFlags, 0u);
    EXPECT_EQ(buffer.Header()->Duration, kNtscInterval);
    EXPECT_EQ(buffer.Header()->DataUsed, 320u * 240 * 2);
  }
}

// The board runs PAL 704 x 576 while the client's lines are 640 wide: nothing is delivered,
// each frame is given back, and the client's buffer stays queued and unlocked for the frames
// that fit again.
TEST_F(PinProcessing, ClientNarrowerThanBoardPrintsInvalidSettingAndKeepsItsBufferQueued) {
  size_t board = AddBoard();
  Pin& pin = CreatePin(OpenFilter(board, kChannel), {kUyvy, 16, 640, 480, kNtscInterval});
  ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ChangeMode(board, [](ChannelMode* mode) {
    mode->format = MODE_FORMAT_PAL;
    mode->scale = 1;
  });
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(640 * 480 * 2);
  std::fill(buffer.Data().begin(), buffer.Data().end(), kUntouched);
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  PKSPIN ks_pin = hosted::ks::PinOf(pin.File());

  ASSERT_TRUE(WaitUntil([&] { return LogCount("invalid setting\n") >= 3; }));
  EXPECT_EQ(pin.Wait(buffer, 0), STATUS_TIMEOUT);
  EXPECT_EQ(hosted::ks::QueuedBufferCount(ks_pin), 1u);
  EXPECT_EQ(hosted::ks::LockedBufferCount(ks_pin), 0u) << "the refused buffer was left locked";
  EXPECT_EQ(std::count(buffer.Data().begin(), buffer.Data().end(), kUntouched),
            ptrdiff_t(buffer.Data().size()));
  // Every refused frame went back to the parser: no buffer of the slot stays held.
  ASSERT_TRUE(WaitUntil([&] {
    for (ULONG i = 0; i < FRAME_BUFFER_COUNT; ++i) {
      if (FrameState(board, kSlot, i) == FRAME_COMPLETE) return false;
    }
    return true;
  }, 200 * kMs));
  EXPECT_EQ(ContextOf(pin)->frame_count, 0u);

  // Back on NTSC the same buffer takes the next frame.
  ChangeMode(board, [](ChannelMode* mode) {
    mode->format = MODE_FORMAT_NTSC;
    mode->scale = 1;
  });
  ASSERT_TRUE(Delivered(pin, buffer));
  EXPECT_EQ(buffer.Header()->DataUsed, 640u * 480 * 2);
}

TEST_F(PinProcessing, MjpgDeliversExactlyTheFramesImageBytes) {
  size_t board = AddBoard();
  Pin& pin = CreatePin(OpenFilter(board, kChannel), {kMjpg, 24, 320, 240, kNtscInterval});
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(320 * 240 * 3);
  for (size_t sent = 0; sent < 2; ++sent) {
    std::fill(buffer.Data().begin(), buffer.Data().end(), kUntouched);
    ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
    ASSERT_TRUE(Delivered(pin, buffer));
    std::vector<uint8_t> jpeg = BoardFrame(board, sent);
    ASSERT_GT(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    ASSERT_EQ(buffer.Header()->DataUsed, jpeg.size());
    std::span<const uint8_t> got = buffer.UsedData();
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), got.begin())) << "frame " << sent + 1;
    EXPECT_TRUE(std::all_of(buffer.Data().begin() + jpeg.size(), buffer.Data().end(),
                            [](uint8_t b) { return b == kUntouched; }));
  }
}

// A hostile header may claim more image bytes than its packet brought, or than the client's
// buffer holds; the copy stops at the smaller of the two.
TEST_F(PinProcessing, MjpgCopyIsBoundedByTheBytesReceivedAndByTheClientBuffer) {
  size_t board = AddBoard();
  Pin& pin = CreatePin(OpenFilter(board, kChannel), {kMjpg, 24, 320, 240, kNtscInterval});
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  struct Case {
    const char* name;
    ULONG received, image_bytes, client_bytes, want_used;
  };
  const Case cases[] = {
      {"header beyond the packet", 20000, 5000000, 230400, 20000},
      {"header beyond the frame memory", 0xFFFFFFFF, 0xFFFFFFFF, 2000000, FRAME_BUFFER_BYTES},
      {"header beyond the client buffer", 40000, 40000, 30000, 30000},
      {"header within both", 40000, 12345, 230400, 12345},
  };
  ULONG number = 0;
  for (const Case& c : cases) {
    // The board's first frame is far away yet (virtual time stands still while the test runs),
    // so the injected frame is the one processed.
    InjectFrame(board, 3, c.received, c.image_bytes, ++number, 0x5A);
    Buffer buffer(c.client_bytes);
    std::fill(buffer.Data().begin(), buffer.Data().end(), kUntouched);
    ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
    ASSERT_TRUE(Delivered(pin, buffer)) << c.name;
    EXPECT_EQ(buffer.Header()->DataUsed, c.want_used) << c.name;
    auto data = buffer.Data();
    EXPECT_EQ(std::count(data.begin(), data.begin() + c.want_used, 0x5A), ptrdiff_t(c.want_used))
        << c.name;
    EXPECT_TRUE(std::all_of(data.begin() + c.want_used, data.end(),
                            [](uint8_t b) { return b == kUntouched; }))
        << c.name << ": written past the image";
    EXPECT_TRUE(WaitUntil([&] { return FrameState(board, kSlot, 3) == FRAME_FREE; }, 10 * kMs))
        << c.name;
  }
}

// A frame whose memory is gone is not delivered: the buffer stays queued, unlocked, for the
// next frame, and the frame is given back.
TEST_F(PinProcessing, FrameWithoutMemoryLeavesTheBufferQueuedAndUnlocked) {
  size_t board = AddBoard();
  Pin& pin = CreatePin(OpenFilter(board, kChannel), {kY800, 8, 320, 240, kNtscInterval});
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  FrameBuffer* frame = &DriverBoard(board)->rings[kSlot].buffers[4];
  PUCHAR memory = frame->data;
  frame->data = nullptr;
  InjectFrame(board, 4, 76800, 76800, 1, 0);
  Buffer buffer(320 * 240);
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  PKSPIN ks_pin = hosted::ks::PinOf(pin.File());
  ASSERT_TRUE(WaitUntil([&] { return FrameState(board, kSlot, 4) == FRAME_FREE; }, 10 * kMs));
  EXPECT_EQ(hosted::ks::QueuedBufferCount(ks_pin), 1u);
  EXPECT_EQ(hosted::ks::LockedBufferCount(ks_pin), 0u) << "the refused buffer was left locked";
  EXPECT_EQ(Extension(board)->picture_number[kChannel], 1u);
  frame->data = memory;
  // The board's next frame goes into the same buffer.
  ASSERT_TRUE(Delivered(pin, buffer));
  EXPECT_EQ(buffer.Header()->DataUsed, 320u * 240);
}

// A client buffer smaller than its image is never written; it comes back empty (RGB32: with
// its DataUsed as it was), still carrying the frame's number.
TEST_F(PinProcessing, BufferSmallerThanItsImageComesBackUnwritten) {
  const ClientFormat formats[] = {
      {kUyvy, 16, 320, 240, kNtscInterval}, {kYuy2, 16, 320, 240, kNtscInterval},
      {kYv16, 16, 320, 240, kNtscInterval}, {kRgb, 24, 320, 240, kNtscInterval},
      {kRgb, 32, 320, 240, kNtscInterval},  {kY800, 8, 320, 240, kNtscInterval},
  };
  size_t board = AddBoard();
  for (const ClientFormat& format : formats) {
    SCOPED_TRACE(FormatName(format));
    Filter& filter = OpenFilter(board, kChannel);
    Pin& pin = CreatePin(filter, format);
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ULONG image = 320 * 240 * format.bit_count / 8;
    Buffer small(image - 1);
    std::fill(small.Data().begin(), small.Data().end(), kUntouched);
    ASSERT_EQ(pin.Queue(small), STATUS_PENDING);
    ASSERT_TRUE(Delivered(pin, small));
    EXPECT_EQ(small.Header()->DataUsed, 0u);
    EXPECT_EQ(small.FrameInfo()->PictureNumber, 1);
    EXPECT_EQ(std::count(small.Data().begin(), small.Data().end(), kUntouched),
              ptrdiff_t(image - 1));
    // A buffer of the image's size takes the next frame whole.
    Buffer whole(image);
    ASSERT_EQ(pin.Queue(whole), STATUS_PENDING);
    ASSERT_TRUE(Delivered(pin, whole));
    EXPECT_EQ(whole.Header()->DataUsed, image);
    pin.Close();
    filter.Close();
  }
}

// A grey channel has no chroma planes: asked for YUY2 or UYVY it delivers its luma with
// neutral chroma; a UYVY client with lines wider than the board's gets zero padding, and a
// buffer that holds the board's image but not the padded one is not written.
TEST_F(PinProcessing, GreyChannelDeliversLumaWithNeutralChromaInPackedFormats) {
  struct Case {
    ClientFormat format;
    ULONG board_scale;  // the mode's scale while running
    ULONG buffer_bytes;
    ULONG want_used;
  };
  const Case cases[] = {
      {{kYuy2, 16, 320, 240, kNtscInterval}, 3, 320 * 240 * 2, 320 * 240 * 2},
      {{kUyvy, 16, 320, 240, kNtscInterval}, 3, 320 * 240 * 2, 320 * 240 * 2},
      {{kUyvy, 16, 640, 240, kNtscInterval}, 3, 640 * 240 * 2, 640 * 240 * 2},
      {{kUyvy, 16, 640, 240, kNtscInterval}, 3, 320 * 240 * 2 + 100, 0},
  };
  size_t board = AddBoard();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FormatName(c.format)) + " " + std::to_string(c.format.width) +
                 " wide, buffer " + std::to_string(c.buffer_bytes));
    ChangeMode(board, [](ChannelMode* mode) { mode->color = MODE_COLOR_GREY; });
    Filter& filter = OpenFilter(board, kChannel);
    Pin& pin = CreatePin(filter, c.format);
    ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ChangeMode(board, [](ChannelMode* mode) { mode->scale = 3; });
    ASSERT_EQ(SimBoard(board).SlotMode(kSlot).color & 0xFF, 4u) << "the channel is not grey";
    // The board numbers its frames from 1 at every start; this run's first frame is the next
    // packet it sends.
    size_t first_sent = SimBoard(board).SentFrameNumbers(kSlot).size();
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Buffer buffer(c.buffer_bytes);
    std::fill(buffer.Data().begin(), buffer.Data().end(), kUntouched);
    ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
    ASSERT_TRUE(Delivered(pin, buffer));
    ASSERT_EQ(buffer.Header()->DataUsed, c.want_used);
    EXPECT_EQ(ContextOf(pin)->color_output, 0u);
    if (c.want_used == 0) {
      EXPECT_EQ(std::count(buffer.Data().begin(), buffer.Data().end(), kUntouched),
                ptrdiff_t(c.buffer_bytes));
    } else {
      ASSERT_EQ(buffer.FrameInfo()->PictureNumber, 1);
      std::vector<uint8_t> luma = BoardFrame(board, first_sent);
      ASSERT_EQ(luma.size(), 320u * 240);
      const ULONG line_pixels = ULONG(c.format.width);
      const bool uyvy = c.format.compression == kUyvy;
      auto data = buffer.Data();
      bool same = true;
      for (ULONG line = 0; line < 240 && same; ++line) {
        for (ULONG x = 0; x < line_pixels && same; ++x) {
          const uint8_t* pixel = &data[2 * (size_t(line) * line_pixels + x)];
          uint8_t y = x < 320 ? luma[line * 320 + x] : 0;
          uint8_t chroma = x < 320 ? 128 : 0;
          same = uyvy ? (pixel[0] == chroma && pixel[1] == y) : (pixel[0] == y && pixel[1] == chroma);
          if (!same) ADD_FAILURE() << "line " << line << " x " << x;
        }
      }
    }
    pin.Close();
    filter.Close();
  }
}

}  // namespace
}  // namespace pipeline_test
