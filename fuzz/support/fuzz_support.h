// What every fuzzer shares: one hosted kernel for the whole process (in virtual time, the
// fuzzing thread taking part), and a reader that hands the fuzzer's input out piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "hosted_kernel.h"

namespace fuzz {

// The process's kernel, made on first use and kept until exit: a kernel start costs threads,
// far more than one input is worth. Also forgets the debugger log of the previous input so
// that a long run does not grow without bound.
hosted::Kernel& TheKernel();
void BeginInput();
// Ends an input once its checks are done: forgets its debugger log, so that an input that
// freed what it allocated is spared libFuzzer's leak check (a second run and a scan of the
// whole heap), which libFuzzer otherwise gives up after a thousand such inputs. The lock order
// seen stays for the whole run: an inversion across inputs is caught too.
void EndInput();

// Stops the run with a report libFuzzer keeps as a crash (the input is saved with it).
[[noreturn]] void Fail(const char* what);
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::fuzz::Fail(#condition " at " __FILE__ ":" FUZZ_LINE_TEXT(__LINE__)); \
  } while (0)
#define FUZZ_LINE_TEXT(line) FUZZ_LINE_TEXT2(line)
#define FUZZ_LINE_TEXT2(line) #line

// Takes bytes off the front of the input; once it runs dry every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  size_t Left() const { return size_ - pos_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return uint16_t(Byte() | (Byte() << 8)); }
  uint32_t U32() { return uint32_t(U16()) | (uint32_t(U16()) << 16); }
  // Up to `count` bytes (fewer when the input ends).
  std::span<const uint8_t> Bytes(size_t count) {
    size_t n = count < Left() ? count : Left();
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const uint8_t> Rest() { return Bytes(Left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz
