// DbgPrint with the platform's printf rules (l is 32 bits, ll and I64 are 64, %S is a wide
// string, %p is a full-width pointer in upper-case hex) into the debugger log.
#include "kernel_internal.h"

#include <cstdio>
#include <iostream>

namespace hosted::internal {

// UTF-16 to UTF-8; a unit that is half of a pair without its other half becomes U+FFFD.
std::string Narrow(const char16_t* text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // A high unit followed by a low one joins into one code point: D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600, written below as the four bytes F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Narrow(const UNICODE_STRING* text) {
  if (!text || !text->Buffer) return "";
  // Length counts bytes, so halving it gives code units; the buffer need not be terminated.
  return Narrow(text->Buffer, text->Length / sizeof(WCHAR));
}

namespace {

// Keeps every DbgPrint message in call order, one entry per call. When verbose is set, each
// message is also echoed to stderr as it arrives.
struct Log {
  std::mutex lock;
  std::vector<std::string> messages;
  bool verbose = false;
};

Log& TheLog() {
  static Log log;
  return log;
}

// One conversion: flags, width and precision as written, then the value.
struct Directive {
  std::string flags;
  int width = -1;
  int precision = -1;
};

// Width counts bytes of the UTF-8 text, not characters; a '-' flag pads on the right. Width 5 with
// "ab" gives "   ab", or "ab   " with '-'.
std::string Pad(const Directive& directive, std::string text) {
  if (directive.width < 0 || static_cast<int>(text.size()) >= directive.width) return text;
  std::string fill(directive.width - text.size(), ' ');
  return directive.flags.find('-') != std::string::npos ? text + fill : fill + text;
}

// Rebuilds one host printf directive from the parsed parts and passes the length the caller chose.
// A 32-bit %-08lx therefore becomes "%-08x". Output longer than the 128-byte buffer is cut short.
std::string Numeric(const Directive& directive, const char* length, char conversion, auto value) {
  std::string format = "%" + directive.flags;
  if (directive.width >= 0) format += std::to_string(directive.width);
  if (directive.precision >= 0) format += "." + std::to_string(directive.precision);
  format += length;
  format += conversion;
  char buffer[128];
  snprintf(buffer, sizeof buffer, format.c_str(), value);
  return buffer;
}

// The arguments come as the platform passes a variable argument list (every one in its own
// eight-byte slot), whichever convention the caller itself was compiled for.
std::string Format(const char* format, __builtin_ms_va_list args) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* start = p++;
    Directive directive;
    while (*p && std::string("-+ #0").find(*p) != std::string::npos) directive.flags += *p++;
    if (*p == '*') {
      // A negative * width left-justifies, as printf does: -6 becomes flag '-' and width 6.
      directive.width = __builtin_va_arg(args, int);
      if (directive.width < 0) {
        directive.flags += '-';
        directive.width = -directive.width;
      }
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') directive.width = (directive.width < 0 ? 0 : directive.width * 10) + (*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      directive.precision = 0;
      if (*p == '*') {
        // A negative * precision stays negative and so counts as no precision, both in Numeric and
        // in the string scans.
        directive.precision = __builtin_va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') directive.precision = directive.precision * 10 + (*p++ - '0');
      }
    }
    // Sizes: 0 = int, 1 = 32-bit l, 2 = 64-bit, -1 = h (short), 3 = w (wide)
    int size = 0;
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      size = 2;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      size = 1;
      p += 3;
    } else if (p[0] == 'l' && p[1] == 'l') {
      size = 2;
      p += 2;
    } else if (p[0] == 'l') {
      size = 1;
      p += 1;
    } else if (p[0] == 'h') {
      size = -1;
      p += 1;
      // hh is read as h: the value is still cut to a short, not a char.
      if (*p == 'h') ++p;
    } else if (p[0] == 'w') {
      size = 3;
      p += 1;
    } else if (p[0] == 'I' || p[0] == 'z') {  // pointer-sized
      size = 2;
      p += 1;
    }
    char c = *p;
    switch (c) {
      case 'd':
      case 'i':
        if (size == 2) {
          out += Numeric(directive, "ll", 'd', __builtin_va_arg(args, long long));
        } else {
          // Anything that is not 64-bit is read as a 32-bit int and cut to a short for h, so %ld
          // prints 32 bits although the host long is 64.
          int v = __builtin_va_arg(args, int);
          out += Numeric(directive, "", 'd', size == -1 ? static_cast<short>(v) : v);
        }
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (size == 2) {
          out += Numeric(directive, "ll", c, __builtin_va_arg(args, unsigned long long));
        } else {
          unsigned v = __builtin_va_arg(args, unsigned);
          out += Numeric(directive, "", c, size == -1 ? static_cast<unsigned short>(v) : v);
        }
        break;
      case 'p': {
        char buffer[32];
        // Flags and precision are ignored and only the width pads: 0x1000 prints as
        // 0000000000001000.
        snprintf(buffer, sizeof buffer, "%016llX",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(__builtin_va_arg(args, void*))));
        out += Pad(directive, buffer);
        break;
      }
      case 'c':
      case 'C': {
        int v = __builtin_va_arg(args, int);
        std::string text;
        // %C is wide unless h is given; %c is wide only with l or w. A wide character is narrowed
        // on its own, so a lone surrogate prints as U+FFFD.
        if ((c == 'C' && size != -1) || size == 1 || size == 3) {
          char16_t w = static_cast<char16_t>(v);
          text = Narrow(&w, 1);
        } else {
          text = std::string(1, static_cast<char>(v));
        }
        out += Pad(directive, text);
        break;
      }
      case 's':
      case 'S': {
        // The same choice as %c and %C: S is wide unless h is given, while s is wide only with l
        // or w.
        bool wide = (c == 'S' && size != -1) || (c == 's' && (size == 1 || size == 3));
        std::string text;
        if (wide) {
          const char16_t* w = __builtin_va_arg(args, const char16_t*);
          if (!w) {
            text = "(null)";
          } else {
            size_t n = 0;
            while (w[n] && (directive.precision < 0 || static_cast<int>(n) < directive.precision)) ++n;
            text = Narrow(w, n);
          }
        } else {
          const char* s = __builtin_va_arg(args, const char*);
          if (!s) {
            text = "(null)";
          } else {
            size_t n = 0;
            while (s[n] && (directive.precision < 0 || static_cast<int>(n) < directive.precision)) ++n;
            text.assign(s, n);
          }
        }
        out += Pad(directive, text);
        break;
      }
      // The size prefix is not checked, so Z after any prefix, or none, reads a UNICODE_STRING
      // pointer.
      case 'Z': {  // %wZ: a counted UNICODE_STRING
        const UNICODE_STRING* u = __builtin_va_arg(args, const UNICODE_STRING*);
        out += Pad(directive, u ? Narrow(u) : "(null)");
        break;
      }
      case '%':
        out += '%';
        break;
      // The format ended inside a directive. The text from its '%' is copied as written and
      // formatting stops, because the loop's ++p would step past the terminator.
      case '\0':
        out.append(start);
        return out;
      default:
        // Unknown conversions are printed as written, so a typo shows in the log.
        out.append(start, p + 1);
        break;
    }
  }
  return out;
}

}  // namespace
}  // namespace hosted::internal

