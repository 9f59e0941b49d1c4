// Mapping a PE32+ driver image: headers, sections, base relocations, imports, protections.
#include "loader_internal.h"

#include "hosted_kernel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

// The unwinder's entry points for registering DWARF call-frame records by hand. Load passes the
// start of State::frames, and the destructor passes that same pointer back, so the vector must not
// be resized or moved while the image is loaded.
extern "C" void __register_frame(void* begin);
extern "C" void __deregister_frame(void* begin);

namespace hosted::loader {
namespace {

// The PE format's numbers this loader acts on.
constexpr uint16_t kMachineAmd64 = 0x8664;
// The optional-header magic of a 64-bit image; ParseHeaders refuses any other value.
constexpr uint16_t kMagicPe32Plus = 0x20b;
// A COFF characteristics bit; Relocate refuses an image without a relocation table only when this
// bit is set and the image did not land at its preferred base.
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
// Where the data directory array starts inside a PE32+ optional header; ParseHeaders also requires
// the declared optional header size to reach at least this far.
constexpr size_t kOptionalDirectoriesOffset = 112;
// Indices into directories_. Dir returns an empty entry for any index past the count the header
// declares, so a missing directory reads as size 0.
enum Directory : uint32_t {
  kImportDirectory = 1,
  kExceptionDirectory = 3,
  kRelocationDirectory = 5,
  kTlsDirectory = 9,
  kDelayImportDirectory = 13,
};
// Section characteristics bits; Protect turns each one into the matching mprotect flag.
constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnRead = 0x40000000;
constexpr uint32_t kScnWrite = 0x80000000;
// Base relocation types, taken from the top 4 bits of each entry; absolute entries only pad a
// block and are skipped.
constexpr uint16_t kRelBasedAbsolute = 0;
constexpr uint16_t kRelBasedDir64 = 10;
// When the top bit of a 64-bit import lookup entry is set, the entry names an ordinal; Bind
// refuses it.
constexpr uint64_t kImportByOrdinal = 0x8000000000000000ull;

// One section header as read from the file. virtual_address is the RVA where the section is
// mapped; raw_offset and raw_size say where its bytes sit in the file.
struct Section {
  std::string name;
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;
};

// An RVA and size pair from the optional header; every consumer treats size 0 as absent.
struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

// Formats with a 0x prefix, e.g. 0x20b gives "0x20b". 24 chars hold "0x", 16 hex digits and the
// NUL.
std::string Hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// Folds each byte with tolower, so "usbd.sys" equals "USBD.SYS". The cast to unsigned char keeps
// tolower defined for bytes above 127.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// The loader's work on one image; every step reports the first thing it refuses.
class Mapper {
 public:
  // Takes the file bytes by move; state must outlive the Mapper. Map writes base and size into
  // state, so the Image that owns state can unmap even when a later step fails.
  Mapper(std::string name, std::vector<uint8_t> file, Image::State* state)
      : name_(std::move(name)), file_(std::move(file)), state_(state) {}

  // The order is required. Headers come first because Map needs image_size_ and sections_.
  // Relocate, Bind and ReadFunctions read the mapped copy. Protect runs last because it removes
  // the write access the earlier steps need. && stops at the first step that fails, which has
  // already set *error.
  bool Run(std::span<const Export> exports, std::string* error) {
    return ParseHeaders(error) && Map(error) && Relocate(error) && Bind(exports, error) &&
           ReadFunctions(error) && Protect(error);
  }

  // True only when Bind failed on imports that no export answers; Load reports that as
  // LoadFailure::Unbound instead of BadFormat.
  bool Unbound() const { return unbound_; }

  DataDirectory Dir(uint32_t index) const {
    return index < directories_.size() ? directories_[index] : DataDirectory{};
  }

 private:
  // Prefixes the file name, e.g. "drv.sys: truncated section table", and returns false so a step
  // can end with return Fail(...).
  bool Fail(std::string* error, const std::string& what) {
    *error = name_ + ": " + what;
    return false;
  }

