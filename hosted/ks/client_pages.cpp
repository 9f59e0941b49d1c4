// The client's pages while the framework holds its buffer. The driver sees the buffer through
// the system mapping only; a write through the client's own address (the stream header's
// Data) lands in whatever process is current. The pages that lie wholly inside the client's
// buffer are made read-only while the buffer is queued, so such a write stops the machine at
// the write, on the writing thread. The partial pages at either end are shared with other
// memory of the client's and stay writable; their bytes are compared when the buffer comes
// back. A buffer whose pages another queued buffer already guards (the same memory queued
// twice) is compared whole instead.
#include "framework_internal.h"
#include "fault_chain.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace hosted::ks::internal {
namespace {

struct GuardSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<uintptr_t> client{0};  // the header's Data, for the report
};

constexpr int kGuardSlots = 1024;
GuardSlot g_slots[kGuardSlots];
std::mutex g_slots_lock;  // claims and releases; the handler only reads
struct sigaction g_previous;

// Where a thread that wrote into guarded pages goes on: the bug check, outside the signal
// handler, so that it may allocate and take locks as any bug check does. It is entered with
// the stack as the write left it, so it aligns its own.
[[noreturn]] __attribute__((force_align_arg_pointer)) void WroteToClientBuffer(uintptr_t client) {
  char address[32];
  snprintf(address, sizeof address, "%p", reinterpret_cast<void*>(client));
  hosted::BugCheck("a write to a queued client buffer",
                   std::string("the driver wrote through the stream header's Data (") + address +
                       "), the client's address in the client's process; a driver writes "
                       "through the stream pointer's OffsetOut.Data");
}

void OnFault(int signal_number, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code == SEGV_ACCERR) {
    for (GuardSlot& slot : g_slots) {
      const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      if (begin == 0 || address < begin || address >= slot.end.load(std::memory_order_acquire)) {
        continue;
      }
      // A write fault of the writing thread itself: the machine stops here, as the check at
      // the buffer's return would have stopped it. The thread leaves the handler as if the
      // faulting instruction had called WroteToClientBuffer, so the report's stack runs from
      // the write down through the driver's callers. (The call's return address lands in the
      // red zone of the code that faulted, which never runs again.)
      auto* gregs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
      const uintptr_t stack = static_cast<uintptr_t>(gregs[REG_RSP]) - sizeof(uintptr_t);
      *reinterpret_cast<uintptr_t*>(stack) = static_cast<uintptr_t>(gregs[REG_RIP]);
      gregs[REG_RSP] = static_cast<greg_t>(stack);
      gregs[REG_RDI] = static_cast<greg_t>(slot.client.load(std::memory_order_relaxed));
      gregs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(&WroteToClientBuffer));
      return;
    }
  }
  hosted::PassFaultOn(g_previous, signal_number, info, context);
}

void Install() { hosted::InstallFaultHandler(OnFault, &g_previous); }

uintptr_t PageSize() {
  static const uintptr_t size = uintptr_t(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

ClientPages GuardClientPages(const void* data, size_t bytes) {
  ClientPages pages;
  const uintptr_t page = PageSize();
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + bytes) & ~(page - 1);
  if (data == nullptr || end <= begin) return pages;
  static std::once_flag installed;
  std::call_once(installed, Install);
  std::lock_guard<std::mutex> guard(g_slots_lock);
  int free_slot = -1;
  for (int i = 0; i < kGuardSlots; ++i) {
    const uintptr_t b = g_slots[i].begin.load(std::memory_order_relaxed);
    if (b == 0) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (b < end && g_slots[i].end.load(std::memory_order_relaxed) > begin) return pages;
  }
  if (free_slot < 0) return pages;
  GuardSlot& slot = g_slots[free_slot];
  // The slot is published before the pages turn read-only: a fault always finds it.
  slot.client.store(start, std::memory_order_relaxed);
  slot.end.store(end, std::memory_order_release);
  slot.begin.store(begin, std::memory_order_release);
  if (mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_READ) != 0) {
    slot.begin.store(0, std::memory_order_release);
    return pages;
  }
  pages.slot = free_slot;
  pages.head = begin - start;
  pages.tail = end - start;
  return pages;
}

void ReleaseClientPages(ClientPages& pages) {
  if (pages.slot < 0) return;
  std::lock_guard<std::mutex> guard(g_slots_lock);
  GuardSlot& slot = g_slots[pages.slot];
  const uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
  const uintptr_t end = slot.end.load(std::memory_order_relaxed);
  // Writable again before the slot goes: a write that faulted while the pages were guarded
  // still finds its slot.
  if (mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE) != 0) {
    hosted::BugCheck("KsStreamPointerUnlock", "cannot give the client its pages back");
  }
  slot.begin.store(0, std::memory_order_release);
  pages.slot = -1;
}

}  // namespace hosted::ks::internal
