// Controls meeting a stream: picture adjustments reaching a running pin's frames, the
// dropped-frame counters against what the client received, and the video standard that
// decides which sizes the next pin offers.
#include <gtest/gtest.h>

#include <optional>

#include "controls_world.h"
#include "sim/picture.h"

namespace controls {
namespace {

using z4817::client::Buffer;
using z4817::client::Filter;
using z4817::client::Pin;

constexpr int64_t kSecond = 10'000'000;
constexpr DWORD kUyvy = 0x59565955;
constexpr DWORD kMjpg = 0x47504A4D;
constexpr LONGLONG kNtscInterval = 333667;
constexpr LONGLONG kPalInterval = 400000;

struct RangeSize {
  DWORD compression;
  LONG width;
  LONG height;
};

std::vector<RangeSize> Sizes(const std::vector<std::vector<uint8_t>>& ranges) {
  std::vector<RangeSize> out;
  for (const auto& bytes : ranges) {
    KS_DATARANGE_VIDEO range;
    if (bytes.size() < sizeof range) continue;
    memcpy(&range, bytes.data(), sizeof range);
    const KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
    out.push_back({bitmap.biCompression, bitmap.biWidth, bitmap.biHeight});
  }
  return out;
}

// The format of the filter's range with that compression and size; empty when none has it.
std::vector<uint8_t> RangeFormat(Filter& filter, DWORD compression, LONG width, LONG height,
                                 LONGLONG interval) {
  std::vector<std::vector<uint8_t>> ranges;
  EXPECT_EQ(filter.DataRanges(0, &ranges), STATUS_SUCCESS);
  for (const auto& bytes : ranges) {
    KS_DATARANGE_VIDEO range;
    if (bytes.size() < sizeof range) continue;
    memcpy(&range, bytes.data(), sizeof range);
    const KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
    if (bitmap.biCompression != compression || bitmap.biWidth != width ||
        bitmap.biHeight != height) {
      continue;
    }
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat = range.DataRange;
    format.DataFormat.FormatSize = sizeof format;
    format.VideoInfoHeader = range.VideoInfoHeader;
    format.VideoInfoHeader.AvgTimePerFrame = interval;
    format.DataFormat.SampleSize = format.VideoInfoHeader.bmiHeader.biSizeImage;
    std::vector<uint8_t> out(sizeof format);
    memcpy(out.data(), &format, sizeof format);
    return out;
  }
  return {};
}

std::vector<uint8_t> UyvyFormat(Filter& filter, LONG width, LONG height, LONGLONG interval) {
  return RangeFormat(filter, kUyvy, width, height, interval);
}

class StreamingControls : public ControlsTest {
 protected:
  Pin& CreateUyvyPin(Filter& filter, LONG width, LONG height, LONGLONG interval,
                     NTSTATUS expected = STATUS_SUCCESS) {
    std::vector<uint8_t> format = UyvyFormat(filter, width, height, interval);
    EXPECT_FALSE(format.empty()) << "no UYVY range of " << width << "x" << height;
    pins_.emplace_back();
    EXPECT_EQ(filter.CreatePin(0, format, &pins_.back()), expected);
    return pins_.back();
  }

