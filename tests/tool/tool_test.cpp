// The z4817 tool run as a user runs it: a subprocess with arguments, in virtual time, on a
// fresh system root. Its files are read back the way players read them (ffprobe, when
// installed) and compared pixel for pixel with the board's picture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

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

namespace {

namespace fs = std::filesystem;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> Bytes(const fs::path& path) {
  std::string text = Slurp(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool HaveFfprobe() { return std::system("command -v ffprobe >/dev/null 2>&1") == 0; }

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/z4817-tool-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ / "root";
  }
  void TearDown() override {
    std::error_code code;
    fs::remove_all(dir_, code);
  }

  // Runs the tool with --root and --virtual-time added; stdin is empty.
  Result Run(const std::vector<std::string>& args, const std::string& input = "") {
    std::string command = Quote(Z4817_TOOL) + " --root " + Quote(root_.string()) +
                          " --virtual-time";
    for (const std::string& arg : args) command += " " + Quote(arg);
    fs::path in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
    std::ofstream(in) << input;
    command += " <" + Quote(in.string()) + " >" + Quote(out.string()) + " 2>" +
               Quote(err.string());
    int status = std::system(command.c_str());
    Result result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = Slurp(out);
    result.err = Slurp(err);
    // The first run of a root announces that it set the root up; that line is not the
    // command's own.
    std::string setup = "z4817: set up " + root_.string() + " with the simulated board's firmware\n";
    if (result.err.rfind(setup, 0) == 0) result.err.erase(0, setup.size());
    return result;
  }

  // ffprobe's view of the first video stream: "key=value" lines.
  std::string Probe(const fs::path& file, const std::string& extra = "") {
    std::string command = "ffprobe -v error " + extra +
                          " -count_frames -select_streams v:0 -show_entries "
                          "stream=width,height,pix_fmt,r_frame_rate,nb_read_frames "
                          "-of default=noprint_wrappers=1 " + Quote(file.string()) + " 2>&1";
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char chunk[512];
    while (size_t n = fread(chunk, 1, sizeof(chunk), pipe)) text.append(chunk, n);
    pclose(pipe);
    return text;
  }

