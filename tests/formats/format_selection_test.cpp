// Format selection on a started board: pins created by a client through the framework, the
// modes the board received, the intervals written back, the dynamic change rules and the
// channel claim at acquire.
#include "formats/formats_world.h"

namespace formats_test {
namespace {

using z4817::client::Filter;
using z4817::client::Pin;

constexpr ULONG kChannel = 1;                      // filter "z4817ev_chan2", board slot 2
constexpr uint32_t kSlot = 2;
constexpr uint32_t kGrey = 4;
constexpr uint32_t kJpeg = 0x3205;

class FormatSelection : public MachineWorld {
 protected:
  // Creates a pin on a fresh filter of `channel` with `format`; the filter stays open with it.
  NTSTATUS Create(const std::vector<uint8_t>& format, Pin* pin, ULONG channel = kChannel) {
    filters_.emplace_back(std::make_unique<Filter>());
    NTSTATUS status = OpenFilter(channel, filters_.back().get());
    if (status != STATUS_SUCCESS) return status;
    return filters_.back()->CreatePin(0, format, pin);
  }

  std::vector<uint8_t> PinFormat(Pin& pin) {
    std::vector<uint8_t> format;
    EXPECT_EQ(pin.DataFormat(&format), STATUS_SUCCESS);
    return format;
  }

  void TearDown() override {
    filters_.clear();
    MachineWorld::TearDown();
  }