  // The next frame of a running pin, or nothing when none came within two seconds.
  std::optional<std::vector<uint8_t>> NextFrame(Pin& pin, Buffer& buffer,
                                                KS_FRAME_INFO* info = nullptr) {
    if (pin.Queue(buffer) != STATUS_PENDING) return std::nullopt;
    if (pin.Wait(buffer, 2 * kSecond) != STATUS_SUCCESS || buffer.Status() != STATUS_SUCCESS) {
      return std::nullopt;
    }
    if (info != nullptr) *info = *buffer.FrameInfo();
    auto used = buffer.UsedData();
    return std::vector<uint8_t>(used.begin(), used.end());
  }
};

// UYVY: U Y0 V Y1 per pixel pair; the first pair lies in the white bar.
sim::Ycc FirstPixel(const std::vector<uint8_t>& frame) { return {frame[1], frame[0], frame[2]}; }
// A pixel pair well inside the yellow bar (the second of seven) of a 320-pixel line.
sim::Ycc YellowPixel(const std::vector<uint8_t>& frame) {
  const size_t x = 320 * 3 / 14 & ~size_t{1};
  return {frame[2 * x + 1], frame[2 * x], frame[2 * x + 2]};
}

TEST_F(StreamingControls, PictureChangesReachTheRunningStreamWithoutAWait) {
  Pin& pin = CreateUyvyPin(filter_, 320, 240, kNtscInterval);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(320 * 240 * 2);
  std::optional<std::vector<uint8_t>> frame = NextFrame(pin, buffer);
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->size(), 320u * 240 * 2);
  EXPECT_EQ(FirstPixel(*frame), sim::kColourBars[0]);
  EXPECT_EQ(YellowPixel(*frame), sim::kColourBars[1]);

  // An acknowledgement wait would stall the stream: the board is told never to send one.
  Sim().SetModeAcknowledge(false);
  sim::PictureControls controls;
  controls.bright = 40;
  controls.saturation = 0;
  int64_t start = hosted::Now();
  ASSERT_EQ(ProcampSet(filter_, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 40), STATUS_SUCCESS);
  ASSERT_EQ(ProcampSet(filter_, KSPROPERTY_VIDEOPROCAMP_SATURATION, 0), STATUS_SUCCESS);
  EXPECT_LT(hosted::Now() - start, 10'000);
  EXPECT_TRUE(Sim().Acquiring(3)) << "the channel kept streaming";
  EXPECT_EQ(BoardMode(0).bright, 40);
  EXPECT_EQ(BoardMode(0).saturation, 0u);
  EXPECT_EQ(BoardMode(0).restart, 0u);

  const sim::Ycc white = sim::AdjustColour(sim::kColourBars[0], controls);
  const sim::Ycc yellow = sim::AdjustColour(sim::kColourBars[1], controls);
  ASSERT_EQ(white.y, 220);
  ASSERT_EQ(yellow.cb, 128);
  // Frames the board captured before the change may still be on their way.
  int changed_at = -1;
  for (int i = 0; i < 6; ++i) {
    frame = NextFrame(pin, buffer);
    ASSERT_TRUE(frame.has_value()) << "frame " << i;
    bool adjusted = FirstPixel(*frame) == white && YellowPixel(*frame) == yellow;
    if (changed_at < 0 && adjusted) changed_at = i;
    if (changed_at >= 0) EXPECT_TRUE(adjusted) << "frame " << i << " went back";
  }
  EXPECT_GE(changed_at, 0);
  EXPECT_LE(changed_at, int(sim::kFramesWaitingPerSlot) + 1);
  EXPECT_EQ(LogCount("set mode expired\n"), 0u);
}

TEST_F(StreamingControls, DroppedFrameCountersMatchTheClientsFrameInformation) {
  Pin& pin = CreateUyvyPin(filter_, 320, 240, kNtscInterval);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(320 * 240 * 2);
  LONGLONG last_picture = 0;
  LONGLONG last_drops = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    KS_FRAME_INFO info{};
    ASSERT_TRUE(NextFrame(pin, buffer, &info).has_value());
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S frames{};
    ASSERT_EQ(filter_.Get(PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                          &frames),
              STATUS_SUCCESS);
    EXPECT_EQ(frames.PictureNumber, info.PictureNumber);
    EXPECT_EQ(frames.DropCount, info.DropCount);
    EXPECT_EQ(frames.AverageFrameSize, 0u);
    if (round == 0) {
      EXPECT_EQ(info.PictureNumber, 1);
      EXPECT_EQ(info.DropCount, 0);
    } else {
      EXPECT_GT(info.PictureNumber, last_picture + 20) << "about 30 frames a second went by";
      EXPECT_GT(info.DropCount, last_drops) << "frames without a buffer count as dropped";
    }
    last_picture = info.PictureNumber;
    last_drops = info.DropCount;
    // A second without buffers: the frames of that second find none.
    hosted::Sleep(kSecond);
  }
}

// The standard decides the sizes of the next pin; a pin that exists was negotiated from the
// current sizes, so the standard cannot change under it.
TEST_F(StreamingControls, StandardSwitchesTheOfferedSizesOnlyWhileNoPinExists) {
  auto set_standard = [&](ULONG value) {
    KSPROPERTY_VIDEODECODER_S standard{};
    standard.Value = value;
    return filter_.Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, standard);
  };
  auto first_sizes = [&]() {
    std::vector<std::vector<uint8_t>> ranges;
    EXPECT_EQ(filter_.DataRanges(0, &ranges), STATUS_SUCCESS);
    std::vector<RangeSize> sizes = Sizes(ranges);
    EXPECT_EQ(sizes.size(), 21u);
    std::vector<std::pair<LONG, LONG>> out;
    for (size_t i = 0; i < sizes.size(); i += 7) out.push_back({sizes[i].width, sizes[i].height});
    return out;
  };
  using Sizes3 = std::vector<std::pair<LONG, LONG>>;
  const Sizes3 ntsc = {{640, 480}, {640, 240}, {320, 240}};
  const Sizes3 pal = {{704, 576}, {704, 288}, {352, 288}};
  ASSERT_EQ(first_sizes(), ntsc);

