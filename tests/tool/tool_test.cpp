// The z4817 tool run as a user runs it: a subprocess with arguments, in virtual time, on a
// fresh system root. Its files are read back the way players read them (ffprobe, when
// installed) and compared pixel for pixel with the board's picture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/picture.h"
#include "sim/wire.h"
#include "tool/tool_fixture.h"

namespace {

using namespace z4817_tool_test;

// ---- Reading the files back --------------------------------------------------------------

struct Y4m {
  std::string header;
  std::vector<std::vector<uint8_t>> frames;
};

Y4m ReadY4m(const fs::path& path, size_t frame_bytes) {
  std::string text = Slurp(path);
  Y4m y4m;
  size_t end = text.find('\n');
  if (end == std::string::npos) return y4m;
  y4m.header = text.substr(0, end);
  size_t at = end + 1;
  while (at + 6 + frame_bytes <= text.size() && text.compare(at, 6, "FRAME\n") == 0) {
    at += 6;
    y4m.frames.emplace_back(text.begin() + at, text.begin() + at + frame_bytes);
    at += frame_bytes;
  }
  EXPECT_EQ(at, text.size()) << "bytes left over after the last whole frame";
  return y4m;
}

// The planes the board sends for frame `number` of a channel at default picture controls.
std::vector<uint8_t> BoardPlanar(uint32_t width, uint32_t height, uint32_t channel,
                                 uint32_t number, bool mono,
                                 sim::PictureControls controls = {}) {
  sim::PictureInfo info{0, 3 - channel, number, controls};
  sim::Planes planes = sim::RenderPicture(width, height, info);
  std::vector<uint8_t> out = planes.y;
  if (!mono) {
    out.insert(out.end(), planes.cb.begin(), planes.cb.end());
    out.insert(out.end(), planes.cr.begin(), planes.cr.end());
  }
  return out;
}

// Frame numbers of the board's pictures in the file, in order: each frame must be exactly the
// board's picture of some number (the search starts after the previous frame's number).
std::vector<uint32_t> MatchFrames(const Y4m& y4m, uint32_t width, uint32_t height,
                                  uint32_t channel, bool mono) {
  std::vector<uint32_t> numbers;
  uint32_t next = 1;
  for (const std::vector<uint8_t>& frame : y4m.frames) {
    bool found = false;
    for (uint32_t n = next; n < next + 64 && !found; n++) {
      if (frame == BoardPlanar(width, height, channel, n, mono)) {
        numbers.push_back(n);
        next = n + 1;
        found = true;
      }
    }
    if (!found) break;
  }
  return numbers;
}

struct Png {
  uint32_t width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};

uint32_t BigEndian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A PNG decoder for 8-bit grey or RGB without interlacing, all five line filters; checks the
// chunk CRCs.
std::optional<Png> ReadPng(const fs::path& path) {
  std::vector<uint8_t> file = Bytes(path);
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return std::nullopt;
  Png png;
  std::vector<uint8_t> packed;
  bool ended = false;
  for (size_t at = 8; at + 12 <= file.size() && !ended;) {
    uint32_t length = BigEndian(&file[at]);
    if (at + 12 + length > file.size()) return std::nullopt;
    std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const uint8_t* data = &file[at + 8];
    uLong crc = crc32(0, &file[at + 4], uInt(length + 4));
    if (crc != BigEndian(&file[at + 8 + length])) return std::nullopt;
    if (type == "IHDR") {
      png.width = BigEndian(data);
      png.height = BigEndian(data + 4);
      if (data[8] != 8 || data[12] != 0) return std::nullopt;
      png.channels = data[9] == 0 ? 1 : data[9] == 2 ? 3 : 0;
      if (png.channels == 0) return std::nullopt;
    } else if (type == "IDAT") {
      packed.insert(packed.end(), data, data + length);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  if (!ended || png.width == 0) return std::nullopt;
  const size_t line = size_t(png.width) * png.channels;
  std::vector<uint8_t> raw((line + 1) * png.height);
  uLongf raw_bytes = raw.size();
  if (uncompress(raw.data(), &raw_bytes, packed.data(), packed.size()) != Z_OK ||
      raw_bytes != raw.size()) {
    return std::nullopt;
  }
  png.pixels.resize(line * png.height);
  const size_t bpp = png.channels;
  for (uint32_t y = 0; y < png.height; y++) {
    const uint8_t filter = raw[y * (line + 1)];
    const uint8_t* in = &raw[y * (line + 1) + 1];
    uint8_t* out = &png.pixels[y * line];
    const uint8_t* up = y > 0 ? out - line : nullptr;
    for (size_t i = 0; i < line; i++) {
      int a = i >= bpp ? out[i - bpp] : 0;
      int b = up ? up[i] : 0;
      int c = up && i >= bpp ? up[i - bpp] : 0;
      int predictor = 0;
      switch (filter) {
        case 0: predictor = 0; break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return std::nullopt;
      }
      out[i] = uint8_t(in[i] + predictor);
    }
  }
  return png;
}

// The driver's documented conversion of a studio-range colour to RGB.
std::array<int, 3> DriverRgb(sim::Ycc c) {
  int base = (c.y - 16) * 76533;
  auto clamp = [](int v) { return std::min(255, std::max(0, v)); };
  return {clamp((base + 104936 * (c.cr - 128)) >> 16),
          clamp((base - 53451 * (c.cr - 128) - 25703 * (c.cb - 128)) >> 16),
          clamp((base + 132677 * (c.cb - 128)) >> 16)};
}

// BT.601 studio range to RGB in floating point, for files the tool converts itself.
std::array<int, 3> ExactRgb(sim::Ycc c) {
  double y = 1.164383 * (c.y - 16), cb = c.cb - 128.0, cr = c.cr - 128.0;
  auto clamp = [](double v) { return int(std::lround(std::min(255.0, std::max(0.0, v)))); };
  return {clamp(y + 1.596027 * cr), clamp(y - 0.391762 * cb - 0.812968 * cr),
          clamp(y + 2.017232 * cb)};
}

// Every bar's middle column on a line in the middle of the bars, as RGB.
void ExpectBars(const Png& png, uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                bool driver_conversion, int tolerance, const std::string& what) {
  const uint32_t y = y0 + sim::BarsHeight(height) / 2;
  for (uint32_t bar = 0; bar < 7; bar++) {
    uint32_t x = x0 + (2 * bar + 1) * width / 14;
    std::array<int, 3> want = driver_conversion ? DriverRgb(sim::kColourBars[bar])
                                                : ExactRgb(sim::kColourBars[bar]);
    const uint8_t* got = &png.pixels[(size_t(y) * png.width + x) * png.channels];
    for (int k = 0; k < 3; k++) {
      EXPECT_LE(std::abs(int(got[k]) - want[k]), tolerance)
          << what << ": bar " << bar << " component " << k << " got " << int(got[k])
          << " want " << want[k];
    }
  }
}


// ---- Capture files -------------------------------------------------------------------------

struct Y4mCase {
  const char* format;
  const char* standard;  // set on the channel first
  const char* size;
  const char* rate;
  uint32_t width, height;
  const char* pix_fmt;
  const char* ffprobe_rate;
  const char* y4m_header;
};

const Y4mCase kY4mCases[] = {
    {"UYVY", "NTSC", "640x480", "30", 640, 480, "yuv422p", "30000/1001",
     "YUV4MPEG2 W640 H480 F30000:1001 Ip A1:1 C422 XCOLORRANGE=LIMITED"},
    {"YUY2", "NTSC", "320x240", "15", 320, 240, "yuv422p", "15000/1001",
     "YUV4MPEG2 W320 H240 F15000:1001 Ip A1:1 C422 XCOLORRANGE=LIMITED"},
    {"YV16", "NTSC", "640x240", "10", 640, 240, "yuv422p", "10000/1001",
     "YUV4MPEG2 W640 H240 F10000:1001 Ip A1:2 C422 XCOLORRANGE=LIMITED"},
    {"Y800", "NTSC", "320x240", "6", 320, 240, "gray", "6000/1001",
     "YUV4MPEG2 W320 H240 F6000:1001 Ip A1:1 Cmono XCOLORRANGE=LIMITED"},
    {"UYVY", "PAL", "704x576", "25", 704, 576, "yuv422p", "25/1",
     "YUV4MPEG2 W704 H576 F25:1 Ip A12:11 C422 XCOLORRANGE=LIMITED"},
    {"YV16", "PAL", "352x288", "12.5", 352, 288, "yuv422p", "25/2",
     "YUV4MPEG2 W352 H288 F25:2 Ip A12:11 C422 XCOLORRANGE=LIMITED"},
    {"Y800", "PAL", "704x288", "5", 704, 288, "gray", "5/1",
     "YUV4MPEG2 W704 H288 F5:1 Ip A6:11 Cmono XCOLORRANGE=LIMITED"},
};

TEST_F(ToolTest, CaptureWritesY4mWhoseFramesAreTheBoardsPicturesInOrder) {
  const uint32_t channel = 1;  // "2" on the command line
  int world = 0;
  for (const Y4mCase& c : kY4mCases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.standard + " " + c.size + " @" + c.rate);
    // A system root of its own: the channel's mode (grey after Y800) outlives a run.
    root_ = dir_ / ("root" + std::to_string(world++));
    ASSERT_EQ(Run({"standard", "-c", "2", c.standard}).code, 0);
    fs::path file = dir_ / (std::string(c.format) + c.standard + ".y4m");
    Result r = Run({"capture", "-c", "2", "-f", c.format, "-s", c.size, "-r", c.rate, "-n", "6",
                    "-o", file.string(), "--no-progress"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const bool mono = std::string(c.format) == "Y800";
    const size_t frame_bytes = size_t(c.width) * c.height * (mono ? 1 : 2);
    Y4m y4m = ReadY4m(file, frame_bytes);
    EXPECT_EQ(y4m.header, c.y4m_header);
    ASSERT_EQ(y4m.frames.size(), 6u);
    std::vector<uint32_t> numbers = MatchFrames(y4m, c.width, c.height, channel, mono);
    // Six consecutive pictures of the board: nothing lost, nothing repeated, planes in order.
    ASSERT_EQ(numbers.size(), 6u) << "frame " << numbers.size() << " is not the board's picture";
    EXPECT_EQ(numbers.back() - numbers.front(), 5u);
    if (HaveFfprobe()) {
      EXPECT_EQ(Probe(file), "width=" + std::to_string(c.width) + "\nheight=" +
                                 std::to_string(c.height) + "\npix_fmt=" + c.pix_fmt +
                                 "\nr_frame_rate=" + c.ffprobe_rate + "\nnb_read_frames=6\n");
      // Players show the whole 4:3 picture at studio levels.
      const std::string aspect = y4m.header.substr(y4m.header.find(" A") + 2,
                                                   y4m.header.find(" C") - y4m.header.find(" A") - 2);
      EXPECT_EQ(Probe(file, "", "sample_aspect_ratio,color_range"),
                "sample_aspect_ratio=" + aspect + "\ncolor_range=tv\n");
    }
  }
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe is not installed; the pixels were checked";
}

TEST_F(ToolTest, CaptureWritesMjpegStreamOfTheBoardsJpegFrames) {
  fs::path file = dir_ / "cam.mjpeg";
  Result r = Run({"capture", "-c", "1", "-f", "MJPG", "-s", "320x240", "-n", "5", "-o",
                  file.string(), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"format\": \"MJPG\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"frames\": 5,"), std::string::npos) << r.out;
  // The stream is the board's JPEG files one after another: the first frame is picture 1.
  std::vector<uint8_t> stream = Bytes(file);
  // The board encodes its JPEG frames from the picture without the marker rows.
  sim::Planes planes = sim::RenderPicture(320, 240, {0, 3, 1, {}, false});
  std::vector<uint8_t> first = sim::EncodeJpeg(planes, 50);
  ASSERT_GE(stream.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), stream.begin()));
  size_t images = 0;
  for (size_t i = 0; i + 1 < stream.size(); i++) {
    if (stream[i] == 0xFF && stream[i + 1] == 0xD8 && (i == 0 || stream[i - 1] == 0xD9)) images++;
  }
  EXPECT_EQ(images, 5u);
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe is not installed; the bytes were checked";
  EXPECT_EQ(Probe(file, "-f mjpeg"),
            "width=320\nheight=240\npix_fmt=yuvj422p\nr_frame_rate=25/1\nnb_read_frames=5\n");
}

TEST_F(ToolTest, CaptureOfAllChannelsWritesAFilePerChannelAndAContactSheet) {
  fs::path out = dir_ / "all.y4m", sheet = dir_ / "sheet.png";
  Result r = Run({"capture", "-c", "all", "-s", "320x240", "-n", "3", "-o", out.string(),
                  "--contact-sheet", sheet.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  for (uint32_t channel = 0; channel < 4; channel++) {
    fs::path file = dir_ / ("all-ch" + std::to_string(channel + 1) + ".y4m");
    Y4m y4m = ReadY4m(file, 320 * 240 * 2);
    ASSERT_EQ(y4m.frames.size(), 3u) << file;
    // Each file holds its own channel's picture (the label differs per channel).
    EXPECT_EQ(MatchFrames(y4m, 320, 240, channel, false).size(), 3u) << file;
    EXPECT_NE(r.out.find("channel " + std::to_string(channel + 1) + ": 3 frames UYVY 320x240"),
              std::string::npos)
        << r.out;
  }
  std::optional<Png> png = ReadPng(sheet);
  ASSERT_TRUE(png.has_value());
  // Two by two cells of 320x240 with 4-pixel gaps.
  EXPECT_EQ(png->width, 2 * 320 + 3 * 4u);
  EXPECT_EQ(png->height, 2 * 240 + 3 * 4u);
  EXPECT_EQ(png->channels, 3u);
  for (uint32_t cell = 0; cell < 4; cell++) {
    ExpectBars(*png, 4 + (cell % 2) * 324, 4 + (cell / 2) * 244, 320, 240, false, 1,
               "cell " + std::to_string(cell));
  }
}

TEST_F(ToolTest, SnapshotPngHoldsTheBarsInTheDriversRgbAndInTheToolsConversion) {
  struct Case {
    const char* format;
    bool driver_conversion;  // RGB from the driver, or YUV converted by the tool
    int tolerance;
  };
  // MJPG: the board's JPEG decodes to the same colours as its planar frames (within the
  // loss of the compression).
  const Case cases[] = {{"RGB24", true, 0}, {"RGB32", true, 0}, {"UYVY", false, 1},
                        {"YV16", false, 1}, {"MJPG", false, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    fs::path snapshot = dir_ / (std::string(c.format) + ".png");
    Result r = Run({"capture", "-c", "3", "-f", c.format, "--snapshot", snapshot.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("channel 3: 1 frames " + std::string(c.format) + " 640x480"),
              std::string::npos) << r.out;
    std::optional<Png> png = ReadPng(snapshot);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 640u);
    EXPECT_EQ(png->height, 480u);
    ExpectBars(*png, 0, 0, 640, 480, c.driver_conversion, c.tolerance, c.format);
    // Top-down: the bottom line is the black of the lower third, not a bar.
    const uint8_t* bottom_left = &png->pixels[size_t(479) * 640 * 3];
    EXPECT_LE(bottom_left[0] + bottom_left[1] + bottom_left[2],
              std::string(c.format) == "MJPG" ? 3 * c.tolerance : 0);
  }
}

TEST_F(ToolTest, RawRgbIsWrittenTopDownAndTheFfmpegCommandIsPrinted) {
  fs::path file = dir_ / "frames.rgb";
  Result r = Run({"capture", "-c", "1", "-f", "RGB24", "-s", "320x240", "-n", "2", "-o",
                  file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<uint8_t> bytes = Bytes(file);
  ASSERT_EQ(bytes.size(), 2u * 320 * 240 * 3);
  // First pixel: the white bar, as the driver converts it, in B, G, R order.
  std::array<int, 3> white = DriverRgb(sim::kColourBars[0]);
  EXPECT_EQ(int(bytes[0]), white[2]);
  EXPECT_EQ(int(bytes[1]), white[1]);
  EXPECT_EQ(int(bytes[2]), white[0]);
  EXPECT_NE(r.out.find("play: ffmpeg -f rawvideo -pixel_format bgr24 -video_size 320x240 "
                       "-framerate 30000/1001 -i " + file.string() + " frames.mp4\n"),
            std::string::npos)
      << r.out;
}

TEST_F(ToolTest, PictureControlsSetWithCtrlShowInTheCapturedFrames) {
  Result set = Run({"ctrl", "-c", "1", "brightness=40", "contrast=46"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out,
            "channel 1:\n"
            "  brightness = 40    range -127..127  default 0\n"
            "  contrast   = 46    range 0..255  default 92\n");
  Result list = Run({"ctrl", "-c", "1", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            "{\"board\": 0, \"set\": false, \"channels\": [{\"channel\": 1, \"controls\": ["
            "{\"name\": \"brightness\", \"value\": 40, \"min\": -127, \"max\": 127, \"default\": 0}, "
            "{\"name\": \"contrast\", \"value\": 46, \"min\": 0, \"max\": 255, \"default\": 92}, "
            "{\"name\": \"saturation\", \"value\": 128, \"min\": 0, \"max\": 255, \"default\": 128}, "
            "{\"name\": \"hue\", \"value\": 0, \"min\": -64, \"max\": 64, \"default\": 0}, "
            "{\"name\": \"color\", \"value\": 1, \"min\": 0, \"max\": 1, \"default\": 1}]}]}\n");
  fs::path file = dir_ / "adjusted.y4m";
  ASSERT_EQ(Run({"capture", "-c", "1", "-s", "320x240", "-n", "1", "-o", file.string()}).code, 0);
  Y4m y4m = ReadY4m(file, 320 * 240 * 2);
  ASSERT_EQ(y4m.frames.size(), 1u);
  sim::PictureControls controls;
  controls.bright = 40;
  controls.contrast = 46;
  bool matched = false;
  for (uint32_t n = 1; n < 8 && !matched; n++) {
    matched = y4m.frames[0] == BoardPlanar(320, 240, 0, n, false, controls);
  }
  EXPECT_TRUE(matched) << "the frame is not the picture at brightness 40, contrast 46";
  // Out of range is refused with the range, and nothing changes.
  Result bad = Run({"ctrl", "-c", "1", "brightness=128"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, Line("channel 1: brightness 128 is out of range -127..127"));
  EXPECT_EQ(Run({"ctrl", "-c", "1", "brightness"}).out,
            "channel 1:\n  brightness = 40    range -127..127  default 0\n");
}

// ---- Formats, standard, identity -----------------------------------------------------------

TEST_F(ToolTest, StandardSwitchesTheSizesListFormatsShows) {
  Result ntsc = Run({"list-formats", "-c", "4", "--json"});
  ASSERT_EQ(ntsc.code, 0) << ntsc.err;
  EXPECT_NE(ntsc.out.find("\"standard\": \"NTSC\""), std::string::npos);
  EXPECT_NE(ntsc.out.find("{\"format\": \"UYVY\", \"width\": 640, \"height\": 480, "
                          "\"buffer_bytes\": 614400, \"intervals\": [{\"interval_100ns\": 333667, "
                          "\"fps\": 29.97}, {\"interval_100ns\": 666667, \"fps\": 14.985}, "
                          "{\"interval_100ns\": 1000000, \"fps\": 9.99}, "
                          "{\"interval_100ns\": 1666667, \"fps\": 5.994}]}"),
            std::string::npos)
      << ntsc.out;
  Result set = Run({"standard", "-c", "4", "PAL"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "channel 4: PAL (625 lines), sizes 704x576 704x288 352x288\n");
  Result text = Run({"list-formats", "-c", "4"});
  ASSERT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("board 0 channel 4 (z4817ev_chan4), PAL:\n\t'UYVY'\n"
                          "\t\tSize: Discrete 704x576  (buffer 811008 bytes)\n"
                          "\t\t\tInterval: Discrete 0.040s (25 fps)  [400000]\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("640x480"), std::string::npos);
  // The other channels keep their standard.
  EXPECT_EQ(Run({"standard"}).out,
            "channel 1: NTSC (525 lines), sizes 640x480 640x240 320x240\n"
            "channel 2: NTSC (525 lines), sizes 640x480 640x240 320x240\n"
            "channel 3: NTSC (525 lines), sizes 640x480 640x240 320x240\n"
            "channel 4: PAL (625 lines), sizes 704x576 704x288 352x288\n");
}

TEST_F(ToolTest, InfoVersionAndSerialReportEachBoard) {
  Result info = Run({"info", "--boards", "2"});
  ASSERT_EQ(info.code, 0) << info.err;
  // Each input's standard, sizes and the decoder's status (which never claims a lock).
  auto channels = [] {
    std::string lines;
    for (char c = '1'; c <= '4'; c++) {
      lines += std::string("  channel ") + c + "  filter z4817ev_chan" + c +
               "  NTSC  21 formats, sizes 640x480 640x240 320x240; video status: 525 lines, "
               "no signal lock reported\n";
    }
    return lines;
  };
  EXPECT_EQ(info.out,
            "board 0: serial 20260001, firmware 2.07, board 0x00020000 (hardware revision 2), "
            "driver 1.47, interface 1.1\n" + channels() +
            "board 1: serial 20260002, firmware 2.07, board 0x00020001 (hardware revision 2), "
            "driver 1.47, interface 1.1\n" + channels());
  Result json = Run({"info", "--json"});
  EXPECT_NE(json.out.find("{\"channel\": 4, \"filter\": \"z4817ev_chan4\", \"standard\": \"NTSC\", "
                          "\"formats\": 21, \"sizes\": [{\"width\": 640, \"height\": 480}, "
                          "{\"width\": 640, \"height\": 240}, {\"width\": 320, \"height\": 240}], "
                          "\"lines\": 525, \"signal_locked\": false}"),
            std::string::npos) << json.out;
  Result version = Run({"version", "--json"});
  ASSERT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out,
            "{\"board\": 0, \"firmware\": 519, \"firmware_version\": \"2.07\", "
            "\"board_value\": 131072, \"hardware_revision\": 2, \"driver\": 65583, "
            "\"driver_version\": \"1.47\", \"interface\": 65537, \"interface_version\": \"1.1\"}\n");
  Result serial = Run({"serial", "--boards", "2", "--board", "1"});
  EXPECT_EQ(serial.code, 0);
  EXPECT_EQ(serial.out, "20260002\n");
}

// ---- EEPROM and registry ---------------------------------------------------------------------

TEST_F(ToolTest, EepromWriteNeedsKeyAndConfirmationThenVerifiesAndKeepsTheBoardsSerial) {
  // An image with a serial record for 123456 (0x0001E240) at 0x1FF0.
  std::vector<uint8_t> image(8192, 0x5A);
  const uint8_t record[16] = {0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0xE2, 0x40};
  std::memcpy(&image[0x1FF0], record, sizeof(record));
  fs::path file = dir_ / "eeprom.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(image.data()), 8192);

  Result no_key = Run({"eeprom", "write", file.string()});
  EXPECT_EQ(no_key.code, 2);
  EXPECT_EQ(no_key.err, Line("eeprom write needs the maintenance key: --key N"));
  Result wrong_key = Run({"eeprom", "write", file.string(), "--key", "60414", "--yes"});
  EXPECT_EQ(wrong_key.code, 1);
  EXPECT_EQ(wrong_key.err, Line("the driver refused the maintenance key 60414"));
  Result declined = Run({"eeprom", "write", file.string(), "--key", "60413"}, "n\n");
  EXPECT_EQ(declined.code, 1);
  EXPECT_EQ(declined.err, "Write 8192 bytes from " + file.string() +
                              " into the FX2 boot EEPROM of board 0? [y/N] \n" +
                              Line("nothing written (answer y, or pass --yes)"));
  Result differs = Run({"eeprom", "verify", file.string(), "--key", "60413"});
  EXPECT_EQ(differs.code, 1);
  EXPECT_EQ(differs.err, Line("the EEPROM of board 0 differs from " + file.string()));
  EXPECT_EQ(Run({"serial"}).out, "20260001\n");

  Result written = Run({"eeprom", "write", file.string(), "--key", "60413"}, "y\n");
  ASSERT_EQ(written.code, 0) << written.err;
  EXPECT_EQ(written.out, "wrote 8192 bytes; the EEPROM of board 0 matches " + file.string() + "\n");
  // The board keeps its EEPROM from run to run.
  Result verified = Run({"eeprom", "verify", file.string(), "--key", "60413", "--json"});
  EXPECT_EQ(verified.code, 0);
  EXPECT_EQ(verified.out, "{\"board\": 0, \"operation\": \"verify\", \"bytes\": 8192, "
                          "\"result\": 0, \"verdict\": \"matches\"}\n");
  EXPECT_EQ(Run({"serial"}).out, "123456\n");
}

TEST_F(ToolTest, EepromReadTakesABackupAndWriteRefusesWhatIsNotAnImage) {
  ASSERT_EQ(Run({"version"}).code, 0);
  const fs::path backup = dir_ / "backup.bin";
  Result read = Run({"eeprom", "read", backup.string(), "--key", "60413"});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, "read 8192 bytes; the EEPROM of board 0 matches " + backup.string() + "\n");
  std::vector<uint8_t> image = Bytes(backup);
  ASSERT_EQ(image.size(), 8192u);
  // The board's serial record: AA BB CC DD at 0x1FF0, the number big-endian at 0x1FFC.
  EXPECT_EQ(image[0x1FF0], 0xAA);
  EXPECT_EQ(image[0x1FF3], 0xDD);
  EXPECT_EQ((uint32_t(image[0x1FFC]) << 24 | uint32_t(image[0x1FFD]) << 16 |
             uint32_t(image[0x1FFE]) << 8 | image[0x1FFF]), 20260001u);

  auto file = [&](const char* name, std::vector<uint8_t> bytes) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
  };
  std::vector<uint8_t> no_record = image;
  std::fill(no_record.begin() + 0x1FF0, no_record.begin() + 0x1FF4, 0xFF);
  const std::string small = file("small.bin", std::vector<uint8_t>(100, 0x11));
  const std::string blank = file("blank.bin", no_record);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"write", small}, 2,
       Line(small + " has 100 bytes, not the 8192 of an EEPROM image (eeprom read takes one; "
                    "--force writes it anyway)")},
      {{"write", blank}, 2,
       Line(blank + " has no serial number record at 0x1FF0, so the board would lose its "
                    "serial number (--force writes it anyway)")},
      {{"read", backup.string()}, 2, Line(backup.string() + " already exists (add -y to replace it)")},
      {{"read", (dir_ / "other.bin").string(), "--key", "1"}, 1,
       Line("the driver refused the maintenance key 1")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"eeprom"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (args.size() == 3) args.insert(args.end(), {"--key", "60413"});
    if (args[1] == "write") args.push_back("-y");
    SCOPED_TRACE(args[1] + " " + args[2]);
    Result r = Run(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    // Nothing reached the EEPROM: it still matches the backup.
    EXPECT_EQ(Run({"eeprom", "verify", backup.string(), "--key", "60413"}).code, 0);
  }
  EXPECT_FALSE(fs::exists(dir_ / "other.bin"));
  // --force writes the small image anyway; the backup puts the board back as it was.
  Result forced = Run({"eeprom", "write", small, "--key", "60413", "-y", "--force"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(Run({"eeprom", "verify", backup.string(), "--key", "60413"}).code, 1);
  Result restored = Run({"eeprom", "write", backup.string(), "--key", "60413", "-y"});
  EXPECT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(Run({"serial"}).out, "20260001\n");
}

TEST_F(ToolTest, RegistryParametersAreSetReadBackAndKeptInTheRoot) {
  Result set = Run({"registry", "deinterlace=1", "FDECDefault=0x3"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "FDECDefault  = 3\nDeinterlace  = 1\n");
  Result all = Run({"registry"});
  EXPECT_EQ(all.out,
            "PALDefault   = 0  (not set: 0)\n"
            "MONODefault  = 0  (not set: 0)\n"
            "FDECDefault  = 3\n"
            "Deinterlace  = 1\n"
            "PreviewMode  = 0  (not set: 0)\n");
  EXPECT_EQ(Run({"registry", "--json"}).out,
            "{\"PALDefault\": 0, \"MONODefault\": 0, \"FDECDefault\": 3, \"Deinterlace\": 1, "
            "\"PreviewMode\": 0}\n");
  Result bad = Run({"registry", "Sharpness=2"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, Line("unknown parameter 'Sharpness' (parameters: PALDefault MONODefault "
                          "FDECDefault Deinterlace PreviewMode)"));
}

// ---- Errors ----------------------------------------------------------------------------------

TEST_F(ToolTest, BadInputGetsOneClearLineAndANonzeroExit) {
  // A first run sets the root up, so every case below finds the same world.
  ASSERT_EQ(Run({"version"}).code, 0);
  ASSERT_EQ(Run({"standard", "-c", "3", "PAL"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::string out = (dir_ / "x.y4m").string();
  const Case cases[] = {
      {{"capture", "-c", "5", "-o", out}, 2,
       "--channel takes 1, 2, 3, 4 or all (several as 1,3), not '5'"},
      {{"capture", "-f", "NV12", "-o", out}, 2,
       "unknown format 'NV12' (formats: UYVY YUY2 YV16 Y800 MJPG RGB24 RGB32)"},
      {{"capture", "-c", "3", "-s", "640x480", "-o", out}, 2,
       "channel 3 is PAL and has no 640x480 (sizes: 704x576 704x288 352x288)"},
      {{"capture", "-c", "1", "-s", "720x576", "-o", out}, 2,
       "channel 1 is NTSC and has no 720x576 (sizes: 640x480 640x240 320x240)"},
      {{"capture", "-c", "1", "-r", "25", "-o", out}, 2,
       "channel 1 is NTSC: no rate '25' (rates: 30 15 10 6 (29.97 14.985 9.99 5.994))"},
      {{"capture", "-c", "3", "-r", "7.5", "-o", out}, 2,
       "channel 3 is PAL: no rate '7.5' (rates: 25 12.5 8.33 5)"},
      {{"capture", "-o", "/nonexistent-folder/x.y4m"}, 1,
       "cannot write /nonexistent-folder/x.y4m: there is no folder /nonexistent-folder"},
      {{"capture", "-f", "MJPG", "-o", out}, 2,
       "a .y4m file cannot hold MJPG frames (use .mjpeg, .mkv or .png)"},
      {{"capture", "--snapshot", (dir_ / "x.jpg").string()}, 2,
       (dir_ / "x.jpg").string() + ": snapshots and contact sheets are PNG files (.png)"},
      {{"capture"}, 2,
       "capture needs somewhere to put the frames: --output PATH, --snapshot PATH.png, "
       "--contact-sheet PATH.png or --mosaic PATH (or use stats)"},
      {{"capture", "-n", "0", "-o", out}, 2, "--count wants a number of frames from 1, not '0'"},
      {{"capture", "-d", "-1", "-o", out}, 2,
       "--duration wants seconds, more than 0 and at most 86400, not '-1'"},
      {{"capture", "-s", "big", "-o", out}, 2, "--size wants WIDTHxHEIGHT, e.g. 640x480, not 'big'"},
      {{"grab"}, 2,
       "unknown command 'grab' (commands: info list-formats capture stats ctrl standard version "
       "serial eeprom registry)"},
      {{"info", "--colour"}, 2, "unknown option '--colour' (see z4817 --help)"},
      {{"info", "--board", "1"}, 2,
       "there is no board 1: 1 board on the bus (boards 0..0, see --boards)"},
      {{"ctrl", "gamma=2"}, 2,
       "unknown control 'gamma' (controls: brightness contrast saturation hue color)"},
      {{"ctrl", "hue=abc"}, 2, "control hue wants a whole number, not 'abc'"},
      {{"standard", "SECAM"}, 2, "unknown standard 'SECAM' (standards: NTSC PAL)"},
      {{"eeprom", "erase"}, 2,
       "usage: z4817 eeprom read|write|verify FILE --key N [--yes] [--force]"},
      {{"eeprom", "verify", "/nonexistent-file", "--key", "1"}, 1,
       "cannot read /nonexistent-file: No such file or directory"},
      {{"capture", "--output"}, 2, "--output needs a value (see z4817 --help)"},
      {{"info", "--sim-fault", "bogus"}, 2,
       "--sim-fault: unknown board fault 'bogus' (known: firmware-never-ready, no-mode-ack, "
       "no-status, full-speed, unplug-after=S, firmware-hang-at=S[,for=S], silence-at=S,for=S, "
       "late-answer=S, boot-time=S)"},
      {{"info", "--sim-fault", "firmware-hang-at=soon"}, 2,
       "--sim-fault: 'firmware-hang-at' wants a moment in seconds, as firmware-hang-at=3,for=2"},
      {{"info", "--sim-fault", "firmware-hang-at=3,until=2"}, 2,
       "--sim-fault: 'firmware-hang-at' wants its length as for=S, as firmware-hang-at=3,for=2"},
      {{"info", "--sim-fault", "silence-at=3"}, 2,
       "--sim-fault: 'silence-at' wants its length as for=S, as silence-at=3,for=2"},
      {{"info", "--sim-fault", "no-status=1"}, 2, "--sim-fault: 'no-status' takes no value"},
      {{"info", "--sim-fault", "late-answer=-1"}, 2,
       "--sim-fault: 'late-answer' wants a number of seconds, as late-answer=2"},
      {{"info", "--driver-image", ""}, 2,
       "--driver-image wants the path of a driver image (z4817ev.sys)"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, Line(c.message));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(out)) << "a refused capture left a file";
}

TEST_F(ToolTest, BoardsThatCannotStartAreNamedWithTheReason) {
  ASSERT_EQ(Run({"version"}).code, 0);
  Result never = Run({"info", "--sim-fault", "firmware-never-ready"});
  EXPECT_EQ(never.code, 3);
  EXPECT_EQ(never.err, Line("board 0 did not start: its firmware never reported ready; the "
                            "board does not answer"));
  Result slow = Run({"info", "--sim-fault", "full-speed"});
  EXPECT_EQ(slow.code, 3);
  EXPECT_EQ(slow.err, Line("board 0 did not start (0xC0000001): the board is attached at USB "
                           "1.1 speed; it needs a USB 2.0 port"));
  fs::path firmware = root_ / "system32" / "drivers" / "f4817usb.bin";
  std::ofstream(firmware, std::ios::binary | std::ios::trunc) << "not an image";
  Result wrong = Run({"version"});
  EXPECT_EQ(wrong.code, 3);
  EXPECT_EQ(wrong.err, Line("board 0 did not start: " + firmware.string() +
                            " is not a firmware image the board accepts"));
  fs::remove(firmware);
  Result missing = Run({"version"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.err, Line("board 0 did not start: there is no firmware image at " +
                              firmware.string() +
                              " (start with a new --root, or copy f4817usb.bin there)"));
}

TEST_F(ToolTest, ADriverImageThatCannotLoadIsNamedWithTheReason) {
  ASSERT_EQ(Run({"version"}).code, 0);
  fs::path junk = dir_ / "junk.sys";
  std::ofstream(junk, std::ios::binary) << "not an image";
  fs::path missing = dir_ / "missing.sys";
  struct Case {
    fs::path image;
    std::string message;
  };
  std::vector<Case> cases = {
      {junk, "the driver did not load (0xC000007B): junk.sys: not a PE image (no MZ header)"},
      {missing, "the driver did not load (0xC0000034): missing.sys: cannot open " + missing.string()},
  };
  // A kernel image that imports what the platform does not export (the loader's test image
  // imports from its own test module).
  fs::path foreign = fs::path(Z4817_TARGET_BUILD_DIR) / "loader_test.sys";
  if (fs::exists(foreign)) {
    cases.push_back({foreign, "the driver did not load (0xC000007A): loader_test.sys: no hosted "
                              "export answers the imports hostedtest.sys!HostAdd, "
                              "hostedtest.sys!HostEndThread, hostedtest.sys!HostFail"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image.string());
    Result r = Run({"--driver-image", c.image.string(), "version"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, Line(c.message));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ToolTest, CaptureFromABoardThatStopsSendingEndsWithAnErrorInsteadOfWaiting) {
  fs::path file = dir_ / "cut.y4m";
  Result r = Run({"capture", "-c", "1", "-s", "320x240", "-n", "1000", "-o", file.string(),
                  "--sim-fault", "unplug-after=1", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, Line("channel 1: no frame for 5 s; the board does not answer"));
  // What came before the unplug is in the file, whole.
  Y4m y4m = ReadY4m(file, 320 * 240 * 2);
  EXPECT_GE(y4m.frames.size(), 25u);
  EXPECT_LE(y4m.frames.size(), 30u);
  EXPECT_EQ(MatchFrames(y4m, 320, 240, 0, false).size(), y4m.frames.size());
}

// The numbers a --json summary gives for `key`, channel by channel.
std::vector<long> JsonNumbers(const std::string& json, const std::string& key) {
  std::vector<long> values;
  const std::string field = "\"" + key + "\": ";
  for (size_t at = json.find(field); at != std::string::npos; at = json.find(field, at + 1)) {
    values.push_back(std::strtol(json.c_str() + at + field.size(), nullptr, 10));
  }
  return values;
}

// The board's firmware hangs 3 s into a 10 s capture of all four channels at 29.97 frames/s.
// The stream watchdog brings the video back: after 2 s by itself once the reads are restarted,
// or, when the firmware stays hung, through a firmware reload. Every channel has frames after
// the hang, and the frames the board never sent are the dropped ones.
TEST_F(ToolTest, CaptureThroughAHungFirmwareRecoversEveryChannelAndCountsTheGapAsDropped) {
  // One of the watchdog's messages; where it carries a time, the time in ms lies in [lo, hi]:
  // no video is reported once blocks have been missing for 1.5 s, at the watchdog's next look
  // (every 250 ms), and video comes back no sooner than the hang's end; where in a frame the
  // inputs' clocks stand moves both within that. The bus's schedules may make a step end
  // later than the board alone would let it, never earlier; the upper bounds leave a second.
  struct Step {
    const char* text;
    long lo = 0, hi = 0;
  };
  struct Case {
    const char* fault;
    std::vector<Step> steps;        // the watchdog's messages, in order
    long min_dropped, max_dropped;  // the silent span at 29.97 frames/s
    long min_frames;                // 3 s before the hang bring 89 frames, the rest after it
  };
  const Case cases[] = {
      {"firmware-hang-at=3,for=2",
       {{"[z4817ev] watchdog: no video for ", 1500, 1766},
        {" ms, restarting the reads (round 1)\n"},
        {"[z4817ev] watchdog: video back after ", 2000, 2019 + 1010}},
       59, 61, 89 + 145},  // 2 s silent, 5 s of frames after it
      {"firmware-hang-at=3",
       {{"[z4817ev] watchdog: no video for ", 1500, 1766},
        {" ms, restarting the reads (round 1)\n"},
        {"[z4817ev] watchdog: still no video, reloading the firmware (round 1)\n"},
        {"[R4817]: firmware downloaded successfully, retries 0\n"},
        // At least two looks 1.5 s apart, the reload's boot with the last slot's ready
        // report (250 + 3 x 15 ms) and one frame of the restarted stream (33 ms).
        {"[z4817ev] watchdog: video back after ", 3000 + 295 + 33, 3346 + 1010}},
       96, 101 + 34, 89 + 105 - 34},  // about 3.35 s: two steps, the reload, the start (+1 s)
  };
  // The kernel's schedule may preempt a system thread for a second at a signal, twice in a
  // row during the reload, which outlasts the tool's 5 s wait for a frame: the times asserted
  // here are the watchdog's, so the tool's system threads are not preempted.
  environment_ = "Z4817_SCHEDULE_PIN=" + Quote("system thread preempted after KeSetEvent=0") + " ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Result r = Run({"capture", "--channel", "all", "--format", "UYVY", "--size", "320x240",
                    "--duration", "10", "--sim-fault", c.fault, "-o",
                    (dir_ / ("hang" + std::to_string(&c - cases))).string(), "--json",
                    "--verbose"});
    ASSERT_EQ(r.code, 0) << r.err;
    size_t from = 0;
    for (const Step& step : c.steps) {
      size_t at = r.err.find(step.text, from);
      EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << step.text;
      if (at == std::string::npos) continue;
      from = at + std::strlen(step.text);
      if (step.hi != 0) {
        long ms = std::strtol(r.err.c_str() + from, nullptr, 10);
        EXPECT_GE(ms, step.lo) << step.text;
        EXPECT_LE(ms, step.hi) << step.text;
      }
    }
    EXPECT_EQ(r.err.find("giving up"), std::string::npos);
    std::vector<long> frames = JsonNumbers(r.out, "frames");
    std::vector<long> dropped = JsonNumbers(r.out, "dropped");
    std::vector<long> last = JsonNumbers(r.out, "last_picture_number");
    ASSERT_EQ(frames.size(), 4u) << r.out;
    ASSERT_EQ(dropped.size(), 4u);
    ASSERT_EQ(last.size(), 4u);
    for (size_t ch = 0; ch < 4; ++ch) {
      EXPECT_GE(dropped[ch], c.min_dropped) << "channel " << ch + 1;
      EXPECT_LE(dropped[ch], c.max_dropped) << "channel " << ch + 1;
      EXPECT_EQ(frames[ch] + dropped[ch], last[ch]) << "channel " << ch + 1;
      EXPECT_GE(frames[ch], c.min_frames) << "channel " << ch + 1;
    }
  }
}

TEST_F(ToolTest, CtrlCAndSigtermStopTheCaptureAndLeaveWholeFrames) {
  ASSERT_EQ(Run({"version"}).code, 0);
  const struct {
    int signal;
    const char* said;
  } cases[] = {{SIGINT, "Ctrl-C"}, {SIGTERM, "SIGTERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    fs::path file = dir_ / (std::string(c.said) + ".y4m");
    pid_t pid = Start({"capture", "-c", "1", "-s", "320x240", "-d", "86400", "-o", file.string()});
    ASSERT_GT(pid, 0);
    // A day of capture is under way once frames reach the file; then the user stops it.
    const uintmax_t ten_frames = 10 * (6 + 320 * 240 * 2);
    std::error_code code;
    for (int i = 0;
         i < 600 && !(fs::exists(file, code) && fs::file_size(file, code) > ten_frames); i++) {
      usleep(100000);
    }
    ASSERT_EQ(kill(pid, c.signal), 0);
    Result r = Finish(pid);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(" on board 0, stopped by " + std::string(c.said) + "\n"),
              std::string::npos) << r.out;
    // Whole frames only, every one the board's picture, in order, and the summary counts them.
    Y4m y4m = ReadY4m(file, 320 * 240 * 2);
    EXPECT_GE(y4m.frames.size(), 10u);
    EXPECT_EQ(fs::file_size(file), y4m.header.size() + 1 + y4m.frames.size() * (6 + 320 * 240 * 2));
    EXPECT_EQ(MatchFrames(y4m, 320, 240, 0, false).size(), y4m.frames.size());
    EXPECT_EQ(r.out.rfind("channel 1: " + std::to_string(y4m.frames.size()) + " frames ", 0), 0u)
        << r.out;
  }
}

TEST_F(ToolTest, TimestampsKeepEachFramesTimesAndTheGapsAPlayerCannotSee) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int64_t interval;        // the rate's frame interval, 100 ns units
    bool arrives_late;       // four full-size channels share the bus: the board drops frames
  };
  const Case cases[] = {
      {"NTSC at 29.97", {"-c", "1", "-s", "320x240", "-r", "30"}, 333667, false},
      {"four PAL inputs at full size", {"-c", "all", "-s", "704x576", "-r", "25"}, 400000, true},
  };
  int world = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = dir_ / ("root" + std::to_string(world++));
    if (c.interval == 400000) ASSERT_EQ(Run({"standard", "-c", "all", "PAL"}).code, 0);
    std::vector<std::string> args = {"capture", "-n", "8", "-o", (dir_ / "t.y4m").string(),
                                     "--timestamps", (dir_ / "t.txt").string(), "-y"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path file = dir_ / (c.arrives_late ? "t-ch1.txt" : "t.txt");
    std::istringstream lines(Slurp(file));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "# frame\tpts_100ns\tpicture\tdropped\tarrival_100ns");
    int64_t frame = 0, pts = 0, picture = 0, dropped = 0, arrival = 0;
    int64_t rows = 0;
    while (lines >> frame >> pts >> picture >> dropped >> arrival) {
      rows++;
      EXPECT_EQ(frame, rows);
      EXPECT_EQ(picture, rows);
      EXPECT_EQ(dropped, 0);
      EXPECT_NEAR(double(pts), double((rows - 1) * c.interval), double(rows));
    }
    EXPECT_EQ(rows, 8);
    // The last frame came when the rate says, or later when the board had to drop frames
    // that the driver never saw.
    if (c.arrives_late) {
      EXPECT_GT(arrival, 7 * c.interval * 5 / 4) << Slurp(file);
    } else {
      EXPECT_NEAR(double(arrival), double(7 * c.interval), 10000.0) << Slurp(file);
    }
    EXPECT_NE(r.out.find(" -> "), std::string::npos);
  }
}

// ---- Output that loses nothing ---------------------------------------------------------------

TEST_F(ToolTest, OutputsThatWouldLoseSomethingAreRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(Run({"version"}).code, 0);
  const fs::path keep = dir_ / "keep.y4m", shot = dir_ / "shot.png", sheet = dir_ / "sheet.png",
                 sequence = dir_ / "seq.png", second = dir_ / "all-ch2.y4m";
  for (const fs::path& file : {keep, shot, sheet, dir_ / "seq-000001.png", second}) {
    std::ofstream(file) << "precious";
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-o", keep.string()}, keep.string() + " already exists (add -y to replace it)"},
      {{"--snapshot", shot.string()}, shot.string() + " already exists (add -y to replace it)"},
      {{"-n", "2", "--contact-sheet", sheet.string()},
       sheet.string() + " already exists (add -y to replace it)"},
      {{"-n", "2", "-o", sequence.string()},
       (dir_ / "seq-000001.png").string() + " already exists (add -y to replace it)"},
      // The second channel's file exists: the first channel's is not even created.
      {{"-c", "1,2", "-n", "2", "-o", (dir_ / "all.y4m").string()},
       second.string() + " already exists (add -y to replace it)"},
      {{"-n", "2", "-o", (dir_ / "t.y4m").string(), "--timestamps", keep.string()},
       keep.string() + " already exists (add -y to replace it)"},
      {{"-n", "2", "-o", (dir_ / "x.avi").string()},
       "a .avi file cannot hold UYVY frames (use .y4m, .mkv or .png)"},
      {{"-f", "mjpg", "-n", "2", "-o", (dir_ / "x.y4m").string()},
       "a .y4m file cannot hold MJPG frames (use .mjpeg, .mkv or .png)"},
      {{"-c", "1,2", "-n", "2", "-o", "-"},
       "standard output takes one channel; give -c with one channel or a file name"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"capture", "-s", "320x240"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Result r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, Line(c.message));
    EXPECT_EQ(r.out, "");
  }
  for (const fs::path& file : {keep, shot, sheet, dir_ / "seq-000001.png", second}) {
    EXPECT_EQ(Slurp(file), "precious") << file;
  }
  for (const char* name : {"all-ch1.y4m", "x.avi", "x.y4m", "seq-000002.png", "t.y4m"}) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  }
  // With -y the file is replaced by the capture.
  Result replaced = Run({"capture", "-s", "320x240", "-n", "3", "-o", keep.string(), "-y"});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_EQ(ReadY4m(keep, 320 * 240 * 2).frames.size(), 3u);
}

TEST_F(ToolTest, StandardOutputAndDevicesAreWrittenAsGivenWithMessagesOnStderr) {
  ASSERT_EQ(Run({"version"}).code, 0);
  const size_t frame = 6 + 320 * 240 * 2;
  const std::string header = "YUV4MPEG2 W320 H240 F30000:1001 Ip A1:1 C422 XCOLORRANGE=LIMITED\n";
  struct Case {
    const char* output;
    std::string consumer;  // what reads the tool's standard output
    int code;
    std::string out;        // what the consumer printed; "" when the bytes are checked instead
    std::string err_start;  // the first line on the tool's stderr
  };
  const bool ffprobe = HaveFfprobe();
  const Case cases[] = {
      {"-", "cat", 0, "", "channel 1: 30 frames UYVY 320x240 at 29.97 fps (measured 29.97), "
                          "0 dropped -> standard output\n"},
      {"/dev/stdout", "cat", 0, "", "channel 1: 30 frames UYVY 320x240 at 29.97 fps (measured "
                                    "29.97), 0 dropped -> /dev/stdout\n"},
      {"-", ffprobe ? "ffprobe -v error -count_frames -show_entries stream=nb_read_frames "
                      "-of csv=p=0 -" : "wc -c",
       0, ffprobe ? "30\n" : std::to_string(header.size() + 30 * frame) + "\n",
       "channel 1: 30 frames "},
      {"-", "head -c 1000", 1, "", Line("cannot write to standard output: its reader closed it")},
      {"/dev/full", "cat", 1, "", Line("cannot write /dev/full: No space left on device")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " | " + c.consumer);
    Result r = RunPiped({"capture", "-c", "1", "-f", "UYVY", "-s", "320x240", "-n", "30", "-o",
                         c.output, "--no-progress"}, c.consumer);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    } else if (c.code == 0) {
      ASSERT_EQ(r.out.size(), header.size() + 30 * frame);
      EXPECT_EQ(r.out.substr(0, header.size()), header);
    }
  }
  EXPECT_FALSE(fs::exists("-.y4m"));
  EXPECT_FALSE(fs::exists(dir_ / "-.y4m"));
}

TEST_F(ToolTest, AFullDiskLeavesWholeFramesATruthfulSummaryAndNoEmptyFile) {
  ASSERT_EQ(Run({"version"}).code, 0);
  const size_t frame = 6 + 320 * 240 * 2;
  const size_t header = std::string("YUV4MPEG2 W320 H240 F30000:1001 Ip A1:1 C422 XCOLORRANGE=LIMITED\n").size();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    rlim_t limit;      // bytes a file may have
    size_t frames;     // whole frames left in the file
    bool file_left;
  };
  const Case cases[] = {
      {"room for two and a half frames", {"-n", "10", "-o", "full.y4m"},
       header + 2 * frame + frame / 2, 2, true},
      {"room for no frame", {"-n", "10", "-o", "full.y4m"}, header + 100, 0, false},
      {"a snapshot with no room", {"--snapshot", "full.png"}, 100, 0, false},
  };
  int world = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root of its own: the limit holds for every file of the run, the board's mode file too.
    root_ = dir_ / ("root" + std::to_string(world++));
    ASSERT_EQ(Run({"version"}).code, 0);
    std::vector<std::string> args = {"capture", "-c", "1", "-s", "320x240"};
    for (const std::string& arg : c.args) {
      args.push_back(arg.find("full.") == 0 ? (dir_ / arg).string() : arg);
    }
    const fs::path file = dir_ / args.back();
    Result r = Finish(Start(args, c.limit));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, Line("cannot write " + file.string() + ": File too large"));
    EXPECT_EQ(fs::exists(file), c.file_left);
    if (c.file_left) {
      EXPECT_EQ(fs::file_size(file), header + c.frames * frame);
      Y4m y4m = ReadY4m(file, 320 * 240 * 2);
      EXPECT_EQ(MatchFrames(y4m, 320, 240, 0, false).size(), c.frames);
      EXPECT_EQ(r.out.rfind("channel 1: " + std::to_string(c.frames) + " frames ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("-> " + file.string() + "\n"), std::string::npos) << r.out;
    } else if (file.extension() == ".y4m") {
      EXPECT_NE(r.out.find("channel 1: 0 frames "), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("-> "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("snapshot"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("play:"), std::string::npos) << r.out;
    fs::remove(file);
  }
}

// ---- Settings ------------------------------------------------------------------------------

TEST_F(ToolTest, ASecondProcessOnARootInUseIsRefusedAndNamesTheFirst) {
  ASSERT_EQ(Run({"version"}).code, 0);
  fs::path file = dir_ / "long.y4m";
  pid_t pid = Start({"capture", "-c", "1", "-s", "320x240", "-d", "86400", "-o", file.string(),
                     "--no-progress"});
  ASSERT_GT(pid, 0);
  std::error_code code;
  for (int i = 0; i < 600 && !(fs::exists(file, code) && fs::file_size(file, code) > 0); i++) {
    usleep(100000);
  }
  const std::string holder = std::to_string(pid) + " (z4817 --root " +
                             root_.string() + " --virtual-time capture -c 1 -s 320x240 -d "
                             "86400 -o " + file.string() + " --no-progress)";
  const std::vector<std::string> second[] = {
      {"ctrl", "-c", "1", "brightness=80"}, {"registry", "PALDefault=1"}, {"info"}};
  for (const auto& args : second) {
    SCOPED_TRACE(args[0]);
    Result r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, Line(root_.string() + " is in use by process " + holder +
                          "; wait for it to end, or give another --root"));
    EXPECT_EQ(r.out, "");
  }
  ASSERT_EQ(kill(pid, SIGINT), 0);
  Result first = Finish(pid);
  EXPECT_EQ(first.code, 0) << first.err;
  // Once the first is gone the root is free, and nothing the second asked for was done.
  Result after = Run({"ctrl", "-c", "1", "brightness"});
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(after.out.rfind("channel 1:\n  brightness = 0 ", 0), 0u) << after.out;
  Result registry = Run({"registry", "PALDefault"});
  EXPECT_EQ(registry.out.rfind("PALDefault   = 0  (not set: 0)\n", 0), 0u) << registry.out;
}

TEST_F(ToolTest, DamagedSettingsFilesAreReportedAndKeptAside) {
  const fs::path registry = root_ / "registry" / "services.reg";
  const fs::path mode = root_ / "system32" / "drivers" / "r4817dev0.bin";
  std::string good_mode;
  {
    ASSERT_EQ(Run({"registry", "Deinterlace=1"}).code, 0);
    ASSERT_EQ(Run({"version"}).code, 0);
    good_mode = Slurp(mode);
    ASSERT_EQ(good_mode.size(), 176u);
  }
  std::string bad_record = good_mode;
  bad_record[44] = 3;  // slot 1's standard: neither NTSC (1) nor PAL (2)
  struct Case {
    fs::path file;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {registry, "garbage\n",
       registry.string() + " is damaged (its first line is not a header): kept as "
       "services.reg.bad; the driver's parameters read as 0 until set with z4817 registry"},
      {registry, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\x]\n%%%\n",
       registry.string() + " is damaged (line 4 is neither a key nor a value): kept as "
       "services.reg.bad; the driver's parameters read as 0 until set with z4817 registry"},
      {mode, good_mode.substr(0, 100),
       mode.string() + " is damaged (it has 100 bytes, not 176): kept as r4817dev0.bin.bad; "
       "board 0 starts from the default modes"},
      {mode, bad_record,
       mode.string() + " is damaged (its record 1 has standard 3): kept as r4817dev0.bin.bad; "
       "board 0 starts from the default modes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::ofstream(c.file, std::ios::binary | std::ios::trunc) << c.content;
    Result r = Run({"standard", "-c", "1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, Line(c.message));
    fs::path aside = c.file;
    aside += ".bad";
    EXPECT_EQ(Slurp(aside), c.content);
    fs::remove(aside);
    // Reported once: the next run finds nothing to say.
    EXPECT_EQ(Run({"standard", "-c", "1"}).err, "");
  }
  // The registry came back only through a deliberate write.
  EXPECT_FALSE(fs::exists(registry));
  ASSERT_EQ(Run({"registry", "Deinterlace=1"}).code, 0);
  EXPECT_TRUE(fs::exists(registry));
}

TEST_F(ToolTest, RegistrySaysWhenSavedModesOverrideTheDefaults) {
  Result fresh = Run({"registry", "PALDefault=1"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "PALDefault   = 1\n");
  // A board that ran keeps its modes: PALDefault no longer decides its standard.
  ASSERT_EQ(Run({"standard", "-c", "1", "NTSC"}).code, 0);
  const std::string mode = (root_ / "system32" / "drivers" / "r4817dev0.bin").string();
  const std::string note = "note: board 0 uses its saved modes in " + mode +
                           ", not PALDefault, MONODefault and FDECDefault (change a used board "
                           "with z4817 standard and ctrl, or remove the file)\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"registry", "PALDefault=1"}, "PALDefault   = 1\n" + note},
      {{"registry", "monodefault"}, "MONODefault  = 0  (not set: 0)\n" + note},
      {{"registry", "Deinterlace"}, "Deinterlace  = 0  (not set: 0)\n"},
      {{"registry", "PALDefault", "--json"},
       "{\"PALDefault\": 1, \"saved_modes_override_defaults\": [\"" + mode + "\"]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(Run({"standard", "-c", "1"}).out.rfind("channel 1: NTSC", 0), 0u);
}

TEST_F(ToolTest, CtrlSetsAllOfItsAssignmentsOrNone) {
  ASSERT_EQ(Run({"version"}).code, 0);
  // Channel 2 delivers MJPG once it captured it: its colour cannot be switched.
  ASSERT_EQ(Run({"capture", "-c", "2", "-f", "MJPG", "-s", "320x240", "-n", "1", "-o",
                 (dir_ / "m.mjpeg").string()}).code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-c", "1", "brightness=10", "hue=999"},
       "channel 1: hue 999 is out of range -64..64; nothing was set"},
      {{"-c", "1", "color=2"}, "channel 1: color 2 is out of range 0..1"},
      {{"-c", "1", "contrast=20", "color=-1"},
       "channel 1: color -1 is out of range 0..1; nothing was set"},
      {{"-c", "1,3", "saturation=10", "brightness=-128"},
       "channel 1: brightness -128 is out of range -127..127; nothing was set"},
      // Channel 1 takes both; channel 2 refuses the colour: channel 1 is put back too.
      {{"-c", "1,2", "brightness=7", "color=0"},
       "channel 2: color cannot be switched while the channel is set to MJPG; nothing was set"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ctrl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Result r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, Line(c.message));
    Result now = Run({"ctrl", "-c", "1,2,3", "--json"});
    ASSERT_EQ(now.code, 0);
    // Every control of every channel still at its default.
    for (const char* value : {"\"name\": \"brightness\", \"value\": 0,",
                              "\"name\": \"contrast\", \"value\": 92,",
                              "\"name\": \"saturation\", \"value\": 128,",
                              "\"name\": \"hue\", \"value\": 0,",
                              "\"name\": \"color\", \"value\": 1,"}) {
      size_t found = 0;
      for (size_t at = now.out.find(value); at != std::string::npos;
           at = now.out.find(value, at + 1)) {
        found++;
      }
      EXPECT_EQ(found, 3u) << value << "\n" << now.out;
    }
  }
}

// ---- Conventions ---------------------------------------------------------------------------

// A command line and what it does: its exit code, the start of its stdout (empty: nothing on
// stdout) and the whole of its stderr (none: not looked at).
struct CommandLine {
  std::vector<std::string> args;
  int code;
  std::string out_start;
  std::optional<std::string> err;
};

class CommandLineTest : public ToolTest {
 protected:
  void ExpectCommandLine(const CommandLine& c) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
    if (c.out_start.empty()) EXPECT_EQ(r.out, "");
    if (c.err) EXPECT_EQ(r.err, *c.err);
  }
};

TEST_F(CommandLineTest, CommandLineHabitsOfFfmpegAndV4l2CtlWork) {
  ASSERT_EQ(Run({"version"}).code, 0);
  const fs::path out = dir_ / "glued.y4m";
  using Case = CommandLine;
  const Case cases[] = {
      // Glued short options, v4l2-ctl's and ffmpeg's names, either case.
      {{"capture", "-n2", "-c1", "-s320x240", "-fuyvy422", "-o" + out.string()}, 0,
       "channel 1: 2 frames UYVY 320x240 ", ""},
      {{"capture", "-n1", "-cALL", "-s320x240", "-f", "yuyv422", "-o", (dir_ / "a").string()},
       0, "channel 1: 1 frames YUY2 320x240 ", ""},
      {{"capture", "-n1", "-s320x240", "-f", "bgr0", "-o", (dir_ / "b.rgb").string()}, 0,
       "channel 1: 1 frames RGB32 320x240 ", ""},
      {{"capture", "-n1", "-s320x240", "-f", "yuv422p", "-o", (dir_ / "c.y4m").string()}, 0,
       "channel 1: 1 frames YV16 320x240 ", ""},
      {{"stats", "-c1", "-n1", "-s320x240", "-f", "GRAY"}, 0,
       "channel 1: 1 frames Y800 320x240 ", ""},
      {{"--version"}, 0, "z4817 ", ""},
      {{"help"}, 0, "usage: z4817 [COMMAND] [OPTIONS]\n", ""},
      {{"help", "ctrl"}, 0, "usage: z4817 ctrl [-c C] [NAME[=VALUE]...]", ""},
      {{"eeprom", "--help"}, 0, "usage: z4817 eeprom read|write|verify FILE --key N [-y] [--force]", ""},
      {{"capture", "-h"}, 0, "usage: z4817 capture ", ""},
      // Mistakes: a suggestion when one is close, extra arguments refused.
      {{"info", "--jsn"}, 2, "", Line("unknown option '--jsn' (did you mean --json? see z4817 --help)")},
      {{"capture", "--formt", "MJPG"}, 2, "",
       Line("unknown option '--formt' (did you mean --format? see z4817 --help)")},
      {{"stat"}, 2, "", Line("unknown command 'stat' (did you mean stats? commands: info "
                             "list-formats capture stats ctrl standard version serial eeprom "
                             "registry)")},
      {{"info", "extra"}, 2, "", Line("info takes no argument 'extra' (see z4817 help info)")},
      {{"version", "1"}, 2, "", Line("version takes no argument '1' (see z4817 help version)")},
      {{"help", "grab"}, 2, "", Line("no help on 'grab': it is not a command (see z4817 --help)")},
      // --json: errors too are one object on stdout.
      {{"info", "--json", "--bogus"}, 2,
       "{\"error\": \"unknown option '--bogus' (see z4817 --help)\", \"errors\": [\"unknown "
       "option '--bogus' (see z4817 --help)\"], \"exit_code\": 2}\n",
       Line("unknown option '--bogus' (see z4817 --help)")},
      {{"capture", "-n", "2", "-o", "-", "--json"}, 2,
       "{\"error\": \"--json and -o - both want standard output; use one of them\", \"errors\": "
       "[\"--json and -o - both want standard output; use one of them\"], \"exit_code\": 2}\n",
       Line("--json and -o - both want standard output; use one of them")},
      {{"standard", "-c", "1", "--json"}, 0,
       "{\"board\": 0, \"channels\": [{\"channel\": 1, \"standard\": \"NTSC\", \"sizes\": "
       "[{\"width\": 640, \"height\": 480}, {\"width\": 640, \"height\": 240}, {\"width\": 320, "
       "\"height\": 240}]}]}\n", ""},
  };
  for (const Case& c : cases) ExpectCommandLine(c);
  EXPECT_EQ(ReadY4m(out, 320 * 240 * 2).frames.size(), 2u);
  // The usage text documents the exit codes and the EEPROM key.
  Result usage = Run({"--help"});
  EXPECT_NE(usage.out.find("Exit codes:\n  0  done\n"), std::string::npos) << usage.out;
  EXPECT_NE(usage.out.find("--key 60413"), std::string::npos);
}

TEST_F(ToolTest, EveryOptionIsTakenInEachOfItsSpellings) {
  // A value no option accepts shows which option took it: each spelling must reach its own.
  struct Case {
    char letter;       // 0: no short name
    std::string name;  // the long name
    std::string bad;   // a value the option refuses
    std::string err;   // what it says
  };
  const Case cases[] = {
      {'c', "channel", "9", "--channel takes 1, 2, 3, 4 or all (several as 1,3), not '9'"},
      {'f', "format", "bogus",
       "unknown format 'bogus' (formats: UYVY YUY2 YV16 Y800 MJPG RGB24 RGB32)"},
      {'s', "size", "640", "--size wants WIDTHxHEIGHT, e.g. 640x480, not '640'"},
      {'n', "count", "0", "--count wants a number of frames from 1, not '0'"},
      {'d', "duration", "0", "--duration wants seconds, more than 0 and at most 86400, not '0'"},
      {'b', "board", "8", "--board wants a board number from 0 to 7, not '8'"},
      {0, "boards", "9", "--boards wants a number of boards from 1 to 8, not '9'"},
      {0, "key", "k", "--key wants a number, not 'k'"},
      {0, "container", "avi", "--container wants y4m, mjpeg, rgb or mkv, not 'avi'"},
      {0, "root", "", "--root wants a folder"},
      {0, "driver-image", "", "--driver-image wants the path of a driver image (z4817ev.sys)"},
      {0, "sim-fault", "bogus", "--sim-fault: unknown board fault 'bogus' (known: "
       "firmware-never-ready, no-mode-ack, no-status, full-speed, unplug-after=S, "
       "firmware-hang-at=S[,for=S], silence-at=S,for=S, late-answer=S, boot-time=S)"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> spellings = {{"--" + c.name, c.bad},
                                                       {"--" + c.name + "=" + c.bad}};
    if (c.letter != 0) {
      const std::string short_name = std::string("-") + c.letter;
      spellings.push_back({short_name, c.bad});
      if (!c.bad.empty()) spellings.push_back({short_name + c.bad});
    }
    for (std::vector<std::string> args : spellings) {
      args.insert(args.begin(), "info");
      SCOPED_TRACE(args[1]);
      Result r = Run(args);
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, Line(c.err));
    }
  }
  // Flags take no value, not even one that would leave them as they are.
  for (const char* flag : {"no-progress", "yes", "force", "json", "real-time", "virtual-time",
                           "verbose", "help", "version"}) {
    for (const char* value : {"1", "true", ""}) {
      const std::string arg = std::string("--") + flag + "=" + value;
      SCOPED_TRACE(arg);
      Result r = Run({"info", arg});
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.err, Line(std::string("--") + flag + " takes no value"));
    }
  }
}

TEST_F(CommandLineTest, OptionsAndCommandsComeInAnyOrderAndCase) {
  ASSERT_EQ(Run({"version"}).code, 0);
  const std::string ctrl_channel_1 = "{\"board\": 0, \"set\": false, \"channels\": [{\"channel\": 1, ";
  using Case = CommandLine;
  const Case cases[] = {
      // Options before, after and around the command; the command in any case.
      {{"-c", "1", "--json", "ctrl"}, 0, ctrl_channel_1, ""},
      {{"--json", "CTRL", "-c1"}, 0, ctrl_channel_1, ""},
      {{"Ctrl", "--channel=1", "--json"}, 0, ctrl_channel_1, ""},
      // The last of an option given twice counts.
      {{"ctrl", "-c", "3", "--json", "-c", "1"}, 0, ctrl_channel_1, ""},
      // Flags glued together.
      {{"-yv", "version"}, 0, "board 0\n", std::nullopt},  // -v: the driver's messages
      // --opt= is an empty value, not the word after it.
      {{"--key=", "version"}, 2, "", Line("--key wants a number, not ''")},
      // A word before the command that names none is not taken for an operand.
      {{"stat", "info"}, 2, "",
       Line("unknown command 'stat' (did you mean stats? commands: info list-formats capture "
            "stats ctrl standard version serial eeprom registry)")},
      // The first mistake is the one told.
      {{"--bogus", "stat"}, 2, "", Line("unknown option '--bogus' (see z4817 --help)")},
      {{"info", "--bogus", "-n", "0"}, 2, "", Line("unknown option '--bogus' (see z4817 --help)")},
      {{"info", "-n", "0", "--bogus"}, 2, "",
       Line("--count wants a number of frames from 1, not '0'")},
      {{"--jsn", "--version"}, 2, "",
       Line("unknown option '--jsn' (did you mean --json? see z4817 --help)")},
      {{"stat", "--bogus"}, 2, "",
       Line("unknown command 'stat' (did you mean stats? commands: info list-formats capture "
            "stats ctrl standard version serial eeprom registry)")},
      // A command's own words: the first command word after help is its topic, not a command.
      {{"help", "CTRL"}, 0, "usage: z4817 ctrl [-c C] [NAME[=VALUE]...]", ""},
      {{"help", "ctrl", "info"}, 2, "", Line("help takes one command, not 'info'")},
      {{"ctrl", "info"}, 2, "",
       Line("unknown control 'info' (controls: brightness contrast saturation hue color)")},
      // A dash and a digit is a number; other dashed words are options.
      {{"ctrl", "-c", "1", "hue", "-5"}, 2, "",
       Line("unknown control '-5' (controls: brightness contrast saturation hue color)")},
      {{"info", "---json"}, 2, "",
       Line("unknown option '---json' (did you mean --json? see z4817 --help)")},
      // A value missing at the end, given apart or after flags glued before it.
      {{"info", "-n"}, 2, "", Line("-n needs a value (see z4817 --help)")},
      {{"info", "--count"}, 2, "", Line("--count needs a value (see z4817 --help)")},
      {{"info", "-yn"}, 2, "", Line("-n needs a value (see z4817 --help)")},
      // A value is the next word whatever it looks like.
      {{"info", "-n", "-v"}, 2, "", Line("--count wants a number of frames from 1, not '-v'")},
  };
  for (const Case& c : cases) ExpectCommandLine(c);
}

TEST_F(ToolTest, VerboseShowsEachDriverMessageOnItsOwnLine) {
  ASSERT_EQ(Run({"version"}).code, 0);
  Result r = Run({"version", "-v"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.err);
  std::string line;
  size_t tagged = 0;
  while (std::getline(lines, line)) {
    // The file routines' tag opens a line and is followed by one message only.
    size_t at = line.find("sx4817: ");
    if (at == std::string::npos) continue;
    tagged++;
    EXPECT_EQ(at, 0u) << line;
    EXPECT_EQ(line.find("sx4817: ", at + 1), std::string::npos) << line;
  }
  EXPECT_GE(tagged, 6u) << r.err;  // open, read, success for the mode file and the firmware
  EXPECT_NE(r.err.find("\nsx4817: Read Status : 0, Size : 14032\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n[z4817ev] firmware load pass\n"), std::string::npos) << r.err;
}

// ---- The run command -------------------------------------------------------------------------

TEST_F(ToolTest, NoCommandCapturesAllChannelsIntoTheRootAndSaysWhere) {
  Result r = Run({});
  ASSERT_EQ(r.code, 0) << r.err;
  fs::path folder = root_ / "captures";
  EXPECT_NE(r.out.find("contact sheet " + (folder / "contact-sheet.png").string() + "\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("files in " + folder.string() + "\n"), std::string::npos) << r.out;
  for (int channel = 1; channel <= 4; channel++) {
    Y4m y4m = ReadY4m(folder / ("ch" + std::to_string(channel) + ".y4m"), 320 * 240 * 2);
    // Three seconds at the full NTSC rate.
    EXPECT_GE(y4m.frames.size(), 88u);
    EXPECT_LE(y4m.frames.size(), 90u);
  }
  std::optional<Png> sheet = ReadPng(folder / "contact-sheet.png");
  ASSERT_TRUE(sheet.has_value());
  EXPECT_EQ(sheet->width, 652u);
}

TEST_F(ToolTest, JsonStaysValidUtf8WhenAPathIsNot) {
  // A root whose name is not UTF-8: the path in the result carries U+FFFD where the byte was.
  const std::string root = (dir_ / "r\xff").string();
  ASSERT_EQ(Run({"--root", root, "version"}).code, 0);
  Result r = Run({"--root", root, "registry", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("r\xef\xbf\xbd/system32/drivers/r4817dev0.bin\"]}\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\xff'), std::string::npos) << r.out;
}

// Each cause of lost frames in a run where it happens, every figure against what the files
// show: the board draws its own frame number in each picture, so the numbers missing between
// the frames written are the frames lost, wherever that was.
TEST_F(ToolTest, DropsAreCountedByTheirCause) {
  struct Case {
    const char* name;
    const char* slow_writes;        // seconds more per frame written ("" none)
    std::vector<std::string> args;
    uint32_t width, height;
    bool not_read;                  // the driver drops them while this program holds every buffer
    bool board;                     // the simulated board overwrites them waiting for the bus
    bool never_sent;                // a hung firmware sends none; the driver numbers them missed
  };
  const Case cases[] = {
      {"a writer slower than the rate", "0.1", {"-c", "1", "-s", "320x240", "-d", "3"},
       320, 240, true, false, false},
      {"four full-size PAL inputs on one bus", "", {"-c", "all", "-s", "704x576", "-d", "2"},
       704, 576, false, true, false},
      {"a firmware that hangs for 2 s", "",
       {"-c", "1", "-s", "320x240", "-d", "5", "--sim-fault", "firmware-hang-at=1,for=2"},
       320, 240, false, false, true},
  };
  int world = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = dir_ / ("root" + std::to_string(world++));
    if (c.width == 704) ASSERT_EQ(Run({"standard", "-c", "all", "PAL"}).code, 0);
    environment_ = *c.slow_writes ? "Z4817_SLOW_WRITES=" + std::string(c.slow_writes) + " " : "";
    std::vector<std::string> args = {"capture", "-o", (dir_ / "d.y4m").string(), "-y", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<long> frames = JsonNumbers(r.out, "frames");
    const std::vector<long> dropped = JsonNumbers(r.out, "dropped");
    const std::vector<long> not_read = JsonNumbers(r.out, "dropped_not_read_in_time");
    const std::vector<long> board = JsonNumbers(r.out, "simulated_board_dropped");
    const std::vector<long> last = JsonNumbers(r.out, "last_picture_number");
    ASSERT_EQ(frames.size(), c.width == 704 ? 4u : 1u) << r.out;
    ASSERT_EQ(dropped.size(), frames.size());
    ASSERT_EQ(not_read.size(), frames.size());
    ASSERT_EQ(board.size(), frames.size());
    ASSERT_EQ(last.size(), frames.size());
    for (size_t k = 0; k < frames.size(); k++) {
      SCOPED_TRACE("channel " + std::to_string(k + 1));
      const fs::path file =
          frames.size() == 1 ? dir_ / "d.y4m" : dir_ / ("d-ch" + std::to_string(k + 1) + ".y4m");
      Y4m y4m = ReadY4m(file, size_t(c.width) * c.height * 2);
      ASSERT_EQ(y4m.frames.size(), size_t(frames[k]));
      std::vector<uint32_t> numbers = MatchFrames(y4m, c.width, c.height, uint32_t(k), false);
      ASSERT_EQ(numbers.size(), y4m.frames.size()) << "a frame is not the board's picture";
      const long missing = long(numbers.back()) - long(numbers.size());
      // The driver numbers what reached it, and what a stalled stream never brought.
      EXPECT_EQ(frames[k] + dropped[k], last[k]);
      if (c.not_read) {
        EXPECT_GT(dropped[k], 0);
        EXPECT_EQ(not_read[k], dropped[k]);
        EXPECT_EQ(board[k], 0);
        EXPECT_EQ(missing, dropped[k]);
      } else if (c.board) {
        EXPECT_EQ(dropped[k], 0);
        EXPECT_EQ(not_read[k], 0);
        EXPECT_GT(board[k], 0);
        EXPECT_EQ(missing, board[k]);
      } else {
        // The board numbers only what it captured: its pictures run on, the driver's jump.
        EXPECT_GE(dropped[k], 55);  // about 2 s at 29.97 frames a second
        EXPECT_EQ(not_read[k], 0);
        EXPECT_EQ(board[k], 0);
        EXPECT_EQ(missing, 0);
      }
    }
  }
}

// Off a terminal there is no line redrawn in place: one plain status line a second, with the
// drops by cause, and the summary says which cause each drop had.
TEST_F(ToolTest, OffATerminalAStatusLineEachSecondAndDropsWordedByCause) {
  environment_ = "Z4817_SLOW_WRITES=0.1 ";
  Result r = Run({"capture", "-c", "1", "-s", "320x240", "-d", "3", "-o",
                  (dir_ / "s.y4m").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  std::istringstream lines(r.err);
  std::string line;
  std::vector<std::string> status;
  while (std::getline(lines, line)) status.push_back(line);
  ASSERT_EQ(status.size(), 3u) << r.err;
  for (size_t k = 0; k < status.size(); k++) {
    const std::string second = std::to_string(k + 1) + ".0s  ch1 ";
    EXPECT_EQ(status[k].find(second), 3u) << status[k];
    EXPECT_NE(status[k].find(" drop"), std::string::npos) << status[k];
  }
  // By the last line the driver has dropped frames, most of which this program did not read.
  EXPECT_NE(status.back().find(" not read in time)"), std::string::npos) << status.back();
  EXPECT_NE(r.out.find(" dropped (not read in time) -> "), std::string::npos) << r.out;
  // Frames the simulated board could not send show while they are lost, under its own name.
  {
    const fs::path saved = root_;
    root_ = dir_ / "bus";
    ASSERT_EQ(Run({"standard", "-c", "all", "PAL"}).code, 0);
    environment_.clear();
    Result bus = Run({"capture", "-c", "all", "-s", "704x576", "-d", "2", "-o",
                      (dir_ / "bus.y4m").string()});
    ASSERT_EQ(bus.code, 0) << bus.err;
    EXPECT_EQ(bus.err.rfind("   1.0s  ch1 ", 0), 0u) << bus.err;
    EXPECT_NE(bus.err.find(" 0 drop +"), std::string::npos) << bus.err;
    EXPECT_NE(bus.err.find(" sim bus  ch2 "), std::string::npos) << bus.err;
    EXPECT_NE(bus.out.find(" 0 dropped; the simulated board overwrote "), std::string::npos)
        << bus.out;
    root_ = saved;
    environment_ = "Z4817_SLOW_WRITES=0.1 ";
  }
  // On a terminal (script(1) gives the tool one) the line is redrawn in place, and shows the
  // drops while they happen, not only once the next frame has come.
  if (std::system("command -v script >/dev/null 2>&1") == 0) {
    const std::string tool = Quote(Z4817_TOOL) + " --root " + Quote(root_.string()) +
                             " --virtual-time capture -c 1 -s 320x240 -d 3 -y -o " +
                             Quote((dir_ / "s.y4m").string());
    const fs::path typescript = dir_ / "terminal";
    ASSERT_EQ(std::system(("Z4817_SLOW_WRITES=0.1 script -qec " + Quote(tool) + " /dev/null >" +
                           Quote(typescript.string()) + " 2>&1").c_str()), 0);
    const std::string screen = Slurp(typescript);
    const size_t summary = screen.find("channel 1: ");
    ASSERT_NE(summary, std::string::npos) << screen;
    const std::string progress = screen.substr(0, summary);
    EXPECT_GE(std::count(progress.begin(), progress.end(), '\r'), 8) << progress;
    EXPECT_NE(progress.find("\r   1.0s  ch1 "), std::string::npos) << progress;
    EXPECT_NE(progress.find(" not read in time) \r"), std::string::npos) << progress;
  }
  // --no-progress and --json leave standard error to the messages.
  for (const char* quiet : {"--no-progress", "--json"}) {
    Result q = Run({"capture", "-c", "1", "-s", "320x240", "-d", "2", "-o",
                    (dir_ / "q.y4m").string(), "-y", quiet});
    EXPECT_EQ(q.code, 0) << q.err;
    EXPECT_EQ(q.err, "") << quiet;
  }
}

TEST_F(ToolTest, StatsReportsFramesAndDropsPerChannel) {
  Result r = Run({"stats", "-c", "1,2", "-s", "320x240", "-d", "1", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"channel\": 1, \"format\": \"UYVY\", \"width\": 320, \"height\": 240, "
                       "\"fps\": 29.97, \"frame_interval_100ns\": 333667, \"frames\": 30,"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"dropped\": 0, \"simulated_board_dropped\": 0,"), std::string::npos)
      << r.out;
  // Each input's video status from the decoder: the standard's lines, no lock claimed.
  EXPECT_EQ(JsonNumbers(r.out, "lines"), (std::vector<long>{525, 525})) << r.out;
  EXPECT_NE(r.out.find("\"standard\": \"NTSC\", \"lines\": 525, \"signal_locked\": false}"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"channel\": 2,"), std::string::npos);
  EXPECT_EQ(r.out.find("\"channel\": 3,"), std::string::npos);
  // A PAL input says so, with its 625 lines.
  ASSERT_EQ(Run({"standard", "-c", "3", "PAL"}).code, 0);
  Result pal = Run({"stats", "-c", "3", "-s", "352x288", "-d", "1", "--no-progress"});
  ASSERT_EQ(pal.code, 0) << pal.err;
  EXPECT_EQ(pal.out.rfind("channel 3: 25 frames UYVY 352x288 at 25 fps (measured ", 0), 0u)
      << pal.out;
  EXPECT_NE(pal.out.find("), 0 dropped\n  video status: PAL, 625 lines, no signal lock reported\n"),
            std::string::npos) << pal.out;
}

}  // namespace
