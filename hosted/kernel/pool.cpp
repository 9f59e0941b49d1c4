// Pool with the verifier's bookkeeping: every allocation is tracked by address, size and tag,
// so leaks, wrong tags, double frees and frees of foreign memory are caught where they happen.
#include "kernel_internal.h"
#include "fault_chain.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace hosted::internal {
namespace {

// New pool is filled with this byte, so code that forgets to zero what it allocates shows it.
constexpr unsigned char kFreshFill = 0xCD;
// Freed pool is filled with this byte before it goes back, so use after free reads garbage.
constexpr unsigned char kFreedFill = 0xDD;
// How many recently freed addresses are remembered to name a double free as such.
constexpr size_t kFreedMemory = 4096;

// Special pool. The platform aligns pool to 16 bytes, so an allocation ends at the page's end
// only when its size is a multiple of 16; the slack before the page's end and the page's
// start up to the allocation is filled with this byte and checked at the free.
constexpr size_t kPage = 4096;
constexpr size_t kPoolAlignment = 16;
constexpr unsigned char kSlackFill = 0xAB;
// Freed special pool stays inaccessible until this much of it is waiting, oldest first out.
constexpr size_t kQuarantineBytes = 64u << 20;

// The pages of one special-pool allocation: its data pages and the inaccessible page after.
struct SpecialBlock {
  char* base = nullptr;
  size_t span = 0;  // bytes mapped, the guard page included
  size_t bytes = 0;
  ULONG tag = 0;
};

struct Pool {
  std::mutex lock;
  std::unordered_map<const void*, verifier::Allocation> live;
  std::deque<const void*> freed_order;
  std::set<const void*> freed;
  uint64_t count = 0;
  uint64_t fail_at = 0;  // 0: disarmed; else the value of `count` that fails
  std::unordered_map<const void*, SpecialBlock> special;  // live special-pool allocations
  std::deque<SpecialBlock> quarantine;                     // freed ones, inaccessible
  size_t quarantined_bytes = 0;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

bool SpecialPoolByDefault() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  const char* setting = std::getenv("HOSTED_SPECIAL_POOL");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
#endif
}

std::atomic<bool>& SpecialPoolOn() {
  static std::atomic<bool> on{SpecialPoolByDefault()};
  return on;
}

struct sigaction g_previous_fault;

// Appends `text` to `out` (no allocation: this runs in a signal handler).
void Append(char* out, size_t room, const char* text) {
  size_t used = std::strlen(out);
  while (*text && used + 1 < room) out[used++] = *text++;
  out[used] = '\0';
}

// A fault on a special pool page is the driver's read or write past an allocation's end or
// after its free: reported as the bug check it is. Any other fault goes to the handler before.
void OnSpecialPoolFault(int number, siginfo_t* info, void* context) {
  const char* address = static_cast<const char*>(info->si_addr);
  Pool& pool = ThePool();
  char report[512] = "";
  bool ours = false;
  // The faulting thread does not hold the pool's lock while it touches pool memory; another
  // thread might, so only try it. Only an access to a page that exists but is refused can be
  // special pool's (not, say, the loader's trapped privileged instructions).
  for (int attempt = 0; info->si_code == SEGV_ACCERR && attempt < 1000 && !ours; attempt++) {
    if (!pool.lock.try_lock()) continue;
    auto describe = [&](const SpecialBlock& block, const char* what) {
      if (address < block.base || address >= block.base + block.span) return false;
      char line[256];
      char tag[17];
      FormatTag(block.tag, tag);
      snprintf(line, sizeof line, "%s of a %zu-byte allocation tagged '%s' (%p accessed)", what,
               block.bytes, tag, static_cast<const void*>(address));
      Append(report, sizeof report, line);
      return true;
    };
    for (const auto& [start, block] : pool.special) {
      if (describe(block, "past the end")) {
        ours = true;
        break;
      }
    }
    for (const SpecialBlock& block : pool.quarantine) {
      if (!ours && describe(block, "use after the free")) ours = true;
    }
    pool.lock.unlock();
    break;
  }
  if (ours) {
    char text[640] = "*** BUG CHECK in special pool: ";
    Append(text, sizeof text, report);
    Append(text, sizeof text, "\n");
    ssize_t ignored = ::write(2, text, std::strlen(text));
    (void)ignored;
    abort();
  }
  hosted::PassFaultOn(g_previous_fault, number, info, context);
}

void InstallSpecialPoolFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] { hosted::InstallFaultHandler(OnSpecialPoolFault, &g_previous_fault); });
}

