// The hosted I/O manager's view for the stand-ins and the tests: how many IRPs are alive, so a
// test can show that every IRP a driver allocated was freed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hosted::io {

// IRPs allocated by IoAllocateIrp and not yet freed.
size_t OutstandingIrps();
// IoAllocateIrp calls since the process started (failed ones included).
uint64_t IrpAllocationCount();
// Makes the n-th IoAllocateIrp from now return null (1 = the next one); 0 disarms.
void FailIrpAllocation(uint64_t n);

}  // namespace hosted::io