  fs::path dir_;
  fs::path root_;
};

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

std::string Line(const std::string& text) { return "z4817: " + text + "\n"; }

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
     "YUV4MPEG2 W640 H480 F30000:1001 Ip A1:1 C422"},
    {"YUY2", "NTSC", "320x240", "15", 320, 240, "yuv422p", "15000/1001",
     "YUV4MPEG2 W320 H240 F15000:1001 Ip A1:1 C422"},
    {"YV16", "NTSC", "640x240", "10", 640, 240, "yuv422p", "10000/1001",
     "YUV4MPEG2 W640 H240 F10000:1001 Ip A1:1 C422"},
    {"Y800", "NTSC", "320x240", "6", 320, 240, "gray", "6000/1001",
     "YUV4MPEG2 W320 H240 F6000:1001 Ip A1:1 Cmono"},
    {"UYVY", "PAL", "704x576", "25", 704, 576, "yuv422p", "25/1",
     "YUV4MPEG2 W704 H576 F25:1 Ip A1:1 C422"},
    {"YV16", "PAL", "352x288", "12.5", 352, 288, "yuv422p", "25/2",
     "YUV4MPEG2 W352 H288 F25:2 Ip A1:1 C422"},
    {"Y800", "PAL", "704x288", "5", 704, 288, "gray", "5/1",
     "YUV4MPEG2 W704 H288 F5:1 Ip A1:1 Cmono"},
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
                    "-o", file.string()});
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
  sim::Planes planes = sim::RenderPicture(320, 240, {0, 3, 1, {}});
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
  const Case cases[] = {{"RGB24", true, 0}, {"RGB32", true, 0}, {"UYVY", false, 1},
                        {"YV16", false, 1}};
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
    EXPECT_EQ(bottom_left[0] + bottom_left[1] + bottom_left[2], 0);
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
                          "\"fps\": \"29.97\"}, {\"interval_100ns\": 666667, \"fps\": \"14.985\"}, "
                          "{\"interval_100ns\": 1000000, \"fps\": \"9.99\"}, "
                          "{\"interval_100ns\": 1666667, \"fps\": \"5.994\"}]}"),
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
  EXPECT_EQ(info.out,
            "board 0: serial 20260001, firmware 2.07, board 0x00020000 (hardware revision 2), "
            "driver 1.47, interface 1.1\n"
            "  channel 1  filter z4817ev_chan1  NTSC  21 formats, sizes 640x480 640x240 320x240\n"
            "  channel 2  filter z4817ev_chan2  NTSC  21 formats, sizes 640x480 640x240 320x240\n"
            "  channel 3  filter z4817ev_chan3  NTSC  21 formats, sizes 640x480 640x240 320x240\n"
            "  channel 4  filter z4817ev_chan4  NTSC  21 formats, sizes 640x480 640x240 320x240\n"
            "board 1: serial 20260002, firmware 2.07, board 0x00020001 (hardware revision 2), "
            "driver 1.47, interface 1.1\n"
            "  channel 1  filter z4817ev_chan1  NTSC  21 formats, sizes 640x480 640x240 320x240\n"
            "  channel 2  filter z4817ev_chan2  NTSC  21 formats, sizes 640x480 640x240 320x240\n"
            "  channel 3  filter z4817ev_chan3  NTSC  21 formats, sizes 640x480 640x240 320x240\n"
            "  channel 4  filter z4817ev_chan4  NTSC  21 formats, sizes 640x480 640x240 320x240\n");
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
       "a .y4m file cannot hold MJPG frames (use .mjpeg or .png)"},
      {{"capture", "--snapshot", (dir_ / "x.jpg").string()}, 2,
       (dir_ / "x.jpg").string() + ": snapshots and contact sheets are PNG files (.png)"},
      {{"capture"}, 2,
       "capture needs somewhere to put the frames: --output PATH, --snapshot PATH.png or "
       "--contact-sheet PATH.png (or use stats)"},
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
      {{"eeprom", "erase"}, 2, "usage: z4817 eeprom write|verify FILE --key N [--yes]"},
      {{"eeprom", "verify", "/nonexistent-file", "--key", "1"}, 1,
       "cannot read /nonexistent-file: No such file or directory"},
      {{"capture", "--output"}, 2, "--output needs a value (see z4817 --help)"},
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

TEST_F(ToolTest, CtrlCStopsTheCaptureAndFinishesItsFiles) {
  ASSERT_EQ(Run({"version"}).code, 0);
  fs::path file = dir_ / "long.y4m", out = dir_ / "long.out", err = dir_ / "long.err";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
    execl(Z4817_TOOL, Z4817_TOOL, "--root", root_.c_str(), "--virtual-time", "capture", "-c",
          "1", "-s", "320x240", "-d", "86400", "-o", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // A day of capture is under way once frames reach the file; then the user presses Ctrl-C.
  const uintmax_t ten_frames = 10 * (6 + 320 * 240 * 2);
  std::error_code code;
  for (int i = 0; i < 600 && !(fs::exists(file, code) && fs::file_size(file, code) > ten_frames);
       i++) {
    usleep(100000);
  }
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << Slurp(err);
  EXPECT_NE(Slurp(out).find(" on board 0, stopped by Ctrl-C\n"), std::string::npos) << Slurp(out);
  // Whole frames only, every one the board's picture, in order.
  Y4m y4m = ReadY4m(file, 320 * 240 * 2);
  EXPECT_GE(y4m.frames.size(), 10u);
  EXPECT_EQ(MatchFrames(y4m, 320, 240, 0, false).size(), y4m.frames.size());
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

TEST_F(ToolTest, StatsReportsFramesAndDropsPerChannel) {
  Result r = Run({"stats", "-c", "1,2", "-s", "320x240", "-d", "1", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"channel\": 1, \"format\": \"UYVY\", \"width\": 320, \"height\": 240, "
                       "\"rate\": \"29.97\", \"frame_interval_100ns\": 333667, \"frames\": 30,"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"dropped\": 0, \"board_dropped\": 0,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"channel\": 2,"), std::string::npos);
  EXPECT_EQ(r.out.find("\"channel\": 3,"), std::string::npos);
}

}  // namespace
