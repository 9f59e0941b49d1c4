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

struct _IRP;

namespace hosted::io {

// An IRP the system itself sends and never fails to send (a close, a device stop or removal, a
// power change): allocated like IoAllocateIrp's, but neither counted among its calls nor
// failed by FailIrpAllocation, whose injection points are the driver's own requests.
_IRP* AllocateSystemIrp(signed char stack_size);

}  // namespace hosted::io
