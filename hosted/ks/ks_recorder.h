// The hosted streaming framework's record of pin processing requests: which pin the driver
// asked to process and how often, for tests that follow frames from the parser to the pins.
#pragma once

#include <ks.h>

#include <cstddef>

namespace hosted::ks {

// KsPinAttemptProcessing calls for `pin` since the last reset.
size_t AttemptProcessingCount(PKSPIN pin);
// KsPinAttemptProcessing calls for any pin since the last reset.
size_t AttemptProcessingTotal();
// Forgets every recorded call.
void ResetAttemptProcessing();

}  // namespace hosted::ks
