// capture, stats and the demonstration run: one pin per channel, each fed and drained by its
// own platform thread; the main thread shows progress and notices Ctrl-C.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "commands.h"
#include "hosted_kernel.h"
#include "image.h"
#include "json.h"
#include "ks_client.h"
#include "machine.h"
#include "mosaic.h"
#include "output.h"
#include "sim/board.h"
#include "writers.h"

namespace z4817::tool {

namespace {

constexpr int64_t kMillisecond = 10'000;
constexpr int64_t kSecond = 10'000'000;
constexpr size_t kBuffersPerPin = 4;
constexpr int64_t kStallLimit = 5 * kSecond;
constexpr uint32_t kSheetChannels = 4;

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};

extern "C" void OnInterrupt(int number) {
  g_signal.store(number);
  g_interrupted.store(true);
}

struct ChannelRun {
  uint32_t channel = 0;
  client::Filter filter;
  RangeInfo range;
  Rate rate{};
  StreamInfo info{};
  std::vector<uint8_t> format;  // the pin's format as the framework gave it
  // Buffers before the pin: the pin closes (and hands every buffer back) first.
  std::vector<std::unique_ptr<client::Buffer>> buffers;
  client::Pin pin;
  std::unique_ptr<FrameWriter> writer;
  std::filesystem::path snapshot;
  // --timestamps: one line per frame in the file, with the driver's time and drop count.
  std::unique_ptr<OutputFile> times;

