// ParseStream over a stream of full NTSC colour frames (622,592 bytes, 38 blocks each) of all
// four slots in turn, as the board interleaves them, with the pin side draining every queue
// between rounds. The same run also times plain memcpy of the same blocks into frame
// memory laid out the same way, so the figure that matters is the ratio: what the parse
// costs on top of the one copy it cannot avoid. The parse must allocate nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "acquisition/acquisition.h"
#include "hosted_kernel.h"

namespace {

constexpr ULONG kBlock = 16384;
constexpr ULONG kFrame = 622592;
constexpr ULONG kBlocksPerFrame = kFrame / kBlock;
constexpr ULONG kRounds = 6;  // frames per slot in the stream: every buffer of a ring once

struct BenchBoard {
  Board board{};
  DeviceExtension device{};
  KSPIN_LOCK lock = 0;
  KIRQL lock_irql = 0;
  FrameQueueEntry entries[CHANNEL_COUNT][FRAME_QUEUE_CAPACITY]{};
  std::vector<std::unique_ptr<UCHAR[]>> memory;
  uint64_t pin_tokens[CHANNEL_COUNT]{};

  BenchBoard() {
    board.lock = &lock;
    board.lock_irql = &lock_irql;
    board.device = &device;
    device.board = &board;
    KeInitializeSpinLock(&lock);
    for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) {
      board.frame_limit[slot] = kFrame;
      board.acquiring[slot] = 1;
      board.rings[slot].buffer_count = FRAME_BUFFER_COUNT;
      for (ULONG i = 0; i < FRAME_BUFFER_COUNT; ++i) {
        memory.push_back(std::make_unique<UCHAR[]>(FRAME_BUFFER_BYTES));
        board.rings[slot].buffers[i].data = memory.back().get();
      }
      board.queues[slot].capacity = FRAME_QUEUE_CAPACITY;
      board.queues[slot].entries = entries[slot];
      KeInitializeSpinLock(&board.queues[slot].queue_lock);
      board.pins[slot] = &pin_tokens[slot];
    }
    board.need_header = 1;
  }
};

// kRounds frames of each slot, interleaved slot 0, 1, 2, 3, 0, ...
std::vector<UCHAR> MakeStream() {
  std::vector<UCHAR> stream(size_t(kRounds) * CHANNEL_COUNT * kFrame);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = UCHAR((i * 7) ^ (i >> 12));
  for (ULONG f = 0; f < kRounds * CHANNEL_COUNT; ++f) {
    UCHAR* header = stream.data() + size_t(f) * kFrame;
    std::memset(header, 0, 512);
    ULONG words[5] = {0x4817DA4A, f % CHANNEL_COUNT, 0, kFrame, 0};
    for (int w = 0; w < 5; ++w) {
      for (int b = 0; b < 4; ++b) header[w * 4 + b] = UCHAR(words[w] >> (8 * b));
    }
  }
  return stream;
}

void BM_ParseStreamNtscFrames(benchmark::State& state) {
  hosted::KernelOptions options;
  options.clock = hosted::ClockMode::Real;
  hosted::Kernel kernel(options);
  BenchBoard world;
  std::vector<UCHAR> stream = MakeStream();
  const ULONG blocks = ULONG(stream.size() / kBlock);
  // The memcpy baseline writes into frame memory of the same shape the parser uses.
  std::vector<std::unique_ptr<UCHAR[]>> copy_memory;
  for (ULONG i = 0; i < CHANNEL_COUNT * FRAME_BUFFER_COUNT; ++i) {
    copy_memory.push_back(std::make_unique<UCHAR[]>(FRAME_BUFFER_BYTES));
  }
  PipeTransfer& transfer = world.board.in_transfers[0];
  transfer.length = kBlock;
  transfer.transferred = kBlock;
  transfer.capacity = kBlock;
  transfer.board = &world.board;
  transfer.device = &world.device;

  using Clock = std::chrono::steady_clock;
  double parse_seconds = 0, copy_seconds = 0;
  uint64_t allocations = 0, delivered = 0;
  for (auto _ : state) {
    uint64_t before = hosted::verifier::AllocationCount();
    auto t0 = Clock::now();
    for (ULONG b = 0; b < blocks; ++b) {
      transfer.buffer = stream.data() + size_t(b) * kBlock;
      ParseStream(&world.board, &transfer);
    }
    auto t1 = Clock::now();
    allocations += hosted::verifier::AllocationCount() - before;
    for (ULONG b = 0; b < blocks; ++b) {
      ULONG frame = b / kBlocksPerFrame, within = b % kBlocksPerFrame;
      UCHAR* target = copy_memory[(frame % CHANNEL_COUNT) * FRAME_BUFFER_COUNT +
                                  (frame / CHANNEL_COUNT) % FRAME_BUFFER_COUNT].get();
      size_t at = within == 0 ? 0 : size_t(within) * kBlock - 512;
      size_t from = within == 0 ? 512 : 0;
      std::memcpy(target + at, stream.data() + size_t(b) * kBlock + from, kBlock - from);
    }
    auto t2 = Clock::now();
    benchmark::ClobberMemory();
    // The pin side: every queued frame is taken and given back, outside the timing.
    for (ULONG channel = 0; channel < CHANNEL_COUNT; ++channel) {
      ULONG image = 0, number = 0;
      for (LONG index; (index = TakeFrame(&world.board, channel, &image, &number)) >= 0;) {
        ReleaseFrame(&world.board, channel, index);
        ++delivered;
      }
    }
    double parse = std::chrono::duration<double>(t1 - t0).count();
    parse_seconds += parse;
    copy_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(parse);
  }
  const double bytes = double(stream.size()) * double(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["parse_MBps"] = bytes / parse_seconds / 1e6;
  state.counters["memcpy_MBps"] = bytes / copy_seconds / 1e6;
  state.counters["parse_vs_memcpy"] = copy_seconds / parse_seconds;
  state.counters["allocations"] = double(allocations);
  state.counters["frames_per_iter"] = double(delivered) / double(state.iterations());
  if (allocations != 0) state.SkipWithError("ParseStream allocated pool");
  if (delivered != uint64_t(state.iterations()) * kRounds * CHANNEL_COUNT) {
    state.SkipWithError("not every frame of the stream was delivered");
  }
}
BENCHMARK(BM_ParseStreamNtscFrames)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
