// The whole stack: the hosted machine with one or eight simulated boards, the bus bandwidth
// model off, all four channels of every board streaming NTSC 640x480 (UYVY or RGB32) into
// client buffers through the driver (parser, frame queue, pin processing, conversion) and the
// framework.
//
// BM_Stack, in virtual time, so the boards deliver as fast as the processor lets the stack run:
//   stream_MBps_per_cpu_s  image bytes delivered per second of the process's processor time (all
//                          threads: board, bus, kernel, framework, driver, client); x_usb2 that
//                          over the 53.248 MB/s a USB 2.0 bus carries; cpu_us_per_frame.
//   driver_us_per_frame    the driver's own processor time per delivered frame, from a second
//                          pass with the hosted kernel's per-thread clocks at every boundary
//                          between the platform and the driver (hosted::driver_cpu), less the
//                          clock reads themselves; parse_us and process_us split it into the
//                          read completions (the parser's copy) and pin processing (the
//                          conversion into the client's buffer).
//   floor_us_per_frame     one copy of the frame's wire bytes into frame memory (from a 16 KiB
//                          block, as the reads arrive) plus libyuv's conversion of the planar
//                          frame to the same output, over as many buffers as the driver's frame
//                          memory and clients use, so caches are as cold, in this thread's
//                          processor time, taken before and after the passes; x_floor the ratio;
//                          copy_floor_us and convert_floor_us its two parts (against parse_us and
//                          process_us).
//   switches_per_frame     context switches of all threads per delivered frame (getrusage): the
//                          hand-offs between the bus, its completions, the pin workers and the
//                          clients.
// BM_Latency, in real time: one client thread per channel, as capture applications have:
//   last_block_p50_us/p99_us  from the board handing the bulk-in that carries a frame's last
//                          block to the bus (which completes it to the driver) to the client's
//                          thread holding the buffer: the bus's completion, the parser, the
//                          frame queue, pin processing, the conversion and the framework's return
//                          of the buffer;
//   capture_p50_us/p99_us  from the board's capture of the frame to the same moment.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/ks_client.h"
#include "hosted_kernel.h"
#include "machine.h"

namespace {

using z4817::client::Buffer;
using z4817::client::Filter;
using z4817::client::Pin;

constexpr LONG kWidth = 640, kHeight = 480;
constexpr ULONG kWireImageBytes = kWidth * kHeight * 2;  // planar 4:2:2 on the wire
constexpr DWORD kUyvy = 0x59565955;
constexpr DWORD kBiRgb = 0;
constexpr LONGLONG kNtscInterval = 333667;
constexpr int kFramesPerChannel = 60;  // two seconds of virtual time at the full rate
constexpr int kWarmUpFrames = 9;
constexpr int kBuffersPerPin = 3;
constexpr int kLatencyFramesPerChannel = 90;  // three seconds of real time
constexpr double kUsb2MBps = 53.248;
// The driver keeps six frames of this size per slot.
constexpr size_t kDriverFrameBytes = 1'260'544;

enum class Output { Uyvy, Rgb32 };

ULONG OutputBytes(Output output) {
  return output == Output::Uyvy ? kWidth * kHeight * 2 : kWidth * kHeight * 4;
}

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The client's 640x480 format of the output, from the pin's range of that kind and size.
std::vector<uint8_t> FormatFor(Filter& filter, Output output) {
  std::vector<std::vector<uint8_t>> ranges;
  if (filter.DataRanges(0, &ranges) != STATUS_SUCCESS) return {};
  for (const std::vector<uint8_t>& bytes : ranges) {
    if (bytes.size() < sizeof(KS_DATARANGE_VIDEO)) continue;
    KS_DATARANGE_VIDEO range;
    std::memcpy(&range, bytes.data(), sizeof(range));
    const KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
    const bool kind = output == Output::Uyvy
                          ? bitmap.biCompression == kUyvy
                          : bitmap.biCompression == kBiRgb && bitmap.biBitCount == 32;
    if (!kind || bitmap.biWidth != kWidth || std::abs(bitmap.biHeight) != kHeight) continue;
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat = range.DataRange;
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.SampleSize = OutputBytes(output);
    format.VideoInfoHeader = range.VideoInfoHeader;
    format.VideoInfoHeader.bmiHeader.biSizeImage = OutputBytes(output);
    format.VideoInfoHeader.AvgTimePerFrame = kNtscInterval;
    std::vector<uint8_t> out(sizeof(format));
    std::memcpy(out.data(), &format, sizeof(format));
    return out;
  }
  return {};
}

struct Channel {
  size_t board = 0;
  uint32_t slot = 0;
  Filter filter;
  Pin pin;
  std::vector<std::unique_ptr<Buffer>> buffers;
};

// A machine with `boards` boards up and a pin of `output` on every channel, buffers queued
// and running. Empty `error` on success.
struct Rig {
  std::optional<z4817::machine::Machine> machine;
  std::vector<std::unique_ptr<Channel>> channels;
  std::string error;

