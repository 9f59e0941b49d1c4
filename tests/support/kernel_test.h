// The fixture every hosted test builds on: a fresh kernel in virtual time with its own system
// root, the test thread taking part in the simulation, an empty debugger log, and at the end a
// check that the test left no pool, work item or handle behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosted_kernel.h"

namespace hosted::testing {

// Thrown by the handler that ExpectBugCheck installs.
struct BugCheckError : std::runtime_error {
  explicit BugCheckError(const std::string& report) : std::runtime_error(report) {}
};

// Runs `body` with a bug-check handler that throws; returns the report, or "" when no bug
// check happened. Only for bug checks raised on the calling thread.
inline std::string ExpectBugCheck(const std::function<void()>& body) {
  hosted::SetBugCheckHandler([](const std::string& report) { throw BugCheckError(report); });
  std::string report;
  try {
    body();
  } catch (const BugCheckError& error) {
    report = error.what();
  }
  hosted::SetBugCheckHandler(nullptr);
  return report;
}

}  // namespace hosted::testing

class KernelTest : public ::testing::Test {
 protected:
  // Override to change the kernel (e.g. a fixed system root or more processors).
  virtual hosted::KernelOptions Options() { return {}; }

  void SetUp() override {
    hosted::dbglog::Clear();
    kernel_ = std::make_unique<hosted::Kernel>(Options());
    start_ = hosted::Now();
  }

  void TearDown() override {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      ADD_FAILURE() << "the test ended at IRQL " << int(KeGetCurrentIrql());
    } else {
      // Completions still queued may free what the test's last step released.
      hosted::DrainDeferredWork();
    }
    if (!HasFailure()) {
      EXPECT_EQ(hosted::verifier::LeakReport(), "") << "pool or work items left behind";
      EXPECT_EQ(hosted::verifier::HandleReport(), "") << "handles left open";
    }
    kernel_.reset();
  }

  // Every DbgPrint message, one entry per call.
  std::vector<std::string> Log() const { return hosted::dbglog::Messages(); }
  // The log cut into lines, each with its line end.
  std::vector<std::string> LogLines() const { return hosted::dbglog::Lines(); }
  std::string LogText() const { return hosted::dbglog::Text(); }
  size_t LogCount(const std::string& message) const { return hosted::dbglog::Count(message); }

  // Virtual time since SetUp, in 100 ns units.
  int64_t Elapsed() const { return hosted::Now() - start_; }

  // Files in the system root, by kernel path (u"\\SystemRoot\\system32\\drivers\\x.bin").
  void WriteSystemFile(const std::u16string& kernel_path, const std::vector<uint8_t>& bytes) {
    std::filesystem::path path = hosted::HostPath(kernel_path);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> ReadSystemFile(const std::u16string& kernel_path) {
    std::ifstream in(hosted::HostPath(kernel_path), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  bool SystemFileExists(const std::u16string& kernel_path) {
    return std::filesystem::exists(hosted::HostPath(kernel_path));
  }

  std::unique_ptr<hosted::Kernel> kernel_;
  int64_t start_ = 0;
};
