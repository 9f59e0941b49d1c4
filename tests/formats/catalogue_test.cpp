// The two range lists, entry by entry, and the per-channel choice between them.
#include "formats/formats_world.h"

namespace formats_test {
namespace {

// Fixture for the two range lists read straight from the driver's tables.
class Catalogue : public KernelTest {
 protected:
  // Puts every channel back on list 0, the NTSC list, so a test that repoints a channel cannot
  // change what the next test sees.
  void TearDown() override {
    for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) SelectRangeList(channel, 0);
    KernelTest::TearDown();
  }
};

// Builds a GUID from its four parts. Data4 is copied byte by byte from the array.
GUID Guid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  GUID guid{d1, d2, d3, {}};
  std::memcpy(guid.Data4, d4.data(), 8);
  return guid;
}

// Packs the four characters with the first in the lowest byte. The last character is widened to
// uint32_t before its shift by 24, so it is not shifted into the sign bit of an int. The remaining
// fields are the fixed suffix that every code-based subtype here shares.
GUID FourccGuid(const char (&code)[5]) {
  uint32_t value = uint8_t(code[0]) | uint8_t(code[1]) << 8 | uint8_t(code[2]) << 16 |
                   uint32_t(uint8_t(code[3])) << 24;
  return Guid(value, 0, 0x10, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
}

// The same packed value is the one expected in biCompression.
uint32_t Fourcc(const char (&code)[5]) { return FourccGuid(code).Data1; }

// Compares the GUIDs byte for byte.
bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Expected values per standard. interval is the shortest frame time. full_rate and floor_rate are
// the frames per second behind the maximum and minimum bit rates. sizes holds the three picture
// sizes in list order.
struct Standard {
  const char* name;
  bool pal;
  uint32_t video_standard;
  int64_t interval;
  uint32_t full_rate;
  uint32_t floor_rate;
  std::array<std::pair<int32_t, int32_t>, 3> sizes;
};

// NTSC offers 333667 as its shortest interval and PAL offers 400000.
const Standard kStandards[] = {
    {"NTSC", false, 0x00000001, 333667, 30, 6, {{{640, 480}, {640, 240}, {320, 240}}}},
    {"PAL", true, 0x00000010, 400000, 25, 5, {{{704, 576}, {704, 288}, {352, 288}}}},
};

// fixed is the expected bFixedSizeSamples value, and compression is 0 for the two RGB entries.
struct PixelFormat {
  const char* name;
  GUID subformat;
  uint32_t compression;
  uint16_t bits;
  int fixed;
};

// The order matters: entry i uses kFormats[i % 7] at size i / 7, so entry 5 is MJPG at the first
// size and entry 20 is Y800 at the third. MJPG is sized as if it had 24 bits per pixel.
const PixelFormat kFormats[] = {
    {"UYVY", FourccGuid("UYVY"), Fourcc("UYVY"), 16, 1},
    {"RGB24", Guid(0xe436eb7d, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}),
     0, 24, 1},
    {"RGB32", Guid(0xe436eb7e, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}),
     0, 32, 1},
    {"YV16", FourccGuid("YV16"), Fourcc("YV16"), 16, 1},
    {"YUY2", FourccGuid("YUY2"), Fourcc("YUY2"), 16, 1},
    {"MJPG", FourccGuid("MJPG"), Fourcc("MJPG"), 24, 0},
    {"Y800", FourccGuid("Y800"), Fourcc("Y800"), 8, 1},
};

// The major format and the specifier that every entry and every set of caps must carry.
const GUID kVideo = Guid(0x73646976, 0, 0x10, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71});
const GUID kVideoInfo =
    Guid(0x05589f80, 0xc356, 0x11ce, {0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a});