  Rig(size_t boards, Output output) {
    machine.emplace();
    for (size_t b = 0; b < boards; ++b) {
      z4817::machine::BoardSetup setup;
      setup.board.board_number = uint32_t(b);
      setup.board.bandwidth_model = false;
      machine->Plug(setup);
      if (machine->BringUp(b) != STATUS_SUCCESS) {
        error = "bring-up failed";
        return;
      }
    }
    for (size_t b = 0; b < boards; ++b) {
      for (int c = 0; c < 4; ++c) {
        auto channel = std::make_unique<Channel>();
        channel->board = b;
        channel->slot = uint32_t(3 - c);  // filter "z4817ev_chanN" reads slot 4 - N
        std::u16string reference = hosted::Wide("z4817ev_chan" + std::to_string(c + 1));
        if (Filter::Open(machine->Device(b), reference, &channel->filter) != STATUS_SUCCESS) {
          error = "cannot open a filter";
          return;
        }
        std::vector<uint8_t> format = FormatFor(channel->filter, output);
        if (format.empty() ||
            channel->filter.CreatePin(0, format, &channel->pin) != STATUS_SUCCESS) {
          error = "cannot create a pin of the format";
          return;
        }
        for (int i = 0; i < kBuffersPerPin; ++i) {
          channel->buffers.push_back(std::make_unique<Buffer>(OutputBytes(output)));
        }
        channels.push_back(std::move(channel));
      }
    }
  }

  bool Run() {
    for (auto& channel : channels) {
      if (channel->pin.SetState(KSSTATE_RUN) != STATUS_SUCCESS) {
        error = "a pin does not run";
        return false;
      }
      for (auto& buffer : channel->buffers) {
        if (channel->pin.Queue(*buffer) != STATUS_PENDING) {
          error = "a pin refuses a buffer";
          return false;
        }
      }
    }
    return true;
  }

  void Stop() {
    for (auto& channel : channels) channel->pin.SetState(KSSTATE_STOP);
  }

  ~Rig() {
    channels.clear();
    machine.reset();
  }
};

struct Pass {
  uint64_t frames = 0;
  uint64_t bytes = 0;
  double cpu_s = 0;
  uint64_t switches = 0;  // context switches of all the process's threads
};

uint64_t ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return uint64_t(usage.ru_nvcsw) + uint64_t(usage.ru_nivcsw);
}

// Round robin over the pins, one buffer each, requeued at once: every channel runs at the
// board's rate, so no pin waits long for the others. The first frames (the channels' start,
// the first touch of every buffer) are not counted: the figure is the steady state.
bool RoundRobin(Rig& rig, bool measure_driver, Pass* pass, std::string* error) {
  double start = 0;
  uint64_t switches = 0;
  for (int frame = -kWarmUpFrames; frame < kFramesPerChannel; ++frame) {
    if (frame == 0) {
      *pass = {};
      if (measure_driver) hosted::driver_cpu::Start();
      start = ProcessCpuSeconds();
      switches = ContextSwitches();
    }
    for (auto& channel : rig.channels) {
      Buffer& buffer = *channel->buffers[size_t(frame + kWarmUpFrames) % kBuffersPerPin];
      if (channel->pin.Wait(buffer, 10'000'000) != STATUS_SUCCESS) {
        *error = "a frame did not come within a second of virtual time";
        return false;
      }
      if (buffer.Status() == STATUS_SUCCESS) {
        ++pass->frames;
        pass->bytes += buffer.Header()->DataUsed;
      }
      channel->pin.Queue(buffer);
    }
  }
  pass->cpu_s = ProcessCpuSeconds() - start;
  pass->switches = ContextSwitches() - switches;
  if (measure_driver) hosted::driver_cpu::Stop();
  return true;
}

struct Floor {
  double copy_s = 0;     // per frame
  double convert_s = 0;
  double Total() const { return copy_s + convert_s; }
};

