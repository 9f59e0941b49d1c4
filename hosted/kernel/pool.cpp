// Pool with the verifier's bookkeeping: every allocation is tracked by address, size and tag,
// so leaks, wrong tags, double frees and frees of foreign memory are caught where they happen.
#include "kernel_internal.h"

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

struct Pool {
  std::mutex lock;
  std::unordered_map<const void*, verifier::Allocation> live;
  std::deque<const void*> freed_order;
  std::set<const void*> freed;
  uint64_t count = 0;
  uint64_t fail_at = 0;  // 0: disarmed; else the value of `count` that fails
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

void ResetPool() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.live.clear();
  pool.freed.clear();
  pool.freed_order.clear();
  pool.count = 0;
  pool.fail_at = 0;
}

std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    }
  }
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
  void* memory = std::malloc(NumberOfBytes ? NumberOfBytes : 1);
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
  std::free(P);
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