// A special-pool allocation of `bytes`, or null when the pages cannot be had.
void* AllocateSpecial(size_t bytes, ULONG tag) {
  InstallSpecialPoolFaultHandler();
  size_t rounded = (std::max<size_t>(bytes, 1) + kPoolAlignment - 1) & ~(kPoolAlignment - 1);
  size_t data_pages = (rounded + kPage - 1) / kPage;
  SpecialBlock block;
  block.span = (data_pages + 1) * kPage;
  void* mapped = mmap(nullptr, block.span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  block.base = static_cast<char*>(mapped);
  block.bytes = bytes;
  block.tag = tag;
  if (mprotect(block.base + data_pages * kPage, kPage, PROT_NONE) != 0) {
    munmap(mapped, block.span);
    return nullptr;
  }
  char* memory = block.base + data_pages * kPage - rounded;
  std::memset(block.base, kSlackFill, size_t(memory - block.base));
  std::memset(memory + bytes, kSlackFill, rounded - bytes);
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.special[memory] = block;
  return memory;
}

// Checks the slack around a special-pool allocation and makes its pages inaccessible. False
// (nothing changed) when `memory` is not special pool.
bool FreeSpecial(void* memory, const char* call) {
  Pool& pool = ThePool();
  SpecialBlock block;
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    auto found = pool.special.find(memory);
    if (found == pool.special.end()) return false;
    block = found->second;
    pool.special.erase(found);
  }
  const char* start = static_cast<const char*>(memory);
  const size_t rounded =
      (std::max<size_t>(block.bytes, 1) + kPoolAlignment - 1) & ~(kPoolAlignment - 1);
  auto untouched = [](const char* from, const char* to) {
    for (const char* at = from; at < to; at++) {
      if (static_cast<unsigned char>(*at) != kSlackFill) return false;
    }
    return true;
  };
  const bool before = untouched(block.base, start);
  const bool after = untouched(start + block.bytes, start + rounded);
  if (!before || !after) {
    char address[32];
    snprintf(address, sizeof address, "%p", memory);
    hosted::BugCheck(call, "special pool: the " + std::to_string(block.bytes) +
                               "-byte allocation tagged '" + TagText(block.tag) + "' at " +
                               address + " was written " +
                               (after ? "before its start" : "past its end"));
  }
  mprotect(block.base, block.span, PROT_NONE);
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.quarantine.push_back(block);
  pool.quarantined_bytes += block.span;
  while (pool.quarantined_bytes > kQuarantineBytes && pool.quarantine.size() > 1) {
    SpecialBlock oldest = pool.quarantine.front();
    pool.quarantine.pop_front();
    pool.quarantined_bytes -= oldest.span;
    munmap(oldest.base, oldest.span);
  }
  return true;
}

}  // namespace

void ResetPool() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.live.clear();
  pool.special.clear();  // what was left is leaked, and stays mapped for whoever still holds it
  pool.freed.clear();
  pool.freed_order.clear();
  pool.count = 0;
  pool.fail_at = 0;
}

void FormatTag(ULONG tag, char (&text)[17]) {
  size_t used = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
    if (c >= 0x20 && c < 0x7F) {
      text[used++] = static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      text[used++] = '\\';
      text[used++] = 'x';
      text[used++] = kHex[c >> 4];
      text[used++] = kHex[c & 15];
    }
  }
  text[used] = '\0';
}

std::string TagText(ULONG tag) {
  char text[17];
  FormatTag(tag, text);
  return text;
}

}  // namespace hosted::internal

using namespace hosted::internal;

namespace hosted::verifier {

std::vector<Allocation> Outstanding() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  std::vector<Allocation> result;
  for (const auto& [address, allocation] : pool.live) result.push_back(allocation);
  return result;
}