// Every field of every entry, against the tables the lists are described by (written out here
// independently of the driver's own tables).
TEST_F(Catalogue, EveryEntryCarriesItsStandardSizeAndFormatInEveryField) {
  for (const Standard& standard : kStandards) {
    // Because i / 7 indexes a three-element array, this walk covers at most 21 entries.
    for (size_t i = 0; i < RANGE_COUNT; i++) {
      const PixelFormat& pixel = kFormats[i % 7];
      auto [width, height] = standard.sizes[i / 7];
      SCOPED_TRACE(std::string(standard.name) + " " + std::to_string(i) + " " + pixel.name);
      const KS_DATARANGE_VIDEO& e = Entry(standard.pal, i);
      // The expected image size is width times height times bits divided by 8. For example, UYVY
      // at 640x480 gives 640 * 480 * 16 / 8 = 614400.
      uint32_t image = uint32_t(width) * uint32_t(height) * pixel.bits / 8;

      EXPECT_EQ(e.DataRange.FormatSize, 296u);
      EXPECT_EQ(e.DataRange.Flags, 0u);
      EXPECT_EQ(e.DataRange.SampleSize, image);
      EXPECT_EQ(e.DataRange.Reserved, 0u);
      EXPECT_TRUE(Same(e.DataRange.MajorFormat, kVideo));
      EXPECT_TRUE(Same(e.DataRange.SubFormat, pixel.subformat));
      EXPECT_TRUE(Same(e.DataRange.Specifier, kVideoInfo));
      EXPECT_EQ(e.bFixedSizeSamples, pixel.fixed);
      EXPECT_EQ(e.bTemporalCompression, 1);  // also for the uncompressed formats
      EXPECT_EQ(e.StreamDescriptionFlags, 0u);
      EXPECT_EQ(e.MemoryAllocationFlags, 0u);

      const KS_VIDEO_STREAM_CONFIG_CAPS& c = e.ConfigCaps;
      EXPECT_TRUE(Same(c.guid, kVideoInfo));
      EXPECT_EQ(c.VideoStandard, standard.video_standard);
      for (const SIZE& s : {c.InputSize, c.MinCroppingSize, c.MaxCroppingSize, c.MinOutputSize,
                            c.MaxOutputSize}) {
        EXPECT_EQ(s.cx, width);
        EXPECT_EQ(s.cy, height);
      }
      // One size only: granularity equal to the size.
      EXPECT_EQ(c.CropGranularityX, width);
      EXPECT_EQ(c.CropGranularityY, height);
      EXPECT_EQ(c.OutputGranularityX, width);
      EXPECT_EQ(c.OutputGranularityY, height);
      EXPECT_EQ(c.CropAlignX, 8);
      EXPECT_EQ(c.CropAlignY, 1);
      EXPECT_EQ(c.StretchTapsX | c.StretchTapsY | c.ShrinkTapsX | c.ShrinkTapsY, 0);
      EXPECT_EQ(c.MinFrameInterval, standard.interval);
      EXPECT_EQ(c.MaxFrameInterval, 640000000);
      // For example, NTSC UYVY at 640x480 gives 614400 * 8 * 6 = 29491200 as the minimum and
      // 614400 * 8 * 30 = 147456000 as the maximum, the first row of the next test.
      EXPECT_EQ(uint32_t(c.MinBitsPerSecond), image * 8 * standard.floor_rate);
      EXPECT_EQ(uint32_t(c.MaxBitsPerSecond), image * 8 * standard.full_rate);

      const KS_VIDEOINFOHEADER& v = e.VideoInfoHeader;
      RECT zero{};
      // Both rectangles must be entirely zero, compared byte for byte against a value-initialised
      // RECT.
      EXPECT_EQ(std::memcmp(&v.rcSource, &zero, sizeof(RECT)), 0);
      EXPECT_EQ(std::memcmp(&v.rcTarget, &zero, sizeof(RECT)), 0);
      EXPECT_EQ(v.dwBitRate, image * 8 * standard.full_rate);
      EXPECT_EQ(v.dwBitErrorRate, 0u);
      EXPECT_EQ(v.AvgTimePerFrame, standard.interval);
      const KS_BITMAPINFOHEADER& b = v.bmiHeader;
      EXPECT_EQ(b.biSize, 40u);
      EXPECT_EQ(b.biWidth, width);
      EXPECT_EQ(b.biHeight, height);
      EXPECT_EQ(b.biPlanes, 1);
      EXPECT_EQ(b.biBitCount, pixel.bits);
      EXPECT_EQ(b.biCompression, pixel.compression);
      EXPECT_EQ(b.biSizeImage, image);
      EXPECT_EQ(b.biXPelsPerMeter | b.biYPelsPerMeter, 0);
      EXPECT_EQ(b.biClrUsed | b.biClrImportant, 0u);
    }
  }
}

