// The capture filters' property sets and the mode-item methods, through the client and the
// framework, against a simulated board.
#include <gtest/gtest.h>

#include "controls_world.h"

namespace controls {
namespace {

using z4817::client::Filter;

// Reads the board mode field that a picture-control id maps onto. Contrast and saturation are
// unsigned in the mode, so they are cast back for comparison. Any other id, colour enable
// included, gives INT32_MIN, which no accepted row value equals.
int32_t ModeField(const sim::wire::Mode& mode, ULONG id) {
  switch (id) {
    case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS:
      return mode.bright;
    case KSPROPERTY_VIDEOPROCAMP_CONTRAST:
      return static_cast<int32_t>(mode.contrast);
    case KSPROPERTY_VIDEOPROCAMP_HUE:
      return mode.hue;
    case KSPROPERTY_VIDEOPROCAMP_SATURATION:
      return static_cast<int32_t>(mode.saturation);
  }
  return INT32_MIN;
}

// ---- Picture controls -------------------------------------------------------------------------

struct ProcampCase {
  const char* name;
  ULONG id;
  LONG value;
  NTSTATUS status;
};

// Each control is tested at both edges: the advertised limits must be accepted and the first
// values past them refused. For example, brightness 127 and -127 pass while 128 and -128 do not.
// INT32_MIN checks that a far-negative saturation is refused too.
const ProcampCase kProcampCases[] = {
    {"brightness 127", KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 127, STATUS_SUCCESS},
    {"brightness -127", KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, -127, STATUS_SUCCESS},
    {"brightness 128", KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 128, STATUS_INVALID_PARAMETER},
    {"brightness -128", KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, -128, STATUS_INVALID_PARAMETER},
    {"hue 64", KSPROPERTY_VIDEOPROCAMP_HUE, 64, STATUS_SUCCESS},
    {"hue -64", KSPROPERTY_VIDEOPROCAMP_HUE, -64, STATUS_SUCCESS},
    {"hue 65", KSPROPERTY_VIDEOPROCAMP_HUE, 65, STATUS_INVALID_PARAMETER},
    {"hue -65", KSPROPERTY_VIDEOPROCAMP_HUE, -65, STATUS_INVALID_PARAMETER},
    {"contrast 0", KSPROPERTY_VIDEOPROCAMP_CONTRAST, 0, STATUS_SUCCESS},
    {"contrast 255", KSPROPERTY_VIDEOPROCAMP_CONTRAST, 255, STATUS_SUCCESS},
    {"contrast 256", KSPROPERTY_VIDEOPROCAMP_CONTRAST, 256, STATUS_INVALID_PARAMETER},
    {"contrast -1", KSPROPERTY_VIDEOPROCAMP_CONTRAST, -1, STATUS_INVALID_PARAMETER},
    {"saturation 255", KSPROPERTY_VIDEOPROCAMP_SATURATION, 255, STATUS_SUCCESS},
    {"saturation 256", KSPROPERTY_VIDEOPROCAMP_SATURATION, 256, STATUS_INVALID_PARAMETER},
    {"saturation INT_MIN", KSPROPERTY_VIDEOPROCAMP_SATURATION, INT32_MIN,
     STATUS_INVALID_PARAMETER},
};

// A value outside the advertised range must change nothing on the board; an accepted one goes
// out at once with restart 0, so the call never waits for the board's acknowledgement (the
// board is told not to send one: a wait would show as 900 ms and "set mode expired").
TEST_F(ControlsTest, ProcampSetAcceptsItsRangeAndSendsWithoutAcknowledgementWait) {
  // With acknowledgement switched off, any wait for the board would run into its timeout and show
  // in the elapsed time.
  Sim().SetModeAcknowledge(false);
  for (const ProcampCase& row : kProcampCases) {
    SCOPED_TRACE(row.name);
    sim::wire::Mode before = BoardMode(0);
    size_t blocks = BlockCount();
    int64_t start = hosted::Now();
    EXPECT_EQ(ProcampSet(filter_, row.id, row.value), row.status);
    // 10,000 units of 100 ns is 1 ms.
    EXPECT_LT(hosted::Now() - start, 10'000) << "the set waited (100 ns units)";
    std::vector<sim::ReceivedBlock> sent = SetModesSince(blocks);
    sim::wire::Mode after = BoardMode(0);
    if (row.status == STATUS_SUCCESS) {
      ASSERT_EQ(sent.size(), 1u);
      // Channel 0's filter writes to slot 3, since SlotOf(0) = 3 - 0.
      EXPECT_EQ(sent[0].slot, 3u);
      EXPECT_EQ(sent[0].mode.restart, 0u);
      EXPECT_EQ(ModeField(after, row.id), row.value);
      EXPECT_EQ(ProcampValue(filter_, row.id), row.value);
      // The expected mode is the old one with only the set field replaced. restart is zeroed
      // because the block sent carried restart 0 and the board keeps it.
      sim::wire::Mode expected = before;
      switch (row.id) {
        case KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS: expected.bright = row.value; break;
        case KSPROPERTY_VIDEOPROCAMP_CONTRAST: expected.contrast = uint32_t(row.value); break;
        case KSPROPERTY_VIDEOPROCAMP_HUE: expected.hue = row.value; break;
        case KSPROPERTY_VIDEOPROCAMP_SATURATION: expected.saturation = uint32_t(row.value); break;
      }
      expected.restart = 0;
      EXPECT_TRUE(after == expected) << "only the one field changed";
    } else {
      EXPECT_TRUE(sent.empty());
      // A refused value leaves both the block list and the board's mode as they were.
      EXPECT_TRUE(after == before);
    }
  }
  EXPECT_EQ(LogCount("set mode expired\n"), 0u);
}

TEST_F(ControlsTest, ProcampGetReportsModeValuesWithManualFlags) {
  struct Row {
    ULONG id;
    LONG value;
  } rows[] = {
      {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 0},
      {KSPROPERTY_VIDEOPROCAMP_CONTRAST, 92},
      {KSPROPERTY_VIDEOPROCAMP_HUE, 0},
      {KSPROPERTY_VIDEOPROCAMP_SATURATION, 128},
      {KSPROPERTY_VIDEOPROCAMP_COLORENABLE, 1},
  };
  // The rows hold the channel's state right after SetUp, the same defaults that basic support
  // advertises below.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    KSPROPERTY_VIDEOPROCAMP_S record;
    // ProcampGet presets Value to 0x55555555, so a get that left Value alone would fail the rows
    // that expect 0.
    ASSERT_EQ(ProcampGet(filter_, row.id, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.Value, row.value);
    EXPECT_EQ(record.Flags, ULONG(KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL));
    // Capabilities, like Flags, report manual control only.
    EXPECT_EQ(record.Capabilities, ULONG(KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL));
  }
}

// A client learns each control's range and default from basic support alone.
TEST_F(ControlsTest, BasicSupportAdvertisesRangesAndDefaults) {
  struct Row {
    ULONG id;
    LONG minimum;
    LONG maximum;
    LONG default_value;
  } rows[] = {
      {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, -127, 127, 0},
      {KSPROPERTY_VIDEOPROCAMP_CONTRAST, 0, 255, 92},
      {KSPROPERTY_VIDEOPROCAMP_HUE, -64, 64, 0},
      {KSPROPERTY_VIDEOPROCAMP_SATURATION, 0, 255, 128},
      {KSPROPERTY_VIDEOPROCAMP_COLORENABLE, 0, 1, 1},
  };
  // The property type set that the description must name for a VT_I4 value; it is compared with
  // PropTypeSet.Set below.
  const GUID general = {0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(filter_.BasicSupport(PROPSETID_VIDCAP_VIDEOPROCAMP, row.id, &bytes,
                                   sizeof(KSPROPERTY_VIDEOPROCAMP_S)),
              STATUS_SUCCESS);
    // Basic support packs four parts back to back in this order: the description, a ranges header
    // with one stepping entry, a values header, and one LONG default. total is their sum.
    const size_t total = sizeof(KSPROPERTY_DESCRIPTION) + 2 * sizeof(KSPROPERTY_MEMBERSHEADER) +
                         sizeof(KSPROPERTY_STEPPING_LONG) + sizeof(LONG);
    ASSERT_EQ(bytes.size(), total);
    KSPROPERTY_DESCRIPTION description;
    memcpy(&description, bytes.data(), sizeof description);
    EXPECT_EQ(description.AccessFlags,
              ULONG(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));
    EXPECT_EQ(description.DescriptionSize, total);
    EXPECT_TRUE(IsEqualGUID(description.PropTypeSet.Set, general));
    EXPECT_EQ(description.PropTypeSet.Id, ULONG(VT_I4));
    EXPECT_EQ(description.MembersListCount, 2u);
    // at walks the buffer in the same order, and memcpy into locals avoids reading a record at an
    // unaligned address.
    size_t at = sizeof description;
    KSPROPERTY_MEMBERSHEADER header;
    memcpy(&header, bytes.data() + at, sizeof header);
    at += sizeof header;
    EXPECT_EQ(header.MembersFlags, ULONG(KSPROPERTY_MEMBER_RANGES));
    EXPECT_EQ(header.MembersSize, sizeof(KSPROPERTY_STEPPING_LONG));
    EXPECT_EQ(header.MembersCount, 1u);
    KSPROPERTY_STEPPING_LONG range;
    memcpy(&range, bytes.data() + at, sizeof range);
    at += sizeof range;
    EXPECT_EQ(range.SteppingDelta, 1u);
    EXPECT_EQ(range.Bounds.SignedMinimum, row.minimum);
    EXPECT_EQ(range.Bounds.SignedMaximum, row.maximum);
    memcpy(&header, bytes.data() + at, sizeof header);
    at += sizeof header;
    EXPECT_EQ(header.MembersFlags, ULONG(KSPROPERTY_MEMBER_VALUES));
    EXPECT_EQ(header.MembersSize, sizeof(LONG));
    EXPECT_EQ(header.MembersCount, 1u);
    // The second member list is flagged as the default value.
    EXPECT_EQ(header.Flags, ULONG(KSPROPERTY_MEMBER_FLAG_DEFAULT));
    LONG default_value;
    memcpy(&default_value, bytes.data() + at, sizeof default_value);
    EXPECT_EQ(default_value, row.default_value);
  }
}

// ---- Colour enable ----------------------------------------------------------------------------

TEST_F(ControlsTest, ColourOffThenOnRestoresTheColourCode) {
  ModeItem item;
  // Item 2 of request channel 1 is the colour code of filter_'s channel; code 2 is the starting
  // colour here.
  ASSERT_EQ(SetItem(filter_, 1, 2, 2, &item), STATUS_SUCCESS);  // packed YUV
  ASSERT_EQ(BoardMode(0).color, 2u);
  ASSERT_EQ(ProcampSet(filter_, KSPROPERTY_VIDEOPROCAMP_COLORENABLE, 0), STATUS_SUCCESS);
  // Disabling colour writes code 4, grey, and keeps the earlier code for the enable.
  EXPECT_EQ(BoardMode(0).color, 4u);
  EXPECT_EQ(BoardMode(0).restart, 0u);
  EXPECT_EQ(ProcampValue(filter_, KSPROPERTY_VIDEOPROCAMP_COLORENABLE), 0);
  ASSERT_EQ(ProcampSet(filter_, KSPROPERTY_VIDEOPROCAMP_COLORENABLE, 1), STATUS_SUCCESS);
  // The enable writes back code 2, the one saved at the disable.
  EXPECT_EQ(BoardMode(0).color, 2u);
  EXPECT_EQ(ProcampValue(filter_, KSPROPERTY_VIDEOPROCAMP_COLORENABLE), 1);
}

TEST_F(ControlsTest, ColourEnableIsRefusedOnJpegChannelWhichReportsColour) {
  ModeItem item;
  // 0x3205 as the colour code puts the channel into the JPEG case this test names.
  ASSERT_EQ(SetItem(filter_, 1, 2, 0x3205, &item), STATUS_SUCCESS);
  size_t blocks = BlockCount();
  for (LONG value : {0, 1}) {
    EXPECT_EQ(ProcampSet(filter_, KSPROPERTY_VIDEOPROCAMP_COLORENABLE, value),
              STATUS_NOT_SUPPORTED);
  }
  // Both values are refused before anything reaches the board. The board keeps 0x3205, and the get
  // still reports colour as on.
  EXPECT_TRUE(SetModesSince(blocks).empty());
  EXPECT_EQ(BoardMode(0).color, 0x3205u);
  EXPECT_EQ(ProcampValue(filter_, KSPROPERTY_VIDEOPROCAMP_COLORENABLE), 1);
}

// The saved colour is one value per filter instance and 0 at creation. Left alone, an enable
// without an earlier disable wrote 0 into the mode, and a second disable saved grey over the
// colour so that the enable after it left the channel grey.
TEST_F(ControlsTest, ColourEnableNeverRestoresZeroOrGreyFromItsSavedColour) {
  struct Step {
    int filter;   // 0: filter_, 1: a second instance of channel 0
    LONG enable;  // -1: set colour code 4 through the mode item instead
  };
  // A row sets the start colour through the mode item on first, applies the steps in order, and
  // then checks the colour on the board.
  struct Row {
    const char* name;
    uint32_t start_color;
    std::vector<Step> steps;
    uint32_t color;
  } rows[] = {
      {"enable without a disable keeps the colour", 2, {{0, 1}}, 2},
      {"second disable keeps the first saved colour", 2, {{0, 0}, {0, 0}, {0, 1}}, 2},
      {"enable of a grey channel with nothing saved gives the template colour", 2,
       {{0, -1}, {0, 1}}, 3},
      {"another filter's enable with nothing saved gives the template colour", 15,
       {{0, 0}, {1, 1}}, 3},
      {"the owner's enable after another filter restored gives nothing stale", 15,
       {{0, 0}, {1, 1}, {0, 1}}, 3},
      {"disable, enable, enable stays restored", 15, {{0, 0}, {0, 1}, {0, 1}}, 15},
  };
  // Some rows trace as follows. In the second row, the first disable saves 2 and writes 4; the
  // second disable must not save 4 over it, so the enable gives 2. Where nothing is saved, the
  // enable writes 3 rather than 0. In the fifth row, second's enable has already written 3, and
  // first's later enable must not bring back its stale 15.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh filters are opened for every row, so each starts with nothing saved. Both are channel
    // 0 filters, and second sits at index 1 of filters.
    Filter second;
    ASSERT_EQ(Open(0, &second), STATUS_SUCCESS);
    Filter first;
    ASSERT_EQ(Open(0, &first), STATUS_SUCCESS);
    Filter* filters[] = {&first, &second};
    ModeItem item;
    ASSERT_EQ(SetItem(first, 1, 2, int32_t(row.start_color), &item), STATUS_SUCCESS);
    for (const Step& step : row.steps) {
      if (step.enable < 0) {
        ASSERT_EQ(SetItem(first, 1, 2, 4, &item), STATUS_SUCCESS);
      } else {
        ASSERT_EQ(ProcampSet(*filters[step.filter], KSPROPERTY_VIDEOPROCAMP_COLORENABLE,
                             step.enable),
                  STATUS_SUCCESS);
      }
    }
    EXPECT_EQ(BoardMode(0).color, row.color);
    // Every row ends enabled, so the get through first reports 1.
    EXPECT_EQ(ProcampValue(first, KSPROPERTY_VIDEOPROCAMP_COLORENABLE), 1);
  }
}

// ---- Video decoder ----------------------------------------------------------------------------

TEST_F(ControlsTest, DecoderReportsBothStandardsAndNeverClaimsLock) {
  // Nonzero values go into the client's buffer so the checks below can show they were overwritten.
  KSPROPERTY_VIDEODECODER_CAPS_S caps{};
  caps.Capabilities = 0x1234;
  caps.SettlingTime = 77;
  caps.HSyncPerVSync = 99;
  ASSERT_EQ(filter_.Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, &caps),
            STATUS_SUCCESS);
  // 0x11 is KS_AnalogVideo_NTSC_M (0x1) together with KS_AnalogVideo_PAL_B (0x10).
  EXPECT_EQ(caps.StandardsSupported, 0x11u);
  // A get's data buffer is output only: what the client had in it never comes back.
  EXPECT_EQ(caps.Capabilities, 0u);
  EXPECT_EQ(caps.SettlingTime, 0u);
  EXPECT_EQ(caps.HSyncPerVSync, 0u);

