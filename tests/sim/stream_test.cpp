// The stream on pipe 1: frame layouts and pixels, picture controls, rates, interleaving,
// dropping and the bus bandwidth model.
#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "hosted_kernel.h"
#include "sim_support.h"

namespace simtest {
namespace {

using simtest::PrintTo;

// One sample's luma and chroma, kept as int so expected values can be compared and shifted without
// unsigned wrap.
struct Yuv {
  int y, cb, cr;
};
// The documented 75% bars, BT.601 studio range, left to right.
constexpr Yuv kBars[7] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}};

// Every test here starts from a booted board whose four ready answers are already consumed.
class BoardStreamTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Boot();
  }
  // Sets the slot's mode (with restart) and waits for the acknowledgement.
  void SetMode(uint32_t slot, const ModeWords& mode) {
    ASSERT_EQ(Out(CommandBlock(slot, kSetMode, mode)), TransferStatus::Ok);
    // Frames and other slots' responses are skipped until this slot's 0x01 acknowledgement
    // arrives.
    for (;;) {
      Packet p = NextPacket();
      // Without this check, a failed read would return an empty Packet forever and the loop would
      // never end.
      if (HasFailure()) return;
      if (p.kind == Packet::Response && p.response_kind == 0x01 && p.slot == slot) return;
    }
  }
  // Only sends the command; the first frame is found later with NextFrame.
  void Start(uint32_t slot) { ASSERT_EQ(Out(CommandBlock(slot, kStart)), TransferStatus::Ok); }
};

// Where each bar is sampled: the middle of the bars' height and of the bar's width (even).
uint32_t BarRow(uint32_t h) { return h / 3; }
// Centre column of bar `bar` of seven, cleared to even so x/2 hits the chroma pair: w=320 gives 22
// for bar 0 and 160 for bar 3.
uint32_t BarColumn(int bar, uint32_t w) { return ((2 * bar + 1) * w / 14) & ~1u; }

struct Planes {
  std::vector<uint8_t> y, cb, cr;
};
// Decodes a JPEG frame into separate Y, Cb and Cr planes, with both chroma planes at half width
// (4:2:2).
Planes Decode(const Packet& p) {
  Planes out;
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = -1, space = -1;
  // These are EXPECTs, so a bad header does not stop the decode; the buffers are sized from the
  // packet's own width and height.
  EXPECT_EQ(tjDecompressHeader3(tj, p.image.data(), p.image.size(), &w, &h, &sub, &space), 0);
  EXPECT_EQ(sub, TJSAMP_422);
  EXPECT_EQ(static_cast<uint32_t>(w), p.width);
  EXPECT_EQ(static_cast<uint32_t>(h), p.height);
  out.y.resize(size_t(p.width) * p.height);
  out.cb.resize(out.y.size() / 2);
  out.cr.resize(out.y.size() / 2);
  unsigned char* planes[3] = {out.y.data(), out.cb.data(), out.cr.data()};
  // A null strides argument packs each plane at its own component width, matching the index
  // arithmetic used by the caller.
  EXPECT_EQ(tjDecompressToYUVPlanes(tj, p.image.data(), p.image.size(), planes, w, nullptr, h,
                                    TJFLAG_ACCURATEDCT), 0)
      << tjGetErrorStr2(tj);
  tjDestroy(tj);
  return out;
}

struct LayoutCase {
  const char* name;
  uint32_t format, scale, color;
  uint32_t width, height;
  enum { Planar, Luma, Jpeg } layout;
  // For uncompressed layouts this is exact: 640x480 planar is 614400 bytes plus the 512-byte
  // header, rounded up to 38 blocks, which is 622592.
  uint32_t transfer_size;  // FrameTransferSize of the mode
};

