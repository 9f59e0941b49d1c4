// The hosted streaming framework's record of pin processing requests: which pin the driver
// asked to process and how often, for tests that follow frames from the parser to the pins.
#pragma once

#include <ks.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hosted::ks {

// KsPinAttemptProcessing calls for `pin` since the last reset.
size_t AttemptProcessingCount(PKSPIN pin);
// KsPinAttemptProcessing calls for any pin since the last reset.
size_t AttemptProcessingTotal();
// Forgets every recorded call.
void ResetAttemptProcessing();

// The verifier's timing rules for pins, in virtual time. A pin's SetDeviceState holds the
// filter's control mutex, and its processing mutex is held across Process (and by the driver
// where it takes it): every other request to the filter, and all processing of the pin, waits
// meanwhile. A hold longer than these limits is recorded (and printed) as a finding.
inline constexpr int64_t kStateStepLimit = 1'000'000;       // 100 ms
inline constexpr int64_t kProcessingHoldLimit = 330'000;    // 33 ms, one NTSC frame time
struct TimingFinding {
  std::string what;  // "SetDeviceState RUN->PAUSE" or "processing mutex"
  int64_t held;      // 100 ns units
};
// Findings since the last reset, in the order they happened.
std::vector<TimingFinding> TimingFindings();
// The longest SetDeviceState and processing-mutex holds seen since the last reset.
int64_t LongestStateStep();
int64_t LongestProcessingHold();
void ResetTiming();

}  // namespace hosted::ks
