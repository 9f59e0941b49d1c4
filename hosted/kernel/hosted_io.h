// The hosted I/O manager's view for the stand-ins and the tests: how many IRPs are alive, so a
// test can show that every IRP a driver allocated was freed.
#pragma once

#include <cstddef>

namespace hosted::io {

// IRPs allocated by IoAllocateIrp and not yet freed.
size_t OutstandingIrps();

}  // namespace hosted::io