class BoardLayoutTest : public BoardStreamTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(BoardLayoutTest, FrameHasTheModesSizeLayoutAndTheDocumentedBars) {
  const LayoutCase& c = GetParam();
  ModeWords mode;
  mode.format = c.format;
  mode.scale = c.scale;
  mode.color = c.color;
  SetMode(1, mode);
  Start(1);
  const Packet p = NextFrame(1);
  ASSERT_EQ(p.kind, Packet::Frame);
  EXPECT_EQ(p.header_offset, 0u);
  EXPECT_EQ(p.frame_number, 1u);
  EXPECT_EQ(p.width, c.width);
  EXPECT_EQ(p.height, c.height);
  EXPECT_EQ(p.color, c.color);
  // header_offset is 0 here, so the packet's size field must be a whole number of blocks.
  EXPECT_EQ(p.blocks * kBlock, p.size) << "a frame packet fills whole blocks";
  const uint32_t w = c.width, h = c.height, n = w * h;
  Planes planes;
  int tolerance = 0;
  if (c.layout == LayoutCase::Jpeg) {
    // A JPEG packet only takes the blocks it needs: an image of 100000 bytes plus the 512 header
    // makes 7 blocks, 114688 bytes.
    EXPECT_EQ(p.size, (512 + p.image_bytes + kBlock - 1) / kBlock * kBlock);
    EXPECT_LE(p.size, c.transfer_size);
    ASSERT_GE(p.image.size(), 4u);
    // The image must start with the JPEG start-of-image marker FF D8 and end with the end-of-image
    // marker FF D9.
    EXPECT_EQ(p.image[0], 0xFF);
    EXPECT_EQ(p.image[1], 0xD8);
    EXPECT_EQ(p.image[p.image_bytes - 2], 0xFF);
    EXPECT_EQ(p.image[p.image_bytes - 1], 0xD9);
    planes = Decode(p);
    tolerance = 3;
  } else {
    EXPECT_EQ(p.size, c.transfer_size);
    // A luma frame has only the n Y bytes; planar adds Cb and Cr at n/2 each, so 2n in total.
    EXPECT_EQ(p.image_bytes, c.layout == LayoutCase::Luma ? n : 2 * n);
    ASSERT_EQ(p.image.size(), p.image_bytes);
    planes.y.assign(p.image.begin(), p.image.begin() + n);
    if (c.layout == LayoutCase::Planar) {
      planes.cb.assign(p.image.begin() + n, p.image.begin() + n + n / 2);
      planes.cr.assign(p.image.begin() + n + n / 2, p.image.end());
    }
  }
  // Stops before the sampling below, which indexes planes that may be short if anything above
  // failed.
  ASSERT_FALSE(HasFailure());
  // A JPEG (JFIF) holds full-range samples: studio black 16 and white 235 become 0 and 255,
  // chroma 16..240 becomes 0..255 around 128, so it decodes to the planar frames' colours.
  const bool full = c.layout == LayoutCase::Jpeg;
  // Example: the white bar's studio luma 180 maps to round(164 x 255 / 219) = 191, and yellow's Cb
  // of 44 maps to round(-84 x 255 / 224) + 128 = 32.
  auto luma = [full](int v) { return full ? int(std::lround((v - 16) * 255.0 / 219)) : v; };
  auto chroma = [full](int v) {
    return full ? int(std::lround((v - 128) * 255.0 / 224)) + 128 : v;
  };
  const uint32_t row = BarRow(h);
  for (int bar = 0; bar < 7; ++bar) {
    const uint32_t x = BarColumn(bar, w);
    // Chroma is subsampled only horizontally, so its row stride is w/2 and its column is x/2.
    EXPECT_NEAR(planes.y[row * w + x], luma(kBars[bar].y), tolerance) << c.name << " bar " << bar;
    if (!planes.cb.empty()) {
      EXPECT_NEAR(planes.cb[row * (w / 2) + x / 2], chroma(kBars[bar].cb), tolerance) << c.name << " bar " << bar;
      EXPECT_NEAR(planes.cr[row * (w / 2) + x / 2], chroma(kBars[bar].cr), tolerance) << c.name << " bar " << bar;
    }
  }
  // The bottom third is black around the text, with white text in its left half.
  const uint32_t bottom = h * 2 / 3;
  // Near the right edge, one row into the bottom third, there is no text, only black.
  EXPECT_NEAR(planes.y[(bottom + 1) * w + w - 4], luma(16), tolerance) << c.name;
  size_t white = 0;
  for (uint32_t r = bottom; r < h; ++r) {
    // Counts left-half pixels that are near white; more than a row's width of them shows that text
    // was drawn.
    for (uint32_t x = 0; x < w / 2; ++x) white += planes.y[r * w + x] >= luma(235) - tolerance;
  }
  EXPECT_GT(white, size_t{w}) << c.name << ": no text in the bottom third";
}

// Each JPEG case uses its planar sibling's transfer size as an upper bound. Quarter NTSC luma, for
// example, is 76800 bytes plus 512, which rounds up to 5 blocks, 81920.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BoardLayoutTest,
    ::testing::Values(
        LayoutCase{"ntsc full planar", 1, 1, 3, 640, 480, LayoutCase::Planar, 622592},
        LayoutCase{"ntsc deinterlaced packed", 1, 4, 2, 640, 480, LayoutCase::Planar, 622592},
        LayoutCase{"pal half planar", 2, 2, 1, 704, 288, LayoutCase::Planar, 409600},
        LayoutCase{"pal quarter rgb", 2, 3, 15, 352, 288, LayoutCase::Planar, 212992},
        LayoutCase{"ntsc quarter luma", 1, 3, 4, 320, 240, LayoutCase::Luma, 81920},
        LayoutCase{"pal full luma", 2, 1, 4, 704, 576, LayoutCase::Luma, 409600},
        LayoutCase{"ntsc half luma", 1, 2, 4, 640, 240, LayoutCase::Luma, 163840},
        LayoutCase{"ntsc full jpeg", 1, 1, 0x3205, 640, 480, LayoutCase::Jpeg, 622592},
        LayoutCase{"pal quarter jpeg", 2, 3, 0x3205, 352, 288, LayoutCase::Jpeg, 212992}),
                         CaseName());

struct ControlCase {
  const char* name;
  int32_t bright;
  uint32_t contrast, saturation;
  int32_t hue;
  // Bars 0 and 1 are enough: white shows the luma controls, and yellow's off-centre chroma shows
  // saturation and hue.
  Yuv white, yellow;  // expected bars 0 and 1
};

class BoardPictureControlTest : public BoardStreamTest,
                                public ::testing::WithParamInterface<ControlCase> {};

TEST_P(BoardPictureControlTest, BarsFollowTheSlotsControls) {
  const ControlCase& c = GetParam();
  ModeWords mode;
  mode.scale = 3;
  mode.bright = c.bright;
  mode.contrast = c.contrast;
  mode.saturation = c.saturation;
  mode.hue = c.hue;
  SetMode(0, mode);
  Start(0);
  const Packet p = NextFrame(0);
  // Mode scale 3 on NTSC planar is 320x240, so the image is the Y plane followed by the Cb and Cr
  // planes of n/2 bytes each.
  ASSERT_EQ(p.image.size(), 320u * 240 * 2);
  const uint32_t w = 320, n = 320 * 240, row = BarRow(240);
  const Yuv want[2] = {c.white, c.yellow};
  for (int bar = 0; bar < 2; ++bar) {
    const uint32_t x = BarColumn(bar, w);
    const Yuv got{p.image[row * w + x], p.image[n + row * (w / 2) + x / 2],
                  p.image[n + n / 2 + row * (w / 2) + x / 2]};
    EXPECT_EQ(got.y, want[bar].y) << c.name << " bar " << bar;
    EXPECT_EQ(got.cb, want[bar].cb) << c.name << " bar " << bar;
    EXPECT_EQ(got.cr, want[bar].cr) << c.name << " bar " << bar;
  }
}

