// The hosted kernel's own C++ interface: what the other stand-ins (bus, framework, host, the
// simulated board) and the tests use to run the platform. The driver never includes this
// file; it sees only the platform's C interface in hosted/include.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace hosted {

// ---- The kernel instance ----------------------------------------------------------------

enum class ClockMode {
  Real,     // wall-clock time: the tool and the benchmarks
  Virtual,  // time stands still while any participant can run: the tests
};

struct KernelOptions {
  ClockMode clock = ClockMode::Virtual;
  // The folder that "\SystemRoot" names. Empty: a fresh temporary folder, removed when the
  // kernel goes away.
  std::filesystem::path system_root;
  int processors = 2;    // one DPC thread per processor
  bool verbose = false;  // DbgPrint output also goes to stderr
  bool join_caller = true;  // the constructing thread takes part in the simulation until
                            // the kernel is destroyed
};

// One kernel per process at a time. The constructor starts the clock, the DPC threads and
// the critical work queue; the destructor drains and stops them. Leak checks are explicit
// (verifier::LeakReport), so a test decides when the driver should have freed everything.
class Kernel {
 public:
  explicit Kernel(KernelOptions options = {});
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  const std::filesystem::path& SystemRoot() const;
};

// ---- Time -------------------------------------------------------------------------------

// The platform clock, in 100 ns units since the kernel started.
int64_t Now();
ClockMode CurrentClockMode();

// Joins the calling thread to the simulation for its lifetime: virtual time cannot move
// while the thread runs, only while it is blocked in a platform wait.
class SimulationScope {
 public:
  SimulationScope();
  ~SimulationScope();
  SimulationScope(const SimulationScope&) = delete;
  SimulationScope& operator=(const SimulationScope&) = delete;
};

// Takes a participating thread out of the simulation for a span in which it blocks outside
// the platform (a read of standard input, a std::mutex held by a non-platform thread).
class OutsideSimulation {
 public:
  OutsideSimulation();
  ~OutsideSimulation();
  OutsideSimulation(const OutsideSimulation&) = delete;
  OutsideSimulation& operator=(const OutsideSimulation&) = delete;
};

// Blocks the calling participant for a relative span (100 ns units) through the platform.
void Sleep(int64_t span_100ns);

// A wait of the platform's own components, at whatever IRQL the calling thread runs: a bus
// driver that spins at DISPATCH_LEVEL inside IoCallDriver while its controller finishes the
// request. `timeout` as for KeWaitForSingleObject. Never for driver code, which waits only
// through KeWaitForSingleObject and its rules.
NTSTATUS PlatformWait(PVOID object, PLARGE_INTEGER timeout);

// ---- Threads and deferred calls ---------------------------------------------------------

// A platform thread at PASSIVE_LEVEL that takes part in the simulation from the moment it is
// created. Join is a platform wait. The destructor joins.
class Thread {
 public:
  Thread(std::string name, std::function<void()> body);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  void Join();

 private:
  struct State;
  State* state_;
};

int ProcessorCount();
// Runs `call` at DISPATCH_LEVEL on the DPC thread of `processor` (0 .. ProcessorCount()-1).
// Calls queued to one processor run one at a time, in order.
void QueueDpc(int processor, std::function<void()> call);
// Waits until every DPC and work item queued so far has run (a platform wait).
void DrainDeferredWork();

// ---- Bug checks -------------------------------------------------------------------------

// Stops the machine: the report names the call and the rule broken, with a stack trace.
[[noreturn]] void BugCheck(const std::string& call, const std::string& rule);
// The default handler prints the report and aborts. A test of the verifier itself may install
// one that throws; if a handler returns, the process aborts.
using BugCheckHandler = std::function<void(const std::string& report)>;
void SetBugCheckHandler(BugCheckHandler handler);

// ---- Code the process did not link ------------------------------------------------------

// A driver image mapped at run time (hosted/loader) has no symbols the dynamic linker knows: it
// names its own addresses in bug-check stacks and hang reports. A namer returns "" for an
// address that is not its own.
using CodeNamer = std::function<std::string(const void* address)>;
uint64_t AddCodeNamer(CodeNamer namer);
void RemoveCodeNamer(uint64_t id);
// The name a namer gives `address`, or "" when none knows it.
std::string NameCode(const void* address);

// ---- The verifier -----------------------------------------------------------------------

