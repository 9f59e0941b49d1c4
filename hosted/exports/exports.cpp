/*
 * Gathers the routines a driver image's imports can be bound to: the generated entries, then eight
 * wrappers that pass the kernel's C runtime exports straight to the standard library. Lookups walk
 * the whole array in order. They return the first entry whose routine name matches exactly and
 * whose module name matches apart from ASCII letter case.
 */
#include "exports.h"

#include <ntddk.h>
#include <ks.h>
#include <usbdlib.h>

#include <cstring>

namespace hosted {
namespace {

// The C runtime routines the kernel exports to drivers (a compiler turns a driver's copies,
// fills and searches into calls of these). The kernel's are of the platform's convention.
void* NTAPI CrtMemcpy(void* to, const void* from, size_t count) {
  return std::memcpy(to, from, count);
}
void* NTAPI CrtMemmove(void* to, const void* from, size_t count) {
  return std::memmove(to, from, count);
}
void* NTAPI CrtMemset(void* to, int value, size_t count) { return std::memset(to, value, count); }
int NTAPI CrtMemcmp(const void* a, const void* b, size_t count) {
  return std::memcmp(a, b, count);
}
const void* NTAPI CrtMemchr(const void* where, int value, size_t count) {
  return std::memchr(where, value, count);
}
size_t NTAPI CrtStrlen(const char* text) { return std::strlen(text); }
int NTAPI CrtStrcmp(const char* a, const char* b) { return std::strcmp(a, b); }
int NTAPI CrtStrncmp(const char* a, const char* b, size_t count) {
  return std::strncmp(a, b, count);
}

// The generated entries come first, so if one of them has the same module and name as a wrapper
// below, FindExport returns the generated one.
const Export kExports[] = {
#include "exports_table.inc"
    {"ntoskrnl.exe", "memcpy", reinterpret_cast<void*>(&CrtMemcpy)},
    {"ntoskrnl.exe", "memmove", reinterpret_cast<void*>(&CrtMemmove)},
    {"ntoskrnl.exe", "memset", reinterpret_cast<void*>(&CrtMemset)},
    {"ntoskrnl.exe", "memcmp", reinterpret_cast<void*>(&CrtMemcmp)},
    {"ntoskrnl.exe", "memchr", reinterpret_cast<void*>(&CrtMemchr)},
    {"ntoskrnl.exe", "strlen", reinterpret_cast<void*>(&CrtStrlen)},
    {"ntoskrnl.exe", "strcmp", reinterpret_cast<void*>(&CrtStrcmp)},
    {"ntoskrnl.exe", "strncmp", reinterpret_cast<void*>(&CrtStrncmp)},
};

bool SameModule(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded, by adding 32 ('U', 85, becomes 'u', 117); every other byte,
    // including those above 127, must be equal to match.
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

}  // namespace

// A span over the static array, so it stays valid for the whole run.
std::span<const Export> Exports() { return kExports; }

const Export* FindExport(std::string_view module, std::string_view name) {
  for (const Export& entry : kExports) {
    // The exact name test runs first, so the case-folding loop only runs for entries whose routine
    // name already matches.
    if (name == entry.name && SameModule(module, entry.module)) return &entry;
  }
  return nullptr;
}

}  // namespace hosted