// Worked from the defaults: contrast 46 halves luma above 16, so 16 + 164/2 = 98 and 16 + 146/2 =
// 89. Saturation 64 halves chroma offsets, so 44 becomes 86 and 142 becomes 135. Hue +64 turns
// yellow's offsets (-84, +14) into (-14, -84), which is 114 and 44. Brightness moves only luma and
// clamps at 235.
INSTANTIATE_TEST_SUITE_P(
    Controls, BoardPictureControlTest,
    ::testing::Values(
        ControlCase{"defaults", 0, 92, 128, 0, {180, 128, 128}, {162, 44, 142}},
        ControlCase{"bright +40", 40, 92, 128, 0, {220, 128, 128}, {202, 44, 142}},
        ControlCase{"bright -127", -127, 92, 128, 0, {53, 128, 128}, {35, 44, 142}},
        ControlCase{"contrast 46", 0, 46, 128, 0, {98, 128, 128}, {89, 44, 142}},
        ControlCase{"contrast 0", 0, 0, 128, 0, {16, 128, 128}, {16, 44, 142}},
        ControlCase{"contrast 255", 0, 255, 128, 0, {235, 128, 128}, {235, 44, 142}},
        ControlCase{"saturation 0", 0, 92, 0, 0, {180, 128, 128}, {162, 128, 128}},
        ControlCase{"saturation 64", 0, 92, 64, 0, {180, 128, 128}, {162, 86, 135}},
        ControlCase{"saturation 255", 0, 92, 255, 0, {180, 128, 128}, {162, 16, 156}},
        ControlCase{"hue +64", 0, 92, 128, 64, {180, 128, 128}, {162, 114, 44}},
        ControlCase{"hue -64", 0, 92, 128, -64, {180, 128, 128}, {162, 142, 212}},
        ControlCase{"bright 500 clamps", 500, 92, 128, 0, {235, 128, 128}, {235, 44, 142}}),
                         CaseName());

TEST_F(BoardStreamTest, BottomThirdChangesWithEveryFrameAndTheBarsDoNot) {
  ModeWords mode;
  mode.scale = 3;
  SetMode(2, mode);
  Start(2);
  const Packet a = NextFrame(2);
  const Packet b = NextFrame(2);
  EXPECT_EQ(b.frame_number, a.frame_number + 1);
  const uint32_t w = 320, h = 240, bottom = h * 2 / 3;
  // The first bottom*w bytes are the Y rows of the top two thirds, so only the bars' luma is
  // compared.
  EXPECT_TRUE(std::equal(a.image.begin(), a.image.begin() + bottom * w, b.image.begin()))
      << "the bars are the same in every frame";
  // The moving box in the last line: its left edge moves right between frames.
  auto box_left = [&](const Packet& p) {
    for (uint32_t x = 0; x < w; ++x) {
      // The box's left edge is the first full-white luma sample in the last row; -1 if none is
      // found.
      if (p.image[(h - 1) * w + x] == 235) return static_cast<int>(x);
    }
    return -1;
  };
  EXPECT_GE(box_left(a), 0);
  EXPECT_GT(box_left(b), box_left(a));
  // The rows from the bottom third down to eight rows above the end must differ between the two
  // frames.
  EXPECT_FALSE(std::equal(a.image.begin() + bottom * w, a.image.begin() + (h - 8) * w,
                          b.image.begin() + bottom * w))
      << "the frame number is drawn";
}

// Every frame a slot sends is its picture exactly, frame after frame and across changes of
// mode and picture controls, however the board comes by the bytes.
TEST_F(BoardStreamTest, EveryFrameIsItsPictureExactlyAcrossModeAndControlChanges) {
  ModeWords planar;
  planar.scale = 3;
  ModeWords adjusted = planar;
  adjusted.contrast = 46;
  adjusted.hue = 20;
  ModeWords luma = planar;
  luma.color = 4;
  // Going back to planar last shows that returning to an earlier mode still gives exact pictures.
  for (const ModeWords& mode : {planar, adjusted, luma, planar}) {
    SetMode(1, mode);
    Start(1);
    for (int i = 0; i < 3; ++i) {
      const Packet p = NextFrame(1);
      // The expected picture is built from the mode the board reports now, not from the words
      // sent.
      const sim::wire::Mode now = board_->SlotMode(1);
      const std::vector<uint8_t> want = sim::FrameImage(
          now, sim::PictureInfo{0, 1, p.frame_number, sim::ControlsOfMode(now), true});
      ASSERT_EQ(p.image.size(), want.size()) << "frame " << p.frame_number;
      EXPECT_TRUE(p.image == want) << "contrast " << mode.contrast << " colour " << mode.color
                                   << ", frame " << p.frame_number;
    }
  }
}

struct RedrawCase {
  const char* name;
  uint32_t format, scale, color;
  int32_t hue;
  bool marker_rows;
  uint32_t from, to;  // frame numbers
};

class RedrawFrameNumberTest : public ::testing::TestWithParam<RedrawCase> {};

