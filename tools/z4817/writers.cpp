// Writers of the capture files.
#include "writers.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "image.h"
#include "output.h"

namespace z4817::tool {

namespace {

// Lowercases the extension so that ".PNG" or ".Mkv" match the comparisons in ChooseContainer. Each
// char goes through unsigned char first because std::tolower is undefined for negative values
// other than EOF.
std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Renders PixelAspectOf's pair as "width:height" for the A tag of the Y4M header.
std::string AspectText(uint32_t width, uint32_t height) {
  const PixelAspect aspect = PixelAspectOf(width, height);
  return std::to_string(aspect.width) + ":" + std::to_string(aspect.height);
}

// Base for the containers that write one file. Frames are counted only through Frame, and never
// through Header. The destructor closes with the same keep-only-if-framed rule as Finish and drops
// its error, so a writer discarded after a failed Start also leaves no empty file behind.
class FileWriter : public FrameWriter {
 public:
  FileWriter(std::filesystem::path path, const StreamInfo& info) : path_(std::move(path)),
                                                                    info_(info) {}
  ~FileWriter() override {
    std::string ignored;
    file_.Close(frames_ > 0, &ignored);
  }
  // Must succeed before Start or any Write, because those commit into file_; OpenWriter keeps that
  // order.
  bool Open(bool replace, std::string* error) { return file_.Open(path_, replace, error); }
  // A file that took no frame is not a capture; it goes rather than stays behind empty.
  bool Finish(std::string* error) override { return file_.Close(frames_ > 0, error); }
  const std::filesystem::path& Path() const override { return path_; }
  uint64_t Frames() const override { return frames_; }
  // True once any frame was written; with none, true only while OutputFile does not report the
  // file removed.
  bool Kept() const override { return frames_ > 0 || !file_.Removed(); }

