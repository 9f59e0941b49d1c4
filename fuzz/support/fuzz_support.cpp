/*
 * Keeps one hosted kernel per process, built on first use with a virtual clock and never deleted;
 * clears the debugger log around inputs and aborts on broken invariants.
 */
#include "support/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fuzz {

hosted::Kernel& TheKernel() {
  static hosted::Kernel* kernel = [] {
    hosted::KernelOptions options;
    options.clock = hosted::ClockMode::Virtual;
    return new hosted::Kernel(options);
  }();
  return *kernel;
}

void BeginInput() {
  TheKernel();
  hosted::dbglog::Clear();
}

void EndInput() { hosted::dbglog::Clear(); }

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz
