// The record of KsPinAttemptProcessing calls per pin. The framework's KsPinAttemptProcessing
// (pin.cpp) reports every call here before it schedules the pin's processing.
#include "ks_recorder.h"

#include "framework_internal.h"
#include "hosted_kernel.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace hosted::ks {
namespace {

struct Record {
  std::mutex mutex;
  std::map<PKSPIN, size_t> per_pin;
  size_t total = 0;
  std::vector<TimingFinding> findings;
  int64_t longest_step = 0;
  int64_t longest_processing = 0;
};

Record& TheRecord() {
  static Record record;
  return record;
}

}  // namespace

size_t AttemptProcessingCount(PKSPIN pin) {
  Record& record = TheRecord();
  std::lock_guard guard(record.mutex);
  auto found = record.per_pin.find(pin);
  return found == record.per_pin.end() ? 0 : found->second;
}

size_t AttemptProcessingTotal() {
  Record& record = TheRecord();
  std::lock_guard guard(record.mutex);
  return record.total;
}

void ResetAttemptProcessing() {
  Record& record = TheRecord();
  std::lock_guard guard(record.mutex);
  record.per_pin.clear();
  record.total = 0;
}

std::vector<TimingFinding> TimingFindings() {
  Record& record = TheRecord();
  std::lock_guard guard(record.mutex);
  return record.findings;
}

int64_t LongestStateStep() {
  Record& record = TheRecord();
  std::lock_guard guard(record.mutex);
  return record.longest_step;
}

int64_t LongestProcessingHold() {
  Record& record = TheRecord();
  std::lock_guard guard(record.mutex);
  return record.longest_processing;
}

void ResetTiming() {
  Record& record = TheRecord();
  std::lock_guard guard(record.mutex);
  record.findings.clear();
  record.longest_step = 0;
  record.longest_processing = 0;
}

}  // namespace hosted::ks

namespace hosted::ks::internal {

void RecordHold(const std::string& what, int64_t held, int64_t limit) {
  Record& record = TheRecord();
  std::lock_guard guard(record.mutex);
  int64_t& longest = what.rfind("SetDeviceState", 0) == 0 ? record.longest_step
                                                          : record.longest_processing;
  if (held > longest) longest = held;
  if (held > limit) {
    record.findings.push_back({what, held});
    fprintf(stderr, "hosted ks verifier: %s held for %lld.%04lld ms (limit %lld ms)\n",
            what.c_str(), static_cast<long long>(held / 10000),
            static_cast<long long>(held % 10000), static_cast<long long>(limit / 10000));
  }
}

// Called by the framework's KsPinAttemptProcessing for every call, known pin or not. Runs up
// to DISPATCH_LEVEL with the caller's spin locks held: a short internal lock, no platform wait.
void RecordAttemptProcessing(PKSPIN pin) {
  Record& record = TheRecord();
  std::lock_guard guard(record.mutex);
  record.per_pin[pin] += 1;
  record.total += 1;
}

}  // namespace hosted::ks::internal