 protected:
  // A header: written once before the first frame, and counted as no frame.
  bool Header(std::span<const uint8_t> bytes, std::string* error) {
    // Leaves frames_ untouched, so a Y4M file that got its header but no frame still counts as
    // empty when it is closed.
    return file_.Commit({bytes}, error);
  }
  // The pieces are passed to one Commit call, and frames_ grows only after it succeeds, so a
  // failed write leaves Frames() unchanged.
  bool Frame(std::initializer_list<std::span<const uint8_t>> pieces, std::string* error) {
    if (!file_.Commit(pieces, error)) return false;
    frames_++;
    return true;
  }
  std::filesystem::path path_;
  StreamInfo info_;
  OutputFile file_;
  uint64_t frames_ = 0;
};

class Y4mWriter final : public FileWriter {
 public:
  using FileWriter::FileWriter;
  // Builds one header line. For example, Y800 at 720x576 and rate 25/1 gives "YUV4MPEG2 W720 H576
  // F25:1 Ip A…", then the aspect, then " Cmono XCOLORRANGE=LIMITED". Every other format is
  // labelled C422 because Write stores planes from ToPlanar, not the packed bytes.
  bool Start(std::string* error) {
    std::string header = "YUV4MPEG2 W" + std::to_string(info_.width) + " H" +
                         std::to_string(info_.height) + " F" +
                         std::to_string(info_.rate.numerator) + ":" +
                         std::to_string(info_.rate.denominator) + " Ip A" +
                         AspectText(info_.width, info_.height) + " " +
                         (info_.format == PixelFormat::Y800 ? "Cmono" : "C422") +
                         " XCOLORRANGE=LIMITED\n";
    return Header({reinterpret_cast<const uint8_t*>(header.data()), header.size()}, error);
  }
  // ToPlanar fails when the frame holds too few bytes for width x height. Otherwise each frame is
  // the "FRAME\n" marker followed by its y, cb and cr planes, committed together.
  bool Write(std::span<const uint8_t> frame, const FrameStamp&, std::string* error) override {
    Planar planar;
    if (!ToPlanar(info_.format, info_.width, info_.height, frame, &planar)) {
      *error = "a " + std::string(FormatName(info_.format)) + " frame came back with " +
               std::to_string(frame.size()) + " bytes, too few for " +
               std::to_string(info_.width) + "x" + std::to_string(info_.height);
      return false;
    }
    static const uint8_t kFrame[] = {'F', 'R', 'A', 'M', 'E', '\n'};
    return Frame({kFrame, planar.y, planar.cb, planar.cr}, error);
  }
  std::string PlayHint() const override { return "ffplay " + path_.string(); }
};

class MjpegWriter final : public FileWriter {
 public:
  using FileWriter::FileWriter;
  // Only the FF D8 start-of-image marker and a length of at least 4 bytes are checked. Accepted
  // frames are appended as they are, so the file is JPEGs back to back.
  bool Write(std::span<const uint8_t> frame, const FrameStamp&, std::string* error) override {
    if (frame.size() < 4 || frame[0] != 0xFF || frame[1] != 0xD8) {
      *error = "an MJPG frame came back that is not a JPEG image (" +
               std::to_string(frame.size()) + " bytes)";
      return false;
    }
    return Frame({frame}, error);
  }
  std::string PlayHint() const override {
    return "ffplay -f mjpeg -framerate " + std::to_string(info_.rate.numerator) + "/" +
           std::to_string(info_.rate.denominator) + " " + path_.string();
  }
};

class RawRgbWriter final : public FileWriter {
 public:
  using FileWriter::FileWriter;
  // RGB24 has 3 bytes per pixel and anything else here has 4. TopDownBgr turns the lines top-down
  // whatever info_.top_down says, and it returns an empty vector when the frame is too short.
  bool Write(std::span<const uint8_t> frame, const FrameStamp&, std::string* error) override {
    uint32_t bpp = info_.format == PixelFormat::RGB24 ? 3 : 4;
    std::vector<uint8_t> lines = TopDownBgr(frame, info_.width, info_.height, bpp,
                                            info_.top_down);
    if (lines.empty()) {
      *error = "an RGB frame came back with " + std::to_string(frame.size()) +
               " bytes, too few for its size";
      return false;
    }
    return Frame({lines}, error);
  }
  std::string PlayHint() const override {
    // Only the stem is kept, so for "/cap/a.rgb" the suggested output is "a.mp4" in the current
    // folder.
    std::string out = path_.stem().string() + ".mp4";
    return "ffmpeg -f rawvideo -pixel_format " +
           std::string(info_.format == PixelFormat::RGB24 ? "bgr24" : "bgr0") +
           " -video_size " + std::to_string(info_.width) + "x" + std::to_string(info_.height) +
           " -framerate " + std::to_string(info_.rate.numerator) + "/" +
           std::to_string(info_.rate.denominator) + " -i " + path_.string() + " " + out;
  }
};

// Writes each frame as its own PNG and holds no file open, so Finish has nothing to do. Kept
// depends only on frames_, because nothing is created before the first frame.
class PngWriter final : public FrameWriter {
 public:
  PngWriter(std::filesystem::path path, const StreamInfo& info, bool replace)
      : path_(std::move(path)), info_(info), replace_(replace) {}
  bool Write(std::span<const uint8_t> frame, const FrameStamp&, std::string* error) override {
    // frames_ + 1 numbers the files from 1, so the first frame goes to NAME-000001.png.
    std::filesystem::path file = PngSequenceFile(path_, frames_ + 1);
    Rgb rgb;
    if (!ToRgb(info_.format, info_.width, info_.height, info_.top_down, frame, &rgb, error)) {
      return false;
    }
    // The conversion produced 3-byte RGB, and replace_ is applied to each numbered file as it is
    // written.
    if (!WritePng(file, rgb.width, rgb.height, 3, rgb.pixels, replace_, error)) return false;
    frames_++;
    return true;
  }
  bool Finish(std::string*) override { return true; }
  uint64_t Frames() const override { return frames_; }
  bool Kept() const override { return frames_ > 0; }
  // The %06d pattern matches the six-digit padding that PngSequenceFile writes.
  std::string PlayHint() const override {
    return "ffplay -framerate " + std::to_string(info_.rate.numerator) + "/" +
           std::to_string(info_.rate.denominator) + " -i " +
           (path_.parent_path() / (path_.stem().string() + "-%06d.png")).string();
  }
  const std::filesystem::path& Path() const override { return path_; }