// Draws the picture for `from`, lets RedrawFrameNumber change it in place to `to`, and requires it
// to match a fresh drawing of `to` exactly. The cases cover numbers that grow a digit and numbers
// that shrink.
TEST_P(RedrawFrameNumberTest, GivesTheNewFramesPictureByteForByte) {
  const RedrawCase& c = GetParam();
  sim::wire::Mode mode;
  mode.format = c.format;
  mode.scale = c.scale;
  mode.color = c.color;
  mode.hue = c.hue;
  const sim::PictureInfo before{3, 2, c.from, sim::ControlsOfMode(mode), c.marker_rows};
  sim::PictureInfo after = before;
  after.frame_number = c.to;
  std::vector<uint8_t> image = sim::FrameImage(mode, before);
  ASSERT_TRUE(sim::RedrawFrameNumber(mode, after, image));
  const std::vector<uint8_t> want = sim::FrameImage(mode, after);
  ASSERT_EQ(image.size(), want.size());
  size_t differing = 0;
  for (size_t i = 0; i < want.size(); ++i) differing += image[i] != want[i];
  EXPECT_EQ(differing, 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, RedrawFrameNumberTest,
    ::testing::Values(
        RedrawCase{"ntsc full next", 1, 1, 3, 0, true, 1, 2},
        RedrawCase{"ntsc full seventh digit", 1, 1, 3, 0, true, 999999, 1000000},
        RedrawCase{"ntsc full back to a shorter number", 1, 1, 3, 0, true, 1234567, 8},
        RedrawCase{"ntsc half hue", 1, 2, 3, 33, true, 41, 42},
        RedrawCase{"ntsc quarter no markers", 1, 3, 3, 0, false, 5, 6},
        RedrawCase{"pal full", 2, 1, 3, 0, true, 17, 18},
        RedrawCase{"pal half", 2, 2, 3, -20, true, 100, 4000000000u},
        RedrawCase{"pal quarter", 2, 3, 3, 0, true, 9, 10},
        RedrawCase{"ntsc full luma", 1, 1, 4, 0, true, 88, 89},
        RedrawCase{"pal quarter luma box wraps", 2, 3, 4, 0, true, 19, 20}),
    [](const ::testing::TestParamInfo<RedrawCase>& info) {
      // gtest names may hold only letters, digits and underscores, so every other character
      // becomes '_'.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(RedrawFrameNumber, RefusesAJpegModeAndAnImageOfAnotherSizeAndLeavesThemAlone) {
  sim::wire::Mode jpeg;
  jpeg.color = 0x3205;
  sim::wire::Mode planar;
  const sim::PictureInfo info{0, 0, 2, sim::ControlsOfMode(planar), true};
  // 640x480x2 is the planar full NTSC size that the planar mode expects; the JPEG mode must refuse
  // it anyway.
  std::vector<uint8_t> bytes(640 * 480 * 2, 7);
  EXPECT_FALSE(sim::RedrawFrameNumber(jpeg, info, bytes));
  std::vector<uint8_t> short_image(640 * 480 * 2 - 1, 7);
  EXPECT_FALSE(sim::RedrawFrameNumber(planar, info, short_image));
  // Both refusals must leave every byte at its fill value of 7.
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 7; }));
  EXPECT_TRUE(std::all_of(short_image.begin(), short_image.end(), [](uint8_t b) { return b == 7; }));
}

struct OldFramesCase {
  const char* name;
  std::optional<uint32_t> knob;  // nullopt: the seeded draw, pinned below
  // Only used when knob is nullopt. The "none" case pins 2 with a knob of 0 to show that the knob
  // overrides the draw.
  int pinned;                    // the schedule's choice when drawn
  uint32_t old_frames;           // frames of the old mode after the acknowledgement
};

class BoardOldFramesAfterAckTest : public BoardStreamTest,
                                   public ::testing::WithParamInterface<OldFramesCase> {
 protected:
  void TearDown() override {
    // The forced choice is cleared so that it does not carry into the next test's board.
    hosted::schedule::ClearForced();
    BoardStreamTest::TearDown();
  }
};

// Frames taken before a restart may still be on their way out: after the acknowledgement the
// host can meet frames of the old size before the first one of the new mode.
TEST_P(BoardOldFramesAfterAckTest, FramesOfTheOldModeMayFollowTheAcknowledgement) {
  const OldFramesCase& c = GetParam();
  if (c.knob) board_->SetOldFramesAfterModeAck(c.knob);
  hosted::schedule::Force(sim::kOldFramesAfterModeAck, c.pinned);
  ModeWords quarter;
  quarter.scale = 3;
  SetMode(1, quarter);
  Start(1);
  // 1,500,000 ticks covers NTSC captures 1 to 4 (the fifth is due at about 1,668,333), and the
  // slot keeps only the two latest.
  hosted::Sleep(150 * kMs);  // four frames captured, none read: the two latest wait
  ModeWords half;
  half.scale = 2;
  ASSERT_EQ(Out(CommandBlock(1, kSetMode, half)), TransferStatus::Ok);
  // The acknowledgement must be the very next packet, ahead of any old frame.
  const Packet ack = NextPacket();
  ASSERT_EQ(ack.kind, Packet::Response);
  ASSERT_EQ(ack.response_kind, 0x01u);
  std::vector<uint32_t> old_numbers;
  Packet p = NextFrame(1);
  // Width 320 marks the old quarter mode; the new half mode is 640x240.
  while (p.width == 320 && !HasFailure()) {
    EXPECT_EQ(p.height, 240u);
    old_numbers.push_back(p.frame_number);
    p = NextFrame(1);
  }
  EXPECT_EQ(old_numbers.size(), c.old_frames);
  for (size_t i = 0; i < old_numbers.size(); ++i) {
    // With one old frame the host sees frame 4; with two, frames 3 and 4.
    EXPECT_EQ(old_numbers[i], 4 - c.old_frames + 1 + i) << "the latest ones, in order";
  }
  EXPECT_EQ(p.width, 640u);
  EXPECT_EQ(p.height, 240u);
  // Numbering goes on across the mode change: the first new capture is 5.
  EXPECT_EQ(p.frame_number, 5u) << "the first capture in the new mode";
  // Whichever of the two waiting frames are not sent are counted as discarded.
  EXPECT_EQ(board_->GetSlotCounters(1).discarded, 2u - c.old_frames);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, BoardOldFramesAfterAckTest,
    ::testing::Values(OldFramesCase{"none", 0u, 2, 0}, OldFramesCase{"one", 1u, 0, 1},
                      OldFramesCase{"two", 2u, 0, 2}, OldFramesCase{"seeded draw of none", std::nullopt, 0, 0},
                      OldFramesCase{"seeded draw of two", std::nullopt, 2, 2}),
    CaseName());

