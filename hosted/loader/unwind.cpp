// The image's unwind data for the host's unwinder.
//
// An x64 PE image describes each function's prologue in its .xdata: the registers pushed or
// saved, the stack allocated, the frame register set, each at the offset of the instruction
// that does it. The host's unwinder (libgcc, used by C++ exceptions and backtrace) reads DWARF
// call-frame information instead. Each function becomes one FDE whose instructions replay the
// prologue at the same offsets, so at any call inside the function body the unwinder finds the
// return address and every saved register where the image put them. Epilogues are not
// described (PE does not describe them either): the image's frames that a hosted unwind walks
// are always stopped at a call, past the prologue.
#include "loader_internal.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace hosted::loader {
namespace {

// PE unwind operations (UNWIND_CODE.UnwindOp).
enum UnwindOp : uint8_t {
  kPushNonvol = 0,
  kAllocLarge = 1,
  kAllocSmall = 2,
  kSetFpreg = 3,
  kSaveNonvol = 4,
  kSaveNonvolFar = 5,
  kSaveXmm128 = 8,
  kSaveXmm128Far = 9,
  kPushMachframe = 10,
};
constexpr uint8_t kFlagChainInfo = 0x4;

// DWARF call-frame instructions and register numbers (x86-64 psABI).
constexpr uint8_t kCfaAdvanceLoc1 = 0x02;
constexpr uint8_t kCfaOffsetExtended = 0x05;
constexpr uint8_t kCfaDefCfa = 0x0c;
constexpr uint8_t kCfaDefCfaOffset = 0x0e;
constexpr uint8_t kCfaAdvanceLoc = 0x40;
constexpr uint8_t kCfaOffset = 0x80;
constexpr uint8_t kDwarfRsp = 7;
constexpr uint8_t kDwarfReturnAddress = 16;
constexpr uint8_t kDwarfXmm0 = 17;
// PE numbers the integer registers rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8..r15.
constexpr uint8_t kDwarfOfPe[16] = {0, 2, 1, 3, 7, 6, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};

std::string Hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

void Uleb(std::vector<uint8_t>* out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out->push_back(byte);
  } while (value != 0);
}

void Sleb(std::vector<uint8_t>* out, int64_t value) {
  bool more = true;
  while (more) {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    more = !((value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40)));
    if (more) byte |= 0x80;
    out->push_back(byte);
  }
}