  // True when [rva, rva + bytes) lies inside the mapped image.
  bool InImage(uint64_t rva, uint64_t bytes) const {
    // Checks rva before subtracting so the subtraction cannot wrap. With image 0x1008, rva 0x1000
    // and bytes 0x10: 0x10 > 0x8, so false.
    return rva <= image_size_ && bytes <= image_size_ - rva;
  }

  // A NUL-terminated string at `rva` inside the image, or false.
  bool StringAt(uint32_t rva, std::string* text) const {
    // Reads the mapping, so it is only valid after Map. memchr is bounded by the image end, so a
    // name without a NUL inside the image fails instead of reading past the mapping.
    if (rva >= image_size_) return false;
    const char* begin = reinterpret_cast<const char*>(state_->base + rva);
    const void* nul = memchr(begin, 0, image_size_ - rva);
    if (nul == nullptr) return false;
    text->assign(begin, static_cast<const char*>(nul));
    return true;
  }

  // Works on the file bytes, not the mapping, and bounds-checks every read through ReadAt. It
  // fills image_size_, headers_size_, the entry and preferred base in state_, directories_ and
  // sections_.
  bool ParseHeaders(std::string* error) {
    const uint8_t* f = file_.data();
    size_t n = file_.size();
    uint16_t mz = 0;
    uint32_t pe_offset = 0;
    // "MZ" must sit at offset 0, and the 32-bit value at 0x3C gives the file offset of the PE
    // signature.
    if (!ReadAt(f, n, 0, &mz) || mz != 0x5A4D || !ReadAt(f, n, 0x3C, &pe_offset)) {
      return Fail(error, "not a PE image (no MZ header)");
    }
    uint32_t signature = 0;
    if (!ReadAt(f, n, pe_offset, &signature) || signature != 0x00004550) {
      return Fail(error, "not a PE image (no PE signature)");
    }
    // The COFF header follows the 4-byte signature: machine at 0, section count at 2, optional
    // header size at 16, characteristics at 18.
    size_t coff = pe_offset + 4;
    uint16_t machine = 0, sections = 0, optional_size = 0, characteristics = 0;
    if (!ReadAt(f, n, coff, &machine) || !ReadAt(f, n, coff + 2, &sections) ||
        !ReadAt(f, n, coff + 16, &optional_size) || !ReadAt(f, n, coff + 18, &characteristics)) {
      return Fail(error, "truncated file header");
    }
    if (machine != kMachineAmd64) {
      return Fail(error, "machine type " + Hex(machine) + " is not x86-64 (0x8664)");
    }
    size_t opt = coff + kCoffHeaderSize;
    uint16_t magic = 0;
    uint32_t section_alignment = 0, number_of_directories = 0;
    if (!ReadAt(f, n, opt, &magic) || magic != kMagicPe32Plus) {
      return Fail(error, "not a PE32+ image (optional header magic is not 0x20b)");
    }
    // PE32+ offsets: entry RVA 16, ImageBase 24, SectionAlignment 32, SizeOfImage 56,
    // SizeOfHeaders 60, NumberOfRvaAndSizes 108. ReadAt takes its width from the target type, so
    // the 64-bit preferred_base reads 8 bytes.
    if (!ReadAt(f, n, opt + 16, &state_->entry_rva) ||
        !ReadAt(f, n, opt + 24, &state_->preferred_base) ||
        !ReadAt(f, n, opt + 32, &section_alignment) || !ReadAt(f, n, opt + 56, &image_size_) ||
        !ReadAt(f, n, opt + 60, &headers_size_) ||
        !ReadAt(f, n, opt + 108, &number_of_directories) || optional_size < kOptionalDirectoriesOffset) {
      return Fail(error, "truncated optional header");
    }
    // mprotect works on whole pages, so every section must start on a page boundary. An alignment
    // of 0x1000 passes on 4 KiB pages; 0x200 is refused.
    if (section_alignment == 0 || section_alignment % PageSize() != 0) {
      return Fail(error, "section alignment " + Hex(section_alignment) +
                             " is not a multiple of the page size; sections cannot be protected");
    }
    // headers_size_ <= n keeps Map's copy of the headers inside the file.
    if (image_size_ == 0 || headers_size_ > image_size_ || headers_size_ > n) {
      return Fail(error, "image size " + Hex(image_size_) + " or header size " +
                             Hex(headers_size_) + " is out of range");
    }
    relocs_stripped_ = (characteristics & kFileRelocsStripped) != 0;
    // At most 16 slots are read, whatever the header claims.
    number_of_directories = std::min<uint32_t>(number_of_directories, 16);
    // 8ull keeps the product 64-bit. For example, 16 directories need 112 + 128 = 240 bytes of
    // optional header.
    if (kOptionalDirectoriesOffset + number_of_directories * 8ull > optional_size) {
      return Fail(error, "the data directories overrun the optional header");
    }
    for (uint32_t i = 0; i < number_of_directories; ++i) {
      DataDirectory d;
      if (!ReadAt(f, n, opt + kOptionalDirectoriesOffset + i * 8, &d.rva) ||
          !ReadAt(f, n, opt + kOptionalDirectoriesOffset + i * 8 + 4, &d.size)) {
        return Fail(error, "truncated data directories");
      }
      directories_.push_back(d);
    }
    if (Dir(kTlsDirectory).size != 0) {
      return Fail(error, "the image has thread-local storage, which a kernel image cannot have");
    }
    if (Dir(kDelayImportDirectory).size != 0) {
      return Fail(error, "the image has delay-load imports, which a kernel image cannot have");
    }
    // The section table starts where the declared optional header size says, not at a fixed
    // offset.
    size_t table = opt + optional_size;
    for (uint16_t i = 0; i < sections; ++i) {
      size_t h = table + i * kSectionHeaderSize;
      // The whole 40-byte header is checked here, so the unchecked ReadAt calls below cannot fail.
      if (h + kSectionHeaderSize > n) return Fail(error, "truncated section table");
      Section s;
      const char* raw_name = reinterpret_cast<const char*>(f + h);
      // Names are 8 bytes and NUL-padded only when shorter; strnlen caps the length at 8.
      s.name.assign(raw_name, strnlen(raw_name, 8));
      ReadAt(f, n, h + 8, &s.virtual_size);
      ReadAt(f, n, h + 12, &s.virtual_address);
      ReadAt(f, n, h + 16, &s.raw_size);
      ReadAt(f, n, h + 20, &s.raw_offset);
      ReadAt(f, n, h + 36, &s.characteristics);
      // The larger of the two sizes, so this check covers both Map's copy and the range Protect
      // changes.
      uint32_t extent = std::max(s.virtual_size, s.raw_size);
      if (!InImage(s.virtual_address, extent) || s.virtual_address % section_alignment != 0) {
        return Fail(error, "section " + s.name + " at " + Hex(s.virtual_address) +
                               " lies outside the image or off its alignment");
      }
      // raw_offset is tested first so that n - raw_offset cannot wrap; an empty section has no
      // file bytes to check.
      if (s.raw_size != 0 && (s.raw_offset > n || s.raw_size > n - s.raw_offset)) {
        return Fail(error, "section " + s.name + "'s contents lie beyond the end of the file");
      }
      sections_.push_back(s);
    }
    // An entry RVA of 0 counts as no entry point.
    if (state_->entry_rva == 0 || !InImage(state_->entry_rva, 1)) {
      return Fail(error, "the image has no entry point inside it");
    }
    return true;
  }