namespace verifier {

struct Allocation {
  const void* address;
  size_t bytes;
  ULONG tag;
};

std::vector<Allocation> Outstanding();
// "" when no pool is outstanding; otherwise one line per tag: tag text, count, bytes.
std::string LeakReport();
// Pool allocations attempted since the kernel started (failed ones included).
uint64_t AllocationCount();
// Makes the n-th pool allocation from now fail (1 = the next one); 0 disarms.
void FailAllocation(uint64_t n);
// Special pool, as the platform's verifier gives it: each allocation ends where an
// inaccessible page begins, the bytes before it and after it up to the 16-byte boundary are
// checked when it is freed, and freed pool stays inaccessible for a while. A read or write past
// the end or after the free stops the process with a report. On unless HOSTED_SPECIAL_POOL=0;
// off under the sanitizers, whose own checks cover the same faults.
bool SpecialPool();
void SetSpecialPool(bool on);
// Likewise for work items and system threads.
void FailWorkItemAllocation(uint64_t n);
void FailThreadCreation(uint64_t n);
// Work-item allocations and system-thread creations attempted since the process started
// (failed ones included).
uint64_t WorkItemAllocationCount();
uint64_t ThreadCreationCount();
// For a stand-in's own records that hold spin locks or mutexes and live outside pool: their
// locks leave the lock-order record when the record goes (pool does this by itself), so the
// record does not grow with every object ever made and a later object at the same address
// starts with no order.
void ForgetLocks(const void* start, size_t bytes);
// "" when every file and thread handle has been closed; otherwise one line per open handle.
// The kernel also prints this at shutdown.
std::string HandleReport();
// Extended processor state: saves (KeSaveExtendedProcessorState) that succeeded since the
// kernel started, and those the calling thread holds now, not yet restored.
uint64_t ExtendedStateSaveCount();
int ExtendedStateSavesHeld();
// Makes the n-th KeSaveExtendedProcessorState from now fail (1 = the next one); 0 disarms.
void FailExtendedStateSave(uint64_t n);
// Makes ExIsProcessorFeaturePresent deny a feature the processor has (a machine without it).
void HideProcessorFeature(ULONG feature, bool hidden);
// The names of the system threads (PsCreateSystemThread) that have not ended yet.
std::vector<std::string> RunningSystemThreads();
// A driver unloads: any of its system threads still running would run code that is gone, so
// that is a bug check naming `call` and the threads.
void CheckNoSystemThreadRuns(const char* call);

}  // namespace verifier

// ---- The schedule -----------------------------------------------------------------------

// Where the platform allows several behaviours, the stand-ins take the one the schedule
// chooses for the call. The seed comes from Z4817_SEED (default 1).
namespace schedule {

void SetSeed(uint64_t seed);
uint64_t Seed();
// Every choice at `point` from now is `choice` (clamped to the point's ways); -1 unpins.
// Z4817_SCHEDULE_PIN="POINT=CHOICE;POINT=CHOICE" pins points from the start of a process.
void Force(const std::string& point, int choice);
// Unpins every point, those of Z4817_SCHEDULE_PIN included.
void ClearForced();
// A choice in 0..ways-1 for one call at `point`.
int Choose(const char* point, int ways);
// A choice in 0..weights.size()-1 for one call at `point`, each drawn in proportion to its
// weight (a pinned choice still wins): for behaviours the platform allows but shows rarely.
int ChooseWeighted(const char* point, std::initializer_list<int> weights);

// The points, by name.
// A system thread that sets an event with KeSetEvent may be preempted before it goes on:
// 0 not preempted, 1 for a millisecond, 2 for a second. Unpinned, a preemption is drawn for
// one call in ten and a long one for one in a hundred: often enough that every run meets
// both, rarely enough that time-outs measured in seconds still mean what they say.
inline constexpr char kPreemptAfterSetEvent[] = "system thread preempted after KeSetEvent";
// A pin's processing is set going just before a state step, so that it overlaps the step:
// 0 no, 1 yes.
inline constexpr char kProcessDuringStateStep[] = "pin processing during a state step";
// KsPinAttemptProcessing(Asynchronous FALSE) at PASSIVE_LEVEL: 0 deferred to the pin's
// worker, 1 Process runs inside the caller.
inline constexpr char kProcessInCaller[] = "pin processing inside KsPinAttemptProcessing";

}  // namespace schedule

