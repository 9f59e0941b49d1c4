// The driver image loader: runs a kernel driver image (a PE32+ .sys such as z4817ev.sys) in the
// hosted process, the way the platform's loader does in the kernel.
//
// Load reads the file, maps a fresh private copy of it (fresh globals for every load, as a
// driver gets on each load on the platform), applies its base relocations, binds every import
// by DLL and name to the hosted export of that name, gives each section its protection, and
// finds the entry point. Anything it cannot honour exactly refuses the load with a message that
// names what and where: a relocation type other than DIR64, an import by ordinal, an import no
// export answers (DLL and function), thread-local storage, a malformed header or table.
//
// Calls cross the boundary without glue: the image's code and every hosted export and callback
// use the Microsoft x64 convention, so the image calls the stand-ins through its import address
// table, and the stand-ins call the image through the function pointers it hands them.
//
// Unwinding: the image's unwind data (.pdata/.xdata) is translated into DWARF call-frame
// records and registered with the host's unwinder, so a bug check or a thread's end raised
// under image code unwinds through the image's frames to its hosted handler, and stack traces
// walk through them. The image's own frames hold no destructors to run.
//
// Privileged instructions: the checked build reads cr8 (KeGetCurrentIrql) in its assertions.
// A read of cr8 by image code traps; the loader's SIGSEGV handler gives the calling thread's
// hosted IRQL in the destination register and steps over the instruction. Every other fault
// goes to the handler that was installed before (a sanitizer's, or the default).
//
// Names: the link map written next to the image (<image stem>.map, from -Wl,-Map) names image
// addresses in bug-check stacks and hang reports, and lets tests find the image's functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "exports.h"

namespace hosted::loader {

// The exports an image binds against: hosted::Exports() (hosted/exports), or a test's own.
using Export = hosted::Export;

// Why a load failed, as the platform's loader would say it.
enum class LoadFailure {
  None,
  NotFound,   // no such file (STATUS_OBJECT_NAME_NOT_FOUND)
  BadFormat,  // not an image this loader can run exactly (STATUS_INVALID_IMAGE_FORMAT)
  Unbound,    // an import no export answers (STATUS_PROCEDURE_NOT_FOUND)
};

class Image {
 public:
  // Maps the image at `path` and binds it against `exports`. Null with `*error` (and
  // `*failure` when given) set when the image cannot be loaded; nothing stays mapped then.
  static std::unique_ptr<Image> Load(const std::filesystem::path& path,
                                     std::span<const Export> exports, std::string* error,
                                     LoadFailure* failure = nullptr);
  // Unmaps the image. Nothing may run its code or hold a pointer into it any more.
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // The file name, e.g. "z4817ev.sys".
  const std::string& Name() const;
  // The entry point from the image header (a driver's DriverEntry).
  void* Entry() const;
  // Where the image is mapped, and how much of the address space it covers.
  const uint8_t* Base() const;
  size_t Size() const;
  bool Contains(const void* address) const;
  // The address of a global symbol named in the link map (the linker's spelling, e.g.
  // "DriverEntry" or a C++ name), or null when the map has no such symbol or there is no map.
  void* Symbol(std::string_view name) const;
  // "z4817ev.sys!ParseStream(Board*, ...)+0x1c" for an address inside the image; the function
  // is named from the link map (or "z4817ev.sys+0x<rva>" when the map does not know it), "" for
  // an address outside the image.
  std::string NameOf(const void* address) const;
  // Whether the image imports `name` from `module` (module without regard to case).
  bool Imports(std::string_view module, std::string_view name) const;
  // How many cr8 reads of this image's code the loader has emulated so far.
  uint64_t PrivilegedReads() const;

  struct State;

 private:
  explicit Image(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hosted::loader