  std::vector<std::unique_ptr<Filter>> filters_;
};

// ---- Frame intervals --------------------------------------------------------------------

struct IntervalCase {
  LONGLONG requested;
  LONGLONG delivered;   // written back into the pin's format
  uint32_t fdec;
};

class IntervalSelection : public FormatSelection {
 protected:
  void Run(bool pal, const std::vector<IntervalCase>& cases) {
    Start(pal);
    for (const IntervalCase& c : cases) {
      SCOPED_TRACE("requested " + std::to_string(c.requested));
      Mark();
      Pin pin;
      ASSERT_EQ(Create(MakeFormat({pal, At(0, kUyvy), 0, 0, c.requested}), &pin), STATUS_SUCCESS);
      EXPECT_EQ(AsFormat(PinFormat(pin)).VideoInfoHeader.AvgTimePerFrame, c.delivered);
      EXPECT_EQ(Mode(kChannel).fdec, c.fdec);
      std::vector<std::string> expected;
      if (c.requested != c.delivered) {
        expected.push_back(
            "Invalid frame rate! could not find a match for this time per frame " +
            std::to_string(c.requested) + "\n");
        expected.push_back("changing avgtimeperframe to " + std::to_string(c.delivered) + " \n");
      }
      expected.push_back("average time per frame " + std::to_string(c.delivered) + "\n");
      EXPECT_EQ(LinesWith({"time per frame", "avgtimeperframe"}), expected);
      std::vector<sim::ReceivedBlock> modes = SetModesSinceMark();
      ASSERT_EQ(modes.size(), 1u);
      EXPECT_EQ(modes[0].slot, kSlot);
      EXPECT_EQ(modes[0].mode.fdec, c.fdec);
      EXPECT_EQ(modes[0].mode.restart, 1u);
      EXPECT_EQ(modes[0].mode.format, pal ? 2u : 1u);
      pin.Close();
      filters_.clear();
    }
  }
};

// Exact values are kept (both NTSC spellings); others snap to their band, a value on a band's
// upper bound to the faster rate, and one frame in four to 3 or 5.
TEST_F(IntervalSelection, NtscIntervalsAreKeptExactOrSnappedToTheirBandAtItsBounds) {
  Run(false, {
                 {333667, 333667, 1},
                 {666667, 666667, 2},
                 {667334, 667334, 2},
                 {1000000, 1000000, 3},
                 {1001001, 1001001, 3},
                 {1666667, 1666667, 5},
                 {1668335, 1668335, 5},
                 {0, 333667, 1},
                 {500167, 333667, 1},
                 {500168, 666667, 2},
                 {833333, 666667, 2},
                 {833334, 1000000, 3},
                 {1333333, 1000000, 3},
                 {1334668, 1666667, 5},
                 {400000, 333667, 1},
                 {640000000, 1666667, 5},
             });
}

TEST_F(IntervalSelection, PalIntervalsAreKeptExactOrSnappedToTheirBandAtItsBounds) {
  Run(true, {
                {400000, 400000, 1},
                {800000, 800000, 2},
                {1200000, 1200000, 3},
                {2000000, 2000000, 5},
                {333667, 400000, 1},
                {600000, 400000, 1},
                {600001, 800000, 2},
                {1000000, 800000, 2},
                {1000001, 1200000, 3},
                {1600000, 1200000, 3},
                {1600001, 2000000, 5},
                {666667, 800000, 2},
            });
}

// ---- Sizes against the channel's standard ---------------------------------------------------

struct SizeCase {
  const char* name;
  bool list_pal;        // the list the format's entry comes from
  size_t size;          // size index within that list
  NTSTATUS status;
  uint32_t scale;       // the mode's scale afterwards
  const char* message;  // printed for the refusal, or ""
};

class SizeSelection : public FormatSelection {
 protected:
  void Run(const std::vector<SizeCase>& cases) {
    for (const SizeCase& c : cases) {
      SCOPED_TRACE(c.name);
      ChannelMode before = Mode(kChannel);
      Mark();
      Pin pin;
      NTSTATUS status = Create(MakeFormat({c.list_pal, At(c.size, kUyvy)}), &pin);
      EXPECT_EQ(status, c.status);
      ChannelMode after = Mode(kChannel);
      EXPECT_EQ(after.scale, c.scale);
      EXPECT_EQ(after.format, before.format);  // never changed by a client's format
      if (c.status == STATUS_SUCCESS) {
        ASSERT_EQ(SetModesSinceMark().size(), 1u);
        EXPECT_EQ(SetModesSinceMark()[0].mode.scale, c.scale);
      } else {
        EXPECT_EQ(std::memcmp(&before, &after, sizeof(ChannelMode)), 0);
        EXPECT_TRUE(BlocksSinceMark().empty());
        EXPECT_FALSE(pin.IsOpen());
      }
      std::string message = c.message;
      EXPECT_EQ(LogCount("no match PAL but mode set to NTSC_C\n"), message.empty() ? 0u : 1u);
      pin.Close();
      filters_.clear();
    }
  }
};

TEST_F(SizeSelection, NtscChannelTakesItsThreeSizesAndRefusesPalSizesEvenWhenOfferedThem) {
  Start(false);
  Run({
      {"640x480", false, 0, STATUS_SUCCESS, 1, ""},
      {"640x240", false, 1, STATUS_SUCCESS, 2, ""},
      {"320x240", false, 2, STATUS_SUCCESS, 3, ""},
      // The NTSC list has no PAL size: its caps refuse quietly.
      {"704x288 against the NTSC list", true, 1, STATUS_NO_MATCH, 3, ""},
  });
  // Another board's start can leave this channel offering the PAL list.
  SelectRangeList(kChannel, 1);
  Run({
      {"704x288 on an NTSC mode", true, 1, STATUS_NO_MATCH, 3,
       "no match PAL but mode set to NTSC_C\n"},
      {"352x288 on an NTSC mode", true, 2, STATUS_NO_MATCH, 3, ""},
      {"704x576 on an NTSC mode", true, 0, STATUS_NO_MATCH, 3, ""},
  });
}

TEST_F(SizeSelection, PalChannelTakesItsThreeSizesAndRefusesNtscSizesQuietly) {
  Start(true);
  Run({
      {"352x288", true, 2, STATUS_SUCCESS, 3, ""},
      {"704x288", true, 1, STATUS_SUCCESS, 2, ""},
      {"704x576", true, 0, STATUS_SUCCESS, 1, ""},
  });
  SelectRangeList(kChannel, 0);
  Run({
      {"640x480 on a PAL mode", false, 0, STATUS_NO_MATCH, 1, ""},
      {"640x240 on a PAL mode", false, 1, STATUS_NO_MATCH, 1, ""},
  });
}

// "Deinterlace" is read at every use: switched on after the start, the next full frame asks
// for the de-interlaced scale.
TEST_F(SizeSelection, FullFrameTakesTheDeinterlacedScaleWhileDeinterlaceIsSet) {
  Start(false);
  hosted::SetServiceDword("z4817ev\\Parameters", "Deinterlace", 1);
  Run({
      {"640x480 de-interlaced", false, 0, STATUS_SUCCESS, 4, ""},
      {"640x240 is one field", false, 1, STATUS_SUCCESS, 2, ""},
  });
}

// ---- Colour ---------------------------------------------------------------------------------

// A grey channel stays grey for the packed formats; YV16 makes it colour again, after which
// the packed formats are colour too; RGB leaves the colour as it is, except on a JPEG channel,
// which would leave the RGB conversions nothing planar to convert.
TEST_F(FormatSelection, CompressionChoosesColourWithGreyStayingGreyAndRgbLeavingItAlone) {
  hosted::SetServiceDword("z4817ev\\Parameters", "MONODefault", 1);
  Start(false);
  ASSERT_EQ(Mode(kChannel).color, kGrey);
  struct Step {
    Position position;
    uint32_t color;
  };
  const Step steps[] = {
      {kUyvy, kGrey}, {kYuy2, kGrey}, {kRgb24, kGrey}, {kYv16, 1},     {kUyvy, 2},
      {kRgb32, 2},    {kMjpg, kJpeg}, {kRgb24, 3},     {kMjpg, kJpeg}, {kRgb32, 3},
      {kY800, kGrey}, {kRgb24, kGrey}, {kYuy2, kGrey},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.position);
    Mark();
    Pin pin;
    ASSERT_EQ(Create(MakeFormat({false, At(2, step.position)}), &pin), STATUS_SUCCESS);
    EXPECT_EQ(Mode(kChannel).color, step.color);
    ASSERT_EQ(SetModesSinceMark().size(), 1u);
    EXPECT_EQ(SetModesSinceMark()[0].mode.color, step.color);
    EXPECT_EQ(LogCount("color Y800\n"), step.position == kY800 ? 1u : 0u);
    pin.Close();
    filters_.clear();
  }
}

// ---- Refusals -----------------------------------------------------------------------------

// Every refusal up to the size check leaves the mode and the board untouched.
TEST_F(FormatSelection, MalformedFormatsAreRefusedWithoutTouchingModeOrBoard) {
  Start(false);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    NTSTATUS status;
    const char* message;
    size_t message_count;   // the framework offers the format to each range of its subtype
  };
  auto info = [](std::vector<uint8_t>& f) -> KS_VIDEOINFOHEADER& {
    return reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(f.data())->VideoInfoHeader;
  };
  const Case cases[] = {
      {"bitmap header past the format",
       [&](auto& f) { info(f).bmiHeader.biSize = 41; }, STATUS_INVALID_PARAMETER,
       "set format fail\n", 1},
      {"bitmap header size wraps 32 bits",
       [&](auto& f) { info(f).bmiHeader.biSize = 0xFFFFFFB0; }, STATUS_INVALID_PARAMETER,
       "set format fail\n", 1},
      {"bitmap header shorter than a bitmap header",
       [&](auto& f) { info(f).bmiHeader.biSize = 20; }, STATUS_INVALID_PARAMETER,
       "set format fail\n", 1},
      {"compression other than the subtype's",
       [&](auto& f) { info(f).bmiHeader.biCompression = FOURCC_YUY2; }, STATUS_NO_MATCH,
       "no match compression\n", 3},
      {"format shorter than a video info format",
       [&](auto& f) {
         reinterpret_cast<PKSDATAFORMAT>(f.data())->FormatSize = 151;
         f.resize(151);
       },
       STATUS_NO_MATCH, "", 0},
      {"image size one byte short",
       [&](auto& f) { info(f).bmiHeader.biSizeImage -= 1; }, STATUS_NO_MATCH, "", 0},
      {"width not a catalogue width",
       [&](auto& f) { info(f).bmiHeader.biWidth = 648; }, STATUS_NO_MATCH, "", 0},
      {"negative width", [&](auto& f) { info(f).bmiHeader.biWidth = -640; }, STATUS_NO_MATCH,
       "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelMode before = Mode(kChannel);
    std::vector<uint8_t> format = MakeFormat({false, At(0, kUyvy), 0, 0, 500000});
    c.change(format);
    std::vector<uint8_t> sent = format;
    Mark();
    Pin pin;
    EXPECT_EQ(Create(format, &pin), c.status);
    EXPECT_FALSE(pin.IsOpen());
    ChannelMode after = Mode(kChannel);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(ChannelMode)), 0);
    EXPECT_TRUE(BlocksSinceMark().empty());
    EXPECT_EQ(format, sent);
    if (c.message_count != 0) EXPECT_EQ(LogCount(c.message), c.message_count);
    EXPECT_EQ(LinesWith({"time per frame"}).size(), 0u);
    filters_.clear();
  }
}

