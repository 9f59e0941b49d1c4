// Matroska captures read back with ffprobe and ffmpeg, as a player reads them: the codec and
// pixel format of each format, the colour range and pixel aspect, the frames themselves, and
// every frame at the time the driver gave it, so that frames it dropped leave gaps and the
// file plays for as long as the capture ran.
#include <cmath>
#include <map>
#include <sstream>

#include "tool/tool_fixture.h"

namespace {

using namespace z4817_tool_test;

// NTSC's frame rate is 30000/1001 frames a second, PAL's 25.
constexpr double kNtscFrame = 1001.0 / 30000.0;
constexpr double kPalFrame = 1.0 / 25.0;
// Matroska keeps times in milliseconds: a time read back is within half of one of the true
// time (and a float's printing of it).
constexpr double kMatroskaRounding = 0.0005 + 1e-6;

class MatroskaTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_TRUE(HaveFfprobe()) << "the Matroska tests read the files with ffprobe and ffmpeg "
                                  "(scripts/setup.sh installs them)";
  }

  // The first video stream as ffprobe describes it, key by key.
  std::map<std::string, std::string> Stream(const fs::path& file) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(Probe(file, "", "codec_name,width,height,pix_fmt,color_range,"
                                             "sample_aspect_ratio,nb_read_frames"));
    std::string line;
    while (std::getline(lines, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
  }

  // Where the last frame's data ends in the file.
  uintmax_t LastFrameEnd(const fs::path& file) {
    std::istringstream lines(Shell("ffprobe -v error -select_streams v:0 -show_entries "
                                   "packet=pos,size -of default=noprint_wrappers=1 " +
                                   Quote(file.string())));
    std::string line;
    uintmax_t pos = 0, size = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("pos=", 0) == 0) pos = std::strtoull(line.c_str() + 4, nullptr, 10);
      if (line.rfind("size=", 0) == 0) size = std::strtoull(line.c_str() + 5, nullptr, 10);
    }
    return pos + size;
  }

  // How long the file plays, in seconds.
  double Duration(const fs::path& file) {
    return std::strtod(Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                             Quote(file.string())).c_str(), nullptr);
  }
};

// The first number after "key": in a --json summary.
double JsonNumber(const std::string& json, const std::string& key) {
  const std::string field = "\"" + key + "\": ";
  size_t at = json.find(field);
  return at == std::string::npos ? NAN : std::strtod(json.c_str() + at + field.size(), nullptr);
}

