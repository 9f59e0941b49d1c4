// The stand-ins' SIGSEGV handlers (special pool, the client's guarded pages, the loader's
// trapped instructions) each take the faults that are theirs and pass the rest on to the
// handler installed before them.
#pragma once

#include <signal.h>

namespace hosted {

// Installs `handler` for SIGSEGV in front of the one there, which goes into `previous`.
inline void InstallFaultHandler(void (*handler)(int, siginfo_t*, void*),
                                struct sigaction* previous) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, previous);
}

// Passes a fault on to `previous`: its handler, or the default action, which the faulting
// instruction meets when the handler returns and it runs again.
inline void PassFaultOn(const struct sigaction& previous, int number, siginfo_t* info,
                        void* context) {
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(number, info, context);
    return;
  }
  if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
    signal(number, SIG_DFL);
    return;
  }
  previous.sa_handler(number);
}

}  // namespace hosted