// A top-down picture is the same size: accepted with its interval snapped.
TEST_F(FormatSelection, TopDownFormatIsAcceptedForItsAbsoluteHeight) {
  Start(false);
  Pin pin;
  Mark();
  ASSERT_EQ(Create(MakeFormat({false, At(1, kRgb32), 0, -240, 1400000}), &pin), STATUS_SUCCESS);
  std::vector<uint8_t> format = PinFormat(pin);
  EXPECT_EQ(AsFormat(format).VideoInfoHeader.bmiHeader.biHeight, -240);
  EXPECT_EQ(AsFormat(format).VideoInfoHeader.AvgTimePerFrame, 1666667);
  EXPECT_EQ(Mode(kChannel).scale, 2u);
  EXPECT_EQ(Mode(kChannel).fdec, 5u);
}

// ---- Changes while the pin streams ---------------------------------------------------------

// Calls the pin's set-data-format dispatch as the framework does for a format change: the new
// format is the connection format, the previous one is handed in.
class DynamicChange : public FormatSelection {
 protected:
  NTSTATUS Change(Pin& pin, std::vector<uint8_t> format) {
    PKSPIN ks_pin = hosted::ks::PinOf(pin.File());
    PKSDATAFORMAT previous = ks_pin->ConnectionFormat;
    ks_pin->ConnectionFormat = reinterpret_cast<PKSDATAFORMAT>(format.data());
    NTSTATUS status = SetPinDataFormat(ks_pin, previous, nullptr, nullptr, nullptr);
    last_ = *reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
    ks_pin->ConnectionFormat = previous;
    return status;
  }

