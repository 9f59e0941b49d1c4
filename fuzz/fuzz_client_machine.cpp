// What a client hands the driver (support/client_input.h), on the whole hosted machine: the
// simulated board behind the hosted bus, every request crossing the bus's threads and the
// board's, in virtual time. The machine, its board and the filter of channel 1 stay up across
// inputs: bringing a board up costs far more than an input, so a run sees the driver as a
// long-lived client would, settings and all. Slow (every board command is a round trip
// between threads); fuzz_client runs the same inputs on an inline board many times faster,
// this one keeps the real board's answers and the concurrency of completions.
//
// The bus and the board misbehave as each input picks, from a hash of the input (the inline
// fuzzer's inputs stay as they are): the bus answers by a schedule seeded with the hash, the
// board's answers come on time, 500 ms or 1200 ms late (past the driver's 900 ms), and in one
// input of four its firmware hangs from the input's start for up to 2 s. The input ends only
// after its hang, so the next one finds the board as it was.
#include "machine.h"
#include "support/client_input.h"

namespace {

constexpr int64_t kMs = 10'000;
constexpr int64_t kAnswerDelays[3] = {0, 500 * kMs, 1200 * kMs};

uint32_t Hash(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

struct World {
  z4817::machine::Machine machine;
  size_t board = 0;
  z4817::client::Filter filter;
};

World& TheWorld() {
  static World* world = [] {
    fuzz::TheKernel();
    World* w = new World();
    w->board = w->machine.Plug();
    if (w->machine.BringUp(w->board) != STATUS_SUCCESS) fuzz::Fail("the board does not come up");
    if (z4817::client::Filter::Open(w->machine.Device(w->board), u"z4817ev_chan1", &w->filter) !=
        STATUS_SUCCESS) {
      fuzz::Fail("the filter does not open");
    }
    return w;
  }();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  World& w = TheWorld();
  fuzz::Input in(data, size);
  sim::Board& board = w.machine.SimBoard(w.board);
  const uint32_t hash = Hash(data, size);
  const int64_t start = hosted::Now();
  const int64_t hang = (hash >> 2) % 4 == 0 ? int64_t(1 + (hash >> 4) % 2000) * kMs : 0;
  hosted::usb::Schedule schedule;
  schedule.seed = hash;
  w.machine.Port(w.board).SetSchedule(schedule);
  board.SetAnswerDelay(kAnswerDelays[hash % 3]);
  if (hang != 0) board.FirmwareHangAt(start, hang);
  fuzz::RunClientInput(w.filter, in);
  board.SetAnswerDelay(0);
  if (hosted::Now() < start + hang) hosted::Sleep(start + hang - hosted::Now());
  return 0;
}
