// The live view: the channels the view watches, the frames it keeps, and the HTTP server.
#include "web.h"

#include <httplib.h>
#include <sys/random.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "formats.h"
#include "hosted_kernel.h"
#include "image.h"
#include "ks_client.h"
#include "machine.h"
#include "output.h"
#include "sim/board.h"
#include "writers.h"

namespace z4817::tool {

namespace {

using Clock = std::chrono::steady_clock;
using JsonValue = nlohmann::json;

// KS times count 100 ns units, so one millisecond is 10,000 units. Stream's wait of 100 *
// kMillisecond is therefore 1,000,000 units, a tenth of a second.
constexpr int64_t kMillisecond = 10'000;           // 100 ns units
// All of them are queued on the pin at once, so the driver can fill up to four frames while Stream
// handles one.
constexpr size_t kViewBuffers = 4;                 // per view pin
// Passed to set_payload_max_length; a larger body is refused by the library with 413, and the
// error handler gives that status its sentence.
constexpr size_t kMaxBody = 4096;                  // a POST's JSON body
// A decimation's place in this table is its place in RatesOf(pal). OpenViewPin searches the table
// without a bound, so ch.decimation must always be one of these values; Handle checks that before
// SetStream.
constexpr uint32_t kDecimations[] = {1, 2, 3, 5};  // frames kept: one in N of the full rate
// A kept frame older than this is not shown: the page waits for the next one instead.
constexpr auto kFreshFor = std::chrono::milliseconds(250);
// Used only for frames compressed here; MJPG frames go out unchanged.
constexpr int kJpegQuality = 80;

// A refusal: the HTTP status and the sentence the page shows.
struct Refusal {
  int status;
  std::string message;
};

// Takes `mutex` without holding the simulation up while it waits for another thread's long
// operation (a pin being closed and reopened).
std::unique_lock<std::mutex> LockOutside(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  // The guard is in place before the lock is taken, so a wait for a channel whose pin is being
  // reopened happens outside the simulation. The guard ends at return, and the held lock moves out
  // to the caller.
  hosted::OutsideSimulation outside;
  lock.lock();
  return lock;
}

// Two lowercase hex digits per byte, high nibble first: 0xA5 gives "a5".
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; i++) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// 32 hex digits from the system's random source.
bool NewToken(std::string* token) {
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop runs until all 16
  // bytes are filled. It retries on EINTR and gives up on any other error, leaving errno for the
  // caller's message.
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += size_t(n);
  }
  *token = Hex(bytes, sizeof(bytes));
  return true;
}

// Compares without telling by its time how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
  // Only a length mismatch ends the comparison early. Otherwise every byte is visited and the
  // differences are ORed together, so the time taken does not depend on where the first mismatch
  // lies.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); i++) difference |= (unsigned char)(a[i] ^ b[i]);
  return difference == 0;
}

// A frame as JPEG: MJPG frames are JPEG already; YUV frames are compressed from their planes,
// RGB ones from top-down RGB.
bool EncodeJpeg(tjhandle handle, const StreamInfo& info, std::span<const uint8_t> frame,
                std::vector<uint8_t>* jpeg, std::string* error) {
  // MJPG bytes are copied as they come, and no encoder is used for them.
  if (info.format == PixelFormat::MJPG) {
    jpeg->assign(frame.begin(), frame.end());
    return true;
  }
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  int result = -1;
  // A pitch of 0 lets TurboJPEG take each row's length from the width and the pixel format; RGB
  // input is subsampled 4:2:0.
  if (info.format == PixelFormat::RGB24 || info.format == PixelFormat::RGB32) {
    Rgb rgb;
    if (!ToRgb(info.format, info.width, info.height, info.top_down, frame, &rgb, error)) {
      return false;
    }
    result = tjCompress2(handle, rgb.pixels.data(), int(rgb.width), 0, int(rgb.height), TJPF_RGB,
                         &out, &out_size, TJSAMP_420, kJpegQuality, TJFLAG_FASTDCT);
  } else {
    Planar planar;
    if (!ToPlanar(info.format, info.width, info.height, frame, &planar)) {
      *error = "the frame is shorter than its format";
      return false;
    }
    const unsigned char* planes[3] = {planar.y.data(), planar.cb.data(), planar.cr.data()};
    // The Y plane's stride is the width and the chroma strides are left to TurboJPEG (nullptr).
    // Mono frames are compressed as grayscale, and the others as 4:2:2.
    result = tjCompressFromYUVPlanes(handle, planes, int(planar.width), nullptr,
                                     int(planar.height), planar.mono ? TJSAMP_GRAY : TJSAMP_422,
                                     &out, &out_size, kJpegQuality, TJFLAG_FASTDCT);
  }
  if (result != 0) {
    *error = std::string("JPEG: ") + tjGetErrorStr2(handle);
    // TurboJPEG may have allocated `out` before it failed, so the buffer is freed on this path as
    // well.
    if (out) tjFree(out);
    return false;
  }
  // The result is copied into the vector so that the TurboJPEG buffer can be freed at once.
  jpeg->assign(out, out + out_size);
  tjFree(out);
  return true;
}

// What a pin's KSDATAFORMAT says about its frames; nothing for a format the view cannot show.
std::optional<StreamInfo> InfoOfFormat(std::span<const uint8_t> format) {
  // A format too short to hold the video header is not read at all.
  if (format.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return std::nullopt;
  KS_DATAFORMAT_VIDEOINFOHEADER video;
  std::memcpy(&video, format.data(), sizeof(video));
  const KS_BITMAPINFOHEADER& bitmap = video.VideoInfoHeader.bmiHeader;
  std::optional<PixelFormat> pixels = FormatOfBitmap(bitmap);
  // A negative biHeight marks a top-down image, so the height is stored as its absolute value and
  // the sign becomes top_down: -480 gives height 480 with top_down true.
  if (!pixels || bitmap.biWidth <= 0 || bitmap.biHeight == 0) return std::nullopt;
  StreamInfo info{};
  info.format = *pixels;
  info.width = uint32_t(bitmap.biWidth);
  info.height = uint32_t(std::abs(bitmap.biHeight));
  info.top_down = bitmap.biHeight < 0;
  const int64_t interval = video.VideoInfoHeader.AvgTimePerFrame;
  // The rate is the fraction 10,000,000 / AvgTimePerFrame; with no interval it becomes 0/1, so no
  // division by zero follows. An interval of 333667 gives 10000000/333667, about 29.97 frames a
  // second.
  info.rate = Rate{uint32_t(interval > 0 ? 10'000'000 : 0), uint32_t(interval > 0 ? interval : 1),
                   interval};
  return info;
}

// One channel as the view sees it.
struct Channel {
  uint32_t board = 0;
  uint32_t channel = 0;  // 0..3

  // Changes of the view's pin, one at a time: opened, closed, reopened in another format.
  std::mutex op;
  client::Filter filter;       // the view's own filter; open while the board is
  client::Pin pin;
  std::vector<std::unique_ptr<client::Buffer>> buffers;
  std::unique_ptr<hosted::Thread> streamer;
  // Set before the streamer is joined. Stream checks it after every wait, so a stop is noticed
  // within one 100 ms wait.
  std::atomic<bool> stop_streaming{false};
  PixelFormat format = PixelFormat::UYVY;  // what the view asks for on its pin
  uint32_t width = 0, height = 0;          // 0: the standard's smallest size
  uint32_t decimation = 1;
  // SIZE_MAX means no place is saved. ClientStandardChanging saves a place, and LetGo restores the
  // size from it once and then clears it.
  size_t standard_place = SIZE_MAX;        // the size's place while a client sets the standard
  // Read once when the filter opens. When ranged[i] is false, the range of control i could not be
  // read, and SetControl refuses to set that control.
  ControlRange ranges[std::size(kControls)];
  bool ranged[std::size(kControls)] = {};

  // The frames, whoever's pin delivers them.
  std::mutex data;
  std::condition_variable arrived;         // a frame was kept
  // Raised when a client pin opens or a client's standard change begins, and lowered in LetGo.
  // While it is above zero, TakeBack does not open the view's pin.
  int client_pins = 0;                     // pins another program holds on the channel
  bool view_pin = false;
  StreamInfo info{};                       // the frames' format now
  // The decimation reported in the state. It follows the client's rate while a client's pin
  // supplies the frames, so it can differ from `decimation`.
  uint32_t shown_decimation = 1;
  uint64_t frame = 0;                      // the newest frame's number
  // Keeps frame numbers rising across pins: when a new pin restarts its picture numbers, Deliver
  // moves the base so that the next frame comes one after the last.
  int64_t picture_base = 0;                // frame = picture_base + the driver's picture number
  std::deque<Clock::time_point> arrivals;  // over the last second
  std::vector<uint8_t> raw;                // the newest frame kept for the page
  StreamInfo raw_info{};
  uint64_t raw_frame = 0;
  // The moment the kept frame arrived; Frame shows the frame only within kFreshFor of it.
  Clock::time_point raw_time{};
  std::vector<uint8_t> jpeg;
  // Set to 0 whenever the kept frame is dropped, so no old JPEG matches a new frame and Frame
  // encodes again.
  uint64_t jpeg_frame = 0;
  // Created by Frame on first use and reused for this channel's frames until the channel is
  // destroyed.
  tjhandle encoder = nullptr;
  std::unique_ptr<FrameWriter> recorder;
  StreamInfo recorder_info{};              // the format the recording was started in
  bool wanted = false;                     // the page (or a snapshot) asked for the next frame
  std::string recording;                   // "captures/NAME.mkv" while recording
  // The driver's drop count from the last state read. A failed query gives -1, which is never
  // stored here.
  int64_t dropped = 0;
  std::string error;                       // why the view has no picture of its own

  ~Channel() {
    if (encoder) tjDestroy(encoder);
  }
};

}  // namespace

