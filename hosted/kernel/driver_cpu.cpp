// The driver's own processor time: per-thread CPU clocks read where control crosses between
// the platform and the driver, summed per kind of entry.
#include <time.h>

#include <atomic>

#include "hosted_kernel.h"

namespace hosted::driver_cpu {
namespace {

std::atomic<bool> measuring{false};
std::atomic<int64_t> total_ns[kEntries];
std::atomic<uint64_t> total_intervals[kEntries];

// -1: the thread runs platform code; else the Entry it is in the driver by.
thread_local int current = -1;
thread_local int64_t mark = 0;

int64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SwitchTo(int side) {
  if (side == current) return;
  const int64_t now = ThreadCpuNs();
  if (current >= 0) {
    total_ns[current].fetch_add(now - mark, std::memory_order_relaxed);
    total_intervals[current].fetch_add(1, std::memory_order_relaxed);
  }
  mark = now;
  current = side;
}

}  // namespace

void Start() {
  for (int k = 0; k < kEntries; ++k) {
    total_ns[k].store(0);
    total_intervals[k].store(0);
  }
  measuring.store(true);
}

void Stop() { measuring.store(false); }

Totals Read() {
  Totals totals;
  for (int k = 0; k < kEntries; ++k) {
    totals.ns[k] = total_ns[k].load();
    totals.intervals[k] = total_intervals[k].load();
  }
  return totals;
}

double EmptySpanNs(int spans) {
  // The same reads an entry and its return make, with nothing between them; measured on the
  // caller's clock and kept out of the totals.
  const int saved = current;
  current = -1;
  int64_t spent = 0;
  for (int i = 0; i < spans; ++i) {
    const int64_t begin = ThreadCpuNs();
    const int64_t end = ThreadCpuNs();
    spent += end - begin;
  }
  current = saved;
  return spans > 0 ? double(spent) / spans : 0.0;
}

DriverScope::DriverScope(Entry entry) {
  if (!measuring.load(std::memory_order_relaxed)) return;
  armed_ = true;
  previous_ = current;
  SwitchTo(static_cast<int>(entry));
}

DriverScope::~DriverScope() {
  if (armed_) SwitchTo(previous_);
}

PlatformScope::PlatformScope() {
  if (!measuring.load(std::memory_order_relaxed) || current < 0) return;
  armed_ = true;
  previous_ = current;
  SwitchTo(-1);
}

PlatformScope::~PlatformScope() {
  if (armed_) SwitchTo(previous_);
}

}  // namespace hosted::driver_cpu
