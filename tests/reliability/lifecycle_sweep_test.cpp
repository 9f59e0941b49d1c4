// The whole life of a board, run once per injection point: driver load, device start, a
// channel streamed through acquire, run, control changes, a stalled read the driver recovers
// from, pause and run again, stop and close,
// D3 and back with a reopen that reloads the firmware, device stop and unload. For each
// resource (pool, IRPs, work items, system threads) the scenario first runs clean to count
// the points it reaches, then once with the n-th of them failing, for every n. Every run must
// end without a crash, a hang (the clock's hang detector stops the process), a leak, an open
// handle or a live IRP; where the failure surfaces it must be a failure status, not a success
// with nothing behind it; and a clean run right after must go all the way through.
#include "reliability_world.h"

namespace reliability_test {
namespace {

// The steps of the scenario, in order; a run reports the first one that did not succeed.
enum class Step {
  LoadDriver,
  AddDevice,
  StartDevice,
  OpenFilter,
  CreatePin,
  Acquire,
  Run,
  Stream,
  Controls,
  Recover,
  Pause,
  RunAgain,
  StreamAgain,
  Stop,
  PowerCycle,
  Reopen,
  AcquireAfterPower,
  StreamAfterPower,
  StopDevice,
  Done,
};

const char* StepName(Step step) {
  switch (step) {
    case Step::LoadDriver: return "load driver";
    case Step::AddDevice: return "add device";
    case Step::StartDevice: return "start device";
    case Step::OpenFilter: return "open filter";
    case Step::CreatePin: return "create pin";
    case Step::Acquire: return "acquire";
    case Step::Run: return "run";
    case Step::Stream: return "stream";
    case Step::Controls: return "controls";
    case Step::Recover: return "stream over a stalled read";
    case Step::Pause: return "pause";
    case Step::RunAgain: return "run again";
    case Step::StreamAgain: return "stream again";
    case Step::Stop: return "stop";
    case Step::PowerCycle: return "D3 and back";
    case Step::Reopen: return "reopen";
    case Step::AcquireAfterPower: return "acquire after D3";
    case Step::StreamAfterPower: return "stream after D3";
    case Step::StopDevice: return "stop device";
    case Step::Done: return "done";
  }
  return "?";
}

struct Outcome {
  Step step = Step::Done;          // the first step that failed, Done when none did
  NTSTATUS status = STATUS_SUCCESS;  // its status (STATUS_IO_TIMEOUT: frames did not come)
  std::string left;                // what the run left behind ("" when nothing)
};

constexpr ClientFormat kFormat{pipeline_test::kY800, 8, 320, 240, pipeline_test::kNtscInterval};

// One run of the scenario on a fresh machine; `arm` is called just before the driver loads.
Outcome RunScenario(const std::function<void()>& arm, const std::function<void()>& disarm) {
  Outcome outcome;
  Machine machine;
  BoardSetup setup;
  setup.board.bandwidth_model = false;
  const size_t board = machine.Plug(setup);
  auto fail = [&](Step step, NTSTATUS status) {
    outcome.step = step;
    outcome.status = status;
    return false;
  };
  auto check = [&](Step step, NTSTATUS status) {
    return NT_SUCCESS(status) ? true : fail(step, status);
  };
  auto frames = [&](Step step, Stream& stream, uint64_t count) {
    return stream.Frames(count) ? true : fail(step, STATUS_IO_TIMEOUT);
  };
  auto streamed = [&]() {
    Stream stream;
    if (!check(Step::OpenFilter, stream.OpenFilter(machine.Device(board), 0))) return false;
    if (!check(Step::CreatePin, stream.CreatePin(kFormat))) return false;
    if (!check(Step::Acquire, stream.pin.SetState(KSSTATE_ACQUIRE))) return false;
    if (!check(Step::Run, stream.pin.SetState(KSSTATE_RUN))) return false;
    if (!frames(Step::Stream, stream, 2)) return false;
    if (!check(Step::Controls,
               SetProcamp(stream.filter, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 40))) {
      return false;
    }
    if (!check(Step::Controls, SetProcamp(stream.filter, KSPROPERTY_VIDEOPROCAMP_HUE, -20))) {
      return false;
    }
    // One stalled read: the recovery runs as a work item and the stream goes on.
    machine.SimBoard(board).StallBulkIn(1);
    if (!frames(Step::Recover, stream, 2)) return false;
    if (!check(Step::Pause, stream.pin.SetState(KSSTATE_PAUSE))) return false;
    if (!check(Step::RunAgain, stream.pin.SetState(KSSTATE_RUN))) return false;
    if (!frames(Step::StreamAgain, stream, 2)) return false;
    if (!check(Step::Stop, stream.pin.SetState(KSSTATE_STOP))) return false;
    stream.Close();
    if (!stream.AllHome()) return fail(Step::Stop, STATUS_PENDING);
    return true;
  };
  auto powered = [&]() {
    machine.SetPower(board, PowerDeviceD3);
    machine.SetPower(board, PowerDeviceD0);
    Stream stream;
    if (!check(Step::Reopen, stream.Open(machine.Device(board), 0, kFormat))) return false;
    // The stop-to-acquire step opens the channel, which reloads the firmware first.
    if (!check(Step::AcquireAfterPower, stream.pin.SetState(KSSTATE_ACQUIRE))) return false;
    if (!check(Step::AcquireAfterPower, stream.pin.SetState(KSSTATE_RUN))) return false;
    if (!frames(Step::StreamAfterPower, stream, 1)) return false;
    stream.Close();
    if (!stream.AllHome()) return fail(Step::StopDevice, STATUS_PENDING);
    return true;
  };

  arm();
  bool ok = check(Step::LoadDriver, machine.LoadDriver()) &&
            check(Step::AddDevice, machine.AddDevice(board)) &&
            check(Step::StartDevice, machine.StartDevice(board)) && streamed() && powered();
  if (machine.State(board) == BoardState::Started) machine.StopDevice(board);
  if (ok && machine.Extension(board) != nullptr &&
      machine.Extension(board)->remove_lock.Common.IoCount > 1) {
    fail(Step::StopDevice, STATUS_UNSUCCESSFUL);
  }
  disarm();
  outcome.left = LeftBehind(machine);
  return outcome;
}

enum class Resource { Pool, Irp, WorkItem, Thread };

struct ResourceCase {
  const char* name;
  Resource resource;
  uint64_t (*count)();
  void (*fail)(uint64_t n);
};

const ResourceCase kResources[] = {
    {"Pool", Resource::Pool, hosted::verifier::AllocationCount, hosted::verifier::FailAllocation},
    {"Irp", Resource::Irp, hosted::io::IrpAllocationCount, hosted::io::FailIrpAllocation},
    {"WorkItem", Resource::WorkItem, hosted::verifier::WorkItemAllocationCount,
     hosted::verifier::FailWorkItemAllocation},
    {"Thread", Resource::Thread, hosted::verifier::ThreadCreationCount,
     hosted::verifier::FailThreadCreation},
};

class LifecycleSweep : public KernelTest, public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(LifecycleSweep, EveryFailedAllocationEndsCleanAndTheNextRunSucceeds) {
  const ResourceCase& resource = GetParam();
  auto nothing = [] {};

