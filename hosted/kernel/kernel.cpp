// The kernel instance: starts the clock, the DPC threads and the critical work queue, and takes
// them down again after the deferred work has drained.
#include "kernel_internal.h"

#include <cstdio>
#include <cstdlib>

namespace hosted {

using namespace internal;

namespace {

// KeQuerySystemTime at virtual clock 0: 2026-01-01 00:00:00 UTC in 100 ns units since 1601.
constexpr int64_t kVirtualEpoch = 134116992000000000LL;
// 1970-01-01 in the platform's system time.
constexpr int64_t kUnixEpoch = 116444736000000000LL;

std::filesystem::path MakeTemporaryRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "z4817-root-XXXXXX").string();
  if (!mkdtemp(pattern.data())) BugCheck("Kernel", "cannot create a temporary system root");
  return pattern;
}

}  // namespace

Kernel::Kernel(KernelOptions options) {
  if (g_core) BugCheck("Kernel", "a hosted kernel is already running: one per process at a time");
  if (options.processors < 1) BugCheck("Kernel", "at least one processor is needed");
  auto* core = new Core;
  core->options = options;
  core->real_start = std::chrono::steady_clock::now();
  if (options.clock == ClockMode::Virtual) {
    core->system_time_base = kVirtualEpoch;
  } else {
    auto since_unix = std::chrono::system_clock::now().time_since_epoch();
    core->system_time_base =
        kUnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(since_unix).count() / 100;
  }
  if (options.system_root.empty()) {
    core->root = MakeTemporaryRoot();
    core->remove_root = true;
  } else {
    core->root = options.system_root;
  }
  std::error_code error;
  std::filesystem::create_directories(core->root / "system32" / "drivers", error);
  ResetPool();
  ResetLockOrder();
  dbglog::SetVerbose(options.verbose);
  ThreadRecord& self = Self();
  // A test thread outlives its kernels: what a previous kernel's bug check left behind on it
  // must not leak into this one.
  self.irql = PASSIVE_LEVEL;
  self.spin_locks.clear();
  self.mutexes = 0;
  self.held_mutexes.clear();
  self.participation = 0;
  if (self.name.empty()) self.name = "main";
  g_core = core;
  StartServiceThreads(*core);
  if (options.join_caller) {
    std::lock_guard<std::mutex> guard(core->lock);
    JoinLocked(*core, self);
  }
}

Kernel::~Kernel() {
  Core& core = *g_core;
  ThreadRecord& caller = Self();
  if (caller.irql != PASSIVE_LEVEL || !caller.spin_locks.empty()) {
    // Only a test that already failed (or a bug check caught by a test) gets here; the
    // machine still has to come down cleanly.
    fprintf(stderr, "hosted kernel: shut down at %s holding %zu spin lock(s)\n", IrqlName(caller.irql),
            caller.spin_locks.size());
    for (PKSPIN_LOCK lock : caller.spin_locks) *lock = 0;
    caller.spin_locks.clear();
    caller.irql = PASSIVE_LEVEL;
  }
  {
    SimulationScope scope;  // the drain and the thread ends are platform waits
    DrainDeferredWork();
    std::vector<std::shared_ptr<ThreadObject>> threads;
    {
      std::lock_guard<std::mutex> guard(core.lock);
      threads = core.system_threads;
    }
    for (auto& object : threads) {
      std::unique_lock<std::mutex> lk(core.lock);
      ThreadObject* raw = object.get();
      WaitPredicateLocked(core, lk, raw, [raw] { return raw->ended; },
                          "Kernel shutdown (waiting for a system thread)", false);
    }
    for (auto& object : threads) object->thread.join();
  }
  StopServiceThreads(core);
  std::string handles = OpenHandleReport(core);
  if (!handles.empty()) {
    fprintf(stderr, "hosted kernel: handles still open at shutdown:\n%s", handles.c_str());
  }
  CloseAllHandles(core);
  size_t items = OutstandingWorkItems();
  if (items) fprintf(stderr, "hosted kernel: %zu work item(s) never freed\n", items);
  for (auto& [item, state] : core.work_items) {
    if (state != WorkItemState::Freed) delete reinterpret_cast<PDEVICE_OBJECT*>(item);
  }
  if (core.options.join_caller) {
    ThreadRecord& self = Self();
    if (self.participation > 0) self.participation -= 1;
  }
  if (core.remove_root) {
    std::error_code error;
    std::filesystem::remove_all(core.root, error);
  }
  g_core = nullptr;
  delete &core;
}

const std::filesystem::path& Kernel::SystemRoot() const { return g_core->root; }

std::filesystem::path SystemRoot() { return Kern("hosted::SystemRoot").root; }

}  // namespace hosted
