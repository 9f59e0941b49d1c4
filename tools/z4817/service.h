// z4817 serve: one machine kept up in real time on a system root, and the local socket through
// which the other commands on that root reach its driver as applications reach a driver in
// the kernel: each opens its own filters and pins, and the driver's sharing rules answer them.
#pragma once

#include "args.h"
#include "session.h"

namespace z4817::tool {

// The service's socket in `root`.
std::filesystem::path ServiceSocket(const std::filesystem::path& root);

// Serves until SIGINT or SIGTERM; the session is started. Returns the exit code.
int RunServe(Session& session, const Options& options);

}  // namespace z4817::tool