  KSPROPERTY_VIDEODECODER_S standard{};
  ASSERT_EQ(filter_.Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD,
                        &standard),
            STATUS_SUCCESS);
  EXPECT_EQ(standard.Value, ULONG(KS_AnalogVideo_NTSC_M));
  KSPROPERTY_VIDEODECODER_STATUS_S status{};
  // Preset to 1, so that 0 afterwards shows the driver cleared it.
  status.SignalLocked = 1;
  ASSERT_EQ(filter_.Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, &status),
            STATUS_SUCCESS);
  EXPECT_EQ(status.NumberOfLines, 525u);
  EXPECT_EQ(status.SignalLocked, 0u);

  ModeItem item;
  // Setting item 0 to 2 on channel 1 switches filter_'s channel from NTSC M to PAL B. The change
  // shows as 625 lines and the PAL_B standard.
  ASSERT_EQ(SetItem(filter_, 1, 0, 2, &item), STATUS_SUCCESS);
  status.SignalLocked = 1;
  ASSERT_EQ(filter_.Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, &status),
            STATUS_SUCCESS);
  EXPECT_EQ(status.NumberOfLines, 625u);
  EXPECT_EQ(status.SignalLocked, 0u);
  ASSERT_EQ(filter_.Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD,
                        &standard),
            STATUS_SUCCESS);
  EXPECT_EQ(standard.Value, ULONG(KS_AnalogVideo_PAL_B));
}