// ---- The debugger log -------------------------------------------------------------------

namespace dbglog {

// One entry per DbgPrint call, exactly as formatted.
std::vector<std::string> Messages();
// Every message concatenated, and that text cut after each line end (a last line without
// its line end is kept as it is).
std::string Text();
std::vector<std::string> Lines();
// How many DbgPrint calls printed exactly `message`.
size_t Count(const std::string& message);
void Clear();
void SetVerbose(bool verbose);

}  // namespace dbglog

// ---- Wide strings -----------------------------------------------------------------------

// The platform's wide strings are 16-bit UTF-16 (WCHAR). Hosted code holds them as char16_t
// (std::u16string); these convert to and from the UTF-8 that the host and the logs use.
std::u16string Wide(std::string_view utf8);
std::string Narrow(std::u16string_view wide);
// The units before the terminating zero.
inline size_t WideLength(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

// ---- Registry and files -----------------------------------------------------------------

// The host folder that "\SystemRoot" names.
std::filesystem::path SystemRoot();
// The host path of a kernel path such as u"\\SystemRoot\\system32\\drivers\\f4817usb.bin".
std::filesystem::path HostPath(std::u16string_view kernel_path);
#if __SIZEOF_WCHAR_T__ == 2
// Code built as the driver is (16-bit wchar_t) names the same paths with its own L"..." strings.
inline std::filesystem::path HostPath(const wchar_t* kernel_path) {
  return HostPath(std::u16string_view(reinterpret_cast<const char16_t*>(kernel_path)));
}
#endif

// Values under the services key of the registry (kept in the system root, so they persist),
// addressed like the driver's RTL_REGISTRY_SERVICES queries: key "z4817ev\\Parameters".
void SetServiceDword(const std::string& key, const std::string& name, uint32_t value);
void SetServiceValue(const std::string& key, const std::string& name, ULONG type,
                     const std::vector<uint8_t>& data);
std::optional<uint32_t> GetServiceDword(const std::string& key, const std::string& name);
void DeleteServiceValue(const std::string& key, const std::string& name);
// Creates an empty key (no values), or removes a key with its values.
void CreateServiceKey(const std::string& key);
void DeleteServiceKey(const std::string& key);
// The host file that holds the services key: "<system root>/registry/services.reg".
std::filesystem::path RegistryFile();

// ---- The driver's own processor time ----------------------------------------------------

// Processor time spent in the driver's code, measured by the threads' own CPU clocks at the
// boundaries where the platform calls into the driver (completion routines, pin processing,
// work items, system threads) and where the driver calls back into the platform for work that
// is the platform's (sending a request down, handing a buffer to its client, waking a waiter,
// waiting). Off unless a benchmark turns it on; off, each boundary costs one relaxed load.
// The driver's image is not touched: the boundaries are the platform's side of its calls.
namespace driver_cpu {

enum class Entry {
  Completion,    // I/O completion routines: the stream parser's read completion
  Processing,    // pin Process: conversion into the client's buffer
  WorkItem,
  SystemThread,
};
inline constexpr int kEntries = 4;

struct Totals {
  int64_t ns[kEntries] = {};         // thread CPU time inside the driver, by how it was entered
  uint64_t intervals[kEntries] = {}; // spans measured (each carries about one clock read)
};

// Zeroes the totals and starts measuring; Stop ends it. Threads already inside the driver
// when measuring starts are counted from their next entry.
void Start();
void Stop();
Totals Read();
// Thread CPU time that one empty measured span reports (the clock reads themselves), over
// `spans` spans on the calling thread.
double EmptySpanNs(int spans = 200000);

// Scopes: the platform calls the driver (DriverScope), the driver calls the platform
// (PlatformScope). They nest; time goes to the innermost one.
class DriverScope {
 public:
  explicit DriverScope(Entry entry);
  ~DriverScope();
  DriverScope(const DriverScope&) = delete;
  DriverScope& operator=(const DriverScope&) = delete;

 private:
  int previous_ = -1;
  bool armed_ = false;
};

class PlatformScope {
 public:
  PlatformScope();
  ~PlatformScope();
  PlatformScope(const PlatformScope&) = delete;
  PlatformScope& operator=(const PlatformScope&) = delete;

 private:
  int previous_ = -1;
  bool armed_ = false;
};

}  // namespace driver_cpu

}  // namespace hosted
