// A small kernel image for the loader's own tests, built with the driver's kernel rules by the
// target build (loader_test.sys and its link map). Its functions are found through the map;
// each exercises one thing the loader must get right: relocated pointers, fresh globals per
// load, imports called with the platform's convention, frames a hosted exception unwinds
// through, and reads of cr8 into various registers.
#include "platform.h"

extern "C" {
// Called through the import library's thunk, whose address the image may store as data.
LONGLONG HostAdd(LONGLONG a, LONGLONG b);
__declspec(dllimport) VOID HostFail(LONG code);
__declspec(dllimport) VOID HostEndThread(LONG code);
}

// Fresh for every load: DriverEntry counts its calls here.
static LONG g_entries = 0;
// Written by the loader's relocations: pointers into the image itself.
static LONG* volatile g_entries_pointer = &g_entries;
static LONGLONG (*volatile g_add)(LONGLONG, LONGLONG) = HostAdd;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  UNREFERENCED_PARAMETER(DriverObject);
  UNREFERENCED_PARAMETER(RegistryPath);
  *g_entries_pointer += 1;
  return static_cast<NTSTATUS>(g_entries);
}

// Seven arguments: four in registers, three on the stack, as the platform passes them.
extern "C" LONGLONG ImageSum(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG d, LONGLONG e,
                             LONGLONG f, LONGLONG g) {
  return g_add(g_add(a, b), g_add(c, d)) * 1000 + e * 100 + f * 10 + g;
}

// Recurses `depth` times, keeping values live in callee-saved registers and a stack buffer
// across each call, then asks the host to fail (or to end the thread): the host's unwinder
// must walk every one of these frames.
extern "C" __attribute__((noinline)) LONGLONG ImageNest(LONG depth, LONG end_thread) {
  volatile LONGLONG buffer[24];
  LONGLONG kept = HostAdd(depth, 1);
  buffer[depth % 24] = kept;
  if (depth == 0) {
    if (end_thread) {
      HostEndThread(7);
    } else {
      HostFail(7);
    }
    return 0;
  }
  LONGLONG below = ImageNest(depth - 1, end_thread);
  return below + kept + buffer[depth % 24];
}

// Reads of the interrupt level the way the checked build's KeGetCurrentIrql does, into the
// registers that need each REX bit.
extern "C" ULONGLONG ImageReadCr8Rax() {
  ULONGLONG value;
  __asm__ volatile("mov %%cr8, %%rax" : "=a"(value));
  return value;
}

extern "C" ULONGLONG ImageReadCr8R13() {
  register ULONGLONG value __asm__("r13");
  __asm__ volatile("mov %%cr8, %%r13" : "=r"(value));
  return value;
}

extern "C" ULONGLONG ImageReadCr8Rsi() {
  register ULONGLONG value __asm__("rsi");
  __asm__ volatile("mov %%cr8, %%rsi" : "=r"(value));
  return value;
}

// A write of cr8 is not emulated: the loader hands the fault on.
extern "C" VOID ImageWriteCr8() { __asm__ volatile("mov %%rax, %%cr8" : : "a"(0ull)); }

// A frame with a frame register (its size is only known at run time) and one that keeps
// vector registers across its call: the prologues that set rbp and save xmm6 and up.
extern "C" __attribute__((noinline)) LONGLONG ImageFramed(LONG depth, LONG end_thread) {
  volatile UCHAR* scratch = static_cast<volatile UCHAR*>(__builtin_alloca(32 + depth * 16));
  scratch[0] = static_cast<UCHAR>(depth);
  LONGLONG below = ImageNest(depth, end_thread);
  return below + scratch[0];
}

extern "C" __attribute__((noinline)) double ImageVectors(double a, double b, LONG depth) {
  double x = a * b, y = a + b, z = a - b, w = a / b;
  LONGLONG below = ImageFramed(depth, 0);
  return x * y + z * w + static_cast<double>(below);
}

// Waits on an event nobody signals: the hosted clock finds every participant blocked and
// reports the hang, naming this function as the wait's caller.
static volatile NTSTATUS g_wait_status = 0;
extern "C" NTSTATUS ImageWaitsForever(PKEVENT event) {
  g_wait_status = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  return g_wait_status;
}
