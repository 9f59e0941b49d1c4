// The mosaic (--mosaic FILE): the four inputs of a board as one 2x2 video, each cell the
// board's own picture of its channel under the channel's label, on a steady clock at the
// fastest channel's rate, written as the other outputs are.
#include <cmath>
#include <map>
#include <sstream>

#include "sim/picture.h"
#include "tool/tool_fixture.h"

namespace {

using namespace z4817_tool_test;

constexpr double kNtscFrame = 1001.0 / 30000.0;
constexpr double kMatroskaRounding = 0.0005 + 1e-6;

// The first number after "key": in a --json summary, each time it appears.
std::vector<double> JsonValues(const std::string& json, const std::string& key) {
  std::vector<double> values;
  const std::string field = "\"" + key + "\": ";
  for (size_t at = json.find(field); at != std::string::npos; at = json.find(field, at + 1)) {
    values.push_back(std::strtod(json.c_str() + at + field.size(), nullptr));
  }
  return values;
}

// A planar 4:2:2 picture: Y, then Cb, then Cr.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;
  uint8_t Y(uint32_t x, uint32_t y) const { return bytes[size_t(y) * width + x]; }
  // One cell of a 2x2 mosaic, in the same layout.
  Picture Cell(uint32_t k) const {
    Picture cell;
    cell.width = width / 2;
    cell.height = height / 2;
    const uint32_t x0 = (k % 2) * cell.width, y0 = (k / 2) * cell.height;
    const size_t luma = size_t(width) * height, chroma = luma / 2;
    for (size_t plane = 0; plane < 3; plane++) {
      const uint32_t scale = plane == 0 ? 1 : 2;
      const size_t base = plane == 0 ? 0 : luma + (plane - 1) * chroma;
      for (uint32_t row = 0; row < cell.height; row++) {
        const uint8_t* from = &bytes[base + size_t(y0 + row) * width / scale + x0 / scale];
        cell.bytes.insert(cell.bytes.end(), from, from + cell.width / scale);
      }
    }
    return cell;
  }
};

std::vector<Picture> ReadY4mFrames(const fs::path& path, uint32_t width, uint32_t height,
                                   std::string* header) {
  const std::string text = Slurp(path);
  std::vector<Picture> frames;
  size_t at = text.find('\n');
  if (at == std::string::npos) return frames;
  *header = text.substr(0, at);
  at++;
  const size_t bytes = size_t(width) * height * 2;
  while (at + 6 + bytes <= text.size() && text.compare(at, 6, "FRAME\n") == 0) {
    Picture picture{width, height, std::vector<uint8_t>(text.begin() + at + 6,
                                                        text.begin() + at + 6 + bytes)};
    frames.push_back(std::move(picture));
    at += 6 + bytes;
  }
  EXPECT_EQ(at, text.size()) << "bytes left over after the last whole frame";
  return frames;
}

// The board's picture of `channel`'s frame `number`, planar 4:2:2 as Picture holds it.
const std::vector<uint8_t>& BoardPicture(uint32_t width, uint32_t height, uint32_t channel,
                                         uint32_t number) {
  static std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, std::vector<uint8_t>> cache;
  auto key = std::make_tuple(width, height, channel, number);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  sim::Planes planes =
      sim::RenderPicture(width, height, sim::PictureInfo{0, 3 - channel, number, {}});
  std::vector<uint8_t> out = planes.y;
  out.insert(out.end(), planes.cb.begin(), planes.cb.end());
  out.insert(out.end(), planes.cr.begin(), planes.cr.end());
  return cache.emplace(key, std::move(out)).first->second;
}

// The lower half of each plane: the board's frame number and moving mark, and no label.
bool LowerHalvesEqual(const Picture& cell, const std::vector<uint8_t>& board) {
  const size_t luma = size_t(cell.width) * cell.height, chroma = luma / 2;
  const size_t half_luma = luma / 2, half_chroma = chroma / 2;
  if (board.size() != cell.bytes.size()) return false;
  for (auto [from, length] : {std::pair{half_luma, luma - half_luma},
                              std::pair{luma + half_chroma, chroma - half_chroma},
                              std::pair{luma + chroma + half_chroma, chroma - half_chroma}}) {
    if (!std::equal(board.begin() + from, board.begin() + from + length,
                    cell.bytes.begin() + from)) {
      return false;
    }
  }
  return true;
}