void Put32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Put64(std::vector<uint8_t>* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Patch32(std::vector<uint8_t>* out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PadTo8(std::vector<uint8_t>* out, size_t record_start) {
  while ((out->size() - record_start) % 8 != 0) out->push_back(0);  // DW_CFA_nop
}

// One prologue step, decoded.
struct Step {
  uint8_t offset = 0;  // prologue offset just past the instruction
  uint8_t op = 0;
  uint8_t info = 0;
  uint32_t operand = 0;  // allocation size or save offset, unscaled
};

// The decoded unwind information of one function, with its chain.
struct Unwind {
  uint8_t frame_register = 0;
  uint8_t frame_offset = 0;  // in 16-byte units
  std::vector<Step> steps;   // in prologue order
};

class Translator {
 public:
  Translator(const Image::State& image, std::string* error) : image_(image), error_(error) {}

  // Decodes the unwind information at `rva`, its chained parents first (their prologues ran
  // before this part of the function was entered), then its own steps.
  bool Decode(uint32_t rva, Unwind* unwind, int depth) {
    const uint8_t* base = image_.base;
    size_t size = image_.size;
    uint8_t header[4];
    if (depth > 32) return Fail("unwind information at " + Hex(rva) + " chains too deep");
    if (rva > size || size - rva < 4) return Fail("unwind information at " + Hex(rva) + " lies outside the image");
    memcpy(header, base + rva, 4);
    uint8_t version = header[0] & 0x7, flags = header[0] >> 3, count = header[2];
    if (version != 1 && version != 2) {
      return Fail("unwind information at " + Hex(rva) + " has version " + std::to_string(version));
    }
    if (size - rva - 4 < count * 2u) return Fail("unwind codes at " + Hex(rva) + " overrun the image");
    const uint8_t* codes = base + rva + 4;
    std::vector<Step> own;
    for (uint32_t i = 0; i < count;) {
      Step step;
      step.offset = codes[2 * i];
      step.op = codes[2 * i + 1] & 0xf;
      step.info = codes[2 * i + 1] >> 4;
      auto slot16 = [&](uint32_t k) {
        return static_cast<uint32_t>(codes[2 * k] | (codes[2 * k + 1] << 8));
      };
      uint32_t used = 1;
      switch (step.op) {
        case kPushNonvol:
        case kSetFpreg:
          break;
        case kAllocSmall:
          step.operand = step.info * 8u + 8u;
          break;
        case kAllocLarge:
          used = step.info == 0 ? 2 : 3;
          if (i + used > count) return Fail("unwind codes at " + Hex(rva) + " are truncated");
          step.operand = step.info == 0 ? slot16(i + 1) * 8u : slot16(i + 1) | (slot16(i + 2) << 16);
          break;
        case kSaveNonvol:
        case kSaveXmm128:
          used = 2;
          if (i + used > count) return Fail("unwind codes at " + Hex(rva) + " are truncated");
          step.operand = slot16(i + 1) * (step.op == kSaveNonvol ? 8u : 16u);
          break;
        case kSaveNonvolFar:
        case kSaveXmm128Far:
          used = 3;
          if (i + used > count) return Fail("unwind codes at " + Hex(rva) + " are truncated");
          step.operand = slot16(i + 1) | (slot16(i + 2) << 16);
          break;
        case kPushMachframe:
        default:
          return Fail("unwind information at " + Hex(rva) + " uses operation " +
                      std::to_string(step.op) + ", which the hosted unwinder does not translate");
      }
      own.push_back(step);
      i += used;
    }
    if (flags & kFlagChainInfo) {
      uint32_t at = rva + 4 + ((count + 1u) & ~1u) * 2;
      uint32_t parent = 0;
      if (!ReadAt(base, size, at + 8, &parent)) return Fail("chained unwind information at " + Hex(rva) + " is truncated");
      if (!Decode(parent, unwind, depth + 1)) return false;
      // The parent's prologue is complete before the chained part runs.
      for (Step& step : unwind->steps) step.offset = 0;
    } else {
      unwind->frame_register = header[3] & 0xf;
      unwind->frame_offset = header[3] >> 4;
    }
    // The codes are stored last step first.
    for (auto step = own.rbegin(); step != own.rend(); ++step) unwind->steps.push_back(*step);
    return true;
  }

  // Appends the FDE of the function [begin, end) described by `unwind`.
  bool Emit(const FunctionRange& range, const Unwind& unwind, size_t cie_at,
            std::vector<uint8_t>* out) {
    // Where the establisher frame lies below the CFA: rsp after every allocation, or rsp at
    // the moment the frame register was set. Save offsets count from there.
    uint32_t rsp_below = 8, establisher_below = 0;
    bool frame_set = false;
    for (const Step& step : unwind.steps) {
      if (step.op == kPushNonvol) rsp_below += 8;
      if (step.op == kAllocSmall || step.op == kAllocLarge) rsp_below += step.operand;
      if (step.op == kSetFpreg && !frame_set) {
        frame_set = true;
        establisher_below = rsp_below;
      }
    }
    if (!frame_set) establisher_below = rsp_below;

    size_t start = out->size();
    Put32(out, 0);  // length, patched below
    Put32(out, static_cast<uint32_t>(out->size() - cie_at));
    Put64(out, reinterpret_cast<uint64_t>(image_.base) + range.begin);
    Put64(out, range.end - range.begin);
    Uleb(out, 0);  // no augmentation data
    uint32_t loc = 0;
    uint32_t below = 8;  // CFA - rsp
    bool cfa_on_rsp = true;
    for (const Step& step : unwind.steps) {
      if (step.offset > loc) {
        uint32_t delta = step.offset - loc;
        if (delta < 0x40) {
          out->push_back(kCfaAdvanceLoc | static_cast<uint8_t>(delta));
        } else {
          out->push_back(kCfaAdvanceLoc1);
          out->push_back(static_cast<uint8_t>(delta));
        }
        loc = step.offset;
      }
      switch (step.op) {
        case kPushNonvol:
          below += 8;
          if (cfa_on_rsp) {
            out->push_back(kCfaDefCfaOffset);
            Uleb(out, below);
          }
          out->push_back(kCfaOffset | kDwarfOfPe[step.info]);
          Uleb(out, below / 8);
          break;
        case kAllocSmall:
        case kAllocLarge:
          below += step.operand;
          if (cfa_on_rsp) {
            out->push_back(kCfaDefCfaOffset);
            Uleb(out, below);
          }
          break;
        case kSetFpreg: {
          if (unwind.frame_register == 0) {
            return Fail("a frame register is set at " + Hex(range.begin) + " but none is named");
          }
          uint32_t frame_bytes = unwind.frame_offset * 16u;
          if (frame_bytes > below) return Fail("frame register offset exceeds the frame at " + Hex(range.begin));
          out->push_back(kCfaDefCfa);
          Uleb(out, kDwarfOfPe[unwind.frame_register]);
          Uleb(out, below - frame_bytes);
          cfa_on_rsp = false;
          break;
        }
        case kSaveNonvol:
        case kSaveNonvolFar:
        case kSaveXmm128:
        case kSaveXmm128Far: {
          bool xmm = step.op == kSaveXmm128 || step.op == kSaveXmm128Far;
          if (step.operand >= establisher_below || (establisher_below - step.operand) % 8 != 0) {
            return Fail("a register save at " + Hex(range.begin) + " lies outside the frame");
          }
          uint32_t reg = xmm ? kDwarfXmm0 + step.info : kDwarfOfPe[step.info];
          out->push_back(kCfaOffsetExtended);
          Uleb(out, reg);
          Uleb(out, (establisher_below - step.operand) / 8);
          break;
        }
      }
    }
    PadTo8(out, start);
    Patch32(out, start, static_cast<uint32_t>(out->size() - start - 4));
    return true;
  }

 private:
  bool Fail(const std::string& what) {
    *error_ = what;
    return false;
  }

  const Image::State& image_;
  std::string* error_;
};

// The one CIE: code alignment 1, data alignment -8, return address in r16; at entry the CFA is
// rsp + 8 and the return address lies just below it. FDE addresses are absolute.
size_t EmitCie(std::vector<uint8_t>* out) {
  size_t start = out->size();
  Put32(out, 0);  // length, patched below
  Put32(out, 0);  // CIE id
  out->push_back(1);  // version
  out->push_back('z');
  out->push_back('R');
  out->push_back(0);
  Uleb(out, 1);
  Sleb(out, -8);
  out->push_back(kDwarfReturnAddress);
  Uleb(out, 1);     // augmentation data: the pointer encoding
  out->push_back(0);  // DW_EH_PE_absptr
  out->push_back(kCfaDefCfa);
  Uleb(out, kDwarfRsp);
  Uleb(out, 8);
  out->push_back(kCfaOffset | kDwarfReturnAddress);
  Uleb(out, 1);
  PadTo8(out, start);
  Patch32(out, start, static_cast<uint32_t>(out->size() - start - 4));
  return start;
}

}  // namespace

bool TranslateUnwindData(const Image::State& image, uint32_t pdata_rva, uint32_t pdata_size,
                         std::vector<uint8_t>* frames, std::string* error) {
  std::string why;
  Translator translator(image, &why);
  frames->clear();
  size_t cie = EmitCie(frames);
  for (uint32_t at = 0; at < pdata_size; at += 12) {
    FunctionRange range;
    uint32_t info = 0;
    ReadAt(image.base + pdata_rva, pdata_size, at, &range.begin);
    ReadAt(image.base + pdata_rva, pdata_size, at + 4, &range.end);
    ReadAt(image.base + pdata_rva, pdata_size, at + 8, &info);
    Unwind unwind;
    if (!translator.Decode(info, &unwind, 0) || !translator.Emit(range, unwind, cie, frames)) {
      *error = "function at " + Hex(range.begin) + ": " + why;
      return false;
    }
  }
  Put32(frames, 0);  // the terminator
  return true;
}

}  // namespace hosted::loader