struct SignalCase {
  const char* name;
  sim::SlotSignal signal;
  std::vector<int64_t> capture_after_start;  // frames 1..3, exactly (jitter: the lower bound)
};

class BoardSlotSignalTest : public BoardStreamTest, public ::testing::WithParamInterface<SignalCase> {};

// Each input has its own frame clock: its phase, its drift against the board's clock and its
// jitter; NTSC frame k is due k x 333,666.67 ticks after the start.
TEST_P(BoardSlotSignalTest, CapturesFollowTheSlotsOwnFrameClock) {
  const SignalCase& c = GetParam();
  board_->SetSlotSignal(2, c.signal);
  ModeWords mode;
  mode.scale = 3;
  SetMode(2, mode);
  Start(2);
  // The time of the start command's block is the origin for this slot's captures.
  const int64_t start = board_->ReceivedBlocks().back().time;
  // Slot 1 keeps the default signal, to check that slot 2's settings stay on slot 2.
  Start(1);  // a neighbour on the board's own clock
  const int64_t neighbour_start = board_->ReceivedBlocks().back().time;
  std::vector<int64_t> got;
  for (int i = 0; i < 3; ++i) {
    const Packet p = NextFrame(2);
    if (HasFailure()) return;
    got.push_back(p.capture_time - start);
  }
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(got[i], c.capture_after_start[i]) << c.name << " frame " << i + 1;
    // Without jitter this pins each capture exactly; with jitter it allows up to jitter ticks
    // late.
    EXPECT_LE(got[i], c.capture_after_start[i] + c.signal.jitter) << c.name << " frame " << i + 1;
  }
  if (c.signal.jitter > 0) {
    // Offsets that were all equal would mean a constant shift, not jitter.
    EXPECT_FALSE(got[0] - c.capture_after_start[0] == got[1] - c.capture_after_start[1] &&
                 got[1] - c.capture_after_start[1] == got[2] - c.capture_after_start[2])
        << "jitter moves each capture on its own";
  }
  const Packet neighbour = NextFrame(1);
  // Integer NTSC timing: frame k is due at k x 1001000 / 3 ticks, so frame 1 is at 333666 and
  // frame 3 at 1001000.
  EXPECT_EQ(neighbour.capture_time - neighbour_start,
            int64_t{neighbour.frame_number} * 1001000 / 3)
      << "the neighbour keeps the board's clock";
}

// Phase 10 ms adds a flat 100000 ticks. A drift of 1000 ppm moves frame k by about a thousandth of
// its due time: +333 and -334 ticks at frame 1, and ±1001 at frame 3.
INSTANTIATE_TEST_SUITE_P(
    Signals, BoardSlotSignalTest,
    ::testing::Values(
        SignalCase{"board clock", {}, {333666, 667333, 1001000}},
        SignalCase{"phase 10 ms", {.phase = 100000}, {433666, 767333, 1101000}},
        SignalCase{"drift plus 1000 ppm", {.drift_ppm = 1000}, {333999, 668000, 1002001}},
        SignalCase{"drift minus 1000 ppm", {.drift_ppm = -1000}, {333332, 666665, 999999}},
        SignalCase{"jitter 2 ms", {.jitter = 20000}, {333666, 667333, 1001000}}),
    CaseName());

// Made without signals, the board draws each input's, phase, drift and jitter each at its own
// point of the seeded schedule: here a phase of 11 ms, no drift, no jitter.
class BoardDrawnSignalTest : public BoardStreamTest {
 protected:
  // The choices are forced here because the board draws its signals while it is being built in
  // SetUp, and resetting `signals` is what makes it draw.
  sim::BoardOptions BoardOptions() override {
    hosted::schedule::Force(sim::kSlotPhase, 2);
    hosted::schedule::Force(sim::kSlotDrift, 2);
    hosted::schedule::Force(sim::kSlotJitter, 0);
    sim::BoardOptions o = SteadyBoard();
    o.signals.reset();
    return o;
  }
};

TEST_F(BoardDrawnSignalTest, AnInputsSignalIsDrawnWhenTheBoardIsMade) {
  ModeWords mode;
  mode.scale = 3;
  SetMode(2, mode);
  Start(2);
  const int64_t start = board_->ReceivedBlocks().back().time;
  std::vector<int64_t> got;
  for (int i = 0; i < 2; ++i) got.push_back(NextFrame(2).capture_time - start);
  // Phase choice 2 gives 11 ms, 110000 ticks, added to the board clock's 333666 and 667333.
  EXPECT_EQ(got, (std::vector<int64_t>{110000 + 333666, 110000 + 667333}));
}