std::string LeakReport() {
  std::map<std::string, std::pair<size_t, size_t>> by_tag;  // tag text: count, bytes
  for (const Allocation& a : Outstanding()) {
    auto& entry = by_tag[TagText(a.tag)];
    entry.first += 1;
    entry.second += a.bytes;
  }
  std::ostringstream out;
  for (const auto& [tag, totals] : by_tag) {
    out << tag << ": " << totals.first << (totals.first == 1 ? " allocation, " : " allocations, ")
        << totals.second << " bytes\n";
  }
  size_t items = OutstandingWorkItems();
  if (items) out << "work items: " << items << " not freed\n";
  return out.str();
}

bool SpecialPool() { return SpecialPoolOn().load(); }

void SetSpecialPool(bool on) { SpecialPoolOn().store(on); }

uint64_t AllocationCount() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  return pool.count;
}

void FailAllocation(uint64_t n) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.fail_at = n ? pool.count + n : 0;
}

}  // namespace hosted::verifier

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  const char* call = "ExAllocatePoolWithTag";
  if (PoolType != NonPagedPool && PoolType != PagedPool && PoolType != NonPagedPoolNx) {
    hosted::BugCheck(call, "unknown pool type " + std::to_string(static_cast<int>(PoolType)));
  }
  KIRQL irql = Self().irql;
  if (PoolType == PagedPool && irql >= DISPATCH_LEVEL) {
    hosted::BugCheck(call, std::string("PagedPool requested at ") + IrqlName(irql));
  }
  RequireIrqlAtMost(DISPATCH_LEVEL, call);
  if (Tag == 0) hosted::BugCheck(call, "pool tag 0");
  Pool& pool = ThePool();
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.count += 1;
    if (pool.fail_at != 0 && pool.count == pool.fail_at) {
      pool.fail_at = 0;
      return nullptr;
    }
  }
  void* memory = hosted::verifier::SpecialPool() ? AllocateSpecial(NumberOfBytes, Tag)
                                                 : std::malloc(NumberOfBytes ? NumberOfBytes : 1);
  if (!memory) return nullptr;
  std::memset(memory, kFreshFill, NumberOfBytes);
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.live[memory] = {memory, NumberOfBytes, Tag};
  if (pool.freed.erase(memory)) {
    // The address is live again; its entry in freed_order ages out harmlessly.
  }
  return memory;
}

static void FreePool(PVOID P, const ULONG* tag, const char* call) {
  RequireIrqlAtMost(DISPATCH_LEVEL, call);
  if (!P) hosted::BugCheck(call, "free of a null pointer");
  Pool& pool = ThePool();
  size_t bytes = 0;
  {
    std::unique_lock<std::mutex> guard(pool.lock);
    auto it = pool.live.find(P);
    if (it == pool.live.end()) {
      bool twice = pool.freed.count(P) != 0;
      guard.unlock();
      char address[32];
      snprintf(address, sizeof address, "%p", P);
      hosted::BugCheck(call, twice ? std::string("double free of pool at ") + address
                                   : std::string("free of ") + address + ", not allocated from pool");
    }
    if (tag && it->second.tag != *tag) {
      std::string rule = "freed with tag '" + TagText(*tag) + "', allocated with tag '" +
                         TagText(it->second.tag) + "'";
      guard.unlock();
      hosted::BugCheck(call, rule);
    }
    bytes = it->second.bytes;
    pool.live.erase(it);
    pool.freed.insert(P);
    pool.freed_order.push_back(P);
    if (pool.freed_order.size() > kFreedMemory) {
      pool.freed.erase(pool.freed_order.front());
      pool.freed_order.pop_front();
    }
  }
  ForgetLocksIn(P, bytes);
  std::memset(P, kFreedFill, bytes);
  if (!FreeSpecial(P, call)) std::free(P);
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) { FreePool(P, &Tag, "ExFreePoolWithTag"); }

VOID NTAPI ExFreePool(PVOID P) { FreePool(P, nullptr, "ExFreePool"); }

SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  auto* a = static_cast<const unsigned char*>(Source1);
  auto* b = static_cast<const unsigned char*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

}  // extern "C"