struct LiveView::Impl {
  Impl(Session& s, const Options& o) : session(s), options(o) {}

  Session& session;
  const Options& options;
  std::string host;
  int port = 0;
  std::string token;
  httplib::Server server;
  std::thread listener;
  // LiveView::Start fills this with four channels per board in board order, which is why Find's
  // index board * 4 + channel picks the right one.
  std::vector<std::unique_ptr<Channel>> channels;  // board * 4 + channel
  // One serial per board, left at 0 when channel 0's filter could not give one.
  std::vector<uint32_t> serials;
  // Set once, by Stop. Requests and TakeBack check it, so no pin is opened while the view is going
  // away.
  std::atomic<bool> stopping{false};
  std::mutex stop_lock;
  // Guarded by stop_lock, so the destructor's Stop does nothing after an explicit Stop.
  bool stopped = false;

  // From a frame's completion to its JPEG, in milliseconds: reported with --verbose at the end.
  std::mutex latency_lock;
  std::vector<double> latencies;  // completion to JPEG (the wait for the page's request included)
  std::vector<double> encodings;  // the JPEG encoding alone

  Channel* Find(uint32_t board, uint32_t channel) {
    // The channel here counts from 0; requests count from 1 to 4, and ChannelOf converts them.
    if (board >= session.BoardCount() || channel > 3) return nullptr;
    return channels[size_t(board) * 4 + channel].get();
  }
  // Calls Session::Machine(), which the session supports only when it is not Served().
  bool Present(uint32_t board) { return session.Machine().SimBoard(board).Attached(); }
  std::string Gone(uint32_t board) { return "board " + std::to_string(board) + " was unplugged"; }

  // ---- frames -----------------------------------------------------------------------------