// Which of the board's frames of `channel` a cell shows, searching from `from` on; 0: none.
uint32_t CellNumber(const Picture& cell, uint32_t channel, uint32_t from) {
  for (uint32_t n = std::max<uint32_t>(from, 1); n < from + 64; n++) {
    if (LowerHalvesEqual(cell, BoardPicture(cell.width, cell.height, channel, n))) return n;
  }
  return 0;
}

class MosaicTest : public ToolTest {
 protected:
  // The luma of each frame of a video cropped to one region, as the file holds it (no range
  // conversion), decoded by ffmpeg.
  std::vector<std::string> DecodeRegion(const fs::path& file, uint32_t x, uint32_t y,
                                        uint32_t width, uint32_t height) {
    const std::string raw = Shell("ffmpeg -v error -i " + Quote(file.string()) +
                                  " -vf crop=" + std::to_string(width) + ":" +
                                  std::to_string(height) + ":" + std::to_string(x) + ":" +
                                  std::to_string(y) + " -pix_fmt yuv422p -f rawvideo -");
    std::vector<std::string> frames;
    const size_t luma = size_t(width) * height, bytes = 2 * luma;
    for (size_t at = 0; at + bytes <= raw.size(); at += bytes) {
      frames.push_back(raw.substr(at, luma));
    }
    return frames;
  }
};

