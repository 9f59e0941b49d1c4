// The stand-ins' exports, by module and name, as a driver image imports them: the kernel
// (ntoskrnl.exe, with the C runtime routines it exports to drivers), the streaming framework
// (ks.sys) and the USB bus driver's library (USBD.SYS). Every routine is of the platform's
// convention (NTAPI), so an image's import slot can hold its address as it is.
//
// The table is written at build time from hosted/include: every routine declared there with an
// export macro is in it, a routine declared there without one stops the build, and a declared
// export the stand-ins do not define fails the link of whatever uses the table.
#pragma once

#include <span>
#include <string_view>

namespace hosted {

struct Export {
  const char* module;  // as an image's import directory names it, e.g. "ntoskrnl.exe"
  const char* name;    // the routine's exported name
  void* address;       // the stand-in's routine, of the platform's convention
};

// Every export, kernel first, each (module, name) once.
std::span<const Export> Exports();

// The export of `name` from `module`, or null. Module names compare without regard to case, as
// the platform's loader compares them ("USBD.SYS" and "usbd.sys" are one module); routine
// names compare exactly.
const Export* FindExport(std::string_view module, std::string_view name);

}  // namespace hosted