  // Written by the channel's thread, read by the main thread.
  std::atomic<uint64_t> frames{0};
  // The driver's drop count as the last frame written carried it: the frames it numbered
  // from the start up to that frame and did not deliver.
  std::atomic<int64_t> dropped{0};
  // Of those, the ones that fell while this program held every buffer of the pin (writing
  // frames out): frames the host did not read in time.
  std::atomic<int64_t> not_read{0};
  // Picture numbers after which the pin was found without a buffer, not yet matched to the
  // frame that follows the gap (channel's thread only).
  std::deque<int64_t> dry_after;
  int64_t previous_drops = 0;
  std::atomic<bool> done{false};
  int64_t first_time = 0;  // platform time of the first and the last frame
  std::atomic<int64_t> last_time{0};
  int64_t last_picture = 0;
  // Main thread only: the dropped-frames property as last read while the channel streams.
  int64_t live_dropped = 0;
  // The simulated board's count of frames it overwrote waiting for the bus (a real board
  // keeps none the driver could read): at the start, read by the channel's thread when its
  // stream ends (what is lost after the last frame is not the capture's), and the difference.
  uint64_t board_dropped_before = 0;
  std::function<uint64_t()> board_count;
  std::atomic<uint64_t> board_dropped_end{0};
  uint64_t board_dropped = 0;
  uint64_t bytes = 0;
  std::mutex last_lock;             // guards last_frame while the mosaic reads it
  std::vector<uint8_t> last_frame;  // for the contact sheet and the mosaic
  uint64_t last_serial = 0;         // guarded by last_lock; the number of last_frame, from 1
  bool snapshot_written = false;
  std::string error;
  std::unique_ptr<hosted::Thread> thread;
};

// Turns SIGINT and SIGTERM into a request to stop for as long as it lives.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted.store(false);
    g_signal.store(0);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_int_);
    sigaction(SIGTERM, &action, &previous_term_);
  }
  ~InterruptGuard() {
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

std::string ChannelSuffix(const std::filesystem::path& path, uint32_t channel) {
  return path.stem().string() + "-ch" + std::to_string(channel + 1);
}

// The file of one channel: PATH as given for one channel, PATH-chN.ext for several, chN.ext
// inside PATH when PATH is a folder; standard output and devices as given.
std::filesystem::path ChannelPath(const std::filesystem::path& path, uint32_t channel,
                                  bool several, const char* extension) {
  if (TargetOf(path) != Target::File) return path;
  std::error_code code;
  if (std::filesystem::is_directory(path, code) ||
      (!path.empty() && path.string().back() == '/')) {
    return path / ("ch" + std::to_string(channel + 1) + extension);
  }
  std::filesystem::path file = path;
  if (!file.has_extension()) file += extension;
  if (!several) return file;
  return file.parent_path() / (ChannelSuffix(file, channel) + file.extension().string());
}

bool FolderWritable(const std::filesystem::path& file, std::string* error) {
  if (TargetOf(file) != Target::File) return true;
  std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::error_code code;
  if (!std::filesystem::is_directory(folder, code)) {
    *error = "cannot write " + file.string() + ": there is no folder " + folder.string();
    return false;
  }
  if (access(folder.c_str(), W_OK) != 0) {
    *error = "cannot write " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string SizeList(const std::vector<RangeInfo>& ranges) {
  std::string out;
  for (const RangeInfo& range : ranges) {
    std::string size = std::to_string(range.width) + "x" + std::to_string(range.height);
    if (out.find(size) == std::string::npos) out += (out.empty() ? "" : " ") + size;
  }
  return out;
}

std::string RateList(bool pal) {
  return pal ? "25 12.5 8.33 5" : "30 15 10 6 (29.97 14.985 9.99 5.994)";
}

// Chooses the channel's range and rate from the options. False with `error` set.
bool Negotiate(ChannelRun& run, const Options& options, PixelFormat format, std::string* error) {
  std::vector<std::vector<uint8_t>> raw;
  NTSTATUS status = run.filter.DataRanges(0, &raw);
  if (!NT_SUCCESS(status)) {
    *error = "channel " + std::to_string(run.channel + 1) +
             ": the capture pin's formats could not be read (" + StatusText(status) + ")";
    return false;
  }
  std::vector<RangeInfo> ranges;
  for (size_t i = 0; i < raw.size(); i++) {
    if (std::optional<RangeInfo> info = ReadRange(i, raw[i])) ranges.push_back(*info);
  }
  if (ranges.empty()) {
    *error = "channel " + std::to_string(run.channel + 1) + " offers no video format";
    return false;
  }
  const bool pal = ranges[0].pal;
  const char* standard = pal ? "PAL" : "NTSC";
  // The largest size unless one is asked for; it must be one this standard offers.
  uint32_t width = 0, height = 0;
  if (options.size) {
    std::tie(width, height) = *options.size;
    bool offered = false;
    for (const RangeInfo& range : ranges) {
      offered = offered || (range.width == width && range.height == height);
    }
    if (!offered) {
      *error = "channel " + std::to_string(run.channel + 1) + " is " + standard + " and has no " +
               std::to_string(width) + "x" + std::to_string(height) + " (sizes: " +
               SizeList(ranges) + ")";
      return false;
    }
  } else if (options.smallest_size) {
    width = height = UINT32_MAX;
    for (const RangeInfo& range : ranges) {
      if (uint64_t(range.width) * range.height < uint64_t(width) * height) {
        width = range.width;
        height = range.height;
      }
    }
  } else {
    for (const RangeInfo& range : ranges) {
      if (uint64_t(range.width) * range.height > uint64_t(width) * height) {
        width = range.width;
        height = range.height;
      }
    }
  }
  const RangeInfo* chosen = nullptr;
  for (const RangeInfo& range : ranges) {
    if (range.format == format && range.width == width && range.height == height) {
      chosen = &range;
    }
  }
  if (chosen == nullptr) {
    std::string formats;
    for (const RangeInfo& range : ranges) {
      if (range.width == width && range.height == height) {
        formats += (formats.empty() ? "" : " ") + std::string(FormatName(range.format));
      }
    }
    *error = "channel " + std::to_string(run.channel + 1) + " has no " + FormatName(format) +
             " at " + std::to_string(width) + "x" + std::to_string(height) + " (formats: " +
             formats + ")";
    return false;
  }
  run.range = *chosen;
  if (options.rate_text.empty()) {
    run.rate = RatesOf(pal)[0];
  } else if (std::optional<Rate> rate = ParseRate(options.rate_text, pal)) {
    run.rate = *rate;
  } else {
    *error = "channel " + std::to_string(run.channel + 1) + " is " + standard +
             ": no rate '" + options.rate_text + "' (rates: " + RateList(pal) + ")";
    return false;
  }
  return true;
}

// Asks the pin for the chosen range at the chosen interval and creates the pin.
bool CreatePin(ChannelRun& run, std::string* error) {
  const std::string channel = "channel " + std::to_string(run.channel + 1);
  NTSTATUS status = run.filter.Intersect(0, run.range.bytes, &run.format);
  if (!NT_SUCCESS(status) || run.format.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
    *error = channel + ": the driver offered no format for " + FormatName(run.range.format) +
             " " + std::to_string(run.range.width) + "x" + std::to_string(run.range.height) +
             " (" + StatusText(status) + ")";
    return false;
  }
  KS_DATAFORMAT_VIDEOINFOHEADER video;
  std::memcpy(&video, run.format.data(), sizeof(video));
  std::optional<PixelFormat> got = FormatOfBitmap(video.VideoInfoHeader.bmiHeader);
  if (!got || *got != run.range.format ||
      uint32_t(video.VideoInfoHeader.bmiHeader.biWidth) != run.range.width) {
    *error = channel + ": the driver offered another format than the one asked for";
    return false;
  }
  video.VideoInfoHeader.AvgTimePerFrame = run.rate.interval;
  std::memcpy(run.format.data(), &video, sizeof(video));
  status = run.filter.CreatePin(0, run.format, &run.pin);
  if (!NT_SUCCESS(status)) {
    *error = channel + ": the capture pin could not be created (" + StatusText(status) +
             (status == STATUS_UNSUCCESSFUL ? ": is the channel in use?" : "") + ")";
    return false;
  }
  run.info.format = run.range.format;
  run.info.width = run.range.width;
  run.info.height = uint32_t(std::abs(video.VideoInfoHeader.bmiHeader.biHeight));
  run.info.top_down = video.VideoInfoHeader.bmiHeader.biHeight < 0;
  run.info.rate = run.rate;
  ULONG frame_bytes = std::max<ULONG>(video.VideoInfoHeader.bmiHeader.biSizeImage,
                                      run.range.image_bytes);
  for (size_t i = 0; i < kBuffersPerPin; i++) {
    run.buffers.push_back(std::make_unique<client::Buffer>(frame_bytes));
  }
  return true;
}

// The body of a channel's thread: keeps every buffer queued, takes frames in the order they
// come back, writes them, and stops at the count, the deadline, Ctrl-C or an error.
void Stream(ChannelRun& run, std::optional<uint64_t> count, std::optional<int64_t> deadline,
            bool replace, int64_t slow_writes, const std::atomic<bool>& stop) {
  const std::string channel = "channel " + std::to_string(run.channel + 1);
  size_t next = 0;
  int64_t last_progress = hosted::Now();
  while (run.error.empty()) {
    if (g_interrupted.load() || stop.load()) break;
    if (deadline && hosted::Now() >= *deadline) break;
    client::Buffer& buffer = *run.buffers[next];
    NTSTATUS status = run.pin.Wait(buffer, 100 * kMillisecond);
    if (status == STATUS_TIMEOUT) {
      // A board that stopped sending would otherwise keep a --count capture waiting forever.
      if (hosted::Now() - last_progress >= kStallLimit) {
        run.error = channel + ": no frame for " + std::to_string(kStallLimit / kSecond) +
                    " s; the board does not answer";
        break;
      }
      continue;
    }
    last_progress = hosted::Now();
    if (!NT_SUCCESS(status) || !NT_SUCCESS(buffer.Status())) {
      run.error = channel + ": a buffer came back with " + StatusText(buffer.Status());
      if (std::string why = run.pin.TransportError(); !why.empty()) run.error += " (" + why + ")";
      break;
    }
    std::span<const uint8_t> frame = buffer.UsedData();
    const int64_t now = hosted::Now();
    if (PKS_FRAME_INFO info = buffer.FrameInfo()) {
      // The frames missing since the frame before this one went while the pin had no buffer
      // when the pin ran dry right after that frame.
      const int64_t gap = info->DropCount - run.previous_drops;
      bool dry = false;
      while (!run.dry_after.empty() && run.dry_after.front() <= run.last_picture) {
        dry = dry || run.dry_after.front() == run.last_picture;
        run.dry_after.pop_front();
      }
      if (dry && gap > 0) run.not_read.fetch_add(gap);
      run.previous_drops = info->DropCount;
      run.dropped.store(info->DropCount);
      run.last_picture = info->PictureNumber;
    }
    // The driver's presentation time and duration (100 ns units) where it set them: the
    // Matroska file places each frame at its time, and --timestamps lists it.
    FrameStamp stamp;
    if (PKSSTREAM_HEADER header = buffer.Header()) {
      if (header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) {
        stamp.time = header->PresentationTime.Time;
      }
      if (header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DURATIONVALID) {
        stamp.duration = header->Duration;
      }
    }
    // A frame counts once it is in the file, whole; one the file refused is not counted.
    if (run.writer && !run.writer->Write(frame, stamp, &run.error)) break;
    if (slow_writes > 0) hosted::Sleep(slow_writes);
    if (run.times) {
      // The presentation time, the picture number, the running count of frames the driver
      // dropped, and when the frame reached this program on the platform clock: the gaps a
      // player of a Y4M file cannot see, even those the driver never learns of (frames the
      // board had no bus time for).
      PKS_FRAME_INFO info = buffer.FrameInfo();
      std::string line = std::to_string(run.frames.load() + 1) + "\t";
      line += stamp.time ? std::to_string(*stamp.time) : std::string("-");
      line += "\t" + (info ? std::to_string(info->PictureNumber) : std::string("-"));
      line += "\t" + (info ? std::to_string(info->DropCount) : std::string("-"));
      line += "\t" + std::to_string(now - (run.frames.load() == 0 ? now : run.first_time)) + "\n";
      if (!run.times->Commit({{reinterpret_cast<const uint8_t*>(line.data()), line.size()}},
                             &run.error)) {
        break;
      }
    }
    if (run.frames.load() == 0) run.first_time = now;
    run.last_time.store(now);
    {
      std::lock_guard<std::mutex> hold(run.last_lock);
      run.last_frame.assign(frame.begin(), frame.end());
      run.last_serial++;
    }
    run.bytes += frame.size();
    uint64_t frames = run.frames.fetch_add(1) + 1;
    if (!run.snapshot.empty() && !run.snapshot_written) {
      Rgb rgb;
      if (!ToRgb(run.info.format, run.info.width, run.info.height, run.info.top_down, frame,
                 &rgb, &run.error) ||
          !WritePng(run.snapshot, rgb.width, rgb.height, 3, rgb.pixels, replace, &run.error)) {
        break;
      }
      run.snapshot_written = true;
    }
    if (count && frames >= *count) break;
    // Every buffer back in this program's hands: the pin has had none since the newest of them
    // came back, and the frames the driver finished meanwhile were dropped for want of one.
    bool all_back = true;
    int64_t newest = -1;
    for (const auto& held : run.buffers) {
      all_back = all_back && !held->Queued();
      if (PKS_FRAME_INFO info = held->FrameInfo(); info && !held->Queued()) {
        newest = std::max<int64_t>(newest, info->PictureNumber);
      }
    }
    if (all_back && newest >= 0) run.dry_after.push_back(newest);
    status = run.pin.Queue(buffer);
    if (status != STATUS_PENDING) {
      std::string why = run.pin.TransportError();
      run.error = channel + ": a buffer could not be queued (" + StatusText(status) +
                  (why.empty() ? "" : ": " + why) + ")";
      break;
    }
    next = (next + 1) % run.buffers.size();
  }
  if (run.board_count) run.board_dropped_end.store(run.board_count());
  run.done.store(true);
}

// The drops of one channel in a few words: the driver's count, with the part of it this
// program did not read in time, and what the simulated board overwrote before the bus took it.
std::string DropWords(int64_t dropped, int64_t not_read, uint64_t board) {
  std::string text = std::to_string(dropped) + " drop";
  if (not_read > 0) text += " (" + std::to_string(not_read) + " not read in time)";
  if (board > 0) text += " +" + std::to_string(board) + " sim bus";
  return text;
}

std::string ProgressLine(const std::vector<std::unique_ptr<ChannelRun>>& runs, int64_t start) {
  double seconds = double(hosted::Now() - start) / kSecond;
  char text[256];
  std::string line;
  std::snprintf(text, sizeof(text), "%6.1fs", seconds);
  line = text;
  for (const auto& run : runs) {
    uint64_t frames = run->frames.load();
    // A finished channel's rate is over the time it streamed, not the time since.
    double streamed = run->done.load() && frames > 0
                          ? double(run->last_time.load() - start) / kSecond : seconds;
    double fps = streamed > 0 ? double(frames) / streamed : 0;
    // While frames are being lost the driver's count grows before the next frame shows it.
    const int64_t dropped = run->done.load() ? run->dropped.load()
                                             : std::max(run->dropped.load(), run->live_dropped);
    std::snprintf(text, sizeof(text), "  ch%u %5llu fr %5.2f fps ", run->channel + 1,
                  static_cast<unsigned long long>(frames), fps);
    line += text + DropWords(dropped, run->not_read.load(), run->board_dropped);
  }
  return line;
}

}  // namespace

int RunCapture(Session& session, const Options& options_in) {
  Options options = options_in;
  const bool demo = options.command.empty();
  const bool stats = options.command == "stats";
  const uint32_t board = options.board;
  if (demo) {
    options.channels = {0, 1, 2, 3};
    if (!options.count && !options.duration) options.duration = 3;
    // Four channels at full size need more than the bus carries; at the small size each
    // channel gets its full rate.
    options.smallest_size = true;
    std::filesystem::path folder = session.Root() / "captures";
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (options.output.empty()) options.output = folder / "";
    if (options.contact_sheet.empty()) options.contact_sheet = folder / "contact-sheet.png";
  }
  // A mosaic is of the whole board unless channels are named.
  if (options.channels.empty() && !options.mosaic.empty()) options.channels = {0, 1, 2, 3};
  if (options.channels.empty()) options.channels = stats ? std::vector<uint32_t>{0, 1, 2, 3}
                                                         : std::vector<uint32_t>{0};
  if (stats) {
    if (!options.count && !options.duration) options.duration = 2;
    if (!options.output.empty() || !options.snapshot.empty() || !options.contact_sheet.empty() ||
        !options.mosaic.empty()) {
      return Error("stats writes no files (use capture)", kExitUsage);
    }
  }
  const bool several = options.channels.size() > 1;
  const PixelFormat format = options.format.value_or(PixelFormat::UYVY);
  const bool snapshot_only = !options.snapshot.empty() && options.output.empty() &&
                             !options.count && !options.duration;
  if (snapshot_only) options.count = 1;
  if (!options.count && !options.duration) options.duration = 5;
  if (!stats && !demo && options.output.empty() && options.snapshot.empty() &&
      options.contact_sheet.empty() && options.mosaic.empty()) {
    return Error("capture needs somewhere to put the frames: --output PATH, --snapshot "
                 "PATH.png, --contact-sheet PATH.png or --mosaic PATH (or use stats)",
                 kExitUsage);
  }

  // Everything that can be checked before a pin runs is checked first: the containers, the
  // folders, each channel's format.
  Container container = Container::Y4M;
  std::string error;
  // The extension a name without one gets: --container's, else the format's own.
  const std::string extension =
      options.container.empty() ? DefaultExtension(format) : "." + options.container;
  if (!options.output.empty()) {
    std::filesystem::path probe = options.output;
    std::error_code code;
    if (!options.container.empty() && probe.has_extension() &&
        !std::filesystem::is_directory(probe, code) && probe.string().back() != '/') {
      std::string named = probe.extension().string();
      for (char& c : named) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (named != extension) {
        return Error(probe.string() + " is a " + named + " file but --container asks for " +
                         extension,
                     kExitUsage);
      }
    }
    if (TargetOf(probe) != Target::File) {
      // Standard output and devices take one stream, in the format's own container.
      if (several) {
        return Error(std::string(probe == "-" ? "standard output" : probe.string()) +
                         " takes one channel; give -c with one channel or a file name",
                     kExitUsage);
      }
      if (options.json && WritesStandardOutput(probe)) {
        return Error("--json and -o - both want standard output; use one of them", kExitUsage);
      }
      if (!options.container.empty()) probe = "x" + extension;
    } else if (std::filesystem::is_directory(probe, code) || probe.string().back() == '/') {
      probe = probe / ("x" + extension);
    } else if (!probe.has_extension()) {
      probe += extension;
    }
    if (!ChooseContainer(probe, format, &container, &error)) return Error(error, kExitUsage);
  }
  // The mosaic is Y4M or Matroska by its extension; standard output and devices take Y4M.
  Container mosaic_container = Container::Y4M;
  if (!options.mosaic.empty()) {
    const std::filesystem::path& mosaic = options.mosaic;
    if (TargetOf(mosaic) == Target::File) {
      std::string named = mosaic.extension().string();
      for (char& c : named) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (named == ".mkv") {
        mosaic_container = Container::Matroska;
      } else if (named != ".y4m") {
        return Error(mosaic.string() + ": a mosaic is a .y4m or .mkv file", kExitUsage);
      }
      if (!FolderWritable(mosaic, &error)) return Error(error);
    } else if (WritesStandardOutput(mosaic) &&
               (options.json ||
                (!options.output.empty() && WritesStandardOutput(options.output)))) {
      return Error(std::string("--mosaic ") + mosaic.string() + " and " +
                       (options.json ? "--json" : "-o -") +
                       " both want standard output; use one of them",
                   kExitUsage);
    }
    if (std::string refusal = CheckReplace(mosaic, options.yes); !refusal.empty()) {
      return Error(refusal, kExitUsage);
    }
  }
  for (const std::filesystem::path& png : {options.snapshot, options.contact_sheet}) {
    if (png.empty()) continue;
    if (png.extension() != ".png") {
      return Error(png.string() + ": snapshots and contact sheets are PNG files (.png)",
                   kExitUsage);
    }
    if (!FolderWritable(png, &error)) return Error(error);
  }

  // Nothing already there is replaced without -y; this is checked for every file before any
  // pin runs or any file is created.
  auto output_path = [&](uint32_t channel) {
    std::filesystem::path path = ChannelPath(options.output, channel, several,
                                             extension.c_str());
    if (container == Container::PngSequence && TargetOf(path) == Target::File &&
        path.extension() != ".png") {
      path.replace_extension(".png");
    }
    return path;
  };
  auto snapshot_path = [&](uint32_t channel) {
    return several ? options.snapshot.parent_path() /
                         (ChannelSuffix(options.snapshot, channel) + ".png")
                   : options.snapshot;
  };
  for (uint32_t channel : options.channels) {
    std::vector<std::filesystem::path> files;
    if (!options.output.empty()) {
      std::filesystem::path path = output_path(channel);
      files.push_back(container == Container::PngSequence && TargetOf(path) == Target::File
                          ? PngSequenceFile(path, 1) : path);
    }
    if (!options.snapshot.empty()) files.push_back(snapshot_path(channel));
    if (!options.timestamps.empty()) {
      files.push_back(ChannelPath(options.timestamps, channel, several, ".txt"));
    }
    if (!options.contact_sheet.empty()) files.push_back(options.contact_sheet);
    for (const std::filesystem::path& file : files) {
      if (std::string refusal = CheckReplace(file, options.yes); !refusal.empty()) {
        return Error(refusal, kExitUsage);
      }
    }
  }

  // From the first file opened to the last one finished, Ctrl-C and SIGTERM only ask the
  // capture to stop, so every file ends on a whole frame.
  InterruptGuard interrupts;
  std::vector<std::unique_ptr<ChannelRun>> runs;
  for (uint32_t channel : options.channels) {
    auto run = std::make_unique<ChannelRun>();
    run->channel = channel;
    if (!session.OpenFilter(board, channel, &run->filter, &error)) return Error(error);
    if (!Negotiate(*run, options, format, &error)) return Error(error, kExitUsage);
    runs.push_back(std::move(run));
  }
  for (auto& run : runs) {
    if (!CreatePin(*run, &error)) return Error(error);
    if (!options.output.empty()) {
      std::filesystem::path path = output_path(run->channel);
      if (!FolderWritable(path, &error)) return Error(error);
      run->writer = OpenWriter(path, container, run->info, options.yes, &error);
      if (!run->writer) return Error(error);
    }
    if (!options.snapshot.empty()) run->snapshot = snapshot_path(run->channel);
    if (!options.timestamps.empty()) {
      std::filesystem::path path = ChannelPath(options.timestamps, run->channel, several, ".txt");
      if (!FolderWritable(path, &error)) return Error(error);
      run->times = std::make_unique<OutputFile>();
      static const char kHeading[] = "# frame\tpts_100ns\tpicture\tdropped\tarrival_100ns\n";
      if (!run->times->Open(path, options.yes, &error) ||
          !run->times->Commit({{reinterpret_cast<const uint8_t*>(kHeading), sizeof(kHeading) - 1}},
                              &error)) {
        return Error(error);
      }
    }
  }

  // The mosaic: cells as large as the largest channel's frames, at the fastest channel's rate.
  std::unique_ptr<FrameWriter> mosaic_writer;
  std::unique_ptr<Mosaic> mosaic;
  Rate mosaic_rate{};
  if (!options.mosaic.empty()) {
    uint32_t cell_width = 0, cell_height = 0;
    mosaic_rate = runs[0]->rate;
    for (auto& run : runs) {
      cell_width = std::max(cell_width, run->info.width);
      cell_height = std::max(cell_height, run->info.height);
      if (run->rate.interval < mosaic_rate.interval) mosaic_rate = run->rate;
    }
    mosaic = std::make_unique<Mosaic>(cell_width, cell_height);
    StreamInfo info{PixelFormat::YV16, mosaic->Width(), mosaic->Height(), false, mosaic_rate};
    mosaic_writer = OpenWriter(options.mosaic, mosaic_container, info, options.yes, &error);
    if (!mosaic_writer) return Error(error);
  }

  // Buffers go on the pins while they pause, so the first frame already finds one.
  for (auto& run : runs) {
    NTSTATUS status = run->pin.SetState(KSSTATE_PAUSE);
    for (size_t i = 0; NT_SUCCESS(status) && i < run->buffers.size(); i++) {
      NTSTATUS queued = run->pin.Queue(*run->buffers[i]);
      if (queued != STATUS_PENDING) status = queued;
    }
    if (NT_SUCCESS(status)) status = run->pin.SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
      return Error("channel " + std::to_string(run->channel + 1) + " did not start streaming (" +
                   StatusText(status) + ")");
    }
  }

  // The simulated board counts the captures it overwrote before the bus could carry them;
  // the driver never sees those, so its drop count cannot include them.
  auto board_drops = [&](uint32_t channel) {
    return session.BoardDrops(board, channel);
  };
  for (auto& run : runs) {
    run->board_dropped_before = board_drops(run->channel);
    run->board_count = [&session, board, channel = run->channel] {
      return session.BoardDrops(board, channel);
    };
  }


  const int64_t start = hosted::Now();
  std::optional<int64_t> deadline;
  if (options.duration) deadline = start + int64_t(*options.duration * kSecond);
  std::atomic<bool> stop{false};
  // A slow disk or reader, made reproducible for tests: Z4817_SLOW_WRITES=S makes every frame
  // take S seconds more to write, on the platform clock, so frames go unread as they would.
  int64_t slow_writes = 0;
  if (const char* slow = std::getenv("Z4817_SLOW_WRITES")) {
    slow_writes = std::max<int64_t>(0, int64_t(std::strtod(slow, nullptr) * kSecond));
  }
  for (auto& run : runs) {
    ChannelRun* self = run.get();
    run->thread = std::make_unique<hosted::Thread>(
        "z4817 channel " + std::to_string(run->channel + 1),
        [self, &options, deadline, slow_writes, &stop] {
          Stream(*self, options.count, deadline, options.yes, slow_writes, stop);
        });
  }
  // The mosaic's clock: a frame each interval of its rate from the start, the first once any
  // channel has delivered one. Each cell shows the newest frame its channel has delivered by
  // then: a slower channel's frame, or the last one before a drop, stays until the next comes;
  // a channel without a frame yet is black. Matroska places each mosaic frame at its tick.
  std::string mosaic_error;
  std::unique_ptr<hosted::Thread> mosaic_thread;
  if (mosaic) {
    mosaic_thread = std::make_unique<hosted::Thread>("z4817 mosaic", [&] {
      std::vector<uint64_t> placed(runs.size(), 0);
      std::vector<uint8_t> frame;
      for (int64_t tick = 1;; tick++) {
        const int64_t due = start + tick * mosaic_rate.interval;
        if (hosted::Now() < due) hosted::Sleep(due - hosted::Now());
        bool all_done = true, any = false;
        for (auto& run : runs) all_done = all_done && run->done.load();
        if (all_done) break;
        for (size_t k = 0; k < runs.size() && mosaic_error.empty(); k++) {
          ChannelRun& run = *runs[k];
          {
            std::lock_guard<std::mutex> hold(run.last_lock);
            if (run.last_serial == placed[k]) {
              any = any || placed[k] > 0;
              continue;
            }
            frame = run.last_frame;
            placed[k] = run.last_serial;
          }
          any = true;
          if (!mosaic->Place(run.channel, run.info.format, run.info.width, run.info.height,
                             run.info.top_down, frame, &mosaic_error)) {
            mosaic_error = "mosaic: channel " + std::to_string(run.channel + 1) + ": " +
                           mosaic_error;
          }
        }
        if (!mosaic_error.empty()) break;
        if (!any) continue;
        FrameStamp stamp;
        stamp.time = int64_t(mosaic_writer->Frames()) * mosaic_rate.interval;
        stamp.duration = mosaic_rate.interval;
        if (!mosaic_writer->Write(mosaic->Frame(), stamp, &mosaic_error)) break;
      }
    });
  }
  // On a terminal one line redrawn in place; elsewhere (a log, a pipe) a plain line each
  // second, as v4l2-ctl prints its streaming status.
  const bool on_terminal = isatty(STDERR_FILENO) != 0;
  const bool show_progress = options.progress && !options.json;
  int64_t next_status = start + kSecond;
  int64_t next_draw = start;
  // The live figures: the driver's count from its property, the simulated board's own.
  auto refresh = [&] {
    for (auto& run : runs) {
      if (run->done.load()) continue;
      KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
      if (NT_SUCCESS(run->filter.Get(PROPSETID_VIDCAP_DROPPEDFRAMES,
                                     KSPROPERTY_DROPPEDFRAMES_CURRENT, &dropped))) {
        run->live_dropped = dropped.DropCount;
      }
      run->board_dropped = board_drops(run->channel) - run->board_dropped_before;
    }
  };
  for (;;) {
    bool all_done = true;
    for (auto& run : runs) all_done = all_done && run->done.load();
    if (all_done) break;
    int64_t pause = 250 * kMillisecond;
    if (deadline) pause = std::max<int64_t>(kMillisecond, std::min(pause, *deadline - hosted::Now()));
    if (show_progress && !on_terminal) {
      pause = std::max<int64_t>(kMillisecond, std::min(pause, next_status - hosted::Now()));
    }
    hosted::Sleep(pause);
    if (g_interrupted.load()) stop.store(true);
    if (!show_progress) continue;
    if (on_terminal && hosted::Now() >= next_draw) {
      // Past the deadline the loop looks often for the channels' end; the line is redrawn at
      // its usual pace.
      next_draw = hosted::Now() + 250 * kMillisecond;
      refresh();
      std::fprintf(stderr, "\r%s ", ProgressLine(runs, start).c_str());
    } else if (hosted::Now() >= next_status) {
      refresh();
      std::fprintf(stderr, "%s\n", ProgressLine(runs, start).c_str());
      next_status += kSecond;
    }
  }
  if (show_progress && on_terminal) {
    std::fprintf(stderr, "\r%s\n", ProgressLine(runs, start).c_str());
  }
  for (auto& run : runs) run->thread->Join();
  if (mosaic_thread) mosaic_thread->Join();
  const int64_t elapsed = hosted::Now() - start;

  // With the frames on standard output, the summary goes with the messages.
  const bool on_stdout = (!options.output.empty() && WritesStandardOutput(options.output)) ||
                         (!options.mosaic.empty() && WritesStandardOutput(options.mosaic));
  FILE* report = on_stdout ? stderr : stdout;
  // Down: each pin stops and hands back the buffers still queued; the files are finished.
  int code = kExitOk;
  Json channels = Json::array();
  for (auto& run : runs) {
    // Frames the driver drops after the last one written are not the capture's: the count is
    // the one the last frame carried. Without a frame, the property says what was lost.
    if (run->frames.load() == 0) {
      KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
      if (NT_SUCCESS(run->filter.Get(PROPSETID_VIDCAP_DROPPEDFRAMES,
                                     KSPROPERTY_DROPPEDFRAMES_CURRENT, &dropped))) {
        run->dropped.store(dropped.DropCount);
      }
    }
    run->board_dropped = run->board_dropped_end.load() - run->board_dropped_before;
    // stats: the input's video status as the decoder reports it.
    KSPROPERTY_VIDEODECODER_S standard{};
    KSPROPERTY_VIDEODECODER_STATUS_S video{};
    bool video_read = false;
    if (stats) {
      NTSTATUS got = run->filter.Get(PROPSETID_VIDCAP_VIDEODECODER,
                                     KSPROPERTY_VIDEODECODER_STANDARD, &standard);
      if (NT_SUCCESS(got)) {
        got = run->filter.Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS,
                              &video);
      }
      video_read = NT_SUCCESS(got);
      if (!video_read && run->error.empty()) {
        run->error = "channel " + std::to_string(run->channel + 1) +
                     ": the video status could not be read (" + StatusText(got) + ")";
      }
    }
    const char* standard_name =
        (standard.Value & KS_AnalogVideo_PAL_Mask) != 0 ? "PAL" : "NTSC";
    run->pin.Close();
    if (run->writer) {
      std::string finish_error;
      if (!run->writer->Finish(&finish_error) && run->error.empty()) run->error = finish_error;
    }
    if (run->times) {
      std::string finish_error;
      if (!run->times->Close(run->frames.load() > 0, &finish_error) && run->error.empty()) {
        run->error = finish_error;
      }
    }
    if (!run->error.empty()) {
      Error(run->error);
      code = kExitFailed;
    }
    uint64_t frames = run->frames.load();
    const int64_t last_time = run->last_time.load();
    double measured = frames > 1 && last_time > run->first_time
                          ? double(frames - 1) * kSecond / double(last_time - run->first_time)
                          : 0;
    Json item = {{"channel", run->channel + 1},
                 {"format", FormatName(run->info.format)},
                 {"width", run->info.width},
                 {"height", run->info.height},
                 {"fps", Fps(run->rate)},
                 {"frame_interval_100ns", run->rate.interval},
                 {"frames", frames},
                 {"measured_fps", measured},
                 {"dropped", int64_t(run->dropped.load())},
                 {"simulated_board_dropped", run->board_dropped},
                 {"dropped_not_read_in_time", int64_t(run->not_read.load())},
                 {"last_picture_number", run->last_picture},
                 {"bytes", run->bytes}};
    if (run->writer && run->writer->Kept()) item["file"] = run->writer->Path().string();
    if (run->snapshot_written) item["snapshot"] = run->snapshot.string();
    if (run->times && !run->times->Removed()) item["timestamps"] = run->times->Path().string();
    if (video_read) {
      item["standard"] = standard_name;
      item["lines"] = uint64_t(video.NumberOfLines);
      item["signal_locked"] = video.SignalLocked != 0;
    }
    if (!run->error.empty()) item["error"] = run->error;
    channels.push_back(item);
    if (!options.json) {
      std::fprintf(report,
                   "channel %u: %llu frames %s %ux%u at %s fps (measured %.2f), %lld dropped",
                  run->channel + 1, static_cast<unsigned long long>(frames),
                  FormatName(run->info.format), run->info.width, run->info.height,
                  RateText(run->rate).c_str(), measured,
                  static_cast<long long>(run->dropped.load()));
      // The driver's count in two parts: what went while this program held every buffer (not
      // read in time), and what went with a buffer waiting (lost in the stream: a stream that
      // stalled, whose frames the driver numbers as missed, or frames that did not fit the pin).
      const int64_t not_read = run->not_read.load();
      const int64_t lost = run->dropped.load() - not_read;
      if (not_read > 0 && lost > 0) {
        std::fprintf(report, " (%lld not read in time, %lld lost in the stream)",
                     static_cast<long long>(not_read), static_cast<long long>(lost));
      } else if (not_read > 0) {
        std::fprintf(report, " (not read in time)");
      } else if (lost > 0) {
        std::fprintf(report, " (lost in the stream)");
      }
      if (run->board_dropped > 0) {
        std::fprintf(report, "; the simulated board overwrote %llu more waiting for the bus",
                    static_cast<unsigned long long>(run->board_dropped));
      }
      if (run->writer && run->writer->Kept()) {
        std::fprintf(report, " -> %s",
                     run->writer->Path() == "-" ? "standard output" : run->writer->Path().c_str());
      } else if (run->writer) {
        std::fprintf(report, " (no file left: it took no frame)");
      }
      std::fprintf(report, "\n");
      if (video_read) {
        std::fprintf(report, "  video status: %s, %u lines, %s\n", standard_name,
                     unsigned(video.NumberOfLines),
                     video.SignalLocked != 0 ? "signal locked" : "no signal lock reported");
      }
      if (run->snapshot_written) std::fprintf(report, "  snapshot %s\n", run->snapshot.c_str());
    }
    if (frames == 0 && run->error.empty()) {
      Error("channel " + std::to_string(run->channel + 1) + " delivered no frame");
      code = kExitFailed;
    }
  }
  std::string sheet;
  if (!options.contact_sheet.empty()) {
    std::vector<Rgb> cells(kSheetChannels);
    for (auto& run : runs) {
      if (run->last_frame.empty() || run->channel >= kSheetChannels) continue;
      std::string convert_error;
      if (!ToRgb(run->info.format, run->info.width, run->info.height, run->info.top_down,
                 run->last_frame, &cells[run->channel], &convert_error)) {
        cells[run->channel] = Rgb{};
      }
    }
    Rgb picture = ContactSheet(cells, 2);
    if (WritePng(options.contact_sheet, picture.width, picture.height, 3, picture.pixels,
                 options.yes, &error)) {
      sheet = options.contact_sheet.string();
    } else {
      Error(error);
      code = kExitFailed;
    }
  }
  std::string mosaic_file;
  if (mosaic_writer) {
    std::string finish_error;
    if (!mosaic_writer->Finish(&finish_error) && mosaic_error.empty()) mosaic_error = finish_error;
    if (!mosaic_error.empty()) {
      Error(mosaic_error);
      code = kExitFailed;
    }
    if (mosaic_writer->Kept()) mosaic_file = mosaic_writer->Path().string();
  }
  const bool interrupted = g_interrupted.load();
  if (options.json) {
    Json summary = {{"board", board},
                    {"seconds", double(elapsed) / kSecond},
                    {"interrupted", interrupted},
                    {"channels", channels}};
    if (!sheet.empty()) summary["contact_sheet"] = sheet;
    if (!mosaic_file.empty()) {
      summary["mosaic"] = mosaic_file;
      summary["mosaic_frames"] = mosaic_writer->Frames();
      summary["mosaic_width"] = mosaic->Width();
      summary["mosaic_height"] = mosaic->Height();
      summary["mosaic_fps"] = Fps(mosaic_rate);
    }
    PrintJson(summary);
  } else {
    std::fprintf(report, "%.1f s on board %u%s\n", double(elapsed) / kSecond, board,
                 !interrupted                   ? ""
                 : g_signal.load() == SIGTERM ? ", stopped by SIGTERM"
                                                : ", stopped by Ctrl-C");
    if (!sheet.empty()) std::fprintf(report, "contact sheet %s\n", sheet.c_str());
    if (!mosaic_file.empty()) {
      std::fprintf(report, "mosaic %s: %llu frames %ux%u at %s fps\n",
                   mosaic_file == "-" ? "standard output" : mosaic_file.c_str(),
                   static_cast<unsigned long long>(mosaic_writer->Frames()), mosaic->Width(),
                   mosaic->Height(), RateText(mosaic_rate).c_str());
    } else if (mosaic_writer) {
      std::fprintf(report, "mosaic: no file left (it took no frame)\n");
    }
    if (!runs.empty() && runs[0]->writer && code == kExitOk &&
        TargetOf(runs[0]->writer->Path()) == Target::File) {
      std::fprintf(report, "play: %s\n", runs[0]->writer->PlayHint().c_str());
    }
  }
  return code;
}

}  // namespace z4817::tool