TEST_F(MatroskaTest, EveryFormatKeepsItsFramesCodecPixelFormatAndColourRange) {
  struct Case {
    const char* format;
    const char* codec;
    const char* pix_fmt;      // as a player reads the stream
    const char* range;        // tv: studio levels, pc: full
    const char* natural;      // the format's own container, written by the same capture
    std::string natural_in;   // ffmpeg's input options for that file
    const char* compare_as;   // the raw layout both files are read into and compared in
    size_t pixel_bytes;       // bytes of a pixel in that layout (0: JPEGs, compared as they are)
  };
  const Case cases[] = {
      {"UYVY", "rawvideo", "uyvy422", "tv", ".y4m", "", "yuv422p", 2},
      {"YUY2", "rawvideo", "yuyv422", "tv", ".y4m", "", "yuv422p", 2},
      {"YV16", "rawvideo", "yuv422p", "tv", ".y4m", "", "yuv422p", 2},
      {"Y800", "rawvideo", "gray", "tv", ".y4m", "", "gray", 1},
      {"RGB24", "rawvideo", "bgr24", "pc", ".rgb",
       "-f rawvideo -pixel_format bgr24 -video_size 320x240", "bgr24", 3},
      // Matroska stores raw RGB with a bitmap header, whose 32-bit pixels read back as BGRA;
      // the fourth byte is opaque.
      {"RGB32", "rawvideo", "bgra", "pc", ".rgb",
       "-f rawvideo -pixel_format bgr0 -video_size 320x240", "bgr24", 3},
      {"MJPG", "mjpeg", "yuvj422p", "pc", ".mjpeg", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const fs::path mkv = dir_ / (std::string(c.format) + ".mkv");
    const fs::path own = dir_ / (std::string(c.format) + c.natural);
    for (const fs::path& file : {mkv, own}) {
      Result r = Run({"capture", "-c", "1", "-f", c.format, "-s", "320x240", "-n", "5", "-o",
                      file.string()});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    std::map<std::string, std::string> stream = Stream(mkv);
    EXPECT_EQ(stream["codec_name"], c.codec);
    EXPECT_EQ(stream["pix_fmt"], c.pix_fmt);
    EXPECT_EQ(stream["color_range"], c.range);
    EXPECT_EQ(stream["width"], "320");
    EXPECT_EQ(stream["height"], "240");
    EXPECT_EQ(stream["sample_aspect_ratio"], "1:1");
    EXPECT_EQ(stream["nb_read_frames"], "5");
    // The same five pictures as the format's own file (the board's picture is the same for
    // every fresh capture): raw frames untouched and top-down, JPEGs byte for byte.
    std::string from_mkv, from_own;
    if (std::string(c.codec) == "mjpeg") {
      from_mkv = Shell("ffmpeg -v error -i " + Quote(mkv.string()) + " -c copy -f mjpeg -");
      from_own = Slurp(own);
    } else {
      const std::string out = " -f rawvideo -pix_fmt " + std::string(c.compare_as) + " -";
      from_mkv = Shell("ffmpeg -v error -i " + Quote(mkv.string()) + out);
      from_own = Shell("ffmpeg -v error " + c.natural_in + " -i " + Quote(own.string()) + out);
    }
    if (c.pixel_bytes != 0) {
      EXPECT_EQ(from_own.size(), 5u * 320 * 240 * c.pixel_bytes);
    } else {
      EXPECT_EQ(from_own.substr(0, 2), "\xFF\xD8");
    }
    EXPECT_TRUE(from_mkv == from_own) << from_mkv.size() << " bytes against " << from_own.size();
    if (std::string(c.pix_fmt) == "bgra") {
      // A player shows the picture, not a transparent frame.
      std::string bgra = Shell("ffmpeg -v error -i " + Quote(mkv.string()) +
                               " -frames 1 -f rawvideo -pix_fmt bgra -");
      ASSERT_EQ(bgra.size(), 320u * 240 * 4);
      size_t opaque = 0;
      for (size_t at = 3; at < bgra.size(); at += 4) opaque += uint8_t(bgra[at]) == 0xFF;
      EXPECT_EQ(opaque, 320u * 240);
    }
  }
}

TEST_F(MatroskaTest, EachSizeStatesItsPixelAspect) {
  // Each size fills its standard's 4:3 picture.
  struct Case {
    const char* standard;
    const char* size;
    const char* aspect;
  };
  const Case cases[] = {
      {"NTSC", "640x480", "1:1"},
      {"NTSC", "640x240", "1:2"},
      {"PAL", "704x576", "12:11"},
      {"PAL", "704x288", "6:11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(Run({"standard", "-c", "1", c.standard}).code, 0);
    const fs::path file = dir_ / (std::string(c.size) + ".mkv");
    Result r = Run({"capture", "-c", "1", "-s", c.size, "-n", "2", "-o", file.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::map<std::string, std::string> stream = Stream(file);
    EXPECT_EQ(stream["width"] + "x" + stream["height"], c.size);
    EXPECT_EQ(stream["sample_aspect_ratio"], c.aspect);
    EXPECT_EQ(stream["color_range"], "tv");
  }
}

TEST_F(MatroskaTest, EveryFrameIsAtItsTimeAndTheFilePlaysForTheCapture) {
  struct Case {
    const char* standard;
    const char* size;
    const char* rate;
    double frame;  // seconds a frame
  };
  const Case cases[] = {
      {"NTSC", "320x240", "30", kNtscFrame},
      {"PAL", "352x288", "25", kPalFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.standard) + " at " + c.rate);
    ASSERT_EQ(Run({"standard", "-c", "1", c.standard}).code, 0);
    const fs::path file = dir_ / (std::string(c.standard) + c.rate + ".mkv");
    Result r = Run({"capture", "-c", "1", "-s", c.size, "-r", c.rate, "-n", "30", "-o",
                    file.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<double> times = FrameTimes(file);
    ASSERT_EQ(times.size(), 30u);
    for (size_t k = 0; k < times.size(); k++) {
      EXPECT_NEAR(times[k], double(k) * c.frame, kMatroskaRounding) << "frame " << k;
    }
    // The last frame lasts its frame time too.
    EXPECT_NEAR(Duration(file), 30 * c.frame, 2 * kMatroskaRounding);
  }
}

TEST_F(MatroskaTest, FramesTheDriverDroppedAreGapsAndTheFilePlaysForTheRealDuration) {
  // The firmware hangs 1 s into a 5 s capture for 2 s: the driver numbers the frames that
  // never came as dropped, and its times jump over them.
  const fs::path file = dir_ / "gap.mkv", times_file = dir_ / "gap.txt";
  Result r = Run({"capture", "-c", "1", "-s", "320x240", "-d", "5", "-o", file.string(),
                  "--timestamps", times_file.string(), "--sim-fault", "firmware-hang-at=1,for=2",
                  "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const double frames = JsonNumber(r.out, "frames"), dropped = JsonNumber(r.out, "dropped");
  const double seconds = JsonNumber(r.out, "seconds");
  ASSERT_GE(dropped, 55) << r.out;  // about 2 s of frames at 29.97 a second

  // The sidecar's drop count, frame by frame, against the file's times.
  std::istringstream lines(Slurp(times_file));
  std::string line;
  std::getline(lines, line);
  std::vector<long> drops;
  long frame = 0, pts = 0, picture = 0, drop = 0, arrival = 0;
  while (lines >> frame >> pts >> picture >> drop >> arrival) drops.push_back(drop);
  std::vector<double> times = FrameTimes(file);
  ASSERT_EQ(times.size(), size_t(frames));
  ASSERT_EQ(drops.size(), times.size());
  long gaps = 0;
  for (size_t k = 1; k < times.size(); k++) {
    // Each step is one frame plus the frames dropped between the two.
    const long missing = drops[k] - drops[k - 1];
    gaps += missing > 0;
    EXPECT_NEAR(times[k] - times[k - 1], double(1 + missing) * kNtscFrame,
                2 * kMatroskaRounding) << "frame " << k;
  }
  EXPECT_GE(gaps, 1);
  EXPECT_EQ(drops.back(), long(dropped));
  // Every frame delivered or dropped has its time in the file: it plays as long as the
  // capture ran, not as long as its frames at the nominal rate would.
  EXPECT_NEAR(Duration(file), (frames + dropped) * kNtscFrame, 2 * kMatroskaRounding);
  EXPECT_NEAR(Duration(file), seconds, 0.1);
}

TEST_F(MatroskaTest, OutputFollowsTheRulesOfTheOtherFiles) {
  ASSERT_EQ(Run({"version"}).code, 0);
  // An existing file stays as it was without -y.
  const fs::path keep = dir_ / "keep.mkv";
  std::ofstream(keep) << "precious";
  Result refused = Run({"capture", "-c", "1", "-s", "320x240", "-n", "3", "-o", keep.string()});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, Line(keep.string() + " already exists (add -y to replace it)"));
  EXPECT_EQ(Slurp(keep), "precious");
  Result replaced = Run({"capture", "-c", "1", "-s", "320x240", "-n", "3", "-o", keep.string(),
                         "-y"});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_EQ(Stream(keep)["nb_read_frames"], "3");

  // Standard output, which cannot be sought back in, carries a stream a player reads live.
  Result piped = RunPiped({"capture", "-c", "1", "-f", "YUY2", "-s", "640x240", "-n", "30",
                           "-o", "-", "--container", "mkv", "--no-progress"},
                          "ffprobe -v error -count_frames -show_entries "
                          "stream=codec_name,pix_fmt,sample_aspect_ratio,nb_read_frames "
                          "-of csv=p=0 -");
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "rawvideo,1:2,yuyv422,30\n");
  EXPECT_EQ(piped.err.rfind("channel 1: 30 frames YUY2 640x240 ", 0), 0u) << piped.err;
  // A reader that goes away ends the capture with the reason and a failed exit.
  Result cut = RunPiped({"capture", "-c", "1", "-s", "320x240", "-n", "30", "-o", "-",
                         "--container", "mkv"}, "head -c 1000");
  EXPECT_EQ(cut.code, 1);
  EXPECT_EQ(cut.err.rfind(Line("cannot write to standard output: its reader closed it"), 0), 0u)
      << cut.err;

  // A name without extension gets --container's; one with another extension is refused.
  Result named = Run({"capture", "-c", "1", "-s", "320x240", "-n", "2", "-o",
                      (dir_ / "plain").string(), "--container", "mkv"});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(Stream(dir_ / "plain.mkv")["nb_read_frames"], "2");
  Result clash = Run({"capture", "-c", "1", "-s", "320x240", "-n", "2", "-o",
                      (dir_ / "x.y4m").string(), "--container", "mkv"});
  EXPECT_EQ(clash.code, 2);
  EXPECT_EQ(clash.err, Line((dir_ / "x.y4m").string() +
                            " is a .y4m file but --container asks for .mkv"));
  EXPECT_FALSE(fs::exists(dir_ / "x.y4m"));
}

TEST_F(MatroskaTest, AFullDiskOrAStopLeavesWholeFramesAndATruthfulSummary) {
  ASSERT_EQ(Run({"version"}).code, 0);
  // The whole file of ten frames, to find where its parts end.
  const fs::path whole = dir_ / "whole.mkv";
  const std::vector<std::string> ten = {"capture", "-c", "1", "-s", "320x240", "-n", "10"};
  std::vector<std::string> args = ten;
  args.insert(args.end(), {"-o", whole.string()});
  ASSERT_EQ(Run(args).code, 0);
  const uintmax_t size = fs::file_size(whole);
  const uintmax_t frame = 320 * 240 * 2;
  struct Case {
    const char* name;
    uintmax_t limit;   // the largest file the disk takes
    long frames;       // whole frames the file keeps; 0: no file is left
  };
  const Case cases[] = {
      // The index written last does not fit: the frames stay, the failure is reported.
      {"the end of the file", size - 1, 10},
      {"the fifth frame", 4 * frame + frame / 2, 4},
      {"the first frame", frame / 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / (std::string(c.name) + ".mkv");
    args = ten;
    args.insert(args.end(), {"-o", file.string()});
    Result r = Finish(Start(args, c.limit));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("z4817: cannot write " + file.string() + ": File too large\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind("channel 1: " + std::to_string(c.frames) + " frames ", 0), 0u)
        << r.out;
    if (c.frames == 0) {
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    EXPECT_EQ(Stream(file)["nb_read_frames"], std::to_string(c.frames));
    // Nothing of a torn frame follows the last whole one: at most the few bytes of its
    // block's duration field.
    EXPECT_LE(fs::file_size(file), LastFrameEnd(file) + 8);
    std::vector<double> times = FrameTimes(file);
    ASSERT_EQ(times.size(), size_t(c.frames));
    EXPECT_NEAR(times.back(), double(c.frames - 1) * kNtscFrame, kMatroskaRounding);
  }

  // SIGTERM in the middle of a day's capture: whole frames, and as many as the summary says.
  const fs::path stopped = dir_ / "stopped.mkv";
  pid_t pid = Start({"capture", "-c", "1", "-s", "320x240", "-d", "86400", "-o",
                     stopped.string()});
  ASSERT_GT(pid, 0);
  std::error_code code;
  for (int i = 0; i < 600 && !(fs::exists(stopped, code) &&
                               fs::file_size(stopped, code) > 10 * frame); i++) {
    usleep(100000);
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  Result r = Finish(pid);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string frames = Stream(stopped)["nb_read_frames"];
  EXPECT_GE(std::atol(frames.c_str()), 10);
  EXPECT_EQ(r.out.rfind("channel 1: " + frames + " frames ", 0), 0u) << r.out;
  EXPECT_NEAR(Duration(stopped), std::atol(frames.c_str()) * kNtscFrame, 2 * kMatroskaRounding);
}

}  // namespace