// A get's data buffer starts out as kernel memory (here: a poison pattern that changes from
// call to call), not as the client's bytes. Every byte of every record a get returns must be
// the handler's own: the same get twice gives the same record, its head is the request's
// property, and no poison is left in it.
struct GetCase {
  // A property to get, with the total size of its record (KSPROPERTY head included), passed in and
  // expected back.
  const char* name;
  GUID set;
  ULONG id;
  ULONG bytes;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const GetCase& c, std::ostream* out) { *out << c.name; }

class EveryGet : public ControlsTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(EveryGet, ReturnsOnlyBytesTheHandlerWrote) {
  const GetCase& c = GetParam();
  KSPROPERTY request{};
  request.Set = c.set;
  request.Id = c.id;
  request.Flags = KSPROPERTY_TYPE_GET;
  std::vector<std::vector<uint8_t>> got;
  // The record is the input and the output buffer at once. Any byte the handler leaves alone
  // therefore keeps the client's fill, and the two passes would then differ.
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xEE}}) {
    std::vector<uint8_t> record(c.bytes, fill);
    memcpy(record.data(), &request, sizeof request);
    ULONG returned = 0;
    ASSERT_EQ(filter_.Property(record.data(), c.bytes, record.data(), c.bytes, &returned),
              STATUS_SUCCESS);
    ASSERT_EQ(returned, c.bytes);
    got.push_back(record);
  }
  EXPECT_EQ(got[0], got[1]) << "bytes the handler did not write came back";
  EXPECT_EQ(memcmp(got[0].data(), &request, sizeof request), 0) << "the head is not the request";
  // Checks whole 4-byte words after the head. The test i + 4 <= c.bytes stops before a partial
  // word at the end.
  for (size_t i = sizeof request; i + 4 <= c.bytes; i += 4) {
    uint32_t word;
    memcpy(&word, got[0].data() + i, 4);
    // Either poison pattern in a word means bytes the handler never wrote reached the client.
    EXPECT_NE(word, 0x5A5A5A5Au) << "poison at offset " << i;
    EXPECT_NE(word, 0xA5A5A5A5u) << "poison at offset " << i;
  }
}