  // Rounds the size up to whole pages: 0x5001 becomes 0x6000 on 4 KiB pages. An anonymous mapping
  // starts zeroed, so section space with no file bytes behind it reads as zero. The mapping starts
  // read-write; Protect narrows it later.
  bool Map(std::string* error) {
    size_t page = PageSize();
    state_->size = (static_cast<size_t>(image_size_) + page - 1) / page * page;
    void* base = mmap(nullptr, state_->size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return Fail(error, "no address space for " + Hex(state_->size) + " bytes");
    // Stored at once so that Image's destructor unmaps it if any later step fails.
    state_->base = static_cast<uint8_t*>(base);
    memcpy(state_->base, file_.data(), headers_size_);
    for (const Section& s : sections_) {
      // Copies at most the virtual size, so file padding is dropped: raw 0x400 with virtual 0x1a0
      // copies 0x1a0. A virtual size of 0 means the raw size is used.
      uint32_t bytes = std::min(s.raw_size, s.virtual_size != 0 ? s.virtual_size : s.raw_size);
      if (bytes != 0) memcpy(state_->base + s.virtual_address, file_.data() + s.raw_offset, bytes);
    }
    return true;
  }

  bool Relocate(std::string* error) {
    // Unsigned wraparound makes adding delta correct whichever way the image moved. For example,
    // preferred 0x140000000 and base 0x7f0000000000 give delta 0x7efec0000000.
    uint64_t delta = reinterpret_cast<uint64_t>(state_->base) - state_->preferred_base;
    DataDirectory d = Dir(kRelocationDirectory);
    // Without a table, the load is refused only when the image moved and the stripped flag is set.
    if (d.size == 0) {
      if (delta != 0 && relocs_stripped_) {
        return Fail(error, "the image has no relocations and cannot be mapped at " +
                               Hex(reinterpret_cast<uint64_t>(state_->base)));
      }
      return true;
    }
    if (!InImage(d.rva, d.size)) return Fail(error, "the relocation table lies outside the image");
    const uint8_t* table = state_->base + d.rva;
    size_t at = 0;
    // Each block is a 4-byte page RVA, a 4-byte size that counts its own 8-byte header, then
    // 2-byte entries.
    while (at + 8 <= d.size) {
      uint32_t page_rva = 0, block_size = 0;
      ReadAt(table, d.size, at, &page_rva);
      ReadAt(table, d.size, at + 4, &block_size);
      // The size must be at least 8, even, and within what is left of the table, so every entry
      // read below stays inside it.
      if (block_size < 8 || block_size > d.size - at || block_size % 2 != 0) {
        return Fail(error, "relocation block at " + Hex(d.rva + at) + " has a bad size " +
                               Hex(block_size));
      }
      for (size_t e = at + 8; e < at + block_size; e += 2) {
        uint16_t entry = 0;
        ReadAt(table, d.size, e, &entry);
        // Top 4 bits give the type, low 12 bits the offset in the page. Entry 0xA018 in the block
        // for 0x3000 is DIR64 at RVA 0x3018.
        uint16_t type = entry >> 12;
        uint64_t rva = static_cast<uint64_t>(page_rva) + (entry & 0x0FFF);
        if (type == kRelBasedAbsolute) continue;
        if (type != kRelBasedDir64) {
          return Fail(error, "relocation type " + std::to_string(type) + " at " + Hex(rva) +
                                 " is not supported (only DIR64, type 10)");
        }
        if (!InImage(rva, 8)) return Fail(error, "relocation at " + Hex(rva) + " lies outside the image");
        uint64_t value = 0;
        // memcpy because relocated slots need not be 8-byte aligned.
        memcpy(&value, state_->base + rva, 8);
        value += delta;
        memcpy(state_->base + rva, &value, 8);
      }
      at += block_size;
    }
    return true;
  }

  // Walks 20-byte import descriptors until one is all zero, reading the lookup table RVA at 0, DLL
  // name at 12 and IAT at 16. It keeps going past unbound imports so the error lists every one of
  // them.
  bool Bind(std::span<const Export> exports, std::string* error) {
    DataDirectory d = Dir(kImportDirectory);
    if (d.size == 0) return true;
    if (!InImage(d.rva, d.size)) return Fail(error, "the import directory lies outside the image");
    std::vector<std::string> unbound;
    for (uint32_t at = d.rva;; at += 20) {
      if (!InImage(at, 20)) return Fail(error, "the import directory is not terminated");
      uint32_t lookup = 0, name_rva = 0, iat = 0;
      ReadAt(state_->base, image_size_, at, &lookup);
      ReadAt(state_->base, image_size_, at + 12, &name_rva);
      ReadAt(state_->base, image_size_, at + 16, &iat);
      if (lookup == 0 && name_rva == 0 && iat == 0) break;
      std::string dll;
      if (!StringAt(name_rva, &dll)) return Fail(error, "an import names its DLL outside the image");
      // With no lookup table, the names are read from the IAT itself; at this point it has not
      // been written yet.
      if (lookup == 0) lookup = iat;
      for (uint32_t slot = 0;; ++slot) {
        uint64_t entry = 0;
        // Slot offsets are computed in 64 bits so that a large slot count cannot wrap back into
        // the image.
        if (!InImage(lookup + slot * 8ull, 8) || !InImage(iat + slot * 8ull, 8)) {
          return Fail(error, "the import table of " + dll + " is not terminated");
        }
        ReadAt(state_->base, image_size_, lookup + slot * 8ull, &entry);
        if (entry == 0) break;
        if ((entry & kImportByOrdinal) != 0) {
          return Fail(error, "imports " + dll + " ordinal " + std::to_string(entry & 0xFFFF) +
                                 "; the hosted platform binds by name only");
        }
        std::string function;
        // A by-name entry is the RVA of a hint/name record: a 2-byte hint, then the NUL-terminated
        // name, hence +2. RVAs are 32-bit, so larger values are refused.
        if (entry > UINT32_MAX || !StringAt(static_cast<uint32_t>(entry) + 2, &function)) {
          return Fail(error, "an import of " + dll + " names its function outside the image");
        }
        // Linear search: the function name must match exactly, the module without regard to case.
        // The first matching export wins.
        auto found = std::find_if(exports.begin(), exports.end(), [&](const Export& e) {
          return function == e.name && EqualNoCase(e.module, dll);
        });
        if (found == exports.end()) {
          unbound.push_back(dll + "!" + function);
          continue;
        }
        // Only bound imports are recorded; Image::Imports answers from this list.
        state_->imports.emplace_back(dll, function);
        uint64_t address = reinterpret_cast<uint64_t>(found->address);
        // The export's address goes into the IAT slot with the same index as its lookup entry;
        // image code calls through that slot.
        memcpy(state_->base + iat + slot * 8ull, &address, 8);
      }
    }
    if (!unbound.empty()) {
      unbound_ = true;
      std::string list;
      // Joins with commas, e.g. "a.sys!F, b.sys!G".
      for (const std::string& name : unbound) list += (list.empty() ? "" : ", ") + name;
      return Fail(error, "no hosted export answers the import" +
                             std::string(unbound.size() > 1 ? "s " : " ") + list);
    }
    return true;
  }

  // Exception directory entries are 12 bytes: begin RVA, end RVA, unwind info RVA. The first two
  // become FunctionRange values; TranslateUnwindData then reads the same directory to build the
  // DWARF records.
  bool ReadFunctions(std::string* error) {
    DataDirectory d = Dir(kExceptionDirectory);
    if (d.size == 0) return true;
    if (!InImage(d.rva, d.size) || d.size % 12 != 0) {
      return Fail(error, "the exception directory is malformed");
    }
    for (uint32_t at = 0; at < d.size; at += 12) {
      FunctionRange range;
      ReadAt(state_->base + d.rva, d.size, at, &range.begin);
      ReadAt(state_->base + d.rva, d.size, at + 4, &range.end);
      // Empty and reversed ranges are refused along with ranges outside the image.
      if (range.begin >= range.end || !InImage(range.begin, range.end - range.begin)) {
        return Fail(error, "function entry at " + Hex(d.rva + at) + " lies outside the image");
      }
      state_->functions.push_back(range);
    }
    // NameOf binary-searches this vector by begin.
    std::sort(state_->functions.begin(), state_->functions.end(),
              [](const FunctionRange& a, const FunctionRange& b) { return a.begin < b.begin; });
    std::string why;
    if (!TranslateUnwindData(*state_, d.rva, d.size, &state_->frames, &why)) {
      return Fail(error, why);
    }
    return true;
  }

  // Drops the whole mapping to PROT_NONE, then raises the headers to read-only and each section to
  // its own flags. Rounding a size up, e.g. 0x1234 to 0x2000, covers the section's last partial
  // page; each start is page-aligned through the alignment check in ParseHeaders.
  bool Protect(std::string* error) {
    size_t page = PageSize();
    // Pages no section covers are not the image's to touch.
    if (mprotect(state_->base, state_->size, PROT_NONE) != 0) return Fail(error, "mprotect failed");
    auto set = [&](uint32_t rva, size_t bytes, int protection) {
      size_t rounded = (bytes + page - 1) / page * page;
      return mprotect(state_->base + rva, rounded, protection) == 0;
    };
    if (!set(0, headers_size_, PROT_READ)) return Fail(error, "cannot protect the headers");
    for (const Section& s : sections_) {
      int protection = PROT_NONE;
      if (s.characteristics & kScnRead) protection |= PROT_READ;
      if (s.characteristics & kScnWrite) protection |= PROT_WRITE;
      if (s.characteristics & kScnExecute) protection |= PROT_EXEC;
      size_t bytes = std::max(s.virtual_size, s.raw_size);
      // A section with neither size keeps PROT_NONE.
      if (bytes != 0 && !set(s.virtual_address, bytes, protection)) {
        return Fail(error, "cannot protect section " + s.name);
      }
    }
    return true;
  }

  // state_ is not owned by the Mapper. image_size_ is SizeOfImage before rounding and bounds every
  // InImage check.
  std::string name_;
  std::vector<uint8_t> file_;
  Image::State* state_;
  uint32_t image_size_ = 0;
  uint32_t headers_size_ = 0;
  bool relocs_stripped_ = false;
  bool unbound_ = false;
  std::vector<DataDirectory> directories_;
  std::vector<Section> sections_;
};

}  // namespace

// Private: images are made only by Load.
Image::Image(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Image> Image::Load(const std::filesystem::path& path,
                                   std::span<const Export> exports, std::string* error,
                                   LoadFailure* failure) {
  LoadFailure ignored;
  // A local target lets the code below write *failure unconditionally.
  if (failure == nullptr) failure = &ignored;
  *failure = LoadFailure::None;
  std::string name = path.filename().string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = name + ": cannot open " + path.string();
    *failure = LoadFailure::NotFound;
    return nullptr;
  }
  // Reads the whole file into memory; the Mapper then owns the bytes.
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto state = std::make_unique<State>();
  state->name = name;
  Mapper mapper(name, std::move(file), state.get());
  // The Image takes ownership of state before Run, so returning null on failure destroys it, and
  // its destructor unmaps whatever Map had mapped.
  std::unique_ptr<Image> image(new Image(std::move(state)));
  if (!mapper.Run(exports, error)) {
    *failure = mapper.Unbound() ? LoadFailure::Unbound : LoadFailure::BadFormat;
    return nullptr;  // the destructor unmaps what was mapped
  }
  State& s = *image->state_;
  // The map beside the image, e.g. drv.sys gives drv.map. This runs after Run because ReadLinkMap
  // keeps only addresses inside preferred_base and size.
  ReadLinkMap(std::filesystem::path(path).replace_extension(".map"), &s);
  if (!s.frames.empty()) {
    __register_frame(s.frames.data());
    // Tells the destructor to deregister the frames.
    s.frames_registered = true;
  }
  // A negative slot means none was free. Returning null here destroys the image, which deregisters
  // its frames and unmaps it.
  s.trap_slot = ClaimTrapSlot(&s);
  if (s.trap_slot < 0) {
    *error = name + ": too many driver images mapped at once";
    *failure = LoadFailure::BadFormat;
    return nullptr;
  }
  const Image* self = image.get();
  // The namer keeps a raw pointer to this Image; the destructor removes it before anything else is
  // torn down.
  s.namer_id = hosted::AddCodeNamer([self](const void* address) { return self->NameOf(address); });
  return image;
}

// Tears down in the reverse order of Load. Each step is guarded by its unset value (0, -1, false,
// null), so a partly loaded image undoes only what was done.
Image::~Image() {
  State& s = *state_;
  if (s.namer_id != 0) hosted::RemoveCodeNamer(s.namer_id);
  if (s.trap_slot >= 0) ReleaseTrapSlot(s.trap_slot);
  if (s.frames_registered) __deregister_frame(s.frames.data());
  if (s.base != nullptr) munmap(s.base, s.size);
}

const std::string& Image::Name() const { return state_->name; }

void* Image::Entry() const { return state_->base + state_->entry_rva; }

const uint8_t* Image::Base() const { return state_->base; }

size_t Image::Size() const { return state_->size; }

// Compares before subtracting so there is no wrap. The range is the page-rounded size, so it can
// extend past SizeOfImage.
bool Image::Contains(const void* address) const {
  auto a = reinterpret_cast<uintptr_t>(address);
  auto b = reinterpret_cast<uintptr_t>(state_->base);
  return a >= b && a - b < state_->size;
}

// Link map addresses assume the preferred base; subtracting it gives the RVA, and adding the real
// base gives the live address.
void* Image::Symbol(std::string_view name) const {
  auto found = state_->by_name.find(name);
  if (found == state_->by_name.end()) return nullptr;
  return state_->base + (found->second - state_->preferred_base);
}

std::string Image::NameOf(const void* address) const {
  if (!Contains(address)) return "";
  const State& s = *state_;
  uint64_t rva = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(s.base);
  uint64_t preferred = s.preferred_base + rva;
  // upper_bound followed by a decrement finds the last symbol at or below the address. Symbol
  // 0x140003010 with preferred base 0x140000000 and RVA 0x302c gives "!name+0x1c".
  auto symbol = s.symbols.upper_bound(preferred);
  if (symbol != s.symbols.begin()) {
    --symbol;
    // The map lists global symbols only: a static function would borrow the name of the
    // global one before it. Name it only when both lie in the same function.
    auto function = std::upper_bound(
        s.functions.begin(), s.functions.end(), rva,
        [](uint64_t value, const FunctionRange& range) { return value < range.begin; });
    bool same_function = true;
    if (function != s.functions.begin()) {
      --function;
      uint64_t symbol_rva = symbol->first - s.preferred_base;
      // When the address lies past the end of the nearest preceding function, or no function
      // precedes it, the symbol is used anyway.
      same_function = rva < function->end ? symbol_rva >= function->begin : true;
    }
    if (same_function) return s.name + "!" + symbol->second + "+" + Hex(preferred - symbol->first);
  }
  return s.name + "+" + Hex(rva);
}

bool Image::Imports(std::string_view module, std::string_view name) const {
  for (const auto& [dll, function] : state_->imports) {
    if (function == name && EqualNoCase(dll, module)) return true;
  }
  return false;
}

// An atomic load, so other threads can update the count while it is read.
uint64_t Image::PrivilegedReads() const { return state_->privileged_reads.load(); }

}  // namespace hosted::loader