  // The clean run counts the points the scenario reaches.
  const uint64_t before = resource.count();
  Outcome clean = RunScenario(nothing, nothing);
  const uint64_t reached = resource.count() - before;
  ASSERT_EQ(clean.step, Step::Done) << StepName(clean.step) << " failed: " << Hex(clean.status);
  ASSERT_EQ(clean.left, "");
  ASSERT_GT(reached, 0u) << "the scenario never reaches a " << resource.name;

  std::map<std::string, size_t> outcomes;
  uint64_t leaks = 0;
  for (uint64_t n = 1; n <= reached; ++n) {
    SCOPED_TRACE(std::string(resource.name) + " #" + std::to_string(n));
    hosted::dbglog::Clear();
    Outcome run = RunScenario([&] { resource.fail(n); }, [&] { resource.fail(0); });
    std::string key = StepName(run.step);
    if (run.step != Step::Done) key += " " + Hex(run.status);
    outcomes[key]++;
    EXPECT_EQ(run.left, "");
    if (!run.left.empty()) leaks++;
    // Where a failure surfaces it is a failure status (STATUS_IO_TIMEOUT for frames that never came).
    if (run.step != Step::Done) EXPECT_FALSE(NT_SUCCESS(run.status));

    Outcome next = RunScenario(nothing, nothing);
    EXPECT_EQ(next.step, Step::Done) << "the run after: " << StepName(next.step) << " failed "
                                     << Hex(next.status);
    EXPECT_EQ(next.left, "");
    if (HasFailure()) break;
  }
  std::ostringstream table;
  table << resource.name << ": " << reached << " injection points, " << leaks << " leaks\n";
  for (const auto& [key, count] : outcomes) table << "  " << count << " x " << key << "\n";
  std::printf("%s", table.str().c_str());
  RecordProperty("injection_points", std::to_string(reached));
}

INSTANTIATE_TEST_SUITE_P(Resources, LifecycleSweep, ::testing::ValuesIn(kResources),
                         [](const ::testing::TestParamInfo<ResourceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace reliability_test