// Nine gets, one per handler. The lambda gives each instance its case name.
INSTANTIATE_TEST_SUITE_P(
    Gets, EveryGet,
    ::testing::Values(
        GetCase{"DecoderCaps", PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, 40},
        GetCase{"DecoderStandard", PROPSETID_VIDCAP_VIDEODECODER,
                KSPROPERTY_VIDEODECODER_STANDARD, 32},
        GetCase{"DecoderStatus", PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS,
                32},
        GetCase{"Brightness", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
                40},
        GetCase{"Contrast", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_CONTRAST, 40},
        GetCase{"Hue", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE, 40},
        GetCase{"Saturation", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SATURATION,
                40},
        GetCase{"ColorEnable", PROPSETID_VIDCAP_VIDEOPROCAMP,
                KSPROPERTY_VIDEOPROCAMP_COLORENABLE, 40},
        GetCase{"DroppedFrames", PROPSETID_VIDCAP_DROPPEDFRAMES,
                KSPROPERTY_DROPPEDFRAMES_CURRENT, 48}),
    [](const ::testing::TestParamInfo<GetCase>& info) { return info.param.name; });

// ---- Dropped frames ---------------------------------------------------------------------------

TEST_F(ControlsTest, DroppedFramesReportTheChannelCounters) {
  // 0xFFFFFFF0 in picture_number[0] would read as -16 if sign-extended into the 64-bit
  // PictureNumber. Index 1 is set as well, so that a read of the wrong counter would show.
  Extension()->picture_number[0] = 0xFFFFFFF0u;
  Extension()->drop_count[0] = 7;
  Extension()->picture_number[1] = 1;
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S frames{};
  frames.AverageFrameSize = 1234;
  ASSERT_EQ(filter_.Get(PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                        &frames),
            STATUS_SUCCESS);
  EXPECT_EQ(frames.PictureNumber, 0xFFFFFFF0ll) << "widened, not sign-extended";
  EXPECT_EQ(frames.DropCount, 7);
  // The client's 1234 comes back as 0: the handler writes the whole record.
  EXPECT_EQ(frames.AverageFrameSize, 0u);
  // Zeroes the counters again before TearDown.
  Extension()->picture_number[0] = 0;
  Extension()->drop_count[0] = 0;
  Extension()->picture_number[1] = 0;
}

