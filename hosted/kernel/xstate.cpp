// Processor features and the extended processor state. A hosted thread keeps its vector
// registers across everything on its own, so there is nothing to save; what the platform
// demands of a caller is checked instead: saves and restores pair up on the thread that made
// them, innermost first, at the IRQL of the save, and none is left open when the driver
// returns to the framework (the framework's callbacks ask ExtendedStateSavesHeld).
#include "kernel_internal.h"

namespace hosted::internal {
namespace {

struct XStateFaults {
  std::mutex lock;
  uint64_t fail_at = 0;          // the save that fails, counted from when it was armed
  uint64_t attempts = 0;         // saves since the fault was armed
  bool avx2_hidden = false;
};

XStateFaults& Faults() {
  static XStateFaults faults;
  return faults;
}

std::atomic<uint64_t> g_saves{0};

}  // namespace
}  // namespace hosted::internal

using namespace hosted::internal;

extern "C" BOOLEAN NTAPI ExIsProcessorFeaturePresent(ULONG ProcessorFeature) {
  BOOLEAN present = FALSE;
  switch (ProcessorFeature) {
    case PF_XMMI64_INSTRUCTIONS_AVAILABLE:
      present = TRUE;  // every x86-64 processor
      break;
    case PF_AVX2_INSTRUCTIONS_AVAILABLE: {
      std::lock_guard<std::mutex> guard(Faults().lock);
      // The compiler's check covers both the processor and the system's support of the AVX
      // state, as the platform's answer does.
      present = !Faults().avx2_hidden && __builtin_cpu_supports("avx2") ? TRUE : FALSE;
      break;
    }
    default:
      break;
  }
  return present;
}

extern "C" NTSTATUS NTAPI KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "KeSaveExtendedProcessorState");
  if (XStateSave == nullptr) BugCheck("KeSaveExtendedProcessorState", "no XSTATE_SAVE given");
  if (Mask == 0) BugCheck("KeSaveExtendedProcessorState", "an empty feature mask");
  {
    std::lock_guard<std::mutex> guard(Faults().lock);
    XStateFaults& faults = Faults();
    if (faults.fail_at != 0 && ++faults.attempts == faults.fail_at) {
      faults.fail_at = 0;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  ThreadRecord& self = Self();
  for (PXSTATE_SAVE held : self.xstate_saves) {
    if (held == XStateSave) {
      BugCheck("KeSaveExtendedProcessorState", "this XSTATE_SAVE already holds a saved state");
    }
  }
  XStateSave->Prev = self.xstate_saves.empty() ? nullptr : self.xstate_saves.back();
  XStateSave->Thread = reinterpret_cast<PKTHREAD>(ThreadToken(self));
  XStateSave->Level = self.irql;
  XStateSave->XStateContext = XSTATE_CONTEXT{};
  XStateSave->XStateContext.Mask = Mask;
  self.xstate_saves.push_back(XStateSave);
  g_saves.fetch_add(1);
  return STATUS_SUCCESS;
}

extern "C" VOID NTAPI KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave) {
  ThreadRecord& self = Self();
  const char* call = "KeRestoreExtendedProcessorState";
  if (XStateSave == nullptr) BugCheck(call, "no XSTATE_SAVE given");
  if (XStateSave->Thread != reinterpret_cast<PKTHREAD>(ThreadToken(self))) {
    BugCheck(call, "the state was saved by another thread, or never saved");
  }
  if (self.xstate_saves.empty() || self.xstate_saves.back() != XStateSave) {
    BugCheck(call, "not the innermost save of this thread (restores go in reverse order)");
  }
  if (XStateSave->Level != self.irql) {
    BugCheck(call, std::string("restored at ") + IrqlName(self.irql) + ", saved at " +
                       IrqlName(XStateSave->Level));
  }
  self.xstate_saves.pop_back();
  XStateSave->Thread = nullptr;
}

namespace hosted::verifier {

uint64_t ExtendedStateSaveCount() { return g_saves.load(); }

int ExtendedStateSavesHeld() { return static_cast<int>(Self().xstate_saves.size()); }

void FailExtendedStateSave(uint64_t n) {
  std::lock_guard<std::mutex> guard(Faults().lock);
  Faults().fail_at = n;
  Faults().attempts = 0;
}

void HideProcessorFeature(ULONG feature, bool hidden) {
  if (feature != PF_AVX2_INSTRUCTIONS_AVAILABLE) {
    BugCheck("HideProcessorFeature", "only the AVX2 feature can be hidden");
  }
  std::lock_guard<std::mutex> guard(Faults().lock);
  Faults().avx2_hidden = hidden;
}

}  // namespace hosted::verifier