// The rows quoted as the lists' telling examples, with their literal numbers.
TEST_F(Catalogue, TellingRowsHaveTheirQuotedSizesAndBitRates) {
  // One row with literal numbers, so a mistake shared by the formula above and the driver still
  // fails here.
  struct Row {
    bool pal;
    size_t index;
    int32_t width, height;
    uint32_t compression;
    uint32_t image, min_bits, max_bits;
  };
  // For example, the PAL row at index 2 is RGB32 at 704x576: 704 * 576 * 4 = 1622016 bytes, with
  // compression 0.
  const Row rows[] = {
      {false, 0, 640, 480, Fourcc("UYVY"), 614400, 29491200, 147456000},
      {false, 5, 640, 480, Fourcc("MJPG"), 921600, 44236800, 221184000},
      {false, 20, 320, 240, Fourcc("Y800"), 76800, 3686400, 18432000},
      {true, 0, 704, 576, Fourcc("UYVY"), 811008, 32440320, 162201600},
      {true, 2, 704, 576, 0, 1622016, 64880640, 324403200},
      {true, 14, 352, 288, Fourcc("UYVY"), 202752, 8110080, 40550400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE((row.pal ? "PAL " : "NTSC ") + std::to_string(row.index));
    const KS_DATARANGE_VIDEO& e = Entry(row.pal, row.index);
    EXPECT_EQ(e.VideoInfoHeader.bmiHeader.biWidth, row.width);
    EXPECT_EQ(e.VideoInfoHeader.bmiHeader.biHeight, row.height);
    EXPECT_EQ(e.VideoInfoHeader.bmiHeader.biCompression, row.compression);
    EXPECT_EQ(e.VideoInfoHeader.bmiHeader.biSizeImage, row.image);
    EXPECT_EQ(e.DataRange.SampleSize, row.image);
    EXPECT_EQ(uint32_t(e.ConfigCaps.MinBitsPerSecond), row.min_bits);
    EXPECT_EQ(uint32_t(e.ConfigCaps.MaxBitsPerSecond), row.max_bits);
    // The header's bit rate is the maximum rate, not the minimum.
    EXPECT_EQ(e.VideoInfoHeader.dwBitRate, row.max_bits);
  }
}

// MJPG reports a sample size of width times height times 3 even though its samples are not fixed
// in size, and both RGB entries report compression 0.
TEST_F(Catalogue, MjpgEntriesAdvertiseThreeBytesPerPixelOfVariableSamplesAndRgbCarriesBiRgb) {
  for (bool pal : {false, true}) {
    for (size_t size = 0; size < 3; size++) {
      const KS_DATARANGE_VIDEO& mjpg = Entry(pal, At(size, kMjpg));
      const KS_BITMAPINFOHEADER& b = mjpg.VideoInfoHeader.bmiHeader;
      EXPECT_EQ(b.biSizeImage, uint32_t(b.biWidth * b.biHeight * 3));
      EXPECT_EQ(mjpg.bFixedSizeSamples, 0);
      EXPECT_EQ(Entry(pal, At(size, kRgb24)).VideoInfoHeader.bmiHeader.biCompression, 0u);
      EXPECT_EQ(Entry(pal, At(size, kRgb32)).VideoInfoHeader.bmiHeader.biCompression, 0u);
    }
  }
}

// Each entry's caps admit its own size and no other catalogue size, so a format can only ever
// match one entry of a subtype.
TEST_F(Catalogue, EveryEntryAdmitsExactlyOneCatalogueSize) {
  for (bool pal : {false, true}) {
    for (size_t i = 0; i < RANGE_COUNT; i++) {
      const KS_VIDEO_STREAM_CONFIG_CAPS& c = Entry(pal, i).ConfigCaps;
      int admitted = 0;
      for (const Standard& standard : kStandards) {
        for (auto [w, h] : standard.sizes) {
          // Applies the caps the way a size check would: the size must lie within the output
          // bounds and be a whole multiple of the granularity. Since the six catalogue sizes are
          // all different, only the entry's own size should pass.
          bool fits = w >= c.MinOutputSize.cx && w <= c.MaxOutputSize.cx &&
                      h >= c.MinOutputSize.cy && h <= c.MaxOutputSize.cy &&
                      w % c.OutputGranularityX == 0 && h % c.OutputGranularityY == 0;
          // The bool adds 0 or 1 to the count.
          admitted += fits;
        }
      }
      EXPECT_EQ(admitted, 1) << (pal ? "PAL " : "NTSC ") << i;
    }
  }
}

TEST_F(Catalogue, SelectRangeListRepointsOnlyTheChosenChannelAndIgnoresChannelsAboveThree) {
  // Start every channel from list 0, so the only difference afterwards comes from the call for
  // channel 2.
  for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) SelectRangeList(channel, 0);
  SelectRangeList(2, 1);
  for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
    const KSPIN_DESCRIPTOR& pins = CapturePinDescriptors[channel].PinDescriptor;
    // Choice 1 points a channel at PalRangeList and choice 0 at NtscRangeList. The count stays 21
    // either way.
    EXPECT_EQ(pins.DataRanges, channel == 2 ? PalRangeList : NtscRangeList) << channel;
    EXPECT_EQ(pins.DataRangesCount, 21u);
  }
  // A channel outside 0..3 writes nowhere: every descriptor stays as it was.
  std::vector<KSPIN_DESCRIPTOR_EX> before(CapturePinDescriptors, CapturePinDescriptors + 4);
  // Channel 4 and 0xFFFFFFFF are both outside 0..3, and the byte snapshot of the four descriptors
  // shows that neither call wrote anything.
  SelectRangeList(4, 0);
  SelectRangeList(0xFFFFFFFF, 1);
  EXPECT_EQ(std::memcmp(before.data(), CapturePinDescriptors, sizeof(KSPIN_DESCRIPTOR_EX) * 4), 0);
  // Choice 0 moves the channel back to the NTSC list.
  SelectRangeList(2, 0);
  EXPECT_EQ(CapturePinDescriptors[2].PinDescriptor.DataRanges, NtscRangeList);
}

}  // namespace
}  // namespace formats_test