  // A frame of the channel from either pin: numbered, counted, recorded, and kept for the page
  // when it asked for the next frame (one copy a frame shown), never encoded here.
  void Deliver(Channel& ch, const KSSTREAM_HEADER& header, const KS_FRAME_INFO* frame_info,
               std::span<const uint8_t> bytes) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> hold(ch.data);
    // Without frame info, the number is one past the last. With frame info, base + PictureNumber
    // is used when it is higher; otherwise the pin has restarted, and the base is moved so that
    // this picture counts as frame + 1. For example, with frame 100, base 0 and a new pin's
    // picture 1, the candidate 1 is not above 100, so the base becomes 100 and the number stays
    // 101.
    uint64_t number = ch.frame + 1;
    if (frame_info != nullptr) {
      const int64_t candidate = ch.picture_base + frame_info->PictureNumber;
      if (candidate > int64_t(ch.frame)) {
        number = uint64_t(candidate);
      } else {
        ch.picture_base = int64_t(ch.frame) + 1 - frame_info->PictureNumber;
      }
    }
    ch.frame = number;
    ch.arrivals.push_back(now);
    // Arrivals older than one second are dropped, so the deque holds only the last second of
    // frames, from which ChannelState works out a rate.
    while (!ch.arrivals.empty() && now - ch.arrivals.front() > std::chrono::seconds(1)) {
      ch.arrivals.pop_front();
    }
    if (ch.recorder) {
      const StreamInfo& was = ch.recorder_info;
      // A recording keeps the format it was started in. A change of format, width or height ends
      // it with a reason the page shows, so one file never mixes two formats.
      if (was.format != ch.info.format || was.width != ch.info.width ||
          was.height != ch.info.height) {
        FinishRecording(ch, "recording stopped: the channel's format changed");
      } else {
        FrameStamp stamp;
        // Times go to the writer only when the header marks them valid; otherwise the stamp keeps
        // its defaults.
        if (header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) {
          stamp.time = header.PresentationTime.Time;
        }
        if (header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DURATIONVALID) {
          stamp.duration = header.Duration;
        }
        std::string why;
        if (!ch.recorder->Write(bytes, stamp, &why)) FinishRecording(ch, "recording stopped: " + why);
      }
    }
    // A frame is copied only when Frame or FreshFrame asked for one, and only once per ask:
    // clearing `wanted` stops later frames being copied until the next request.
    if (ch.wanted) {
      ch.raw.assign(bytes.begin(), bytes.end());
      ch.raw_info = ch.info;
      ch.raw_frame = number;
      ch.raw_time = now;
      ch.wanted = false;
      ch.arrived.notify_all();
    }
  }

  // Ends the channel's recording (data held); `why` is kept as the channel's error when the
  // recording did not end by request.
  void FinishRecording(Channel& ch, const std::string& why) {
    if (!ch.recorder) return;
    std::string failure;
    // A failure to finish takes precedence over `why`. Success with an empty `why`, as in Stop's
    // call, leaves the channel's error as it was.
    if (!ch.recorder->Finish(&failure)) ch.error = "recording failed: " + failure;
    else if (!why.empty()) ch.error = why;
    ch.recorder.reset();
    ch.recording.clear();
  }

  // The body of a view pin's thread: every buffer queued, frames taken in the order they come.
  void Stream(Channel* ch) {
    size_t next = 0;
    // Buffers are waited on in the order OpenViewPin queued them, and each one goes back to the
    // queue, so `next` cycles 0, 1, 2, 3, 0.
    while (!ch->stop_streaming.load()) {
      client::Buffer& buffer = *ch->buffers[next];
      NTSTATUS status = ch->pin.Wait(buffer, 100 * kMillisecond);
      // A timeout only gives the loop a chance to see stop_streaming.
      if (status == STATUS_TIMEOUT) continue;
      // A buffer that completes during a stop is neither delivered nor queued again.
      if (ch->stop_streaming.load()) break;
      // A failed or empty buffer is not delivered but is still queued again.
      if (NT_SUCCESS(buffer.Status()) && !buffer.UsedData().empty()) {
        Deliver(*ch, *buffer.Header(), buffer.FrameInfo(), buffer.UsedData());
      }
      // Any answer other than pending ends the thread. view_pin stays true, so TakeBack does not
      // reopen the pin until it has been closed.
      if (ch->pin.Queue(buffer) != STATUS_PENDING) {
        std::lock_guard<std::mutex> hold(ch->data);
        ch->error = "the view's pin stopped taking buffers";
        break;
      }
      next = (next + 1) % ch->buffers.size();
    }
  }

  // ---- the view's pin (op held) -------------------------------------------------------------

  // Opens the view's pin in the channel's chosen format. False with `refusal` set.
  bool OpenViewPin(Channel& ch, Refusal* refusal) {
    std::string error;
    std::vector<RangeInfo> ranges;
    if (!ch.filter.IsOpen()) {
      *refusal = {503, "channel " + std::to_string(ch.channel + 1) + " of board " +
                           std::to_string(ch.board) + " is not open"};
      return false;
    }
    if (!ReadRanges(ch.filter, &ranges, &error) || ranges.empty()) {
      *refusal = {409, error.empty() ? "the channel offers no video format" : error};
      return false;
    }
    // Only the first range's standard is used, both for the rate table and for the message.
    const bool pal = ranges[0].pal;
    uint32_t width = ch.width, height = ch.height;
    // Width 0 means the standard's smallest size: the range with the fewest pixels is taken, the
    // first of any equals. The 64-bit start of UINT32_MAX squared is above any real range, so
    // 320x240 and 640x480 give 320x240.
    if (width == 0) {
      width = height = UINT32_MAX;
      for (const RangeInfo& range : ranges) {
        if (uint64_t(range.width) * range.height < uint64_t(width) * height) {
          width = range.width;
          height = range.height;
        }
      }
    }
    const RangeInfo* chosen = nullptr;
    // When several ranges match the format and size, the last one is used.
    for (const RangeInfo& range : ranges) {
      if (range.format == ch.format && range.width == width && range.height == height) {
        chosen = &range;
      }
    }
    if (chosen == nullptr) {
      *refusal = {400, "channel " + std::to_string(ch.channel + 1) + " has no " +
                           FormatName(ch.format) + " at " + std::to_string(width) + "x" +
                           std::to_string(height) + " in " + (pal ? "PAL" : "NTSC")};
      return false;
    }
    size_t rate_index = 0;
    while (kDecimations[rate_index] != ch.decimation) rate_index++;
    const Rate rate = RatesOf(pal)[rate_index];
    std::vector<uint8_t> format;
    // The driver supplies the full format for the chosen range. Only its frame interval is then
    // replaced by the decimated rate before the pin is created.
    NTSTATUS status = ch.filter.Intersect(0, chosen->bytes, &format);
    if (!NT_SUCCESS(status) || format.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
      *refusal = {409, "the driver offered no format for " + std::string(FormatName(ch.format)) +
                           " " + std::to_string(width) + "x" + std::to_string(height) + " (" +
                           StatusText(status) + ")"};
      return false;
    }
    KS_DATAFORMAT_VIDEOINFOHEADER video;
    // The format is copied out and back with memcpy because its bytes need not be aligned for the
    // struct.
    std::memcpy(&video, format.data(), sizeof(video));
    video.VideoInfoHeader.AvgTimePerFrame = rate.interval;
    std::memcpy(format.data(), &video, sizeof(video));
    client::Pin pin;
    status = ch.filter.CreatePin(0, format, &pin);
    if (!NT_SUCCESS(status)) {
      *refusal = {409, "channel " + std::to_string(ch.channel + 1) + " of board " +
                           std::to_string(ch.board) + ": the capture pin could not be created (" +
                           StatusText(status) + ")"};
      return false;
    }
    // The frames are described from the format actually given to the pin, so the info matches what
    // the driver delivers; the rate is then replaced by the table's entry.
    std::optional<StreamInfo> info = InfoOfFormat(format);
    if (!info) {
      *refusal = {409, "the driver's format is not one the view can show"};
      return false;
    }
    info->rate = rate;
    // Each buffer holds the larger of the header's image size and the range's, so a format whose
    // biSizeImage is 0 still gets room.
    const ULONG frame_bytes =
        std::max<ULONG>(video.VideoInfoHeader.bmiHeader.biSizeImage, chosen->image_bytes);
    std::vector<std::unique_ptr<client::Buffer>> buffers;
    for (size_t i = 0; i < kViewBuffers; i++) {
      buffers.push_back(std::make_unique<client::Buffer>(frame_bytes));
    }
    // The pin is paused first, then every buffer is queued, then the pin runs, so buffers are
    // already waiting for the first frame. The first failure skips the remaining steps, and the
    // pin is closed.
    status = pin.SetState(KSSTATE_PAUSE);
    for (size_t i = 0; NT_SUCCESS(status) && i < buffers.size(); i++) {
      NTSTATUS queued = pin.Queue(*buffers[i]);
      if (queued != STATUS_PENDING) status = queued;
    }
    if (NT_SUCCESS(status)) status = pin.SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
      pin.Close();
      *refusal = {409, "channel " + std::to_string(ch.channel + 1) + " of board " +
                           std::to_string(ch.board) + " did not start streaming (" +
                           StatusText(status) + ")"};
      return false;
    }
    // Nothing on the channel changes until the pin is running, so every refusal above leaves the
    // old settings in place and no view pin open.
    ch.pin = std::move(pin);
    ch.buffers = std::move(buffers);
    ch.width = width;
    ch.height = height;
    {
      std::lock_guard<std::mutex> hold(ch.data);
      ch.info = *info;
      ch.shown_decimation = ch.decimation;
      ch.view_pin = true;
      ch.error.clear();
      // A frame of the pin before is not the channel's picture any more.
      ch.raw.clear();
      ch.jpeg_frame = 0;
    }
    // CloseViewPin leaves this set, so it is cleared before the new thread starts.
    ch.stop_streaming.store(false);
    // The thread gets the channel's address. CloseViewPin joins the thread before the channel's
    // pin or buffers change.
    Channel* raw = &ch;
    ch.streamer = std::make_unique<hosted::Thread>(
        "z4817 view b" + std::to_string(ch.board) + "c" + std::to_string(ch.channel + 1),
        [this, raw] { Stream(raw); });
    return true;
  }

  void CloseViewPin(Channel& ch) {
    // Called with op held. The streamer is stopped and joined before the pin closes, so Stream
    // never waits on a closed pin or on buffers that have been cleared.
    if (ch.streamer) {
      ch.stop_streaming.store(true);
      ch.streamer->Join();
      ch.streamer.reset();
    }
    ch.pin.Close();
    ch.buffers.clear();
    std::lock_guard<std::mutex> hold(ch.data);
    ch.view_pin = false;
  }

  // A command let go of the channel (its pin closed, or its standard change is done): one hold
  // fewer, the size it had before a standard change when `restore_size`, and the view takes the
  // channel back if nobody else holds it. The channel's operation lock is held.
  void LetGo(Channel& ch, bool restore_size) {
    {
      std::lock_guard<std::mutex> hold(ch.data);
      if (ch.client_pins > 0) ch.client_pins--;
    }
    // The place comes from ClientStandardChanging. It is cleared in every case, so a later pin
    // close does not restore it again.
    if (restore_size && ch.standard_place != SIZE_MAX) SizeAtPlace(ch, ch.standard_place);
    ch.standard_place = SIZE_MAX;
    TakeBack(ch);
  }

  // Opens the view's pin when nobody else holds the channel and the board is there.
  void TakeBack(Channel& ch) {
    // Called with op held. When the pin cannot be opened, the refusal becomes the channel's error,
    // which the state shows.
    if (stopping.load() || !Present(ch.board)) return;
    {
      std::lock_guard<std::mutex> hold(ch.data);
      if (ch.client_pins > 0 || ch.view_pin) return;
    }
    Refusal refusal;
    if (!OpenViewPin(ch, &refusal)) {
      std::lock_guard<std::mutex> hold(ch.data);
      ch.error = refusal.message;
    }
  }

  // ---- state -------------------------------------------------------------------------------

  JsonValue ChannelState(Channel& ch, bool present) {
    // The driver is asked for the standard, lock state, drops and controls before `data` is taken,
    // so Deliver is not held up by these queries. A failed query leaves the defaults: NTSC, 0
    // lines, unlocked, and dropped -1.
    JsonValue state = {{"channel", ch.channel + 1},
                       {"label", "z4817ev_chan" + std::to_string(ch.channel + 1)}};
    bool pal = false;
    uint32_t lines = 0;
    bool locked = false;
    std::string error;
    JsonValue controls = JsonValue::array();
    int64_t dropped = -1;
    if (present && ch.filter.IsOpen()) {
      (void)ReadStandard(ch.filter, &pal, &error);
      (void)ReadVideoStatus(ch.filter, &lines, &locked, &error);
      KSPROPERTY_DROPPEDFRAMES_CURRENT_S drops{};
      if (NT_SUCCESS(ch.filter.Get(PROPSETID_VIDCAP_DROPPEDFRAMES,
                                   KSPROPERTY_DROPPEDFRAMES_CURRENT, &drops))) {
        dropped = drops.DropCount;
      }
      for (size_t i = 0; i < std::size(kControls); i++) {
        KSPROPERTY_VIDEOPROCAMP_S record{};
        // A control the driver will not read is left out of the list.
        if (!NT_SUCCESS(ch.filter.Get(PROPSETID_VIDCAP_VIDEOPROCAMP, kControls[i].id, &record))) {
          continue;
        }
        JsonValue item = {{"name", kControls[i].name}};
        if (ch.ranged[i]) {
          item["min"] = ch.ranges[i].minimum;
          item["max"] = ch.ranges[i].maximum;
          item["step"] = ch.ranges[i].step;
          if (ch.ranges[i].default_value) item["default"] = *ch.ranges[i].default_value;
        }
        item["value"] = record.Value;
        controls.push_back(item);
      }
    }
    std::lock_guard<std::mutex> hold(ch.data);
    if (dropped >= 0) ch.dropped = dropped;
    const Clock::time_point now = Clock::now();
    while (!ch.arrivals.empty() && now - ch.arrivals.front() > std::chrono::seconds(1)) {
      ch.arrivals.pop_front();
    }
    double rate = 0;
    // The rate counts the frames between the first and last arrival over the time between them: 11
    // arrivals across 0.4 s give 10 / 0.4 = 25 a second. With fewer than two arrivals the rate is
    // 0, and it is rounded to two decimals.
    if (present && ch.arrivals.size() >= 2) {
      const double span =
          std::chrono::duration<double>(ch.arrivals.back() - ch.arrivals.front()).count();
      if (span > 0) rate = double(ch.arrivals.size() - 1) / span;
    }
    rate = std::round(rate * 100) / 100;
    // A client's hold takes precedence over the view's pin in the owner shown.
    const char* owner = ch.client_pins > 0 ? "client" : ch.view_pin ? "view" : "none";
    state["frame"] = ch.frame;
    state["rate"] = rate;
    state["dropped"] = ch.dropped;
    state["status"] = {{"standard", pal ? "PAL" : "NTSC"},
                       {"lines", lines},
                       {"signal_locked", locked}};
    // The full rate comes from the interval: 400000 gives 25.00, and no interval gives 0.
    double full = ch.info.rate.interval > 0 ? 10'000'000.0 / double(ch.info.rate.interval) : 0;
    state["stream"] = {{"format", FormatName(ch.info.format)},
                       {"width", ch.info.width},
                       {"height", ch.info.height},
                       {"decimation", ch.shown_decimation},
                       {"rate", std::round(full * 100) / 100}};
    state["owner"] = owner;
    state["standard"] = pal ? "PAL" : "NTSC";
    state["controls"] = controls;
    state["recording"] = ch.recording;
    // An unplugged board shows no channel error; the board's own message says why.
    state["error"] = present ? ch.error : "";
    return state;
  }

  JsonValue State() {
    JsonValue boards = JsonValue::array();
    for (uint32_t b = 0; b < session.BoardCount(); b++) {
      const bool present = Present(b);
      JsonValue list = JsonValue::array();
      for (uint32_t c = 0; c < 4; c++) {
        Channel& ch = *Find(b, c);
        // Each channel is read under its op lock, so a reopen already under way finishes first.
        // For a board that is gone, the channel's frames are forgotten here.
        auto op = LockOutside(ch.op);
        if (!present) Forget(ch);
        list.push_back(ChannelState(ch, present));
      }
      char serial[16];
      std::snprintf(serial, sizeof(serial), "%u", serials[b]);
      boards.push_back({{"board", b},
                        {"serial", serial},
                        {"present", present},
                        {"message", present ? "" : Gone(b)},
                        {"channels", list}});
    }
    return {{"boards", boards}};
  }

  // A board that is gone keeps no picture: nothing stale is shown, and a recording ends.
  void Forget(Channel& ch) {
    // Called with op held, or from the frame route after a 503. FinishRecording expects `data` to
    // be held, which this lock provides.
    std::lock_guard<std::mutex> hold(ch.data);
    ch.raw.clear();
    ch.raw_frame = 0;
    ch.jpeg.clear();
    ch.jpeg_frame = 0;
    ch.arrivals.clear();
    FinishRecording(ch, "recording stopped: " + Gone(ch.board));
  }

  // ---- requests ------------------------------------------------------------------------------

  // The newest frame as JPEG when it is newer than `after`: 200 with the picture, 204 when
  // there is none newer yet. Each request asks for the frame after the one kept now, so a frame
  // is copied out of its buffer only when the page will look at it.
  bool Frame(Channel& ch, int64_t after, httplib::Response& res, Refusal* refusal) {
    std::lock_guard<std::mutex> hold(ch.data);
    // Every request asks for a frame, so Deliver copies the next one even when this answer is 204.
    ch.wanted = true;
    // Nothing stale: a frame kept long ago (the page stopped asking) is not shown.
    if (ch.raw.empty() || Clock::now() - ch.raw_time > kFreshFor ||
        int64_t(ch.raw_frame) <= after) {
      res.status = 204;
      return true;
    }
    // A frame is encoded once, by the first request that sees it; later requests for the same
    // number get the JPEG already made.
    if (ch.jpeg_frame != ch.raw_frame) {
      const Clock::time_point encode_start = Clock::now();
      if (ch.encoder == nullptr) ch.encoder = tjInitCompress();
      std::string error;
      if (ch.encoder == nullptr || !EncodeJpeg(ch.encoder, ch.raw_info, ch.raw, &ch.jpeg, &error)) {
        *refusal = {500, "the frame could not be turned into JPEG: " +
                             (ch.encoder ? error : std::string("no encoder"))};
        return false;
      }
      ch.jpeg_frame = ch.raw_frame;
      const Clock::time_point done = Clock::now();
      std::lock_guard<std::mutex> hold_latency(latency_lock);
      // At most a million samples of each kind are kept, so a long run cannot grow the lists
      // without end.
      if (latencies.size() < 1'000'000) {
        latencies.push_back(std::chrono::duration<double, std::milli>(done - ch.raw_time).count());
        encodings.push_back(std::chrono::duration<double, std::milli>(done - encode_start).count());
      }
    }
    res.status = 200;
    // The page learns which number it got and sends it back as after= on the next request.
    res.set_header("X-Frame-Number", std::to_string(ch.jpeg_frame));
    res.set_content(reinterpret_cast<const char*>(ch.jpeg.data()), ch.jpeg.size(), "image/jpeg");
    return true;
  }

  // Waits up to a second for a frame newer than the one kept now; false when none came.
  bool FreshFrame(Channel& ch, std::vector<uint8_t>* frame, StreamInfo* info, uint64_t* number) {
    std::unique_lock<std::mutex> hold(ch.data, std::defer_lock);
    // As in LockOutside, the lock is taken and the wait happens under OutsideSimulation, so the
    // simulation can go on delivering frames during the wait.
    hosted::OutsideSimulation outside;
    hold.lock();
    // The comparison is with ch.frame, not raw_frame, so only a frame arriving after this call
    // counts. A wakeup without a newer copy keeps waiting until the second is over.
    const uint64_t before = ch.frame;
    ch.wanted = true;
    ch.arrived.wait_for(hold, std::chrono::seconds(1),
                        [&] { return ch.raw_frame > before && !ch.raw.empty(); });
    if (ch.raw.empty() || ch.raw_frame <= before) return false;
    *frame = ch.raw;
    *info = ch.raw_info;
    *number = ch.raw_frame;
    return true;
  }

  // A file in the root's captures folder that does not exist yet.
  std::filesystem::path NewCapture(const Channel& ch, const char* extension, std::string* relative) {
    const std::filesystem::path folder = session.Root() / "captures";
    std::error_code ignored;
    // A failure to create the folder is not reported here; it shows up in the write that follows.
    std::filesystem::create_directories(folder, ignored);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &parts);
    // For board 0, channel 2, the name is live-b0-ch2- followed by the local date and time as
    // YYYYmmdd-HHMMSS, with -2, -3 and so on added when a name is already taken.
    std::string base = "live-b" + std::to_string(ch.board) + "-ch" + std::to_string(ch.channel + 1) +
                       "-" + stamp;
    for (int n = 1;; n++) {
      std::string name = base + (n > 1 ? "-" + std::to_string(n) : "") + extension;
      // Only existence is checked here; the snapshot's write is also told not to replace a file.
      if (!std::filesystem::exists(folder / name)) {
        *relative = "captures/" + name;
        return folder / name;
      }
    }
  }

  bool Snapshot(Channel& ch, JsonValue* answer, Refusal* refusal) {
    std::vector<uint8_t> frame;
    StreamInfo info{};
    uint64_t number = 0;
    if (!FreshFrame(ch, &frame, &info, &number)) {
      *refusal = {409, "channel " + std::to_string(ch.channel + 1) + " of board " +
                           std::to_string(ch.board) + " delivered no frame within a second"};
      return false;
    }
    // The snapshot uses a handle of its own, because the channel's encoder is used by Frame under
    // `data` and this encoding runs without `data` held.
    tjhandle handle = tjInitCompress();
    std::vector<uint8_t> jpeg;
    std::string error;
    const bool encoded = handle != nullptr && EncodeJpeg(handle, info, frame, &jpeg, &error);
    if (handle) tjDestroy(handle);
    if (!encoded) {
      *refusal = {500, "the frame could not be turned into JPEG: " + error};
      return false;
    }
    std::string relative;
    const std::filesystem::path path = NewCapture(ch, ".jpg", &relative);
    if (!WriteWholeFile(path, jpeg, /*replace=*/false, &error)) {
      *refusal = {500, error};
      return false;
    }
    *answer = {{"file", relative}, {"frame", number}};
    return true;
  }

  bool Record(Channel& ch, const std::string& action, JsonValue* answer, Refusal* refusal) {
    std::lock_guard<std::mutex> hold(ch.data);
    const std::string where = "channel " + std::to_string(ch.channel + 1) + " of board " +
                              std::to_string(ch.board);
    // Stopping when nothing is recording is refused. A failed finish still drops the recorder and
    // the file name, and reports 500.
    if (action == "stop") {
      if (!ch.recorder) {
        *refusal = {409, where + " is not recording"};
        return false;
      }
      const std::string file = ch.recording;
      std::string failure;
      const bool kept = ch.recorder->Finish(&failure);
      ch.recorder.reset();
      ch.recording.clear();
      if (!kept) {
        *refusal = {500, "the recording " + file + " could not be finished: " + failure};
        return false;
      }
      *answer = {{"file", file}};
      return true;
    }
    if (ch.recorder) {
      *refusal = {409, where + " is recording already (" + ch.recording + ")"};
      return false;
    }
    // Either pin will do, because Deliver writes frames from both the view's pin and a client's.
    if (!ch.view_pin && ch.client_pins == 0) {
      *refusal = {409, where + " is not streaming"};
      return false;
    }
    std::string relative, error;
    const std::filesystem::path path = NewCapture(ch, ".mkv", &relative);
    // The file is opened in ch.info, the format Deliver compares against for every later frame.
    ch.recorder = OpenMatroskaWriter(path, ch.info, false, &error);
    if (!ch.recorder) {
      *refusal = {500, "cannot record into " + path.string() + ": " + error};
      return false;
    }
    ch.recorder_info = ch.info;
    ch.recording = relative;
    *answer = {{"file", relative}};
    return true;
  }

  bool SetControl(Channel& ch, const std::string& name, int64_t value, JsonValue* answer,
                  Refusal* refusal) {
    size_t index = 0;
    while (index < std::size(kControls) && name != kControls[index].name) index++;
    if (index == std::size(kControls)) {
      *refusal = {400, "unknown control '" + name +
                           "' (controls: brightness contrast saturation hue color)"};
      return false;
    }
    if (!ch.ranged[index]) {
      *refusal = {409, "the range of " + name + " could not be read; nothing was set"};
      return false;
    }
    const ControlRange& range = ch.ranges[index];
    // The value is checked against the range read at start before the driver is asked.
    if (value < range.minimum || value > range.maximum) {
      *refusal = {400, name + " " + std::to_string(value) + " is out of range " +
                           std::to_string(range.minimum) + ".." + std::to_string(range.maximum)};
      return false;
    }
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Value = int32_t(value);
    record.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    NTSTATUS status = ch.filter.Set(PROPSETID_VIDCAP_VIDEOPROCAMP, kControls[index].id, record);
    // For the color control, a not-supported answer is read as the channel being in MJPG and gets
    // its own sentence.
    if (status == STATUS_NOT_SUPPORTED && kControls[index].id == KSPROPERTY_VIDEOPROCAMP_COLORENABLE) {
      *refusal = {409, "color cannot be switched while the channel is set to MJPG"};
      return false;
    }
    if (!NT_SUCCESS(status)) {
      *refusal = {409, "setting " + name + " failed (" + StatusText(status) + ")"};
      return false;
    }
    KSPROPERTY_VIDEOPROCAMP_S now{};
    // The answer carries what the driver holds after the set, which can differ from what was
    // asked. When that read fails, the request's value is echoed instead.
    if (NT_SUCCESS(ch.filter.Get(PROPSETID_VIDCAP_VIDEOPROCAMP, kControls[index].id, &now))) {
      value = now.Value;
    }
    *answer = {{"value", value}};
    return true;
  }

  // The view's pin closed, the channel changed by `change`, the pin opened again. When the pin
  // cannot be opened in the new way, the change is undone by `undo` and the old pin returns.
  bool Reopen(Channel& ch, const std::function<bool(Refusal*)>& change,
              const std::function<void()>& undo, Refusal* refusal) {
    {
      std::lock_guard<std::mutex> hold(ch.data);
      // When a client holds the channel, the request is refused before anything is closed.
      if (ch.client_pins > 0) {
        *refusal = {409, "channel " + std::to_string(ch.channel + 1) + " of board " +
                             std::to_string(ch.board) + " is held by another program"};
        return false;
      }
    }
    const bool had_pin = ch.view_pin;
    CloseViewPin(ch);
    if (!change(refusal)) {
      // The change failed and left the settings unchanged, so the old pin is reopened only if
      // there was one.
      if (had_pin) TakeBack(ch);
      return false;
    }
    if (!OpenViewPin(ch, refusal)) {
      // undo puts the old settings back before TakeBack, so the pin returns as it was. If that
      // fails too, the reason stays on the channel as its error.
      undo();
      TakeBack(ch);
      return false;
    }
    return true;
  }

  // The sizes the channel offers in the view's format now, in the pin's order.
  std::vector<std::pair<uint32_t, uint32_t>> Sizes(Channel& ch) {
    std::vector<RangeInfo> ranges;
    std::string error;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    if (!ReadRanges(ch.filter, &ranges, &error)) return sizes;
    for (const RangeInfo& r : ranges) {
      // Ranges can repeat a size; each size is listed once, in the order first seen.
      if (r.format == ch.format &&
          std::find(sizes.begin(), sizes.end(), std::make_pair(r.width, r.height)) == sizes.end()) {
        sizes.emplace_back(r.width, r.height);
      }
    }
    return sizes;
  }
  // Across a change of standard the view's size keeps its place in the list of sizes (the
  // smallest stays the smallest): its place before, and the size at that place after.
  size_t SizePlace(Channel& ch) {
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = Sizes(ch);
    auto at = std::find(sizes.begin(), sizes.end(), std::make_pair(ch.width, ch.height));
    return at == sizes.end() ? SIZE_MAX : size_t(at - sizes.begin());
  }
  void SizeAtPlace(Channel& ch, size_t place) {
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = Sizes(ch);
    if (place < sizes.size()) {
      ch.width = sizes[place].first;
      ch.height = sizes[place].second;
    } else {
      // When there is no size at that place, width 0 stands for the new standard's smallest size.
      ch.width = ch.height = 0;
    }
  }

  bool SetStandard(Channel& ch, bool pal, JsonValue* answer, Refusal* refusal) {
    bool was_pal = false;
    std::string error;
    if (!ReadStandard(ch.filter, &was_pal, &error)) {
      *refusal = {409, error};
      return false;
    }
    // The place is taken in the old standard before the change, and `change` then picks the size
    // at that place in the new one. With NTSC sizes [320x240, 640x480], 640x480 is place 1 and
    // becomes PAL's second size.
    const size_t place = SizePlace(ch);
    const uint32_t old_width = ch.width, old_height = ch.height;
    auto set = [&](bool to_pal) {
      KSPROPERTY_VIDEODECODER_S record{};
      record.Value = to_pal ? KS_AnalogVideo_PAL_B : KS_AnalogVideo_NTSC_M;
      return ch.filter.Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, record);
    };
    auto change = [&](Refusal* why) {
      NTSTATUS status = set(pal);
      if (!NT_SUCCESS(status)) {
        *why = {409, "the standard could not be set (" + StatusText(status) + ")"};
        return false;
      }
      SizeAtPlace(ch, place);
      return true;
    };
    auto undo = [&] {
      (void)set(was_pal);
      ch.width = old_width;
      ch.height = old_height;
    };
    if (!Reopen(ch, change, undo, refusal)) return false;
    *answer = {{"standard", pal ? "PAL" : "NTSC"}};
    return true;
  }

  bool SetStream(Channel& ch, PixelFormat format, uint32_t width, uint32_t height,
                 uint32_t decimation, JsonValue* answer, Refusal* refusal) {
    std::vector<RangeInfo> ranges;
    std::string error;
    if (!ReadRanges(ch.filter, &ranges, &error)) {
      *refusal = {409, error};
      return false;
    }
    bool offered = false;
    std::string sizes;
    for (const RangeInfo& r : ranges) {
      if (r.format != format) continue;
      // `sizes` lists every offered size of the format for the refusal, repeats included.
      offered = offered || (r.width == width && r.height == height);
      sizes += (sizes.empty() ? "" : " ") + std::to_string(r.width) + "x" + std::to_string(r.height);
    }
    if (!offered) {
      *refusal = {400, "channel " + std::to_string(ch.channel + 1) + " has no " +
                           FormatName(format) + " at " + std::to_string(width) + "x" +
                           std::to_string(height) + " (sizes: " + sizes + ")"};
      return false;
    }
    const PixelFormat old_format = ch.format;
    const uint32_t old_width = ch.width, old_height = ch.height, old_decimation = ch.decimation;
    // This change cannot fail, because the size was checked above against the ranges read now.
    auto change = [&](Refusal*) {
      ch.format = format;
      ch.width = width;
      ch.height = height;
      ch.decimation = decimation;
      return true;
    };
    auto undo = [&] {
      ch.format = old_format;
      ch.width = old_width;
      ch.height = old_height;
      ch.decimation = old_decimation;
    };
    if (!Reopen(ch, change, undo, refusal)) return false;
    *answer = ChannelState(ch, true)["stream"];
    return true;
  }

  // ---- the server ----------------------------------------------------------------------------

  std::vector<std::string> AcceptedHosts() const {
    std::vector<std::string> hosts = {host + ":" + std::to_string(port)};
    if (host == "127.0.0.1") hosts.push_back("localhost:" + std::to_string(port));
    return hosts;
  }

  void Routes();
  Channel* ChannelOf(int64_t board, int64_t channel, Refusal* refusal);
  bool Handle(const std::string& path, const httplib::Request& req, JsonValue* answer,
              Refusal* refusal);
};