  PKS_VIDEOINFOHEADER Saved(Pin& pin) {
    return static_cast<PinContext*>(hosted::ks::PinOf(pin.File())->Context)->saved_format;
  }

  KS_DATAFORMAT_VIDEOINFOHEADER last_{};
};

TEST_F(DynamicChange, RunningPinTakesSameFormatAndWiderRowsButRefusesOtherPictures) {
  Start(false);
  Pin pin;
  ASSERT_EQ(Create(MakeFormat({false, At(0, kUyvy)}), &pin), STATUS_SUCCESS);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ChannelMode mode = Mode(kChannel);

  struct Case {
    const char* name;
    FormatChoice choice;
    uint32_t compression;   // 0: the entry's
    NTSTATUS status;
    bool padding;
  };
  const Case cases[] = {
      {"the same format", {false, At(0, kUyvy)}, 0, STATUS_SUCCESS, false},
      {"the same format, top-down", {false, At(0, kUyvy), 640, -480}, 0, STATUS_SUCCESS, false},
      {"wider rows", {false, At(0, kUyvy), 704, 480}, 0, STATUS_SUCCESS, true},
      {"another height", {false, At(0, kUyvy), 640, 240}, 0, STATUS_INVALID_DEVICE_REQUEST,
       false},
      {"narrower rows", {false, At(0, kUyvy), 632, 480}, 0, STATUS_INVALID_DEVICE_REQUEST, false},
      {"another compression", {false, At(0, kUyvy)}, FOURCC_YUY2,
       STATUS_INVALID_DEVICE_REQUEST, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> format = MakeFormat(c.choice);
    if (c.compression != 0) {
      reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())
          ->VideoInfoHeader.bmiHeader.biCompression = c.compression;
    }
    PKS_VIDEOINFOHEADER saved_before = Saved(pin);
    KS_VIDEOINFOHEADER saved_copy = *saved_before;
    Mark();
    EXPECT_EQ(Change(pin, format), c.status);
    EXPECT_EQ(LogCount("padding\n"), c.padding ? 1u : 0u);
    if (c.status == STATUS_SUCCESS) {
      ASSERT_NE(Saved(pin), saved_before);
      EXPECT_EQ(std::memcmp(Saved(pin), &last_.VideoInfoHeader, sizeof(KS_VIDEOINFOHEADER)), 0);
    } else {
      EXPECT_EQ(Saved(pin), saved_before);
      EXPECT_EQ(std::memcmp(Saved(pin), &saved_copy, sizeof(KS_VIDEOINFOHEADER)), 0);
    }
    // Nothing is reprogrammed while the pin streams.
    EXPECT_TRUE(BlocksSinceMark().empty());
    ChannelMode now = Mode(kChannel);
    EXPECT_EQ(std::memcmp(&now, &mode, sizeof(ChannelMode)), 0);
  }
  ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// A change the pin processing would not see must not be reported as taken: a failed copy is a
// failure, and a bitmap header that the format does not hold is refused before it is copied.
TEST_F(DynamicChange, RunningPinReportsAFailedCopyAndRefusesAHeaderPastTheFormat) {
  Start(false);
  Pin pin;
  ASSERT_EQ(Create(MakeFormat({false, At(2, kYuy2)}), &pin), STATUS_SUCCESS);
  ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  PKS_VIDEOINFOHEADER saved = Saved(pin);

  for (uint64_t failing : {1, 2}) {  // the copy itself, then the object bag's record of it
    SCOPED_TRACE(failing);
    Mark();
    hosted::verifier::FailAllocation(failing);
    EXPECT_EQ(Change(pin, MakeFormat({false, At(2, kYuy2), 352, 240})),
              STATUS_INSUFFICIENT_RESOURCES);
    hosted::verifier::FailAllocation(0);
    EXPECT_EQ(Saved(pin), saved);
    EXPECT_EQ(LogCount("padding\n"), 1u);
    EXPECT_EQ(LogCount("no resources\n"), 1u);
  }

  std::vector<uint8_t> format = MakeFormat({false, At(2, kYuy2)});
  reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())
      ->VideoInfoHeader.bmiHeader.biSize = 4096;
  Mark();
  EXPECT_EQ(Change(pin, format), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LogCount("set format fail\n"), 1u);
  EXPECT_EQ(Saved(pin), saved);
}