// ---- Mode items -------------------------------------------------------------------------------

// Any filter reaches any channel: the request's channel (1..4) decides, not the filter's.
TEST_F(ControlsTest, ModeItemsSetAndReadBackOnEveryChannel) {
  // Items are word indexes into the board's mode: after a set, words[item] holds the value.
  struct Row {
    uint32_t item;
    int32_t value;
    uint32_t restart;  // the format and the colour change the frame: the board must confirm
  } rows[] = {
      {0, 2, 1}, {2, 4, 1}, {4, -100, 0}, {5, 300, 0}, {6, 7, 0}, {7, -64, 0},
  };
  // Request channels are 1-based, and channel c goes to slot SlotOf(c - 1). So channel 1 is slot 3
  // and channel 4 is slot 0.
  for (int32_t channel = 1; channel <= 4; ++channel) {
    for (const Row& row : rows) {
      SCOPED_TRACE("channel " + std::to_string(channel) + " item " + std::to_string(row.item));
      size_t blocks = BlockCount();
      ModeItem item;
      ASSERT_EQ(SetItem(filter_, channel, row.item, row.value, &item), STATUS_SUCCESS);
      EXPECT_EQ(item.result, 0);
      std::vector<sim::ReceivedBlock> sent = SetModesSince(blocks);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].slot, SlotOf(uint32_t(channel - 1)));
      EXPECT_EQ(sent[0].mode.restart, row.restart);
      // Copies the first 11 words of the slot's mode so they can be indexed by item.
      uint32_t words[11];
      sim::wire::Mode mode = BoardMode(uint32_t(channel - 1));
      memcpy(words, &mode, sizeof words);
      EXPECT_EQ(int32_t(words[row.item]), row.value);
      ASSERT_EQ(GetItem(filter_, channel, row.item, &item), STATUS_SUCCESS);
      EXPECT_EQ(item.result, 0);
      // The value reads back through filter_ for every channel, not only its own.
      EXPECT_EQ(item.value, row.value);
    }
  }
  EXPECT_EQ(LogCount("set mode expired\n"), 0u);
}