namespace {

void Reply(httplib::Response& res, int status, const JsonValue& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void Refuse(httplib::Response& res, const Refusal& refusal) {
  Reply(res, refusal.status, JsonValue{{"error", refusal.message}});
}

// The fields a request's body must have, each checked for its type.
struct Body {
  const JsonValue& json;
  Refusal* refusal;

  bool Integer(const char* name, int64_t* value) {
    auto it = json.find(name);
    if (it == json.end()) return Fail(std::string("the request has no \"") + name + "\"");
    // A whole number that fits: one past 2^63 would otherwise wrap around to a small one.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
      return Fail(std::string("\"") + name + "\" must be a whole number, not " + it->dump());
    }
    *value = it->get<int64_t>();
    return true;
  }
  bool Text(const char* name, std::string* value) {
    auto it = json.find(name);
    if (it == json.end()) return Fail(std::string("the request has no \"") + name + "\"");
    if (!it->is_string()) return Fail(std::string("\"") + name + "\" must be text, not " + it->dump());
    *value = it->get<std::string>();
    return true;
  }
  // Nothing but `names` may be in the body.
  bool Only(std::initializer_list<const char*> names) {
    // Handle calls this only after it has found board and channel, so a body missing those is
    // refused for that reason first.
    for (auto it = json.begin(); it != json.end(); ++it) {
      bool known = false;
      for (const char* name : names) known = known || it.key() == name;
      if (!known) return Fail("unknown field \"" + it.key() + "\"");
    }
    return true;
  }
  // Always returns false, so that a check can end with return Fail(...).
  bool Fail(std::string message) {
    *refusal = {400, std::move(message)};
    return false;
  }
};

// A query parameter as a whole number; `fallback` when it is absent.
bool QueryNumber(const httplib::Request& req, const char* name, std::optional<int64_t> fallback,
                 int64_t* value, Refusal* refusal) {
  // A missing parameter takes the fallback, or is refused when there is none. board and channel
  // have no fallback; after has -1.
  if (!req.has_param(name)) {
    if (fallback) {
      *value = *fallback;
      return true;
    }
    *refusal = {400, std::string("the request has no ") + name + "="};
    return false;
  }
  const std::string text = req.get_param_value(name);
  char* end = nullptr;
  errno = 0;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  // The text must be at most 19 characters with no trailing text and no overflow in strtoll: "12"
  // gives 12, while "12a", "" and a 20-digit number are refused. strtoll itself accepts leading
  // spaces and a sign.
  if (text.empty() || text.size() > 19 || errno != 0 || end != text.c_str() + text.size()) {
    *refusal = {400, std::string(name) + " must be a whole number, not '" + text + "'"};
    return false;
  }
  *value = parsed;
  return true;
}

const char* ContentType(const std::string& name) {
  auto ends = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

// These lists are used to tell 405 from 404 for a known path asked with the wrong method;
// kPostPaths also registers the POST handlers.
constexpr const char* kGetPaths[] = {"/api/state", "/api/frame"};
constexpr const char* kPostPaths[] = {"/api/control", "/api/standard", "/api/stream",
                                      "/api/snapshot", "/api/record"};

}  // namespace

// Checks the board and channel of a request: 404 for one the machine does not have, 503 for a
// board that is gone or a machine that is stopping.
Channel* LiveView::Impl::ChannelOf(int64_t board, int64_t channel, Refusal* refusal) {
  // The number checks come before the stopping check, so a bad board or channel gets 404 even
  // while the view is stopping.
  if (board < 0 || board >= int64_t(session.BoardCount())) {
    *refusal = {404, "there is no board " + std::to_string(board) + " (the machine has " +
                         std::to_string(session.BoardCount()) + ")"};
    return nullptr;
  }
  if (channel < 1 || channel > 4) {
    *refusal = {404, "board " + std::to_string(board) + " has no channel " +
                         std::to_string(channel) + " (channels 1 to 4)"};
    return nullptr;
  }
  if (stopping.load()) {
    *refusal = {503, "the service is stopping"};
    return nullptr;
  }
  if (!Present(uint32_t(board))) {
    *refusal = {503, Gone(uint32_t(board))};
    return nullptr;
  }
  // Requests count channels from 1 to 4; inside the view they count from 0 to 3.
  return Find(uint32_t(board), uint32_t(channel - 1));
}

bool LiveView::Impl::Handle(const std::string& path, const httplib::Request& req,
                            JsonValue* answer, Refusal* refusal) {
  // A field given twice is refused: which of the two was meant would be a guess.
  std::vector<std::set<std::string>> keys;  // of each object being read
  std::optional<std::string> twice;
  // The callback keeps one set of keys per open object, so a key repeated within the same object
  // is caught at any depth, while one key in two different objects is not. keys.back() is always
  // the innermost object, because key events occur only inside one. The final false makes a bad
  // body come back discarded instead of throwing.
  JsonValue json = JsonValue::parse(
      req.body,
      [&](int, JsonValue::parse_event_t event, JsonValue& parsed) {
        if (event == JsonValue::parse_event_t::object_start) keys.emplace_back();
        if (event == JsonValue::parse_event_t::object_end) keys.pop_back();
        if (event == JsonValue::parse_event_t::key &&
            !keys.back().insert(parsed.get<std::string>()).second) {
          twice = parsed.get<std::string>();
        }
        return true;
      },
      false);
  if (json.is_discarded() || !json.is_object()) {
    *refusal = {400, "the body is not a JSON object"};
    return false;
  }
  if (twice) {
    *refusal = {400, "the field \"" + *twice + "\" is given twice"};
    return false;
  }
  Body body{json, refusal};
  int64_t board = 0, channel = 0;
  // board and channel are read first on every path, before the path's own fields and the check for
  // unknown ones.
  if (!body.Integer("board", &board) || !body.Integer("channel", &channel)) return false;

  if (path == "/api/control") {
    std::string name;
    int64_t value = 0;
    if (!body.Only({"board", "channel", "name", "value"}) || !body.Text("name", &name) ||
        !body.Integer("value", &value)) {
      return false;
    }
    Channel* ch = ChannelOf(board, channel, refusal);
    if (ch == nullptr) return false;
    // The op lock puts this change in order with pin reopens and client notifications on the same
    // channel.
    auto op = LockOutside(ch->op);
    return SetControl(*ch, name, value, answer, refusal);
  }
  if (path == "/api/standard") {
    std::string standard;
    if (!body.Only({"board", "channel", "standard"}) || !body.Text("standard", &standard)) {
      return false;
    }
    if (standard != "NTSC" && standard != "PAL") {
      return body.Fail("unknown standard '" + standard + "' (standards: NTSC PAL)");
    }
    Channel* ch = ChannelOf(board, channel, refusal);
    if (ch == nullptr) return false;
    auto op = LockOutside(ch->op);
    return SetStandard(*ch, standard == "PAL", answer, refusal);
  }
  if (path == "/api/stream") {
    std::string format_name;
    int64_t width = 0, height = 0, decimation = 0;
    if (!body.Only({"board", "channel", "format", "width", "height", "decimation"}) ||
        !body.Text("format", &format_name) || !body.Integer("width", &width) ||
        !body.Integer("height", &height) || !body.Integer("decimation", &decimation)) {
      return false;
    }
    std::optional<PixelFormat> format;
    for (PixelFormat f : kAllFormats) {
      if (format_name == FormatName(f)) format = f;
    }
    if (!format) {
      return body.Fail("unknown format '" + format_name +
                       "' (formats: UYVY YUY2 YV16 Y800 MJPG RGB24 RGB32)");
    }
    if (width < 1 || width > 4096 || height < 1 || height > 4096) {
      return body.Fail("the size " + std::to_string(width) + "x" + std::to_string(height) +
                       " is out of range");
    }
    if (std::find(std::begin(kDecimations), std::end(kDecimations), decimation) ==
        std::end(kDecimations)) {
      return body.Fail("decimation " + std::to_string(decimation) + " is not one of 1 2 3 5");
    }
    Channel* ch = ChannelOf(board, channel, refusal);
    if (ch == nullptr) return false;
    auto op = LockOutside(ch->op);
    return SetStream(*ch, *format, uint32_t(width), uint32_t(height), uint32_t(decimation),
                     answer, refusal);
  }
  if (path == "/api/snapshot") {
    if (!body.Only({"board", "channel"})) return false;
    Channel* ch = ChannelOf(board, channel, refusal);
    if (ch == nullptr) return false;
    // Snapshot takes no op lock: FreshFrame waits only on `data`.
    return Snapshot(*ch, answer, refusal);
  }
  // /api/record
  std::string action;
  // Only kPostPaths are routed to Handle, so any other path reaching here is /api/record.
  if (!body.Only({"board", "channel", "action"}) || !body.Text("action", &action)) return false;
  if (action != "start" && action != "stop") {
    return body.Fail("unknown action '" + action + "' (actions: start stop)");
  }
  Channel* ch = ChannelOf(board, channel, refusal);
  if (ch == nullptr) return false;
  return Record(*ch, action, answer, refusal);
}

void LiveView::Impl::Routes() {
  // Enough workers for a few pages (a browser keeps up to six connections to a server open).
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_payload_max_length(kMaxBody);
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  // Statuses the library sets itself (413, 400 for a request it cannot read) get a sentence too.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    // A body that is already set, such as a handler's own refusal, is kept; only the library's
    // bare statuses get a sentence here.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Handled;
    std::string message = "the request was refused";
    if (res.status == 413) message = "a request body is at most 4096 bytes";
    if (res.status == 400) message = "the request could not be read";
    if (res.status == 404) message = "there is no such path";
    res.set_content(JsonValue{{"error", message}}.dump(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr failure) {
    std::string what = "unknown failure";
    try {
      // A thrown object that is not a std::exception leaves "unknown failure".
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Reply(res, 500, JsonValue{{"error", "the request failed: " + what}});
  });
  // Before anything else: the Host (and Origin) must be this server's, a POST must carry the
  // token. Another web page the browser shows can neither read from nor drive the service.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    const std::vector<std::string> hosts = AcceptedHosts();
    const std::string host_header = req.get_header_value("Host");
    // The Host must match one of AcceptedHosts exactly. A missing Host reads as an empty string
    // and is refused.
    if (std::find(hosts.begin(), hosts.end(), host_header) == hosts.end()) {
      Refuse(res, {403, "the Host header must name this server (" + hosts[0] + ")"});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      bool ours = false;
      for (const std::string& h : hosts) ours = ours || origin == "http://" + h;
      if (!ours) {
        Refuse(res, {403, "requests from other web pages are refused"});
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.method == "POST") {
      // The token is compared in constant time. A missing header reads as "", which differs in
      // length from the 32-digit token.
      if (!SameSecret(req.get_header_value("X-Z4817-Token"), token)) {
        Refuse(res, {403, "the request needs this run's token in X-Z4817-Token"});
        return httplib::Server::HandlerResponse::Handled;
      }
      const std::string type = req.get_header_value("Content-Type");
      // Accepts application/json alone, or followed by parameters such as "; charset=utf-8".
      if (type != "application/json" && type.rfind("application/json;", 0) != 0) {
        Refuse(res, {400, "the body must be JSON (Content-Type: application/json)"});
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Unhandled lets routing go on to the handlers below.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The page.
  server.Get(R"(/|/[A-Za-z0-9_.-]+)", [this](const httplib::Request& req, httplib::Response& res) {
    // The pattern allows no slash after the first, so only top-level names from WebFiles can be
    // served.
    std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
    for (const WebFile& file : WebFiles()) {
      if (name != file.name) continue;
      std::string content(reinterpret_cast<const char*>(file.data), file.size);
      if (name == "index.html") {
        // Every {{TOKEN}} in the page is replaced. The search resumes after the inserted token, so
        // the token itself is never scanned again; 9 is the length of the placeholder.
        for (size_t at = content.find("{{TOKEN}}"); at != std::string::npos;
             at = content.find("{{TOKEN}}", at + token.size())) {
          content.replace(at, 9, token);
        }
      }
      res.set_content(content, ContentType(name));
      return;
    }
    Refuse(res, {404, "there is no " + req.path});
  });

  server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    hosted::SimulationScope scope;
    if (stopping.load()) return Refuse(res, {503, "the service is stopping"});
    Reply(res, 200, State());
  });

  server.Get("/api/frame", [this](const httplib::Request& req, httplib::Response& res) {
    hosted::SimulationScope scope;
    Refusal refusal;
    int64_t board = 0, channel = 0, after = 0;
    if (!QueryNumber(req, "board", std::nullopt, &board, &refusal) ||
        !QueryNumber(req, "channel", std::nullopt, &channel, &refusal) ||
        !QueryNumber(req, "after", int64_t(-1), &after, &refusal)) {
      return Refuse(res, refusal);
    }
    Channel* ch = ChannelOf(board, channel, &refusal);
    if (ch == nullptr) {
      // A 503 for a board in range, either unplugged or stopping, also clears that channel's kept
      // frames. The channel was already checked to be 1..4 before the 503 checks, so Find gets
      // 0..3.
      if (refusal.status == 503 && board >= 0 && board < int64_t(session.BoardCount())) {
        Forget(*Find(uint32_t(board), uint32_t(channel - 1)));
      }
      return Refuse(res, refusal);
    }
    if (!Frame(*ch, after, res, &refusal)) Refuse(res, refusal);
  });

  for (const char* path : kPostPaths) {
    const std::string name = path;
    // `name` is captured by value, giving one handler per path.
    server.Post(path, [this, name](const httplib::Request& req, httplib::Response& res) {
      hosted::SimulationScope scope;
      JsonValue answer;
      Refusal refusal;
      if (!Handle(name, req, &answer, &refusal)) return Refuse(res, refusal);
      Reply(res, 200, answer);
    });
  }

  // Everything else: a known path asked with the wrong method is 405, any other path 404.
  auto elsewhere = [](const httplib::Request& req, httplib::Response& res) {
    for (const char* path : kGetPaths) {
      if (req.path == path) {
        res.set_header("Allow", "GET, HEAD");
        return Refuse(res, {405, req.method + " is not allowed on " + req.path + " (GET is)"});
      }
    }
    for (const char* path : kPostPaths) {
      if (req.path == path) {
        res.set_header("Allow", "POST");
        return Refuse(res, {405, req.method + " is not allowed on " + req.path + " (POST is)"});
      }
    }
    Refuse(res, {404, "there is no " + req.path});
  };
  // These are registered after the specific routes. The library tries handlers in the order they
  // were registered, so these catch only requests the earlier ones did not.
  server.Get(".*", elsewhere);
  server.Post(".*", elsewhere);
  server.Put(".*", elsewhere);
  server.Patch(".*", elsewhere);
  server.Delete(".*", elsewhere);
  server.Options(".*", elsewhere);
}

LiveView::LiveView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LiveView::~LiveView() { Stop(); }

std::unique_ptr<LiveView> LiveView::Start(Session& session, const Options& options,
                                          std::string* error) {
  auto impl = std::make_unique<Impl>(session, options);
  Impl& view = *impl;
  // The token is made before anything is bound, so a failure here leaves nothing to undo.
  if (!NewToken(&view.token)) {
    *error = std::string("no random token for the live view: ") + std::strerror(errno);
    return nullptr;
  }
  view.host = options.http_host;
  view.Routes();
  if (options.http_port == 0) {
    // Port 0 lets the system choose a port. The chosen port is returned, or a value of 0 or below
    // on failure.
    view.port = view.server.bind_to_any_port(view.host);
  } else {
    // A fixed port that cannot be bound gives -1.
    view.port = view.server.bind_to_port(view.host, options.http_port) ? options.http_port : -1;
  }
  if (view.port <= 0) {
    *error = "the live view cannot listen on " + view.host + ":" +
             std::to_string(options.http_port) + " (is the port in use? --http ADDR:PORT "
             "chooses another, --http off runs without it)";
    return nullptr;
  }

  // The channels: the view's filter on each, the controls' ranges, and a pin of its own.
  view.serials.assign(session.BoardCount(), 0);
  for (uint32_t b = 0; b < session.BoardCount(); b++) {
    for (uint32_t c = 0; c < 4; c++) {
      auto ch = std::make_unique<Channel>();
      ch->board = b;
      ch->channel = c;
      std::string why;
      // A channel whose filter does not open is still added, with the reason as its error, so
      // Find's indexes stay in step with the boards.
      if (!session.OpenFilter(b, c, &ch->filter, &why)) {
        ch->error = why;
      } else {
        for (size_t i = 0; i < std::size(kControls); i++) {
          ch->ranged[i] = ReadControlRange(ch->filter, kControls[i].id, &ch->ranges[i]);
        }
        // The board's serial is read from channel 0 only.
        if (c == 0) {
          uint32_t serial = 0;
          if (ReadSerial(ch->filter, &serial)) view.serials[b] = serial;
        }
      }
      view.channels.push_back(std::move(ch));
    }
  }
  // Every channel exists before any view pin opens, and each pin is opened under its op lock, as
  // everywhere else.
  for (auto& ch : view.channels) {
    if (!ch->filter.IsOpen()) continue;
    std::lock_guard<std::mutex> op(ch->op);
    view.TakeBack(*ch);
  }

  // The listener starts last, so no request sees a half-built channel list. It uses the Impl that
  // the returned LiveView then owns, whose address does not change.
  view.listener = std::thread([&view] { view.server.listen_after_bind(); });
  return std::unique_ptr<LiveView>(new LiveView(std::move(impl)));
}

std::string LiveView::Url() const {
  return "http://" + impl_->host + ":" + std::to_string(impl_->port) + "/";
}

const std::string& LiveView::Token() const { return impl_->token; }

void LiveView::Stop() {
  Impl& view = *impl_;
  // stop_lock and `stopped` make a second call, such as the destructor's, return at once.
  std::lock_guard<std::mutex> once(view.stop_lock);
  if (view.stopped) return;
  view.stopped = true;
  // Set before the server stops, so requests still running refuse their channels and TakeBack
  // opens nothing.
  view.stopping.store(true);
  {
    hosted::OutsideSimulation outside;
    // The listener is joined before any channel is touched, so the channels are closed only after
    // listen_after_bind has returned.
    view.server.stop();
    if (view.listener.joinable()) view.listener.join();
  }
  for (auto& ch : view.channels) {
    auto op = LockOutside(ch->op);
    view.CloseViewPin(*ch);
    {
      std::lock_guard<std::mutex> hold(ch->data);
      // The reason is empty, so a recording ended by Stop leaves no error behind.
      view.FinishRecording(*ch, "");
    }
    ch->filter.Close();
  }
  if (view.options.verbose) {
    std::lock_guard<std::mutex> hold(view.latency_lock);
    auto median_p99 = [](std::vector<double>& l) {
      std::sort(l.begin(), l.end());
      // The median is the middle sorted value, and p99 is the value at 99% of the count, capped at
      // the last: 200 samples give indexes 100 and 198. encodings is filled together with
      // latencies, so it is not empty either.
      return std::make_pair(l[l.size() / 2], l[std::min(l.size() - 1, l.size() * 99 / 100)]);
    };
    if (!view.latencies.empty()) {
      auto [wait_median, wait_p99] = median_p99(view.latencies);
      auto [encode_median, encode_p99] = median_p99(view.encodings);
      std::fprintf(stderr,
                   "z4817: live view: %zu frames as JPEG; completion to JPEG median %.2f ms, "
                   "p99 %.2f ms; encoding median %.2f ms, p99 %.2f ms\n",
                   view.latencies.size(), wait_median, wait_p99, encode_median, encode_p99);
    }
  }
}

void LiveView::ClientPinOpening(uint32_t board, uint32_t channel,
                                std::span<const uint8_t> format) {
  Impl& view = *impl_;
  Channel* ch = view.Find(board, channel);
  if (ch == nullptr) return;
  auto op = LockOutside(ch->op);
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(ch->data);
    // `first` is true only for the first client pin, but the count rises for every one.
    first = ch->client_pins++ == 0;
  }
  // The view's pin gives way to any client pin.
  if (ch->view_pin) view.CloseViewPin(*ch);
  // A second client's pin is refused by the driver: the frames shown stay the first one's.
  if (!first) return;
  // The client's frames are shown in the format it asked for, at the rate it asked for.
  std::optional<StreamInfo> info = InfoOfFormat(format);
  bool pal = false;
  std::string ignored;
  // The standard is read before `data` is taken, so this driver query does not hold up Deliver.
  const bool known = ReadStandard(ch->filter, &pal, &ignored);
  std::lock_guard<std::mutex> hold(ch->data);
  // For a format the view cannot show, the old info is kept; the raised count and the closed view
  // pin still stand.
  if (!info) return;
  ch->info = *info;
  ch->raw.clear();
  ch->jpeg_frame = 0;
  ch->shown_decimation = 1;
  if (known) {
    const std::vector<Rate> rates = RatesOf(pal);
    // The client's interval is matched against the rate table. A match gives the decimation shown;
    // otherwise the client's own rate is kept with decimation 1. A client asking for the table's
    // third rate is shown as decimation 3.
    for (size_t i = 0; i < rates.size() && i < std::size(kDecimations); i++) {
      if (rates[i].interval == info->rate.interval) {
        ch->info.rate = rates[i];
        ch->shown_decimation = kDecimations[i];
      }
    }
  }
}

void LiveView::ClientStandardChanging(uint32_t board, uint32_t channel) {
  Impl& view = *impl_;
  Channel* ch = view.Find(board, channel);
  if (ch == nullptr) return;
  auto op = LockOutside(ch->op);
  {
    // Held as a client's pin would hold it: the page cannot reopen the view's pin meanwhile.
    std::lock_guard<std::mutex> hold(ch->data);
    ch->client_pins++;
  }
  // A size place is saved only when the view had its own pin; otherwise LetGo has nothing to
  // restore.
  ch->standard_place = SIZE_MAX;
  if (ch->view_pin) {
    ch->standard_place = view.SizePlace(*ch);
    view.CloseViewPin(*ch);
  }
}

void LiveView::ClientStandardChanged(uint32_t board, uint32_t channel) {
  Impl& view = *impl_;
  Channel* ch = view.Find(board, channel);
  if (ch == nullptr) return;
  auto op = LockOutside(ch->op);
  // Releases the hold taken by ClientStandardChanging and restores the size at the saved place in
  // the new standard.
  view.LetGo(*ch, /*restore_size=*/true);
}

void LiveView::ClientPinClosed(uint32_t board, uint32_t channel) {
  Impl& view = *impl_;
  Channel* ch = view.Find(board, channel);
  if (ch == nullptr) return;
  auto op = LockOutside(ch->op);
  // One client pin fewer; the view reopens its own pin once no client is left.
  view.LetGo(*ch, /*restore_size=*/false);
}

void LiveView::ClientFrame(uint32_t board, uint32_t channel, const KSSTREAM_HEADER& header,
                           std::span<const uint8_t> data) {
  Impl& view = *impl_;
  Channel* ch = view.Find(board, channel);
  // Frames arriving after Stop has begun are dropped, since the channels are then being closed and
  // their recordings finished.
  if (ch == nullptr || view.stopping.load()) return;
  const KS_FRAME_INFO* info = nullptr;
  // Frame info is read only when the header's Size says it follows the header; otherwise Deliver
  // numbers the frame one past the last.
  if (header.Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
    info = reinterpret_cast<const KS_FRAME_INFO*>(&header + 1);
  }
  view.Deliver(*ch, header, info, data);
}

}  // namespace z4817::tool