TEST_F(BoardStreamTest, SlotWithoutSignalCapturesNothingAndItsStatusSaysSo) {
  board_->SetSlotSignal(0, {.present = false});
  Start(0);
  // Slot 3 runs on the default mode alongside the slot that has no signal.
  Start(3);
  EXPECT_EQ(NextFrame(3).frame_number, 1u) << "the other inputs go on";
  hosted::Sleep(kSecond);
  EXPECT_EQ(board_->GetSlotCounters(0).captured, 0u);
  ASSERT_EQ(Out(CommandBlock(0, kGetStatus)), TransferStatus::Ok);
  Packet p = NextPacket();
  while (p.kind != Packet::Response && !HasFailure()) p = NextPacket();
  EXPECT_EQ(p.response_kind, 0x20u);
  EXPECT_EQ(p.status, 0x02u) << "acquiring, no signal, no frames";

  // An empty SlotSignal restores a present, steady signal, and capture starts with frame 1.
  board_->SetSlotSignal(0, {});
  const Packet first = NextFrame(0);
  EXPECT_EQ(first.frame_number, 1u) << "frames come once the signal does";
}

struct MarkerRowCase {
  const char* name;
  ModeWords mode;
  uint32_t width, height;
  std::vector<uint32_t> blocks_starting_with_frame_marker;   // block k of the frame packet
  std::vector<uint32_t> blocks_starting_with_response_marker;
};

class BoardMarkerRowTest : public BoardStreamTest,
                           public ::testing::WithParamInterface<MarkerRowCase> {};

// Real luma can spell either marker: the picture has rows that do, and a continuation block of
// the packet may begin with one. Only the header block is a header.
TEST_P(BoardMarkerRowTest, PictureRowsSpellBothMarkersAndContinuationBlocksMayBeginWithOne) {
  const MarkerRowCase& c = GetParam();
  SetMode(1, c.mode);
  Start(1);
  const Packet p = NextFrame(1);
  ASSERT_EQ(p.width, c.width);
  ASSERT_EQ(p.height, c.height);
  // The bottom third's first luma row is filled with marker words: the frame marker in the left
  // half and the response marker in the right half.
  const uint32_t first = c.height * 2 / 3;  // the bottom third's first row
  const auto y = [&](uint32_t row, uint32_t x) { return Le32(p.image, size_t{row} * c.width + x); };
  EXPECT_EQ(y(first, 0), 0x4817DA4Au);
  EXPECT_EQ(y(first, c.width / 2 - 4), 0x4817DA4Au);
  EXPECT_EQ(y(first, c.width / 2), 0x4817ACACu);
  EXPECT_EQ(y(first, c.width - 4), 0x4817ACACu);
  std::vector<uint32_t> frame_starts, response_starts;
  // Block k starts at packet byte k x 16384, which is image byte k x 16384 - 512 because the
  // header takes 512 bytes; the loop runs while that start lies inside the packet.
  for (uint32_t k = 1; k * kBlock < 512 + p.image.size(); ++k) {
    const uint32_t word = Le32(p.image, k * kBlock - 512);
    if (word == 0x4817DA4Au) frame_starts.push_back(k);
    if (word == 0x4817ACACu) response_starts.push_back(k);
  }
  EXPECT_EQ(frame_starts, c.blocks_starting_with_frame_marker);
  EXPECT_EQ(response_starts, c.blocks_starting_with_response_marker);
  EXPECT_EQ(p.frame_number, 1u);
  // Frame 2 arriving in order shows that the reader went by the header's size and did not resync
  // on a continuation block that begins with a marker.
  EXPECT_EQ(NextFrame(1).frame_number, 2u) << "the stream goes on by the header's size";
}

ModeWords MarkerMode(uint32_t format, uint32_t scale, uint32_t color) {
  ModeWords m;
  m.format = format;
  m.scale = scale;
  m.color = color;
  return m;
}

// Block k begins at image byte 16384k - 512, in Y row (16384k - 512) / width. NTSC 320x240:
// bottom third rows 160..239 hold block 4 (row 203). NTSC 640x480 luma: rows 320..479 hold
// blocks 13 (row 332), 14 (357), 15 (383), 16 (408), 17 (434), 18 (460). PAL 704x576 planar:
// rows 384..575 hold blocks 17 (row 394) .. 24 (row 557).
INSTANTIATE_TEST_SUITE_P(
    Modes, BoardMarkerRowTest,
    ::testing::Values(MarkerRowCase{"NTSC 320x240 planar", MarkerMode(1, 3, 3), 320, 240, {4}, {}},
                      MarkerRowCase{"NTSC 640x480 luma", MarkerMode(1, 1, 4), 640, 480,
                                    {13, 15, 17}, {14, 16, 18}},
                      MarkerRowCase{"PAL 704x576 planar", MarkerMode(2, 1, 3), 704, 576,
                                    {17, 19, 21, 23}, {18, 20, 22, 24}}),
    CaseName());

// ---- Rates and timing -------------------------------------------------------------------------

struct RateCase {
  const char* name;
  uint32_t format, fdec;
  uint32_t frames_in_10s;  // captures at or before 10 s after the start
};

class BoardRateTest : public BoardStreamTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(BoardRateTest, CapturesAtTheStandardsRateDividedByFdecInVirtualTime) {
  const RateCase& c = GetParam();
  ModeWords mode;
  mode.format = c.format;
  mode.scale = 3;
  mode.fdec = c.fdec;
  SetMode(0, mode);
  Start(0);
  const int64_t started = board_->ReceivedBlocks().back().time;
  uint32_t count = 0;
  for (;;) {
    const Packet p = NextFrame(0);
    ASSERT_FALSE(HasFailure());
    ++count;
    const int64_t k = p.frame_number;
    // PAL frames come every 400000 ticks (40 ms) and NTSC frames every 1001000/3 ticks, both times
    // fdec.
    const int64_t offset = c.format == 2 ? k * c.fdec * 400000 : k * c.fdec * 1001000 / 3;
    ASSERT_EQ(p.frame_number, count) << "consecutive numbers";
    ASSERT_EQ(p.capture_time, started + offset) << "frame " << k;
    // The loop ends on the first capture after 10 s, so count - 1 captures fall at or before it:
    // 299 for NTSC and exactly 250 for PAL.
    if (p.capture_time > started + 10 * kSecond) break;
  }
  EXPECT_EQ(count - 1, c.frames_in_10s) << c.name;
  const sim::SlotCounters counters = board_->GetSlotCounters(0);
  // A host that keeps reading loses nothing: every capture is sent and none are dropped.
  EXPECT_EQ(counters.sent, count);
  EXPECT_EQ(counters.dropped, 0u);
  EXPECT_EQ(board_->SentFrameNumbers(0).size(), count);
  EXPECT_EQ(board_->SentFrameNumbers(0).back(), count);
}

