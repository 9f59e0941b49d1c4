// Each pixel conversion on the board's frame sizes, on each of its paths (plain, SSE2, AVX2),
// timed in the same iterations as libyuv's equivalent routine and a plain memcpy of the same
// output bytes: the machine is shared and loaded, so only ratios measured side by side say
// anything. A loaded machine lengthens some iterations by whole time slices, so the ratios
// compare each routine's fastest iteration (the time the work itself takes); the mean times
// are reported too. Counters: x_libyuv = our fastest / libyuv's fastest (below 1: we are
// faster), x_memcpy = our fastest / memcpy's fastest, *_us the fastest time per frame, *_mean_us
// the mean.
#include <benchmark/benchmark.h>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "hosted_kernel.h"

namespace {

enum class Kind { Yuy2, Uyvy, Yv16, Rgb24, Rgb32, MonoRgb24, MonoRgb32, MonoUyvy, MonoYuy2 };

struct Case {
  const char* name;
  Kind kind;
  bool top_down;
};

constexpr Case kCases[] = {
    {"YUY2", Kind::Yuy2, false},           {"UYVY", Kind::Uyvy, false},
    {"YV16", Kind::Yv16, false},           {"RGB24_bottom_up", Kind::Rgb24, false},
    {"RGB24_top_down", Kind::Rgb24, true}, {"RGB32_bottom_up", Kind::Rgb32, false},
    {"RGB32_top_down", Kind::Rgb32, true}, {"MonoRGB24", Kind::MonoRgb24, false},
    {"MonoRGB32", Kind::MonoRgb32, false}, {"MonoUYVY", Kind::MonoUyvy, false},
    {"MonoYUY2", Kind::MonoYuy2, false},
};

struct Size {
  ULONG w, h;
};
constexpr Size kSizes[] = {{640, 480}, {320, 240}, {704, 576}};

struct Path {
  const char* name;
  LONG value;
};
constexpr Path kPaths[] = {{"plain", CONVERSION_PATH_PLAIN},
                           {"sse2", CONVERSION_PATH_SSE2},
                           {"avx2", CONVERSION_PATH_AVX2}};

size_t OutputBytes(Kind kind, size_t n) {
  switch (kind) {
    case Kind::Rgb24:
    case Kind::MonoRgb24: return 3 * n;
    case Kind::Rgb32:
    case Kind::MonoRgb32: return 4 * n;
    default: return 2 * n;
  }
}

void Ours(Kind kind, const UCHAR* frame, ULONG w, ULONG h, bool top_down, UCHAR* out) {
  switch (kind) {
    case Kind::Yuy2: ConvertPlanarToPacked422(frame, w, h, PACKED_ORDER_YUY2, out); break;
    case Kind::Uyvy: ConvertPlanarToPacked422(frame, w, h, PACKED_ORDER_UYVY, out); break;
    case Kind::Yv16: ConvertPlanarToYV16(frame, w, h, out); break;
    case Kind::Rgb24: ConvertPlanarToRgb(frame, w, h, 3, top_down, out); break;
    case Kind::Rgb32: ConvertPlanarToRgb(frame, w, h, 4, top_down, out); break;
    case Kind::MonoRgb24: ConvertMonoToRgb(frame, w, h, 3, top_down, out); break;
    case Kind::MonoRgb32: ConvertMonoToRgb(frame, w, h, 4, top_down, out); break;
    case Kind::MonoUyvy: ConvertMonoToUyvy(frame, w, h, 0, out); break;
    case Kind::MonoYuy2: ConvertMonoToYuy2(frame, w, h, out); break;
  }
}

// libyuv's routine for the same job; false when it has none. A negative height asks libyuv
// for a bottom-up image, as our biHeight convention does.
bool Libyuv(Kind kind, const UCHAR* frame, int w, int h, bool top_down, UCHAR* out) {
  const size_t n = size_t(w) * h;
  const UCHAR* y = frame;
  const UCHAR* u = frame + n;
  const UCHAR* v = frame + n + n / 2;
  const int rows = top_down ? h : -h;
  switch (kind) {
    case Kind::Yuy2: libyuv::I422ToYUY2(y, w, u, w / 2, v, w / 2, out, 2 * w, w, h); return true;
    case Kind::Uyvy: libyuv::I422ToUYVY(y, w, u, w / 2, v, w / 2, out, 2 * w, w, h); return true;
    case Kind::Yv16:
      libyuv::I422Copy(y, w, v, w / 2, u, w / 2, out, w, out + n, w / 2, out + n + n / 2, w / 2,
                       w, h);
      return true;
    case Kind::Rgb24: libyuv::I422ToRGB24(y, w, u, w / 2, v, w / 2, out, 3 * w, w, rows); return true;
    case Kind::Rgb32: libyuv::I422ToARGB(y, w, u, w / 2, v, w / 2, out, 4 * w, w, rows); return true;
    case Kind::MonoRgb32: libyuv::I400ToARGB(y, w, out, 4 * w, w, rows); return true;
    default: return false;
  }
}

void BM_Convert(benchmark::State& state, Case c, Size size, Path path) {
  hosted::KernelOptions options;
  options.clock = hosted::ClockMode::Real;
  hosted::Kernel kernel(options);
  const size_t n = size_t(size.w) * size.h;
  const size_t out_bytes = OutputBytes(c.kind, n);
  std::vector<UCHAR> frame(2 * n);
  std::mt19937 random(7);
  for (UCHAR& byte : frame) byte = UCHAR(random());
  std::vector<UCHAR> ours(out_bytes), theirs(out_bytes), copy_source(out_bytes, 1),
      copy(out_bytes);
  ConversionPath = path.value;
  using Clock = std::chrono::steady_clock;
  double our_seconds = 0, their_seconds = 0, copy_seconds = 0;
  double our_min = 1e9, their_min = 1e9, copy_min = 1e9;
  bool has_libyuv = true;
  // The three take turns at going first, so that none always finds the caches as another
  // left them (the one after ours would find the frame in cache).
  uint64_t turn = 0;
  for (auto _ : state) {
    double mine = 0, theirs_now = 0, copy_now = 0;
    for (int step = 0; step < 3; ++step) {
      int which = int((turn + step) % 3);
      auto t0 = Clock::now();
      if (which == 0) {
        Ours(c.kind, frame.data(), size.w, size.h, c.top_down, ours.data());
      } else if (which == 1) {
        has_libyuv =
            Libyuv(c.kind, frame.data(), int(size.w), int(size.h), c.top_down, theirs.data());
      } else {
        std::memcpy(copy.data(), copy_source.data(), out_bytes);
      }
      benchmark::ClobberMemory();
      double took = std::chrono::duration<double>(Clock::now() - t0).count();
      (which == 0 ? mine : which == 1 ? theirs_now : copy_now) = took;
    }
    ++turn;
    our_seconds += mine;
    their_seconds += theirs_now;
    copy_seconds += copy_now;
    our_min = std::min(our_min, mine);
    their_min = std::min(their_min, theirs_now);
    copy_min = std::min(copy_min, copy_now);
    state.SetIterationTime(mine);
  }
  ConversionPath = CONVERSION_PATH_AUTO;
  const double frames = double(state.iterations());
  state.SetBytesProcessed(int64_t(double(out_bytes) * frames));
  state.counters["ours_us"] = our_min * 1e6;
  state.counters["ours_mean_us"] = our_seconds / frames * 1e6;
  state.counters["memcpy_us"] = copy_min * 1e6;
  state.counters["memcpy_mean_us"] = copy_seconds / frames * 1e6;
  state.counters["x_memcpy"] = our_min / copy_min;
  if (has_libyuv) {
    state.counters["libyuv_us"] = their_min * 1e6;
    state.counters["libyuv_mean_us"] = their_seconds / frames * 1e6;
    state.counters["x_libyuv"] = our_min / their_min;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases) {
    for (Size size : kSizes) {
      for (Path path : kPaths) {
        // A processor without AVX2 would run SSE2 under the AVX2 name.
        if (path.value == CONVERSION_PATH_AVX2 &&
            !ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)) {
          continue;
        }
        std::string name = std::string("BM_Convert/") + c.name + "/" + std::to_string(size.w) +
                           "x" + std::to_string(size.h) + "/" + path.name;
        benchmark::RegisterBenchmark(name.c_str(), BM_Convert, c, size, path)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
