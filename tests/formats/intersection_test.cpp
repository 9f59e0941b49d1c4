// The pin's intersect handler, called directly with client ranges and buffers, and once through
// the framework and the client on a started board.
#include "formats/formats_world.h"

namespace formats_test {
namespace {

constexpr ULONG kFormatBytes = 152;
constexpr uint8_t kUntouched = 0xCD;

struct Outcome {
  NTSTATUS status;
  ULONG size;                    // what the handler stored (kSizeUnset when nothing)
  std::vector<uint8_t> buffer;   // the whole output buffer afterwards
};
constexpr ULONG kSizeUnset = 0xDEADBEEF;

Outcome Intersect(const std::vector<uint8_t>& client, const KS_DATARANGE_VIDEO& mine,
                  ULONG buffer_size) {
  std::vector<uint8_t> copy = client;  // the handler must not need more than FormatSize
  Outcome outcome{STATUS_SUCCESS, kSizeUnset, std::vector<uint8_t>(buffer_size, kUntouched)};
  outcome.status = IntersectPinRange(nullptr, nullptr, nullptr,
                                     reinterpret_cast<PKSDATARANGE>(copy.data()),
                                     const_cast<PKSDATARANGE>(&mine.DataRange), buffer_size,
                                     buffer_size ? outcome.buffer.data() : nullptr,
                                     &outcome.size);
  return outcome;
}

class Intersection : public KernelTest {};

// A client that copies an entry byte for byte gets the entry's format: 152 bytes, the entry's
// GUIDs and image size, the rectangles set to the picture.
TEST_F(Intersection, AByteCopyOfAnyEntryYieldsThe152ByteFormatOfThatEntry) {
  for (bool pal : {false, true}) {
    for (size_t i = 0; i < RANGE_COUNT; i++) {
      SCOPED_TRACE((pal ? "PAL " : "NTSC ") + std::to_string(i));
      const KS_DATARANGE_VIDEO& entry = Entry(pal, i);
      Outcome out = Intersect(Bytes(entry), entry, 200);
      ASSERT_EQ(out.status, STATUS_SUCCESS);
      EXPECT_EQ(out.size, kFormatBytes);
      const KS_DATAFORMAT_VIDEOINFOHEADER& f = AsFormat(out.buffer);
      KSDATAFORMAT expected_head = entry.DataRange;
      expected_head.FormatSize = kFormatBytes;
      EXPECT_EQ(std::memcmp(&f.DataFormat, &expected_head, sizeof(KSDATAFORMAT)), 0);
      KS_VIDEOINFOHEADER expected = entry.VideoInfoHeader;
      expected.rcSource = expected.rcTarget = RECT{0, 0, expected.bmiHeader.biWidth,
                                                   expected.bmiHeader.biHeight};
      EXPECT_EQ(std::memcmp(&f.VideoInfoHeader, &expected, sizeof(expected)), 0);
      EXPECT_EQ(f.VideoInfoHeader.bmiHeader.biSizeImage,
                entry.VideoInfoHeader.bmiHeader.biSizeImage);
      EXPECT_EQ(f.DataFormat.SampleSize, entry.DataRange.SampleSize);
      // Nothing beyond the format was written.
      for (size_t b = kFormatBytes; b < out.buffer.size(); b++) {
        ASSERT_EQ(out.buffer[b], kUntouched);
      }
    }
  }
}

// Any one byte of the caps changed (another size, interval, standard, anything) refuses the
// range, as do the four flags; the output is left alone.
TEST_F(Intersection, AnyByteOfDifferenceInTheCapsOrFlagsIsNoMatch) {
  const KS_DATARANGE_VIDEO& entry = Entry(false, 0);
  size_t caps = offsetof(KS_DATARANGE_VIDEO, ConfigCaps);
  std::vector<size_t> offsets;
  for (size_t b = 0; b < sizeof(KS_VIDEO_STREAM_CONFIG_CAPS); b++) offsets.push_back(caps + b);
  for (size_t field : {offsetof(KS_DATARANGE_VIDEO, bFixedSizeSamples),
                       offsetof(KS_DATARANGE_VIDEO, bTemporalCompression),
                       offsetof(KS_DATARANGE_VIDEO, StreamDescriptionFlags),
                       offsetof(KS_DATARANGE_VIDEO, MemoryAllocationFlags)}) {
    offsets.push_back(field);
  }
  for (size_t offset : offsets) {
    std::vector<uint8_t> client = Bytes(entry);
    client[offset] ^= 0x01;
    Outcome out = Intersect(client, entry, 200);
    ASSERT_EQ(out.status, STATUS_NO_MATCH) << "byte " << offset;
    ASSERT_EQ(out.size, kSizeUnset) << "byte " << offset;
    ASSERT_EQ(out.buffer, std::vector<uint8_t>(200, kUntouched)) << "byte " << offset;
  }
  // Another entry of the same subtype (same GUIDs, other size) is no match either.
  EXPECT_EQ(Intersect(Bytes(Entry(false, At(1, kUyvy))), entry, 200).status, STATUS_NO_MATCH);
  // The same size on the other standard's list carries another standard and interval.
  EXPECT_EQ(Intersect(Bytes(Entry(true, 0)), entry, 200).status, STATUS_NO_MATCH);
}

TEST_F(Intersection, SizeQueryGivesOverflowWith152AndA151ByteBufferIsTooSmallAndUntouched) {
  const KS_DATARANGE_VIDEO& entry = Entry(true, At(2, kY800));
  Outcome query = Intersect(Bytes(entry), entry, 0);
  EXPECT_EQ(query.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(query.size, kFormatBytes);

  Outcome small = Intersect(Bytes(entry), entry, kFormatBytes - 1);
  EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.size, kSizeUnset);
  EXPECT_EQ(small.buffer, std::vector<uint8_t>(kFormatBytes - 1, kUntouched));

  Outcome exact = Intersect(Bytes(entry), entry, kFormatBytes);
  EXPECT_EQ(exact.status, STATUS_SUCCESS);
  EXPECT_EQ(exact.size, kFormatBytes);
}

// A top-down request keeps its negative height in the bitmap header; the rectangles and the
// image size describe the picture and are positive.
TEST_F(Intersection, TopDownRequestKeepsNegativeHeightWithPositiveRectanglesAndImageSize) {
  const KS_DATARANGE_VIDEO& entry = Entry(false, At(0, kRgb24));
  KS_DATARANGE_VIDEO client = entry;
  client.VideoInfoHeader.bmiHeader.biHeight = -480;
  client.VideoInfoHeader.AvgTimePerFrame = 666667;
  client.VideoInfoHeader.rcSource.left = 3;  // the client's own left and top are kept
  Outcome out = Intersect(Bytes(client), entry, kFormatBytes);
  ASSERT_EQ(out.status, STATUS_SUCCESS);
  const KS_VIDEOINFOHEADER& v = AsFormat(out.buffer).VideoInfoHeader;
  EXPECT_EQ(v.bmiHeader.biHeight, -480);
  EXPECT_EQ(v.rcSource.left, 3);
  EXPECT_EQ(v.rcSource.right, 640);
  EXPECT_EQ(v.rcSource.bottom, 480);
  EXPECT_EQ(v.rcTarget.right, 640);
  EXPECT_EQ(v.rcTarget.bottom, 480);
  EXPECT_EQ(v.bmiHeader.biSizeImage, 640u * 480 * 3);
  EXPECT_EQ(AsFormat(out.buffer).DataFormat.SampleSize, 640u * 480 * 3);
  EXPECT_EQ(v.AvgTimePerFrame, 666667);  // the client's interval, snapped only at creation
}

// Rows are padded to whole 32-bit words and the client's bitmap header is taken over whole,
// however long it says it is, as long as it lies inside the client's range.
TEST_F(Intersection, LongerBitmapHeaderIsCopiedWholeAndFormatGrowsWithIt) {
  const KS_DATARANGE_VIDEO& entry = Entry(false, At(2, kRgb24));
  std::vector<uint8_t> client = Bytes(entry, sizeof(KS_DATARANGE_VIDEO) + 8);
  auto* range = reinterpret_cast<KS_DATARANGE_VIDEO*>(client.data());
  range->DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO) + 8;
  range->VideoInfoHeader.bmiHeader.biSize = 48;
  for (int b = 0; b < 8; b++) client[sizeof(KS_DATARANGE_VIDEO) + b] = uint8_t(0x40 + b);
  Outcome out = Intersect(client, entry, 200);
  ASSERT_EQ(out.status, STATUS_SUCCESS);
  EXPECT_EQ(out.size, kFormatBytes + 8);
  EXPECT_EQ(AsFormat(out.buffer).DataFormat.FormatSize, kFormatBytes + 8);
  for (int b = 0; b < 8; b++) EXPECT_EQ(out.buffer[kFormatBytes + b], 0x40 + b);
  EXPECT_EQ(out.buffer[kFormatBytes + 8], kUntouched);
}

// Ranges that cannot be read as a whole video range, or whose bitmap header claims more (or
// less) than they hold, are refused before anything is read past them or written.
TEST_F(Intersection, ShortRangesAndBitmapHeadersOutsideTheRangeAreRefused) {
  const KS_DATARANGE_VIDEO& entry = Entry(false, 0);
  struct Case {
    const char* name;
    ULONG format_size;     // the client's FormatSize (its bytes are this long)
    ULONG bi_size;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"one byte short of a video range", 295, 40, STATUS_NO_MATCH},
      {"only a KSDATARANGE", 64, 40, STATUS_NO_MATCH},
      {"bitmap header one byte past the range", 296, 41, STATUS_INVALID_PARAMETER},
      {"bitmap header size wraps 32 bits", 296, 0xFFFFFFF0, STATUS_INVALID_PARAMETER},
      {"bitmap header shorter than its own fields", 296, 0, STATUS_INVALID_PARAMETER},
      {"bitmap header of 39 bytes", 296, 39, STATUS_INVALID_PARAMETER},
      {"longer header inside a longer range", 300, 44, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KS_DATARANGE_VIDEO client = entry;
    client.DataRange.FormatSize = c.format_size;
    client.VideoInfoHeader.bmiHeader.biSize = c.bi_size;
    std::vector<uint8_t> bytes = Bytes(client, std::max<size_t>(c.format_size, 64));
    Outcome out = Intersect(bytes, entry, 400);
    EXPECT_EQ(out.status, c.expected);
    if (c.expected != STATUS_SUCCESS) {
      EXPECT_EQ(out.size, kSizeUnset);
      EXPECT_EQ(out.buffer, std::vector<uint8_t>(400, kUntouched));
    }
  }
  KS_DATARANGE_VIDEO other = entry;
  other.DataRange.Specifier = GUID{};
  EXPECT_EQ(Intersect(Bytes(other), entry, 400).status, STATUS_NO_MATCH);
}

// A width whose image size would wrap 32 bits is no size the board has: refused instead of
// producing a format with a wrapped image size.
TEST_F(Intersection, ImageSizeThatWouldWrap32BitsIsNoMatch) {
  const KS_DATARANGE_VIDEO& entry = Entry(false, At(0, kRgb32));
  for (LONG width : {0x7FFFFFFF, 0x08000000, -640}) {
    KS_DATARANGE_VIDEO client = entry;
    client.VideoInfoHeader.bmiHeader.biWidth = width;
    EXPECT_EQ(Intersect(Bytes(client), entry, 400).status, STATUS_NO_MATCH) << width;
  }
  KS_DATARANGE_VIDEO tall = entry;
  tall.VideoInfoHeader.bmiHeader.biHeight = LONG(0x80000000);
  EXPECT_EQ(Intersect(Bytes(tall), entry, 400).status, STATUS_NO_MATCH);
}

// Through the framework: a started board's PAL channel offers the PAL list, and a client's copy
// of its third entry comes back as that entry's format.
class IntersectionOnMachine : public MachineWorld {};

TEST_F(IntersectionOnMachine, PalChannelOffersPalListAndIntersectsAClientCopyOfItsEntry) {
  Start(true);
  z4817::client::Filter filter;
  ASSERT_EQ(OpenFilter(1, &filter), STATUS_SUCCESS);
  std::vector<std::vector<uint8_t>> ranges;
  ASSERT_EQ(filter.DataRanges(0, &ranges), STATUS_SUCCESS);
  ASSERT_EQ(ranges.size(), 21u);
  for (size_t i = 0; i < ranges.size(); i++) {
    EXPECT_EQ(ranges[i], Bytes(Entry(true, i))) << i;
  }
  // A copy of the 704x288 YUY2 entry: the framework matches GUIDs on every entry, and only
  // the entry with the same caps produces the format.
  std::vector<uint8_t> format;
  ASSERT_EQ(filter.Intersect(0, ranges[At(1, kYuy2)], &format), STATUS_SUCCESS);
  ASSERT_EQ(format.size(), kFormatBytes);
  EXPECT_EQ(AsFormat(format).VideoInfoHeader.bmiHeader.biWidth, 704);
  EXPECT_EQ(AsFormat(format).VideoInfoHeader.bmiHeader.biHeight, 288);
  EXPECT_EQ(AsFormat(format).VideoInfoHeader.bmiHeader.biSizeImage, 704u * 288 * 2);
  // An NTSC client range matches nothing the PAL channel offers.
  EXPECT_EQ(filter.Intersect(0, Bytes(Entry(false, At(1, kYuy2))), &format), STATUS_NO_MATCH);
}

}  // namespace
}  // namespace formats_test