INSTANTIATE_TEST_SUITE_P(Rates, BoardRateTest,
                         ::testing::Values(RateCase{"ntsc", 1, 1, 299}, RateCase{"ntsc fdec 2", 1, 2, 149},
                                           RateCase{"ntsc fdec 3", 1, 3, 99}, RateCase{"pal", 2, 1, 250},
                                           RateCase{"pal fdec 5", 2, 5, 50}),
                         CaseName());

struct BusCase {
  const char* name;
  bool full_speed;
  bool model;
  // Ticks to carry one 16 KiB block at bus_rate, rounded up: 16384 / 53,248,000 s is 3076.9 ticks,
  // so 3077. At 40 MB/s it is exactly 4096.
  int64_t block_ticks;
  uint64_t bus_rate = 53'248'000;  // high speed
};

class BoardBusTest : public BoardStreamTest, public ::testing::WithParamInterface<BusCase> {
 protected:
  sim::BoardOptions BoardOptions() override {
    sim::BoardOptions o = SteadyBoard();
    // The options are read from the parameter because the board is built in SetUp, before the test
    // body runs.
    o.full_speed = GetParam().full_speed;
    o.bandwidth_model = GetParam().model;
    o.bus_rate = GetParam().bus_rate;
    return o;
  }
};

TEST_P(BoardBusTest, EachBlockTakesItsTransferTime) {
  ModeWords mode;
  // 320x240 planar is 153600 bytes plus the 512 header, which rounds up to 10 blocks.
  mode.scale = 3;  // 10 blocks
  SetMode(3, mode);
  Start(3);
  const Packet p = NextFrame(3);
  EXPECT_EQ(p.blocks, 10u);
  // Transfer begins at capture, so the last block arrives ten block times later; with the model
  // off it arrives at once.
  EXPECT_EQ(p.arrival - p.capture_time, 10 * GetParam().block_ticks) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Bus, BoardBusTest,
                         ::testing::Values(BusCase{"high speed, 53.248 MB/s", false, true, 3077},
                                           BusCase{"full speed, 1.216 MB/s", true, true, 134737},
                                           BusCase{"model off", false, false, 0},
                                           BusCase{"high speed, 40 MB/s", false, true, 4096, 40'000'000},
                                           BusCase{"high speed, 35 MB/s", false, true, 4682, 35'000'000}),
                         CaseName());

struct BusRateDrawCase {
  const char* name;
  int pinned;
  uint64_t rate;
};

// Derives from SimTest directly because it builds its own boards and never boots one.
class BoardBusRateDrawTest : public SimTest, public ::testing::WithParamInterface<BusRateDrawCase> {
 protected:
  void TearDown() override {
    hosted::schedule::ClearForced();
    SimTest::TearDown();
  }
};

// A drawn rate is what real host and board pairs carry, below the ceiling, as the seeded
// schedule chooses; the knob sets any rate up to the ceiling.
TEST_P(BoardBusRateDrawTest, DrawnRateIsARealisticOneAndTheKnobStopsAtTheCeiling) {
  hosted::schedule::Force(sim::kBusRate, GetParam().pinned);
  // The bus rate is drawn while the schedule choice is forced, and the board is built with the
  // drawn value.
  sim::Board board({.board_number = 1, .bus_rate = sim::DrawBusRate()});
  EXPECT_EQ(board.BusRate(), GetParam().rate);
  board.SetBusRate(60'000'000);
  EXPECT_EQ(board.BusRate(), 53'248'000u) << "never above the ceiling";
  // A rate of 0 is taken as the ceiling as well.
  board.SetBusRate(0);
  EXPECT_EQ(board.BusRate(), 53'248'000u);
  // A board given no rate draws one itself, and under the same forced choice it gets the same
  // value.
  EXPECT_EQ(sim::Board({.board_number = 2}).BusRate(), GetParam().rate) << "no rate: drawn";
}

INSTANTIATE_TEST_SUITE_P(Draws, BoardBusRateDrawTest,
                         ::testing::Values(BusRateDrawCase{"35 MB/s", 0, 35'000'000},
                                           BusRateDrawCase{"40 MB/s", 1, 40'000'000},
                                           BusRateDrawCase{"45 MB/s", 2, 45'000'000}),
                         CaseName());