  size_t blocks = BlockCount();
  ASSERT_EQ(set_standard(KS_AnalogVideo_PAL_B), STATUS_SUCCESS);
  std::vector<sim::ReceivedBlock> sent = SetModesSince(blocks);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mode.format, 2u);
  EXPECT_EQ(sent[0].mode.restart, 1u);
  EXPECT_EQ(BoardMode(0).format, 2u);
  EXPECT_EQ(first_sizes(), pal);
  EXPECT_EQ(LogCount("set mode expired\n"), 0u);

  Pin& pin = CreateUyvyPin(filter_, 352, 288, kPalInterval);
  ASSERT_TRUE(pin.IsOpen());
  blocks = BlockCount();
  EXPECT_EQ(set_standard(KS_AnalogVideo_NTSC_M), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(SetModesSince(blocks).empty());
  EXPECT_EQ(BoardMode(0).format, 2u);
  // A second filter instance of the channel sees the same pin through the channel's flag.
  Filter& other = OpenExtra(0);
  KSPROPERTY_VIDEODECODER_S standard{};
  standard.Value = KS_AnalogVideo_NTSC_M;
  EXPECT_EQ(other.Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, standard),
            STATUS_NOT_SUPPORTED);

  pin.Close();
  // Every standard but PAL B, other PAL variants too, selects NTSC.
  ASSERT_EQ(set_standard(KS_AnalogVideo_PAL_D), STATUS_SUCCESS);
  EXPECT_EQ(BoardMode(0).format, 1u);
  EXPECT_EQ(first_sizes(), ntsc);
}

// After a low-power state the first request that needs the board reloads its firmware, which
// restarts all four slots in the firmware's own mode. A channel whose pin existed before must
// get its mode back before it streams, whichever channel's request did the reload: else its
// frames come at the firmware's size, are refused as too big, and it delivers nothing.
enum class ReloadBy { OtherChannelsRun, OtherChannelsPictureChange };

class ReloadAcrossChannels : public StreamingControls,
                             public ::testing::WithParamInterface<ReloadBy> {};

