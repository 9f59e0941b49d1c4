// The loader's private parts, shared by its source files: the mapped image's state, the
// translation of its unwind data, its link map and the privileged-instruction trap.
#pragma once

#include "loader.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hosted::loader {

// One function's extent from the image's exception directory (RVAs).
struct FunctionRange {
  uint32_t begin = 0;
  uint32_t end = 0;
};

struct Image::State {
  std::string name;             // file name
  uint8_t* base = nullptr;      // the mapping
  size_t size = 0;              // bytes mapped (SizeOfImage rounded up to pages)
  uint64_t preferred_base = 0;  // ImageBase from the header: the link map's addresses
  uint32_t entry_rva = 0;
  std::vector<std::pair<std::string, std::string>> imports;  // module and name, as bound
  std::vector<FunctionRange> functions;        // sorted by begin
  std::map<uint64_t, std::string> symbols;     // link map: preferred address -> name
  std::map<std::string, uint64_t, std::less<>> by_name;
  std::vector<uint8_t> frames;                 // DWARF records registered with the unwinder
  bool frames_registered = false;
  uint64_t namer_id = 0;
  int trap_slot = -1;                          // slot in the privileged-instruction table
  std::atomic<uint64_t> privileged_reads{0};
};

// Reads the little-endian value at `offset` of `bytes`, or returns false when it does not fit.
template <typename T>
bool ReadAt(const uint8_t* bytes, size_t size, size_t offset, T* value) {
  if (offset > size || size - offset < sizeof(T)) return false;
  T v{};
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
  *value = v;
  return true;
}

// Translates the unwind information of every function in the image's exception directory
// into DWARF call-frame records (a CIE and one FDE per function, ended by a zero terminator)
// for __register_frame. False with `*error` set for unwind data it cannot translate exactly.
bool TranslateUnwindData(const Image::State& image, uint32_t pdata_rva, uint32_t pdata_size,
                         std::vector<uint8_t>* frames, std::string* error);

// Reads the link map at `path` into `image` (symbols in the image's preferred address range).
// A missing map is not an error: names then fall back to offsets.
void ReadLinkMap(const std::filesystem::path& path, Image::State* image);

// The cr8 trap: the handler is installed with the first image and stays; each mapped image
// claims a slot so the handler knows its code, and releases it when unmapped.
int ClaimTrapSlot(Image::State* image);
void ReleaseTrapSlot(int slot);

}  // namespace hosted::loader
