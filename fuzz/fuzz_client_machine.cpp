// What a client hands the driver (support/client_input.h), on the whole hosted machine: the
// simulated board behind the hosted bus, every request crossing the bus's threads and the
// board's, in virtual time. The machine, its board and the filter of channel 1 stay up across
// inputs: bringing a board up costs far more than an input, so a run sees the driver as a
// long-lived client would, settings and all. Slow (every board command is a round trip
// between threads); fuzz_client runs the same inputs on an inline board many times faster,
// this one keeps the real board's answers and the concurrency of completions, under a bus
// schedule and answer delays drawn from each input (support/rough_world.h).
#include "machine.h"
#include "support/client_input.h"
#include "support/rough_world.h"

namespace {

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
  fuzz::Roughen(w.machine, w.board, fuzz::RoughnessOf(data, size));
  fuzz::Input in(data, size);
  fuzz::RunClientInput(w.filter, in);
  return 0;
}
