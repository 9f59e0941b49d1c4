// The whole stack: the hosted machine with one or eight simulated boards, the bus bandwidth
// model off and virtual time, so the boards deliver as fast as the processor lets the stack
// run; all four channels of every board stream NTSC 640x480 UYVY into client buffers through
// the driver (parser, frame queue, pin processing, conversion) and the framework. What counts
// is processor time, not wall time: stream_MBps_per_cpu_s = image bytes delivered to clients
// per second of this process's processor time (all threads), cpu_us_per_frame = processor time
// per delivered frame, peak_rss_MB = the process's peak resident memory so far (getrusage).
// The USB 2.0 bus carries at most 53.248 MB/s, so x_usb2 says how many full buses' worth of
// stream one processor-second handles.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ks_client.h"
#include "hosted_kernel.h"
#include "machine.h"

namespace {

using z4817::client::Buffer;
using z4817::client::Filter;
using z4817::client::Pin;

constexpr LONG kWidth = 640, kHeight = 480;
constexpr ULONG kImageBytes = kWidth * kHeight * 2;
constexpr DWORD kUyvy = 0x59565955;
constexpr LONGLONG kNtscInterval = 333667;
constexpr int kFramesPerChannel = 60;  // two seconds of virtual time at the full rate
constexpr int kWarmUpFrames = 9;
constexpr int kBuffersPerPin = 3;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The client's UYVY 640x480 format, from the pin's range of that kind and size.
std::vector<uint8_t> UyvyFormat(Filter& filter) {
  std::vector<std::vector<uint8_t>> ranges;
  if (filter.DataRanges(0, &ranges) != STATUS_SUCCESS) return {};
  for (const std::vector<uint8_t>& bytes : ranges) {
    if (bytes.size() < sizeof(KS_DATARANGE_VIDEO)) continue;
    KS_DATARANGE_VIDEO range;
    std::memcpy(&range, bytes.data(), sizeof(range));
    const KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
    if (bitmap.biCompression != kUyvy || bitmap.biWidth != kWidth || bitmap.biHeight != kHeight) {
      continue;
    }
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat = range.DataRange;
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.SampleSize = kImageBytes;
    format.VideoInfoHeader = range.VideoInfoHeader;
    format.VideoInfoHeader.bmiHeader.biSizeImage = kImageBytes;
    format.VideoInfoHeader.AvgTimePerFrame = kNtscInterval;
    std::vector<uint8_t> out(sizeof(format));
    std::memcpy(out.data(), &format, sizeof(format));
    return out;
  }
  return {};
}

struct Channel {
  Filter filter;
  Pin pin;
  std::vector<std::unique_ptr<Buffer>> buffers;
};

void BM_StackUyvyAllChannels(benchmark::State& state) {
  const size_t boards = size_t(state.range(0));
  hosted::KernelOptions options;
  options.clock = hosted::ClockMode::Virtual;
  hosted::Kernel kernel(options);
  std::optional<z4817::machine::Machine> machine;
  machine.emplace();
  for (size_t b = 0; b < boards; ++b) {
    z4817::machine::BoardSetup setup;
    setup.board.board_number = uint32_t(b);
    setup.board.bandwidth_model = false;
    machine->Plug(setup);
    if (machine->BringUp(b) != STATUS_SUCCESS) {
      state.SkipWithError("bring-up failed");
      return;
    }
  }
  std::vector<std::unique_ptr<Channel>> channels;
  for (size_t b = 0; b < boards; ++b) {
    for (int c = 0; c < 4; ++c) {
      auto channel = std::make_unique<Channel>();
      std::u16string reference = hosted::Wide("z4817ev_chan" + std::to_string(c + 1));
      if (Filter::Open(machine->Device(b), reference, &channel->filter) != STATUS_SUCCESS) {
        state.SkipWithError("cannot open a filter");
        return;
      }
      std::vector<uint8_t> format = UyvyFormat(channel->filter);
      if (format.empty() ||
          channel->filter.CreatePin(0, format, &channel->pin) != STATUS_SUCCESS) {
        state.SkipWithError("cannot create a UYVY pin");
        return;
      }
      for (int i = 0; i < kBuffersPerPin; ++i) {
        channel->buffers.push_back(std::make_unique<Buffer>(kImageBytes));
      }
      channels.push_back(std::move(channel));
    }
  }
  uint64_t delivered = 0, bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    for (auto& channel : channels) {
      if (channel->pin.SetState(KSSTATE_RUN) != STATUS_SUCCESS) {
        state.SkipWithError("a pin does not run");
        return;
      }
      for (auto& buffer : channel->buffers) {
        if (channel->pin.Queue(*buffer) != STATUS_PENDING) {
          state.SkipWithError("a pin refuses a buffer");
          return;
        }
      }
    }
    // Round robin over the pins, one buffer each, requeued at once: every channel runs at the
    // board's rate, so no pin waits long for the others. The first frames (the channels'
    // start, the first touch of every buffer) are not counted: the figure is the steady state.
    double start = 0;
    for (int frame = -kWarmUpFrames; frame < kFramesPerChannel; ++frame) {
      if (frame == 0) {
        delivered = 0;
        bytes = 0;
        start = CpuSeconds();
      }
      for (auto& channel : channels) {
        Buffer& buffer = *channel->buffers[size_t(frame + kWarmUpFrames) % kBuffersPerPin];
        if (channel->pin.Wait(buffer, 10'000'000) != STATUS_SUCCESS) {
          state.SkipWithError("a frame did not come within a second of virtual time");
          return;
        }
        if (buffer.Status() == STATUS_SUCCESS) {
          ++delivered;
          bytes += buffer.Header()->DataUsed;
        }
        channel->pin.Queue(buffer);
      }
    }
    cpu += CpuSeconds() - start;
    for (auto& channel : channels) channel->pin.SetState(KSSTATE_STOP);
  }
  channels.clear();
  machine.reset();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double mb = double(bytes) / 1e6;
  state.counters["frames"] = double(delivered);
  state.counters["cpu_s"] = cpu;
  state.counters["stream_MBps_per_cpu_s"] = mb / cpu;
  state.counters["x_usb2"] = (mb / cpu) / 53.248;
  state.counters["cpu_us_per_frame"] = cpu / double(delivered) * 1e6;
  state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_StackUyvyAllChannels)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