TEST_F(MosaicTest, EachCellIsItsChannelsPictureUnderItsOwnLabel) {
  const fs::path file = dir_ / "m.y4m";
  Result r = Run({"capture", "-s", "320x240", "-d", "2", "--mosaic", file.string(), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string header;
  std::vector<Picture> frames = ReadY4mFrames(file, 640, 480, &header);
  EXPECT_EQ(header, "YUV4MPEG2 W640 H480 F30000:1001 Ip A1:1 C422 XCOLORRANGE=LIMITED");
  // A frame each 1001/30000 s from the first one a channel delivered to the end at 2 s.
  ASSERT_EQ(JsonValues(r.out, "mosaic_frames"), std::vector<double>{double(frames.size())});
  EXPECT_GE(frames.size(), 58u);
  EXPECT_LE(frames.size(), 59u);
  EXPECT_NE(r.out.find("\"mosaic\": \"" + file.string() + "\""), std::string::npos) << r.out;
  const std::vector<double> delivered = JsonValues(r.out, "frames");
  ASSERT_EQ(delivered.size(), 4u);
  // Every cell is exactly the board's picture of its own channel, frames in order.
  std::vector<uint32_t> shown(4, 1);
  for (size_t f = 0; f < frames.size(); f++) {
    for (uint32_t k = 0; k < 4; k++) {
      const uint32_t n = CellNumber(frames[f].Cell(k), k, shown[k]);
      ASSERT_NE(n, 0u) << "mosaic frame " << f << ", cell " << k + 1;
      EXPECT_LE(n, shown[k] + 2) << "mosaic frame " << f << ", cell " << k + 1;
      shown[k] = n;
    }
  }
  for (uint32_t k = 0; k < 4; k++) {
    EXPECT_GE(double(shown[k]), delivered[k] - 1) << "cell " << k + 1;
  }
  // The top left corner of the board's picture is the same white bar on every channel; in the
  // mosaic each cell's corner carries its label, white on black, and no two are alike.
  const Picture& last = frames.back();
  std::vector<std::string> corners;
  for (uint32_t k = 0; k < 4; k++) {
    std::string corner;
    bool black = false, white = false;
    for (uint32_t y = 0; y < 24; y++) {
      for (uint32_t x = 0; x < 48; x++) {
        const uint8_t value = last.Y((k % 2) * 320 + x, (k / 2) * 240 + y);
        corner += char(value);
        black = black || value == 16;
        white = white || value == 235;
      }
    }
    EXPECT_TRUE(black && white) << "cell " << k + 1 << " has no label";
    for (const std::string& other : corners) EXPECT_NE(corner, other) << "cell " << k + 1;
    corners.push_back(corner);
  }
}

// The mosaic's clock runs on whatever the channels do: each cell shows the newest frame its
// channel delivered, held while the channel brings none, and every mosaic frame keeps its
// tick's time.
TEST_F(MosaicTest, TheMosaicKeepsItsRateWhileCellsHoldThroughGapsAndSlowerRates) {
  ASSERT_TRUE(HaveFfprobe());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool pal_channel_2;
    uint32_t width, height;          // of the mosaic
    uint32_t held_cell;              // the cell looked at
    long min_held;                   // the longest run of mosaic frames without a change in it
  };
  const Case cases[] = {
      // The firmware hangs 1 s in for 2 s: about 60 ticks without a new frame anywhere.
      {"a firmware hang", {"-s", "320x240", "-d", "5", "--sim-fault", "firmware-hang-at=1,for=2"},
       false, 640, 480, 0, 55},
      // Channel 2 is PAL at 25 frames a second beside NTSC at 29.97: the mosaic runs at 29.97
      // and channel 2's cell changes only when channel 2 delivers.
      {"NTSC beside PAL", {"-c", "1,2", "-f", "Y800", "-d", "2"}, true, 1408, 1152, 1, 1},
  };
  int world = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = dir_ / ("root" + std::to_string(world++));
    if (c.pal_channel_2) ASSERT_EQ(Run({"standard", "-c", "2", "PAL"}).code, 0);
    const fs::path file = dir_ / "t.mkv";
    std::vector<std::string> args = {"capture", "--mosaic", file.string(), "-y", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(JsonValues(r.out, "mosaic_fps"), std::vector<double>{29.97});
    EXPECT_EQ(JsonValues(r.out, "mosaic_width"), std::vector<double>{double(c.width)});
    EXPECT_EQ(JsonValues(r.out, "mosaic_height"), std::vector<double>{double(c.height)});
    const std::vector<double> mosaic_frames = JsonValues(r.out, "mosaic_frames");
    ASSERT_EQ(mosaic_frames.size(), 1u);
    const double seconds = JsonValues(r.out, "seconds").at(0);
    // One frame a tick: the whole capture but for the first tick or two before any frame.
    EXPECT_GE(mosaic_frames[0], std::floor(seconds / kNtscFrame) - 2);
    EXPECT_LE(mosaic_frames[0], std::floor(seconds / kNtscFrame));
    const std::vector<double> times = FrameTimes(file);
    ASSERT_EQ(times.size(), size_t(mosaic_frames[0]));
    for (size_t k = 0; k < times.size(); k++) {
      EXPECT_NEAR(times[k], double(k) * kNtscFrame, kMatroskaRounding) << "frame " << k;
    }
    // How often the cell changed, and its longest stand.
    const uint32_t cell_width = c.width / 2, cell_height = c.height / 2;
    std::vector<std::string> cells =
        DecodeRegion(file, (c.held_cell % 2) * cell_width, (c.held_cell / 2) * cell_height,
                     cell_width, cell_height);
    ASSERT_EQ(cells.size(), times.size());
    long changes = 0, run = 0, longest = 0;
    for (size_t k = 1; k < cells.size(); k++) {
      if (cells[k] == cells[k - 1]) {
        longest = std::max(longest, ++run);
      } else {
        changes++;
        run = 0;
      }
    }
    EXPECT_GE(longest, c.min_held);
    if (c.pal_channel_2) {
      // Every PAL frame after the first in the mosaic is one change: none lost, none doubled.
      const double pal_frames = JsonValues(r.out, "frames").at(1);
      EXPECT_GE(changes, long(pal_frames) - 2);
      EXPECT_LE(changes, long(pal_frames) - 1);
      // Cells of channels not captured stay black under their labels.
      std::vector<std::string> empty =
          DecodeRegion(file, cell_width / 2, cell_height + cell_height / 2, cell_width / 2,
                       cell_height / 2);
      ASSERT_FALSE(empty.empty());
      EXPECT_EQ(empty.back().find_first_not_of(char(16)), std::string::npos)
          << "a cell of no channel is not black";
    }
  }
}

TEST_F(MosaicTest, TheMosaicFollowsTheRulesOfTheOtherOutputs) {
  ASSERT_EQ(Run({"version"}).code, 0);
  const fs::path kept = dir_ / "kept.y4m";
  std::ofstream(kept) << "keep me";
  struct Refusal {
    std::vector<std::string> args;
    std::string message;  // "": the line every existing file gets
  };
  const std::vector<std::string> capture = {"capture", "-s", "320x240", "-d", "1"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Refusal refusals[] = {
      {with(capture, {"--mosaic", kept.string()}), ""},
      {with(capture, {"--mosaic", (dir_ / "m.avi").string()}),
       Line((dir_ / "m.avi").string() + ": a mosaic is a .y4m or .mkv file")},
      {with(capture, {"--mosaic", "-", "-o", "-", "-c", "1"}),
       Line("--mosaic - and -o - both want standard output; use one of them")},
      {with(capture, {"--mosaic", "-", "--json"}),
       Line("--mosaic - and --json both want standard output; use one of them")},
      {{"stats", "--mosaic", (dir_ / "s.y4m").string()},
       Line("stats writes no files (use capture)")},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.args.back());
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    if (!c.message.empty()) EXPECT_EQ(r.err, c.message);
  }
  EXPECT_EQ(Slurp(kept), "keep me");
  EXPECT_FALSE(fs::exists(dir_ / "m.avi"));
  EXPECT_FALSE(fs::exists(dir_ / "s.y4m"));

  // A capture that brings no frame leaves no mosaic behind, and says so.
  const fs::path none = dir_ / "none.mkv";
  Result r = Run({"capture", "-s", "320x240", "-d", "1", "--mosaic", none.string(),
                  "--sim-fault", "unplug-after=0.01", "--no-progress"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("mosaic: no file left (it took no frame)\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(none));

  // A full disk: whole frames only, the summary counts them, and the exit says it failed.
  const fs::path full = dir_ / "full.y4m";
  const uintmax_t mosaic_frame = 6 + 640 * 480 * 2;
  Result disk = Finish(Start({"capture", "-s", "320x240", "-d", "2", "--mosaic", full.string(),
                              "--no-progress"}, 5 * mosaic_frame));
  EXPECT_EQ(disk.code, 1);
  EXPECT_EQ(disk.err, Line("cannot write " + full.string() + ": File too large"));
  {
    std::string header;
    std::vector<Picture> kept_frames = ReadY4mFrames(full, 640, 480, &header);
    EXPECT_EQ(kept_frames.size(), 4u);
    EXPECT_EQ(fs::file_size(full), header.size() + 1 + kept_frames.size() * mosaic_frame);
    EXPECT_NE(disk.out.find("mosaic " + full.string() + ": 4 frames 640x480 at 29.97 fps\n"),
              std::string::npos) << disk.out;
  }

  // SIGTERM: whole frames only, and the summary counts them.
  const fs::path file = dir_ / "long.y4m";
  pid_t pid = Start({"capture", "-s", "320x240", "-d", "86400", "--mosaic", file.string(),
                     "--no-progress"});
  ASSERT_GT(pid, 0);
  const uintmax_t frame = 6 + 640 * 480 * 2;
  std::error_code code;
  for (int i = 0; i < 600 && !(fs::exists(file, code) && fs::file_size(file, code) > 10 * frame);
       i++) {
    usleep(100000);
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  Result stopped = Finish(pid);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  std::string header;
  std::vector<Picture> frames = ReadY4mFrames(file, 640, 480, &header);
  EXPECT_GE(frames.size(), 10u);
  EXPECT_EQ(fs::file_size(file), header.size() + 1 + frames.size() * frame);
  EXPECT_NE(stopped.out.find("mosaic " + file.string() + ": " + std::to_string(frames.size()) +
                             " frames 640x480 at 29.97 fps\n"),
            std::string::npos) << stopped.out;
}

}  // namespace