namespace formats_test {
namespace {

using z4817::client::Filter;

// Runs the driver on simulated boards that a client reaches through the framework.
class CatalogueOnMachine : public MachineWorld {};

// The expected byte image of one list, entry by entry in list order, to compare with what a client
// reads from a pin.
std::vector<std::vector<uint8_t>> ListBytes(bool pal) {
  std::vector<std::vector<uint8_t>> list;
  for (size_t i = 0; i < RANGE_COUNT; i++) list.push_back(Bytes(Entry(pal, i)));
  return list;
}

// The list follows each channel's stored standard at device start, and there is one choice
// per channel number for the whole driver: the board started last decides for both boards.
TEST_F(CatalogueOnMachine, LastStartedBoardsStandardDecidesEveryBoardsChannelList) {
  // Board 1's mode file: channel 0 (slot 3) PAL, the other channels NTSC.
  std::vector<uint8_t> file(4 * sizeof(ChannelMode));
  for (ULONG slot = 0; slot < CHANNEL_COUNT; slot++) {
    // The first field is the stored standard: 2, the PAL value, for slot 3, and 1 for the other
    // slots. The remaining fields are the same for every slot.
    ChannelMode mode{slot == 3 ? 2u : 1u, 1, 3, 1, 0, 92, 128, 0, 0, 4096, 0};
    std::memcpy(file.data() + slot * sizeof(ChannelMode), &mode, sizeof(mode));
  }
  // The file's name carries the board number, 1, which is set on the plugged board below.
  WriteSystemFile(u"\\SystemRoot\\system32\\drivers\\r4817dev1.bin", file);
  z4817::machine::BoardSetup setup;
  setup.board.bandwidth_model = false;
  setup.board.board_number = 1;
  machine_->Plug(setup);

  // Opens the filter named z4817ev_chan followed by channel + 1 on the given board and returns pin
  // 0's data ranges. The filter closes again when the lambda returns.
  auto offered = [&](size_t board, ULONG channel) {
    Filter filter;
    std::u16string reference = hosted::Wide("z4817ev_chan" + std::to_string(channel + 1));
    EXPECT_EQ(Filter::Open(machine_->Device(board), reference, &filter), STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> ranges;
    EXPECT_EQ(filter.DataRanges(0, &ranges), STATUS_SUCCESS);
    return ranges;
  };

  // Board 0 starts first and offers the NTSC list on all four channels.
  ASSERT_EQ(machine_->BringUp(0), STATUS_SUCCESS);
  for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
    EXPECT_EQ(offered(0, channel), ListBytes(false)) << channel;
  }
  // Starting board 1 moves channel 0 to the PAL list on board 0 as well, while channels 1 to 3
  // stay NTSC on both boards.
  ASSERT_EQ(machine_->BringUp(1), STATUS_SUCCESS);
  EXPECT_EQ(offered(0, 0), ListBytes(true));
  EXPECT_EQ(offered(1, 0), ListBytes(true));
  for (ULONG channel = 1; channel < CHANNEL_COUNT; channel++) {
    EXPECT_EQ(offered(0, channel), ListBytes(false)) << channel;
    EXPECT_EQ(offered(1, channel), ListBytes(false)) << channel;
  }
}

}  // namespace
}  // namespace formats_test