 private:
  std::filesystem::path path_;
  StreamInfo info_;
  bool replace_;
  uint32_t frames_ = 0;
};

}  // namespace

// The number is zero-padded to at least six digits. For example, "shots/a.png" with 3 gives
// "shots/a-000003.png", and 1234567 just widens to "-1234567". 32 bytes holds any 64-bit number.
std::filesystem::path PngSequenceFile(const std::filesystem::path& path, uint64_t number) {
  char text[32];
  std::snprintf(text, sizeof(text), "-%06llu", static_cast<unsigned long long>(number));
  return path.parent_path() / (path.stem().string() + text + path.extension().string());
}

// Every format other than MJPG, RGB24 and RGB32 falls to ".y4m".
const char* DefaultExtension(PixelFormat format) {
  switch (format) {
    case PixelFormat::MJPG: return ".mjpeg";
    case PixelFormat::RGB24:
    case PixelFormat::RGB32: return ".rgb";
    default: return ".y4m";
  }
}

bool ChooseContainer(const std::filesystem::path& path, PixelFormat format,
                     Container* container, std::string* error) {
  // The extension includes its dot, and it is empty when the path has none.
  std::string ext = Lower(path.extension().string());
  const bool yuv = format == PixelFormat::UYVY || format == PixelFormat::YUY2 ||
                   format == PixelFormat::YV16 || format == PixelFormat::Y800;
  const bool rgb = format == PixelFormat::RGB24 || format == PixelFormat::RGB32;
  // PNG and Matroska are accepted whatever the format, so they are checked before any format test.
  if (ext == ".png") {
    *container = Container::PngSequence;
    return true;
  }
  if (ext == ".mkv") {
    *container = Container::Matroska;
    return true;
  }
  // A format that is neither YUV nor RGB is taken to be MJPEG.
  Container natural = yuv ? Container::Y4M : rgb ? Container::RawRgb : Container::MJPEG;
  // No extension (standard output, a device, a name chosen by the tool) takes the format's
  // own container; any other extension must name it.
  std::optional<Container> asked;
  // An unknown extension leaves `asked` empty, and an empty optional never equals `natural`, so
  // ".avi" is refused. For example, RGB24 to "x.y4m" gives asked Y4M against natural RawRgb, and
  // the error reads "…(use .rgb, .mkv or .png)".
  if (ext.empty()) asked = natural;
  if (ext == ".y4m") asked = Container::Y4M;
  if (ext == ".mjpeg" || ext == ".mjpg" || ext == ".mjp") asked = Container::MJPEG;
  if (ext == ".rgb" || ext == ".raw" || ext == ".bgr") asked = Container::RawRgb;
  if (asked != natural) {
    *error = "a " + ext + " file cannot hold " + FormatName(format) + " frames (use " +
             DefaultExtension(format) + ", .mkv or .png)";
    return false;
  }
  *container = natural;
  return true;
}

std::unique_ptr<FrameWriter> OpenWriter(const std::filesystem::path& path, Container container,
                                        const StreamInfo& info, bool replace,
                                        std::string* error) {
  switch (container) {
    case Container::Y4M: {
      auto writer = std::make_unique<Y4mWriter>(path, info);
      // Y4M alone needs its header before frames. If Start fails, the unique_ptr destroys the
      // writer, and its destructor closes a file that holds no frames.
      if (!writer->Open(replace, error) || !writer->Start(error)) return nullptr;
      return writer;
    }
    case Container::MJPEG: {
      auto writer = std::make_unique<MjpegWriter>(path, info);
      if (!writer->Open(replace, error)) return nullptr;
      return writer;
    }
    case Container::RawRgb: {
      auto writer = std::make_unique<RawRgbWriter>(path, info);
      if (!writer->Open(replace, error)) return nullptr;
      return writer;
    }
    case Container::Matroska:
      return OpenMatroskaWriter(path, info, replace, error);
    case Container::PngSequence: {
      // Check now that the folder takes files, rather than at the first frame.
      std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
      std::error_code code;
      if (!std::filesystem::is_directory(folder, code)) {
        *error = "cannot write " + path.string() + ": no folder " + folder.string();
        return nullptr;
      }
      // Nothing is created yet, and `replace` is only applied when each PNG is written.
      return std::make_unique<PngWriter>(path, info, replace);
    }
  }
  // Reached only for a Container value outside the listed ones.
  return nullptr;
}

}  // namespace z4817::tool