// One copy of a frame's wire bytes into frame memory and libyuv's conversion of it, per frame,
// in this thread's processor time; the buffers rotate over as much memory as the driver's
// frames (six per slot, four slots) and the clients' buffers of one board.
Floor FloorPerFrame(Output output) {
  constexpr int kFrames = 24;
  constexpr int kOutputs = 12;
  constexpr int kRounds = 4;
  constexpr size_t kBlock = 16384;
  std::vector<uint8_t> block(kBlock);
  for (size_t i = 0; i < kBlock; ++i) block[i] = uint8_t(16 + (i * 7) % 220);
  std::vector<std::vector<uint8_t>> frames(kFrames, std::vector<uint8_t>(kDriverFrameBytes, 0));
  std::vector<std::vector<uint8_t>> outputs(kOutputs, std::vector<uint8_t>(OutputBytes(output), 0));
  const int cw = kWidth / 2;
  Floor floor;
  for (int n = 0; n < kFrames * kRounds; ++n) {
    uint8_t* frame = frames[size_t(n % kFrames)].data();
    const double copy_start = ThreadCpuSeconds();
    for (size_t at = 0; at < kWireImageBytes; at += kBlock) {
      std::memcpy(frame + at, block.data(), std::min<size_t>(kBlock, kWireImageBytes - at));
    }
    benchmark::DoNotOptimize(frame);
    const double convert_start = ThreadCpuSeconds();
    floor.copy_s += convert_start - copy_start;
    const uint8_t* y = frame;
    const uint8_t* u = y + size_t(kWidth) * kHeight;
    const uint8_t* v = u + size_t(cw) * kHeight;
    uint8_t* out = outputs[size_t(n % kOutputs)].data();
    if (output == Output::Uyvy) {
      libyuv::I422ToUYVY(y, kWidth, u, cw, v, cw, out, kWidth * 2, kWidth, kHeight);
    } else {
      libyuv::I422ToARGB(y, kWidth, u, cw, v, cw, out, kWidth * 4, kWidth, kHeight);
    }
    benchmark::DoNotOptimize(out);
    floor.convert_s += ThreadCpuSeconds() - convert_start;
  }
  floor.copy_s /= kFrames * kRounds;
  floor.convert_s /= kFrames * kRounds;
  return floor;
}

void BM_Stack(benchmark::State& state, Output output) {
  const size_t boards = size_t(state.range(0));
  // The floor is taken before and after the passes and averaged: the machine's load moves
  // both it and the driver's time.
  const Floor floor_before = FloorPerFrame(output);
  const double empty_span_ns = hosted::driver_cpu::EmptySpanNs(20000);
  hosted::KernelOptions options;
  options.clock = hosted::ClockMode::Virtual;
  hosted::Kernel kernel(options);
  Pass whole, measured;
  {
    Rig rig(boards, output);
    if (!rig.error.empty()) {
      state.SkipWithError(rig.error.c_str());
      return;
    }
    for (auto _ : state) {
      std::string error;
      if (!rig.Run() || !RoundRobin(rig, false, &whole, &error)) {
        state.SkipWithError(rig.error.empty() ? error.c_str() : rig.error.c_str());
        return;
      }
      // The same run again with the driver's boundaries timed: the clock reads cost the
      // whole stack a little, so the first pass alone gives its throughput.
      if (!RoundRobin(rig, true, &measured, &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      rig.Stop();
    }
  }
  const Floor floor_after = FloorPerFrame(output);
  const double copy_floor_us = (floor_before.copy_s + floor_after.copy_s) / 2 * 1e6;
  const double convert_floor_us = (floor_before.convert_s + floor_after.convert_s) / 2 * 1e6;
  const double floor_s = (copy_floor_us + convert_floor_us) / 1e6;
  const hosted::driver_cpu::Totals totals = hosted::driver_cpu::Read();
  auto entry_us = [&](hosted::driver_cpu::Entry entry) {
    const int k = int(entry);
    const double ns = double(totals.ns[k]) - double(totals.intervals[k]) * empty_span_ns;
    return std::max(0.0, ns) / 1000.0 / double(measured.frames);
  };
  double driver_us = 0;
  for (int k = 0; k < hosted::driver_cpu::kEntries; ++k) {
    driver_us += entry_us(hosted::driver_cpu::Entry(k));
  }
  uint64_t spans = 0;
  for (uint64_t n : totals.intervals) spans += n;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double mb = double(whole.bytes) / 1e6;
  state.counters["frames"] = double(whole.frames);
  state.counters["cpu_s"] = whole.cpu_s;
  state.counters["stream_MBps_per_cpu_s"] = mb / whole.cpu_s;
  state.counters["x_usb2"] = (mb / whole.cpu_s) / kUsb2MBps;
  state.counters["cpu_us_per_frame"] = whole.cpu_s / double(whole.frames) * 1e6;
  state.counters["driver_us_per_frame"] = driver_us;
  state.counters["parse_us"] = entry_us(hosted::driver_cpu::Entry::Completion);
  state.counters["process_us"] = entry_us(hosted::driver_cpu::Entry::Processing);
  state.counters["spans_per_frame"] = double(spans) / double(measured.frames);
  state.counters["switches_per_frame"] = double(whole.switches) / double(whole.frames);
  state.counters["floor_us_per_frame"] = floor_s * 1e6;
  state.counters["copy_floor_us"] = copy_floor_us;
  state.counters["convert_floor_us"] = convert_floor_us;
  state.counters["x_floor"] = driver_us / (floor_s * 1e6);
  state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
}
// Named BM_Stack/<output>/<boards>.
BENCHMARK_CAPTURE(BM_Stack, UYVY, Output::Uyvy)
    ->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stack, RGB32, Output::Rgb32)
    ->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
  return values[at];
}