TEST_F(ControlsTest, ModeItemsOutsideTheSupportedSetAnswerMinusOneAndSendNothing) {
  size_t blocks = BlockCount();
  sim::wire::Mode before = BoardMode(0);
  // Items in the gaps between the supported ones, just past them, and with the top bit set.
  for (uint32_t unsupported : {1u, 3u, 8u, 10u, 11u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(unsupported);
    ModeItem item;
    // The call succeeds; the refusal is the -1 in result.
    ASSERT_EQ(SetItem(filter_, 1, unsupported, 2, &item), STATUS_SUCCESS);
    EXPECT_EQ(item.result, -1);
    ASSERT_EQ(GetItem(filter_, 1, unsupported, &item), STATUS_SUCCESS);
    EXPECT_EQ(item.result, -1);
    // GetItem presets value to 0x55555555, and a refused get leaves it as it was.
    EXPECT_EQ(item.value, 0x55555555) << "value untouched";
  }
  EXPECT_TRUE(SetModesSince(blocks).empty());
  EXPECT_TRUE(BoardMode(0) == before);
}

TEST_F(ControlsTest, ModeItemsRefuseChannelsOutsideOneToFour) {
  size_t blocks = BlockCount();
  for (int32_t channel : {0, 5, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(channel);
    ModeItem item;
    // An out-of-range channel fails the call itself with STATUS_INVALID_PARAMETER. An unsupported
    // item, by contrast, succeeds with result -1.
    EXPECT_EQ(SetItem(filter_, channel, 4, 10, &item), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetItem(filter_, channel, 4, &item), STATUS_INVALID_PARAMETER);
  }
  EXPECT_TRUE(SetModesSince(blocks).empty());
}

}  // namespace
}  // namespace controls