// A pin created with a 16-bit quarter PAL format may change its width freely while it runs.
TEST_F(DynamicChange, QuarterPalPinMayNarrowItsRowsWithoutPadding) {
  Start(true);
  Pin pin;
  ASSERT_EQ(Create(MakeFormat({true, At(2, kUyvy)}), &pin), STATUS_SUCCESS);
  ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Mark();
  EXPECT_EQ(Change(pin, MakeFormat({true, At(2, kUyvy), 320, 288})), STATUS_SUCCESS);
  EXPECT_EQ(LogCount("padding\n"), 0u);
  EXPECT_EQ(Saved(pin)->bmiHeader.biWidth, 320);
  EXPECT_EQ(Change(pin, MakeFormat({true, At(2, kUyvy), 352, 240})),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(BlocksSinceMark().empty());
}

// Without a Board, or with a channel outside 0..3, nothing is looked at and nothing is sent.
TEST_F(DynamicChange, NoBoardOrNoChannelIsNoSuchDevice) {
  Start(false);
  Pin pin;
  ASSERT_EQ(Create(MakeFormat({false, At(0, kUyvy)}), &pin), STATUS_SUCCESS);
  PKSPIN ks_pin = hosted::ks::PinOf(pin.File());
  Mark();

  // As at pin creation: no previous format, the context is the filter's.
  FilterContext stray{CHANNEL_COUNT, 0, nullptr};
  PVOID context = ks_pin->Context;
  ks_pin->Context = &stray;
  EXPECT_EQ(SetPinDataFormat(ks_pin, nullptr, nullptr, nullptr, nullptr), STATUS_NO_SUCH_DEVICE);
  ks_pin->Context = context;
  EXPECT_EQ(LogLines(), std::vector<std::string>{"severe error.  no channel\n"});

  Mark();
  Board* board = Extension()->board;
  Extension()->board = nullptr;
  EXPECT_EQ(Change(pin, MakeFormat({false, At(0, kUyvy)})), STATUS_NO_SUCH_DEVICE);
  Extension()->board = board;
  EXPECT_EQ(LogLines(), std::vector<std::string>{"severe error.  no mode\n"});
  EXPECT_TRUE(BlocksSinceMark().empty());
}

// ---- The channel claim at acquire --------------------------------------------------------------

// One pin at a time holds a channel. A second filter instance may create its own pin (and send
// its own mode), but its acquire fails and leaves the first pin's claim in place.
TEST_F(FormatSelection, SecondPinOfAChannelFailsAtAcquireAndLeavesTheFirstClaim) {
  Start(false);
  Pin first;
  ASSERT_EQ(Create(MakeFormat({false, At(0, kUyvy)}), &first), STATUS_SUCCESS);
  ASSERT_EQ(first.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(Extension()->open_count[kChannel], 1);

  Mark();
  Pin second;
  ASSERT_EQ(Create(MakeFormat({false, At(2, kUyvy)}), &second), STATUS_SUCCESS);
  ASSERT_EQ(SetModesSinceMark().size(), 1u);
  EXPECT_EQ(SetModesSinceMark()[0].mode.scale, 3u);

  Mark();
  EXPECT_EQ(second.SetState(KSSTATE_ACQUIRE), STATUS_SHARING_VIOLATION);
  KSSTATE state = KSSTATE_RUN;
  ASSERT_EQ(second.GetState(&state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
  EXPECT_EQ(Extension()->open_count[kChannel], 1);
  EXPECT_TRUE(BlocksSinceMark().empty());
  ASSERT_EQ(first.GetState(&state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_ACQUIRE);

  // Released at the first pin's stop; then the second pin may have the channel.
  ASSERT_EQ(first.SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Extension()->open_count[kChannel], 0);
  EXPECT_EQ(second.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(Extension()->open_count[kChannel], 1);
  ASSERT_EQ(second.SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Extension()->open_count[kChannel], 0);
}

// The mode was sent when the format was set; at acquire nothing has changed and nothing is
// sent. A change made since (here "Deinterlace") is sent then.
TEST_F(FormatSelection, AcquireSendsNoModeWhenNothingChangedAndTheNewModeWhenSomethingDid) {
  Start(false);
  Pin pin;
  ASSERT_EQ(Create(MakeFormat({false, At(0, kMjpg), 0, 0, 1000000}), &pin), STATUS_SUCCESS);
  Mark();
  ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_TRUE(SetModesSinceMark().empty());
  EXPECT_EQ(LogCount("could not find a match for this time per frame 1000000\n"), 0u);
  ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);

  hosted::SetServiceDword("z4817ev\\Parameters", "Deinterlace", 1);
  Mark();
  ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  std::vector<sim::ReceivedBlock> modes = SetModesSinceMark();
  ASSERT_EQ(modes.size(), 1u);
  sim::wire::Mode expected;
  expected.format = 1;
  expected.scale = 4;
  expected.color = kJpeg;
  expected.fdec = 3;
  expected.block_size = 16384;  // SetMode's own, whenever it asks for acknowledgement
  expected.restart = 1;
  EXPECT_EQ(modes[0].mode, expected);
  EXPECT_EQ(modes[0].slot, kSlot);
  ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// Called directly: the saved format's size now also sets the standard; an interval that is not
// exact is reported and leaves the decimation; a channel above 3 claims nothing.
TEST_F(FormatSelection, ApplyChannelFormatSetsStandardFromSizeAndKeepsInexactIntervals) {
  Start(false);
  const ULONG channel = 3;
  KS_VIDEOINFOHEADER saved = Entry(true, At(1, kYv16)).VideoInfoHeader;
  saved.AvgTimePerFrame = 500000;
  ChannelMode before = Mode(channel);
  Mark();
  ASSERT_EQ(ApplyChannelFormat(Extension(), &saved, channel), STATUS_SUCCESS);
  EXPECT_EQ(Extension()->open_count[channel], 1);
  ChannelMode after = Mode(channel);
  EXPECT_EQ(after.format, 2u);
  EXPECT_EQ(after.scale, 2u);
  EXPECT_EQ(after.color, 1u);
  EXPECT_EQ(after.fdec, before.fdec);
  EXPECT_EQ(LogCount("could not find a match for this time per frame 500000\n"), 1u);
  std::vector<sim::ReceivedBlock> modes = SetModesSinceMark();
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].slot, 0u);
  EXPECT_EQ(modes[0].mode.format, 2u);

  // Held: a second claim fails and keeps the first.
  Mark();
  EXPECT_EQ(ApplyChannelFormat(Extension(), &saved, channel), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(Extension()->open_count[channel], 1);
  EXPECT_TRUE(BlocksSinceMark().empty());
  InterlockedDecrement(&Extension()->open_count[channel]);
  EXPECT_EQ(BoardClose(machine_->DriverBoard(0), channel), 0);

  Mark();
  EXPECT_EQ(ApplyChannelFormat(Extension(), &saved, 4), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"invalid channel!\n"});
  for (ULONG c = 0; c < CHANNEL_COUNT; c++) EXPECT_EQ(Extension()->open_count[c], 0);
}

}  // namespace
}  // namespace formats_test