using namespace hosted::internal;

namespace hosted {

std::string Narrow(std::u16string_view wide) { return internal::Narrow(wide.data(), wide.size()); }

// UTF-8 to UTF-16; a malformed byte becomes U+FFFD.
std::u16string Wide(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the count of continuation bytes. A stray continuation byte or a byte of
    // 0xF8 and up gives -1. For "é" (C3 A9): extra is 1 and c = (0x03 << 6) | 0x29 = 0xE9.
    int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    uint32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    // There must also be enough bytes left. On failure only the lead byte is replaced, and the
    // bytes after it are tried again as leads.
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < utf8.size();
    for (int k = 1; ok && k <= extra; ++k) {
      unsigned char n = static_cast<unsigned char>(utf8[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += 1 + extra;
    // Code points above 0xFFFF become a surrogate pair: 0x1F600 - 0x10000 = 0xF600 gives D800 +
    // 0x3D = D83D and DC00 + 0x200 = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace hosted

// The message is formatted before the log lock is taken. The stderr echo happens under that lock,
// so echoes appear in log order. The result is always STATUS_SUCCESS.
extern "C" NTSYSAPI ULONG DbgPrint(PCSTR Format, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Format);
  std::string message = hosted::internal::Format(Format, args);
  __builtin_ms_va_end(args);
  Log& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.messages.push_back(message);
  if (log.verbose) {
    fputs(message.c_str(), stderr);
    fflush(stderr);
  }
  return STATUS_SUCCESS;
}

namespace hosted::dbglog {

// Returns a copy, so readers walk the messages without holding the log lock.
std::vector<std::string> Messages() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  return log.messages;
}

std::string Text() {
  std::string text;
  for (const std::string& m : Messages()) text += m;
  return text;
}

// All messages are joined before splitting, so a line built over several DbgPrint calls comes back
// whole. Each line keeps its '\n', except a final unterminated one.
std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  std::string text = Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// Compares whole messages, one per DbgPrint call, not lines.
size_t Count(const std::string& message) {
  size_t n = 0;
  for (const std::string& m : Messages()) n += m == message;
  return n;
}

void Clear() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.messages.clear();
}

void SetVerbose(bool verbose) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.verbose = verbose;
}

}  // namespace hosted::dbglog
