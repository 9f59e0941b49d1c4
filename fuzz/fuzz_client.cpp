// What a client hands the driver (support/client_input.h): data ranges to intersect
// (IntersectPinRange, called as the framework calls it), formats to create a capture pin with
// (SetPinDataFormat and the pin's Create, through the framework and the client, on a started
// device), and property and method requests of any size and content (through the framework's
// dispatch on a real filter).
//
// The device is the driver's own, loaded into the hosted framework, added and started there
// (DeviceStart: configuration, BoardInit, LoadFirmware) once for the run, and the filter of
// channel 1 stays open across inputs, settings and all, as for a long-lived client. Its lower
// device is the inline board (support/inline_usb.h): every request block is answered on the
// calling thread, the board's acknowledgements included, so no board command crosses a
// thread or waits for virtual time. fuzz_client_machine runs the same inputs against the
// simulated board behind the hosted bus.
//
// After every input the driver holds exactly the pool it held before (a request or a pin that
// leaves pool behind is a leak the long-lived device would grow), and the bus holds the four
// reads of the running stream and nothing else.
#include <string>

#include "framework.h"
#include "sim/firmware.h"
#include "support/client_input.h"
#include "support/inline_usb.h"
// The driver's records last: its wire codes are macros named like the board's constants.
#include "board/board.h"

namespace {

constexpr char16_t kFirmwarePath[] = u"\\SystemRoot\\system32\\drivers\\f4817usb.bin";
constexpr char16_t kRegistryPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\z4817ev";

struct World {
  fuzz::InlineUsb usb;
  hosted::ks::Driver* driver = nullptr;
  hosted::ks::Device* device = nullptr;
  z4817::client::Filter filter;
  size_t pool = 0;  // pool blocks the started device holds between inputs
};

World& TheWorld() {
  static World* world = [] {
    fuzz::TheKernel();
    World* w = new World();
    w->usb.PlayBoard();
    if (!sim::firmware::InstallImage(hosted::HostPath(kFirmwarePath))) {
      fuzz::Fail("the firmware image cannot be installed");
    }
    if (hosted::ks::LoadDriver(DriverEntry, kRegistryPath, &w->driver) != STATUS_SUCCESS) {
      fuzz::Fail("the driver does not load");
    }
    if (hosted::ks::AddDevice(w->driver, w->usb.Device(), w->usb.Device(), &w->device) !=
            STATUS_SUCCESS ||
        hosted::ks::StartDevice(w->device) != STATUS_SUCCESS) {
      fuzz::Fail("the board does not come up");
    }
    if (hosted::dbglog::Count("[R4817]: firmware downloaded successfully, retries 0\n") != 1) {
      fuzz::Fail("the board's firmware does not come up");
    }
    if (z4817::client::Filter::Open(w->device, u"z4817ev_chan1", &w->filter) != STATUS_SUCCESS) {
      fuzz::Fail("the filter does not open");
    }
    hosted::DrainDeferredWork();
    w->pool = hosted::verifier::Outstanding().size();
    return w;
  }();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  World& w = TheWorld();
  fuzz::Input in(data, size);
  fuzz::RunClientInput(w.filter, in);
  FUZZ_CHECK(hosted::verifier::Outstanding().size() == w.pool);
  FUZZ_CHECK(w.usb.PendingReads() == CHANNEL_COUNT);
  fuzz::EndInput();
  return 0;
}