TEST_P(ReloadAcrossChannels, EveryChannelWithAPinStreamsInItsOwnModeAfterAReload) {
  Filter& second = OpenExtra(1);
  Pin& first_pin = CreateUyvyPin(filter_, 320, 240, kNtscInterval);
  Pin& second_pin = CreateUyvyPin(second, 320, 240, kNtscInterval);
  ASSERT_EQ(BoardMode(1).scale, 3u);
  uint64_t images = Sim().GetCounters().firmware_images;
  machine_->SetPower(board_, PowerDeviceD3);
  machine_->SetPower(board_, PowerDeviceD0);

  if (GetParam() == ReloadBy::OtherChannelsRun) {
    ASSERT_EQ(first_pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  } else {
    ASSERT_EQ(ProcampSet(filter_, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 10), STATUS_SUCCESS);
  }
  ASSERT_EQ(Sim().GetCounters().firmware_images, images + 1);
  hosted::dbglog::Clear();

  ASSERT_EQ(second_pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(BoardMode(1).scale, 3u);
  Buffer buffer(320 * 240 * 2);
  for (int i = 0; i < 3; ++i) {
    std::optional<std::vector<uint8_t>> frame = NextFrame(second_pin, buffer);
    ASSERT_TRUE(frame.has_value()) << "frame " << i << " of channel 1 never came";
    ASSERT_EQ(frame->size(), 320u * 240 * 2);
    EXPECT_EQ(FirstPixel(*frame), sim::kColourBars[0]);
  }
  EXPECT_EQ(LogCount("bad payload\n"), 0u);
  EXPECT_EQ(Sim().GetCounters().firmware_images, images + 1) << "one reload serves all";
}

INSTANTIATE_TEST_SUITE_P(Triggers, ReloadAcrossChannels,
                         ::testing::Values(ReloadBy::OtherChannelsRun,
                                           ReloadBy::OtherChannelsPictureChange));

// The mode-item method changes a channel's mode without a look at its pin. Frames of the
// changed mode would not fit the pin's format (another standard's size, JPEG bytes for raw
// pixels, raw pixels for JPEG): none is delivered, each counts as dropped, the method answers
// as it always does, and once the item is set back the pin streams again.
struct ModeItemCase {
  const char* name;
  DWORD compression;
  LONG width, height;
  LONGLONG interval;
  uint32_t item;
  int32_t value;
};

void PrintTo(const ModeItemCase& c, std::ostream* out) { *out << c.name; }

class ModeItemUnderRunningPin : public StreamingControls,
                                public ::testing::WithParamInterface<ModeItemCase> {};

TEST_P(ModeItemUnderRunningPin, FramesThatNoLongerFitThePinAreDroppedNotDelivered) {
  const ModeItemCase& c = GetParam();
  if (c.width == 704) {
    KSPROPERTY_VIDEODECODER_S standard{};
    standard.Value = KS_AnalogVideo_PAL_B;
    ASSERT_EQ(filter_.Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD,
                          standard),
              STATUS_SUCCESS);
  }
  std::vector<uint8_t> format = RangeFormat(filter_, c.compression, c.width, c.height, c.interval);
  ASSERT_FALSE(format.empty());
  pins_.emplace_back();
  Pin& pin = pins_.back();
  ASSERT_EQ(filter_.CreatePin(0, format, &pin), STATUS_SUCCESS);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ULONG extent = ULONG(c.width * c.height * 3);
  Buffer buffer(extent);
  KS_FRAME_INFO before{};
  ASSERT_TRUE(NextFrame(pin, buffer, &before).has_value());

  ModeItem original;
  ASSERT_EQ(GetItem(filter_, 1, c.item, &original), STATUS_SUCCESS);
  ModeItem answer;
  ASSERT_EQ(SetItem(filter_, 1, c.item, c.value, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer.result, 0);
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  EXPECT_EQ(pin.Wait(buffer, 2 * kSecond), STATUS_TIMEOUT)
      << "a frame of the changed mode was delivered into the pin's format";
  EXPECT_GT(Extension()->picture_number[0], ULONG(before.PictureNumber) + 30)
      << "frames kept coming and were counted";

  ASSERT_EQ(SetItem(filter_, 1, c.item, original.value, &answer), STATUS_SUCCESS);
  ASSERT_EQ(pin.Wait(buffer, 2 * kSecond), STATUS_SUCCESS) << "the stream did not come back";
  KS_FRAME_INFO after = *buffer.FrameInfo();
  EXPECT_GT(after.DropCount, before.DropCount + 30) << "the dropped frames were not counted";
  if (c.compression == kUyvy) {
    EXPECT_EQ(buffer.Header()->DataUsed, ULONG(c.width * c.height * 2));
    auto used = buffer.UsedData();
    EXPECT_EQ(FirstPixel(std::vector<uint8_t>(used.begin(), used.end())), sim::kColourBars[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Items, ModeItemUnderRunningPin,
    ::testing::Values(
        ModeItemCase{"PalPinSetToNtsc", kUyvy, 704, 576, kPalInterval, 0, 1},
        ModeItemCase{"UyvyPinSetToJpeg", kUyvy, 320, 240, kNtscInterval, 2, 0x3205},
        ModeItemCase{"MjpgPinSetToPlanar", kMjpg, 320, 240, kNtscInterval, 2, 1}),
    [](const ::testing::TestParamInfo<ModeItemCase>& info) { return info.param.name; });

// A format set on a pin that exists reaches the driver with the old format: while the pin
// runs, the same picture with wider rows is taken and the stream goes on; another picture
// height is refused, and the pin keeps its format and its stream.
NTSTATUS SetPinFormat(Pin& pin, std::vector<uint8_t> format) {
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Connection;
  request.Id = KSPROPERTY_CONNECTION_DATAFORMAT;
  request.Flags = KSPROPERTY_TYPE_SET;
  ULONG returned = 0;
  return pin.Property(&request, sizeof request, format.data(), ULONG(format.size()), &returned);
}

LONG FormatWidth(const std::vector<uint8_t>& format) {
  KS_DATAFORMAT_VIDEOINFOHEADER record;
  memcpy(&record, format.data(), sizeof record);
  return record.VideoInfoHeader.bmiHeader.biWidth;
}

TEST_F(StreamingControls, FormatChangesOnARunningPinReachTheDriverWithTheOldFormat) {
  Pin& pin = CreateUyvyPin(filter_, 320, 240, kNtscInterval);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(640 * 240 * 2);
  ASSERT_TRUE(NextFrame(pin, buffer).has_value());

  std::vector<uint8_t> taller = UyvyFormat(filter_, 640, 480, kNtscInterval);
  ASSERT_FALSE(taller.empty());
  EXPECT_EQ(SetPinFormat(pin, taller), STATUS_INVALID_DEVICE_REQUEST);
  std::vector<uint8_t> current;
  ASSERT_EQ(pin.DataFormat(&current), STATUS_SUCCESS);
  EXPECT_EQ(FormatWidth(current), 320) << "a refused change left the new format in place";

  std::vector<uint8_t> wider = UyvyFormat(filter_, 320, 240, kNtscInterval);
  KS_DATAFORMAT_VIDEOINFOHEADER record;
  memcpy(&record, wider.data(), sizeof record);
  record.VideoInfoHeader.bmiHeader.biWidth = 640;
  record.VideoInfoHeader.bmiHeader.biSizeImage = 640 * 240 * 2;
  memcpy(wider.data(), &record, sizeof record);
  hosted::dbglog::Clear();
  EXPECT_EQ(SetPinFormat(pin, wider), STATUS_SUCCESS);
  EXPECT_EQ(LogCount("padding\n"), 1u);
  ASSERT_EQ(pin.DataFormat(&current), STATUS_SUCCESS);
  EXPECT_EQ(FormatWidth(current), 640);
  std::optional<std::vector<uint8_t>> frame = NextFrame(pin, buffer);
  ASSERT_TRUE(frame.has_value()) << "the stream stopped after the change";
  EXPECT_EQ(FirstPixel(*frame), sim::kColourBars[0]);
  EXPECT_EQ(LogCount("invalid setting\n"), 0u);
}

}  // namespace
}  // namespace controls
