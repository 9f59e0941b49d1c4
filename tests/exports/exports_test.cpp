// The stand-ins' exports as an image's import directory names them, and calls through them
// across the platform's convention.
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "exports.h"
#include "support/kernel_test.h"

#include <ntddk.h>
#include <ks.h>

namespace {

class ExportsTest : public KernelTest {};

// One expected lookup result: the module and routine asked for, and whether that pair should bind
// to an export.
struct Lookup {
  const char* module;
  const char* name;
  bool found;
};

TEST_F(ExportsTest, ImportsBindByModuleInAnyCaseAndByExactName) {
  // Module names match in any letter case, but routine names match only exactly. A name that lives
  // in another module, a module given without its extension, and an unlisted module or routine
  // must all come back as nullptr.
  const Lookup cases[] = {
      {"ntoskrnl.exe", "KeSetEvent", true},
      {"NTOSKRNL.EXE", "KeSetEvent", true},
      {"ntoskrnl.exe", "IofCallDriver", true},
      {"ntoskrnl.exe", "DbgPrint", true},
      {"ntoskrnl.exe", "memcpy", true},
      {"ntoskrnl.exe", "memset", true},
      {"ntoskrnl.exe", "memchr", true},
      {"ks.sys", "KsInitializeDriver", true},
      {"KS.SYS", "_KsEdit", true},
      {"USBD.SYS", "USBD_CreateConfigurationRequestEx", true},
      {"usbd.sys", "USBD_ParseConfigurationDescriptorEx", true},
      // The right name from another module, a name in another case, no such module.
      {"ks.sys", "KeSetEvent", false},
      {"ntoskrnl.exe", "KsInitializeDriver", false},
      {"ntoskrnl.exe", "kesetevent", false},
      {"ntoskrnl", "KeSetEvent", false},
      {"HAL.dll", "KeGetCurrentIrql", false},
      {"ntoskrnl.exe", "KeBugCheckEx", false},
  };
  for (const Lookup& lookup : cases) {
    const hosted::Export* entry = hosted::FindExport(lookup.module, lookup.name);
    // The streamed text names the failing pair as module!name, so the message shows which of the
    // cases went wrong.
    EXPECT_EQ(entry != nullptr, lookup.found) << lookup.module << "!" << lookup.name;
    if (entry) {
      // For a hit, the entry's own name must equal the requested spelling, so a lookup that
      // matched names without regard to case would show up here.
      EXPECT_STREQ(entry->name, lookup.name);
    }
  }
  // The table's address is the routine linked into this test itself, so a call made through the
  // table reaches the same function that a direct call would.
  EXPECT_EQ(hosted::FindExport("ntoskrnl.exe", "KeSetEvent")->address,
            reinterpret_cast<void*>(&KeSetEvent));
  EXPECT_EQ(hosted::FindExport("ks.sys", "KsInitializeDriver")->address,
            reinterpret_cast<void*>(&KsInitializeDriver));
}

TEST_F(ExportsTest, EachExportIsListedOnceWithAnAddress) {
  std::set<std::pair<std::string, std::string>> seen;
  // Every listed entry must carry a non-null address. emplace returns false as its second value
  // when the module and name pair was already seen, which marks a duplicate listing.
  for (const hosted::Export& entry : hosted::Exports()) {
    EXPECT_NE(entry.address, nullptr) << entry.module << "!" << entry.name;
    EXPECT_TRUE(seen.emplace(entry.module, entry.name).second)
        << entry.module << "!" << entry.name << " is listed twice";
  }
  // The kernel's, the framework's and the bus driver library's routines the driver calls.
  EXPECT_GE(seen.size(), 58u);
}

// Bound looks an export up and casts its address to the wanted function-pointer type. A missing
// export records a non-fatal failure and yields nullptr, so callers assert on the pointers before
// calling them.
template <typename Routine>
Routine Bound(const char* module, const char* name) {
  const hosted::Export* entry = hosted::FindExport(module, name);
  EXPECT_NE(entry, nullptr) << module << "!" << name;
  return entry ? reinterpret_cast<Routine>(entry->address) : nullptr;
}

TEST_F(ExportsTest, RuntimeRoutinesWorkWhenCalledInThePlatformsConvention) {
  // Each pointer type is declared NTAPI, so the calls use the platform's calling convention rather
  // than the test's default one.
  auto memset_ = Bound<void*(NTAPI*)(void*, int, size_t)>("ntoskrnl.exe", "memset");
  auto memcpy_ = Bound<void*(NTAPI*)(void*, const void*, size_t)>("ntoskrnl.exe", "memcpy");
  auto memmove_ = Bound<void*(NTAPI*)(void*, const void*, size_t)>("ntoskrnl.exe", "memmove");
  auto memchr_ = Bound<const void*(NTAPI*)(const void*, int, size_t)>("ntoskrnl.exe", "memchr");
  auto memcmp_ = Bound<int(NTAPI*)(const void*, const void*, size_t)>("ntoskrnl.exe", "memcmp");
  auto strlen_ = Bound<size_t(NTAPI*)(const char*)>("ntoskrnl.exe", "strlen");
  ASSERT_TRUE(memset_ && memcpy_ && memmove_ && memchr_ && memcmp_ && strlen_);

  char buffer[16];
  // memset returns its destination. Only 15 bytes are filled, so the terminator is written by hand
  // before comparing.
  EXPECT_EQ(memset_(buffer, 'x', 15), buffer);
  buffer[15] = '\0';
  EXPECT_STREQ(buffer, "xxxxxxxxxxxxxxx");
  // The 8 bytes are the seven characters of "board 3" plus the terminator.
  EXPECT_EQ(memcpy_(buffer, "board 3", 8), buffer);
  EXPECT_STREQ(buffer, "board 3");
  EXPECT_EQ(memmove_(buffer + 1, buffer, 8), buffer + 1);  // overlapping, with its zero
  // Moving 8 bytes one place right leaves the first 'b' in place, so the buffer holds "bboard 3"
  // with its terminator at index 8. That is checked with the library memcmp over 9 bytes.
  EXPECT_EQ(std::memcmp(buffer, "bboard 3", 9), 0);
  // In "bboard 3" the '3' sits at index 7, and 'z' occurs nowhere in the 9 bytes.
  EXPECT_EQ(memchr_(buffer, '3', 9), buffer + 7);
  EXPECT_EQ(memchr_(buffer, 'z', 9), nullptr);
  EXPECT_LT(memcmp_("abc", "abd", 3), 0);
  EXPECT_EQ(strlen_("z4817ev"), 7u);
}

TEST_F(ExportsTest, DbgPrintReadsArgumentsPassedInThePlatformsConvention) {
  // More arguments than registers, of every width, so some travel on the stack.
  auto print = Bound<ULONG(NTAPI*)(PCSTR, ...)>("ntoskrnl.exe", "DbgPrint");
  ASSERT_NE(print, nullptr);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"z4817ev_chan2");
  // %wZ takes a pointer to the UNICODE_STRING, %I64x takes a 64-bit value, and %p prints 16 hex
  // digits, so 0x1234 appears as 0000000000001234.
  print("%d %u %I64x %s %c %ld %hd %p %wZ %x|\n", -3, 4000000000u, 0x123456789abcdefULL,
        "slot", 'k', -70000, static_cast<short>(-2), reinterpret_cast<void*>(0x1234), &name,
        0xbeef);
  EXPECT_EQ(LogText(),
            "-3 4000000000 123456789abcdef slot k -70000 -2 0000000000001234 z4817ev_chan2 "
            "beef|\n");
}

TEST_F(ExportsTest, KernelRoutinesWorkWhenCalledInThePlatformsConvention) {
  auto initialize = Bound<VOID(NTAPI*)(PRKEVENT, EVENT_TYPE, BOOLEAN)>("ntoskrnl.exe",
                                                                       "KeInitializeEvent");
  auto set = Bound<LONG(NTAPI*)(PRKEVENT, KPRIORITY, BOOLEAN)>("ntoskrnl.exe", "KeSetEvent");
  auto read = Bound<LONG(NTAPI*)(PRKEVENT)>("ntoskrnl.exe", "KeReadStateEvent");
  ASSERT_TRUE(initialize && set && read);
  KEVENT event;
  // A notification event initialised with FALSE starts unsignalled. KeSetEvent then returns the
  // previous state, 0, and the next read is nonzero.
  initialize(&event, NotificationEvent, FALSE);
  EXPECT_EQ(read(&event), 0);
  EXPECT_EQ(set(&event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_NE(read(&event), 0);
}

}  // namespace
