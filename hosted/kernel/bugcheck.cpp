// Bug checks: the hosted machine stops the way the platform's verifier would, with the call,
// the rule it broke and the stack of the thread that broke it.
#include "kernel_internal.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace hosted {
namespace {

// The handler has a lock of its own, apart from the namers' lock. BugCheck only copies the handler
// under it and calls the copy after letting go, so a running handler holds neither lock.
std::mutex& HandlerLock() {
  static std::mutex lock;
  return lock;
}

BugCheckHandler& Handler() {
  static BugCheckHandler handler;
  return handler;
}

// Registered namers keyed by an id that only grows. std::map walks ids in ascending order, so
// NameCode asks the earliest registered namer first.
struct CodeNamers {
  std::mutex lock;
  uint64_t next_id = 1;
  std::map<uint64_t, CodeNamer> namers;
};

CodeNamers& Namers() {
  static CodeNamers namers;
  return namers;
}

// Each frame is named by the first namer that claims it, else by its demangled symbol plus offset,
// else by its raw address and object file. The 48-frame buffer silently cuts deeper stacks.
__attribute__((noinline)) std::string StackTrace() {
  void* frames[48];
  int count = backtrace(frames, 48);
  std::ostringstream out;
  // Frame 0 is StackTrace itself and frame 1 BugCheck: the caller's story starts below.
  for (int i = 2; i < count; ++i) {
    // Numbering restarts at the skipped frames, so #0 is the code that called BugCheck.
    out << "  #" << (i - 2) << ' ';
    Dl_info info{};
    std::string image_name = NameCode(frames[i]);
    if (!image_name.empty()) {
      out << image_name;
    } else if (dladdr(frames[i], &info) && info.dli_sname) {
      int status = 0;
      // __cxa_demangle returns a malloc'd string or null; a nonzero status means the symbol was
      // not mangled, and the raw name is printed instead.
      char* name = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      out << (status == 0 && name ? name : info.dli_sname) << " +0x" << std::hex
          << (static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_saddr)) << std::dec;
      free(name);
    } else {
      out << frames[i] << " in " << (info.dli_fname ? info.dli_fname : "?");
    }
    out << '\n';
  }
  return out.str();
}

}  // namespace

void BugCheck(const std::string& call, const std::string& rule) {
  std::string report = "*** BUG CHECK in " + call + ": " + rule + "\n";
  report += "thread: " + internal::ThreadName(internal::Self()) + "\n";
  report += "stack:\n" + StackTrace();
  // The handler is copied under the lock and called outside it, so a handler that calls
  // SetBugCheckHandler does not deadlock.
  BugCheckHandler handler;
  {
    std::lock_guard<std::mutex> guard(HandlerLock());
    handler = Handler();
  }
  if (handler) {
    handler(report);
  } else {
    fputs(report.c_str(), stderr);
    fflush(stderr);
  }
  // abort runs even when a handler returns, so BugCheck never returns to the call that broke the
  // rule.
  abort();
}

uint64_t AddCodeNamer(CodeNamer namer) {
  CodeNamers& namers = Namers();
  std::lock_guard<std::mutex> guard(namers.lock);
  uint64_t id = namers.next_id++;
  namers.namers.emplace(id, std::move(namer));
  return id;
}

void RemoveCodeNamer(uint64_t id) {
  CodeNamers& namers = Namers();
  std::lock_guard<std::mutex> guard(namers.lock);
  namers.namers.erase(id);
}

// Every namer runs under the namers' lock, so a namer must not call AddCodeNamer or
// RemoveCodeNamer. An empty result means "not mine", and the next namer is asked.
std::string NameCode(const void* address) {
  CodeNamers& namers = Namers();
  std::lock_guard<std::mutex> guard(namers.lock);
  for (auto& [id, namer] : namers.namers) {
    std::string name = namer(address);
    if (!name.empty()) return name;
  }
  return "";
}

void SetBugCheckHandler(BugCheckHandler handler) {
  std::lock_guard<std::mutex> guard(HandlerLock());
  Handler() = std::move(handler);
}

}  // namespace hosted

extern "C" VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message) {
  std::string rule = std::string("assertion failed: ") + static_cast<const char*>(FailedAssertion) +
                     " at " + static_cast<const char*>(FileName) + ":" + std::to_string(LineNumber);
  // Message is optional; only a non-null one is appended in parentheses.
  if (Message) rule += std::string(" (") + Message + ")";
  hosted::BugCheck("ASSERT", rule);
}
