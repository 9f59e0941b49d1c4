// The cr8 trap. The checked image's assertions read the interrupt level the platform's way,
// `mov reg, cr8`, which a user-mode process may not execute: the processor raises a general
// protection fault and the kernel delivers SIGSEGV. For an instruction of a mapped image that
// reads cr8, the handler puts the calling thread's hosted IRQL in the destination register and
// resumes after the instruction. Everything else is handed to the handler that was installed
// before this one (a sanitizer's, a debugger's, or the default action), exactly as if this
// handler were not there.
#include "loader_internal.h"
#include "fault_chain.h"

#include <ntddk.h>

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace hosted::loader {
namespace {

struct TrapSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<Image::State*> image{nullptr};
};

constexpr int kTrapSlots = 16;
TrapSlot g_slots[kTrapSlots];
std::mutex g_slots_lock;  // claims and releases; the handler only reads
struct sigaction g_previous;

// The context's register for each x86-64 register number (rax, rcx, rdx, rbx, rsp, rbp, rsi,
// rdi, r8..r15), as an instruction's ModRM and REX bits number them.
constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                           REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                           REG_R12, REG_R13, REG_R14, REG_R15};

void Say(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

void OnFault(int signal_number, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  auto rip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  for (TrapSlot& slot : g_slots) {
    uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (begin == 0 || rip < begin || rip >= end || end - rip < 4) continue;
    const auto* code = reinterpret_cast<const uint8_t*>(rip);
    size_t at = 0;
    uint8_t rex = 0;
    if ((code[0] & 0xF0) == 0x40) rex = code[at++];
    if (code[at] == 0x0F && (code[at + 1] == 0x20 || code[at + 1] == 0x22)) {
      uint8_t modrm = code[at + 2];
      unsigned control = ((modrm >> 3) & 7) | ((rex & 0x4) ? 8 : 0);
      unsigned general = (modrm & 7) | ((rex & 0x1) ? 8 : 0);
      if (code[at + 1] == 0x20 && (modrm >> 6) == 3 && control == 8) {
        uc->uc_mcontext.gregs[kGreg[general]] = static_cast<greg_t>(KeGetCurrentIrql());
        uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip + at + 3);
        if (Image::State* image = slot.image.load(std::memory_order_acquire)) {
          image->privileged_reads.fetch_add(1, std::memory_order_relaxed);
        }
        return;
      }
      Say("*** driver image: a control-register access other than a read of cr8; not emulated\n");
    }
    break;
  }
  hosted::PassFaultOn(g_previous, signal_number, info, context);
}

void Install() { hosted::InstallFaultHandler(OnFault, &g_previous); }

}  // namespace

int ClaimTrapSlot(Image::State* image) {
  static std::once_flag installed;
  std::call_once(installed, Install);
  std::lock_guard<std::mutex> guard(g_slots_lock);
  for (int i = 0; i < kTrapSlots; ++i) {
    if (g_slots[i].begin.load() != 0) continue;
    g_slots[i].image.store(image, std::memory_order_release);
    g_slots[i].end.store(reinterpret_cast<uintptr_t>(image->base) + image->size,
                         std::memory_order_release);
    g_slots[i].begin.store(reinterpret_cast<uintptr_t>(image->base), std::memory_order_release);
    return i;
  }
  return -1;
}

void ReleaseTrapSlot(int slot) {
  std::lock_guard<std::mutex> guard(g_slots_lock);
  g_slots[slot].begin.store(0, std::memory_order_release);
  g_slots[slot].end.store(0, std::memory_order_release);
  g_slots[slot].image.store(nullptr, std::memory_order_release);
}

}  // namespace hosted::loader