TEST_F(BoardStreamTest, FourFullColourSlotsOverrunTheBusAndTheBoardDropsFrames) {
  // Every slot starts in the default mode, full 640x480 NTSC planar, which is 38 blocks per frame.
  for (uint32_t slot = 0; slot < 4; ++slot) Start(slot);
  const int64_t until = hosted::Now() + 2 * kSecond;
  uint64_t blocks = 0;
  while (hosted::Now() < until) {
    Packet p = NextPacket();
    // Only frames are expected, since no commands are sent while reading.
    ASSERT_EQ(p.kind, Packet::Frame);
    blocks += p.blocks;
  }
  // 53.248 MB/s carries at most one 16 KiB block per 3077 ticks.
  EXPECT_LE(blocks, static_cast<uint64_t>((hosted::Now() - (until - 2 * kSecond)) / 3077));
  uint64_t sent = 0, dropped = 0;
  for (uint32_t slot = 0; slot < 4; ++slot) {
    const sim::SlotCounters c = board_->GetSlotCounters(slot);
    sent += c.sent;
    dropped += c.dropped;
    EXPECT_GT(c.sent, 0u) << "slot " << slot << " starved";
    // Each capture is sent, dropped or still waiting, so sent + dropped never exceeds captured.
    EXPECT_LE(c.sent + c.dropped, c.captured);
    EXPECT_GE(c.sent + c.dropped + 3, c.captured) << "at most two waiting and one on the bus";
  }
  // Every frame read here is 38 blocks, so the blocks counted must be exactly sent x 38.
  EXPECT_EQ(sent * 38, blocks);
  EXPECT_GT(dropped, 0u);
}

TEST_F(BoardStreamTest, HostThatDoesNotReadGetsTheTwoFreshestFramesAndTheRestAreDropped) {
  ModeWords mode;
  mode.scale = 3;
  SetMode(0, mode);
  Start(0);
  // 1 s is 10,000,000 ticks: NTSC frames 1 to 29 are due by then, and the 30th at about
  // 10,010,000.
  hosted::Sleep(kSecond);  // 29 NTSC frames captured, nobody reading
  EXPECT_EQ(board_->GetSlotCounters(0).captured, 29u);
  // Of 29 captures, the two freshest (28 and 29) wait and the other 27 are dropped.
  EXPECT_EQ(board_->GetSlotCounters(0).dropped, 27u);
  EXPECT_EQ(NextFrame(0).frame_number, 28u);
  EXPECT_EQ(NextFrame(0).frame_number, 29u);
  // Frame 30 is captured while 28 and 29 are being read, and is sent in turn.
  EXPECT_EQ(NextFrame(0).frame_number, 30u);
  EXPECT_EQ(board_->SentFrameNumbers(0), (std::vector<uint32_t>{28, 29, 30}));
  EXPECT_EQ(board_->GetSlotCounters(0).sent, 3u);
}

TEST_F(BoardStreamTest, SlotsInterleaveWholePacketsInCaptureOrder) {
  ModeWords mode;
  mode.scale = 3;
  SetMode(0, mode);
  SetMode(2, mode);
  Start(0);
  Start(2);
  std::vector<uint32_t> order;
  uint32_t last[4] = {0, 0, 0, 0};
  for (int i = 0; i < 20; ++i) {
    const Packet p = NextPacket();
    ASSERT_EQ(p.kind, Packet::Frame);
    EXPECT_EQ(p.frame_number, last[p.slot] + 1) << "slot " << p.slot;
    last[p.slot] = p.frame_number;
    order.push_back(p.slot);
  }
  // Both slots share the board clock and start one command apart, so captures, and therefore
  // packets, alternate 0, 2, 0, 2.
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 2 == 0 ? 0u : 2u) << i;
}

TEST_F(BoardStreamTest, StatusAndAcknowledgementsWaitOnlyForThePacketInFlight) {
  board_->SetMarkerRows(false);  // blocks are told apart by their first word below
  Start(1);
  std::optional<std::vector<uint8_t>> header = ReadBlock();
  ASSERT_TRUE(header);
  ASSERT_EQ(Le32(*header, 0), 0x4817DA4Au);
  ASSERT_EQ(Out(CommandBlock(1, kGetStatus)), TransferStatus::Ok);
  // The default full NTSC planar frame is 38 blocks, so the header block is followed by 37
  // continuation blocks.
  for (int i = 1; i < 38; ++i) {
    std::optional<std::vector<uint8_t>> b = ReadBlock();
    ASSERT_TRUE(b);
    EXPECT_NE(Le32(*b, 0), 0x4817ACACu) << "a response never lands inside a frame";
  }
  // The status response follows at once after the frame in flight, before any later frame.
  const Packet answer = NextPacket();
  EXPECT_EQ(answer.kind, Packet::Response);
  EXPECT_EQ(answer.response_kind, 0x20u);
}

TEST_F(BoardStreamTest, ConcurrentReadsAreServedInTheOrderTheyStarted) {
  ModeWords mode;
  mode.scale = 3;
  SetMode(0, mode);
  sim::Board* board = board_.get();
  std::vector<uint8_t> first(kBlock), second(kBlock);
  // Both start as Stall, so a read that never completes also fails the Ok checks.
  TransferStatus first_status = TransferStatus::Stall, second_status = TransferStatus::Stall;
  hosted::Thread a("first read", [&] {
    uint32_t length = kBlock;
    first_status = board->BulkIn(0x86, first.data(), &length);
  });
  // The 1 ms pauses make sure the first read is queued before the second, and both before the
  // stream starts.
  hosted::Sleep(kMs);
  hosted::Thread b("second read", [&] {
    uint32_t length = kBlock;
    second_status = board->BulkIn(0x86, second.data(), &length);
  });
  hosted::Sleep(kMs);
  // The 0x01 acknowledgement from SetMode was already consumed, so the first bytes sent are the
  // frame header.
  Start(0);  // both reads are waiting when the first frame arrives
  a.Join();
  b.Join();
  EXPECT_EQ(first_status, TransferStatus::Ok);
  EXPECT_EQ(second_status, TransferStatus::Ok);
  EXPECT_EQ(Le32(first, 0), 0x4817DA4Au) << "the older read gets the header block";
  EXPECT_NE(Le32(second, 0), 0x4817DA4Au);
  // The second block carries image byte 15,872: line 49, column 192, in the magenta bar.
  EXPECT_EQ(second[0], 84);
}

}  // namespace
}  // namespace simtest