struct Received {
  size_t board;
  uint32_t slot;
  uint32_t number;
  int64_t steady_ns;
  int64_t platform_time;
};

void BM_Latency(benchmark::State& state, Output output) {
  const size_t boards = size_t(state.range(0));
  hosted::KernelOptions options;
  options.clock = hosted::ClockMode::Real;
  hosted::Kernel kernel(options);
  std::vector<double> last_block_us, capture_us;
  uint64_t unmatched = 0;
  {
    Rig rig(boards, output);
    if (!rig.error.empty()) {
      state.SkipWithError(rig.error.c_str());
      return;
    }
    for (auto _ : state) {
      for (size_t b = 0; b < boards; ++b) rig.machine->SimBoard(b).RecordFrameTimings(true);
      if (!rig.Run()) {
        state.SkipWithError(rig.error.c_str());
        return;
      }
      std::vector<std::vector<Received>> received(rig.channels.size());
      std::atomic<bool> failed{false};
      std::vector<std::thread> clients;
      for (size_t i = 0; i < rig.channels.size(); ++i) {
        clients.emplace_back([&, i] {
          Channel& channel = *rig.channels[i];
          for (int frame = -kWarmUpFrames; frame < kLatencyFramesPerChannel; ++frame) {
            Buffer& buffer = *channel.buffers[size_t(frame + kWarmUpFrames) % kBuffersPerPin];
            if (channel.pin.Wait(buffer, 10'000'000) != STATUS_SUCCESS) {
              failed = true;
              return;
            }
            const int64_t now = SteadyNs();
            const int64_t platform = hosted::Now();
            if (frame >= 0 && buffer.Status() == STATUS_SUCCESS && buffer.FrameInfo() != nullptr) {
              received[i].push_back({channel.board, channel.slot,
                                     uint32_t(buffer.FrameInfo()->PictureNumber), now, platform});
            }
            channel.pin.Queue(buffer);
          }
        });
      }
      for (std::thread& client : clients) client.join();
      for (size_t b = 0; b < boards; ++b) rig.machine->SimBoard(b).RecordFrameTimings(false);
      rig.Stop();
      if (failed) {
        state.SkipWithError("a frame did not come within a second");
        return;
      }
      // The driver numbers the frames it completed whole since the pin started (PictureNumber),
      // not the board's frame numbers: a frame the board dropped or lost to a failed read has
      // no number on the driver's side. So the n-th frame the board sent whole on a slot is
      // the driver's picture n.
      std::map<std::tuple<size_t, uint32_t, uint32_t>, sim::FrameTiming> sent;
      for (size_t b = 0; b < boards; ++b) {
        std::map<uint32_t, uint32_t> whole;  // per slot, frames sent whole so far
        for (const sim::FrameTiming& t : rig.machine->SimBoard(b).TakeFrameTimings()) {
          sent[{b, t.slot, ++whole[t.slot]}] = t;
        }
      }
      for (const std::vector<Received>& list : received) {
        for (const Received& r : list) {
          auto found = sent.find({r.board, r.slot, r.number});
          if (found == sent.end()) {
            ++unmatched;
            continue;
          }
          last_block_us.push_back(double(r.steady_ns - found->second.last_block_steady_ns) / 1e3);
          capture_us.push_back(double(r.platform_time - found->second.capture_time) / 10.0);
        }
      }
    }
  }
  state.counters["frames"] = double(last_block_us.size());
  state.counters["unmatched"] = double(unmatched);
  state.counters["last_block_p50_us"] = Percentile(last_block_us, 0.50);
  state.counters["last_block_p99_us"] = Percentile(last_block_us, 0.99);
  state.counters["capture_p50_us"] = Percentile(capture_us, 0.50);
  state.counters["capture_p99_us"] = Percentile(capture_us, 0.99);
}
BENCHMARK_CAPTURE(BM_Latency, UYVY, Output::Uyvy)
    ->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Latency, RGB32, Output::Rgb32)
    ->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
