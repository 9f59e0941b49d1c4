// The driver image loader on loader_test.sys, a small kernel image built by the target build:
// mapping, relocations, binding by name, fresh globals per load, calls both ways in the
// platform's convention, hosted unwinding through image frames, the cr8 trap, and the refusal
// of images it cannot run exactly.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "loader.h"
#include "support/kernel_test.h"

namespace {

using hosted::loader::Export;
using hosted::loader::Image;

// The module loader_test.sys imports from; the test is its provider.
extern "C" __attribute__((ms_abi)) LONGLONG HostAdd(LONGLONG a, LONGLONG b) { return a + b; }
extern "C" __attribute__((ms_abi)) VOID HostFail(LONG code) {
  hosted::BugCheck("HostFail", "the image asked to fail with " + std::to_string(code));
}
extern "C" __attribute__((ms_abi)) VOID HostEndThread(LONG code) {
  PsTerminateSystemThread(code);
}

// Case differs from the image's import on purpose: PE matches module names without case.
const Export kExports[] = {
    {"HostedTest.SYS", "HostAdd", reinterpret_cast<void*>(&HostAdd)},
    {"hostedtest.sys", "HostFail", reinterpret_cast<void*>(&HostFail)},
    {"HOSTEDTEST.sys", "HostEndThread", reinterpret_cast<void*>(&HostEndThread)},
};

// The test module and the platform's own exports (the test image also waits on the kernel).
std::vector<Export> With(std::initializer_list<Export> own) {
  std::vector<Export> all(own);
  for (const Export& e : hosted::Exports()) all.push_back(e);
  return all;
}

const std::vector<Export>& AllExports() {
  static const std::vector<Export> all = With({kExports[0], kExports[1], kExports[2]});
  return all;
}

using EntryFn = __attribute__((ms_abi)) NTSTATUS (*)(PVOID, PVOID);
using SumFn = __attribute__((ms_abi)) LONGLONG (*)(LONGLONG, LONGLONG, LONGLONG, LONGLONG,
                                                   LONGLONG, LONGLONG, LONGLONG);
using NestFn = __attribute__((ms_abi)) LONGLONG (*)(LONG, LONG);
using ReadFn = __attribute__((ms_abi)) ULONGLONG (*)();
using VoidFn = __attribute__((ms_abi)) VOID (*)();

std::filesystem::path TargetBuild() {
  const char* dir = getenv("Z4817_TARGET_BUILD");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path(Z4817_TARGET_BUILD_DIR);
}

std::filesystem::path TestImage() { return TargetBuild() / "loader_test.sys"; }

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LoaderTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (!std::filesystem::exists(TestImage())) {
      GTEST_SKIP() << TestImage() << " is not built: run scripts/build-target.sh first";
    }
  }

  std::unique_ptr<Image> Load(std::span<const Export> exports = AllExports()) {
    std::string error;
    std::unique_ptr<Image> image = Image::Load(TestImage(), exports, &error);
    EXPECT_NE(image, nullptr) << error;
    return image;
  }

  template <typename Fn>
  Fn Find(const Image& image, const char* name) {
    void* address = image.Symbol(name);
    EXPECT_NE(address, nullptr) << name << " is not in the link map";
    return reinterpret_cast<Fn>(address);
  }
};

TEST_F(LoaderTest, EntryRunsWithFreshGlobalsOnEveryLoad) {
  for (int load = 0; load < 3; ++load) {
    std::unique_ptr<Image> image = Load();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->Entry(), image->Symbol("DriverEntry"));
    auto entry = reinterpret_cast<EntryFn>(image->Entry());
    // The counter is reached through a relocated pointer; each load starts it at zero.
    EXPECT_EQ(entry(nullptr, nullptr), 1) << "load " << load;
    EXPECT_EQ(entry(nullptr, nullptr), 2) << "load " << load;
  }
}

TEST_F(LoaderTest, ImageCallsHostExportsWithThePlatformsConvention) {
  std::unique_ptr<Image> image = Load();
  ASSERT_NE(image, nullptr);
  auto sum = Find<SumFn>(*image, "ImageSum");
  // (1+2 + 3+4) * 1000 + 5*100 + 6*10 + 7: the three last arguments come from the stack, and
  // HostAdd is reached through both the import table and a relocated pointer to it.
  EXPECT_EQ(sum(1, 2, 3, 4, 5, 6, 7), 10567);
}

TEST_F(LoaderTest, SectionsCarryTheirProtections) {
  std::unique_ptr<Image> image = Load();
  ASSERT_NE(image, nullptr);
  // Code is not writable: a store into it faults (checked in a child process).
  auto* code = static_cast<volatile uint8_t*>(image->Entry());
  pid_t child = fork();
  if (child == 0) {
    signal(SIGSEGV, SIG_DFL);
    code[0] = 0xCC;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

using VectorsFn = __attribute__((ms_abi)) double (*)(double, double, LONG);

TEST_F(LoaderTest, BugCheckUnderImageCodeUnwindsThroughItsFramesAndNamesThem) {
  std::unique_ptr<Image> image = Load();
  ASSERT_NE(image, nullptr);
  auto nest = Find<NestFn>(*image, "ImageNest");
  auto framed = Find<NestFn>(*image, "ImageFramed");
  auto vectors = Find<VectorsFn>(*image, "ImageVectors");
  // Each call ends in HostFail under a chain of image frames: pushes and allocations only,
  // a frame register (rbp), and saved vector registers.
  struct Case {
    const char* what;
    std::function<void()> call;
    size_t nest_frames, framed_frames, vector_frames;
  } cases[] = {
      {"pushes", [&] { nest(3, 0); }, 4, 0, 0},
      {"frame register", [&] { framed(2, 0); }, 3, 1, 0},
      {"vector saves", [&] { vectors(3.0, 2.0, 1); }, 2, 1, 1},
  };
  for (const Case& c : cases) {
    volatile LONGLONG kept = 0x1234;
    std::string report = hosted::testing::ExpectBugCheck(c.call);
    EXPECT_EQ(kept, 0x1234) << c.what;
    EXPECT_EQ(report.rfind("*** BUG CHECK in HostFail: the image asked to fail with 7\n", 0), 0u)
        << c.what << "\n" << report;
    // Every image frame named from the link map, and the walk went on into the test's frames.
    EXPECT_EQ(Occurrences(report, "loader_test.sys!ImageNest+0x"), c.nest_frames) << report;
    EXPECT_EQ(Occurrences(report, "loader_test.sys!ImageFramed+0x"), c.framed_frames) << report;
    EXPECT_EQ(Occurrences(report, "loader_test.sys!ImageVectors+0x"), c.vector_frames) << report;
    EXPECT_NE(report.find("testing::Test::Run()"), std::string::npos) << c.what << "\n" << report;
  }
  // The image is intact afterwards: it runs again.
  EXPECT_EQ(Find<SumFn>(*image, "ImageSum")(1, 2, 3, 4, 5, 6, 7), 10567);
}

TEST_F(LoaderTest, ThreadEndUnderImageCodeUnwindsToTheThreadsStart) {
  std::unique_ptr<Image> image = Load();
  ASSERT_NE(image, nullptr);
  // The start routine holds nothing to destroy: libgcc restores only the host convention's
  // callee-saved registers at a landing pad, so a cleanup inside a frame of the platform's
  // convention may not find rsi and rdi as they were. What must hold is that the thread ends
  // through the kernel's own handler (the kernel's shutdown joins it) and never returns here.
  struct Context {
    NestFn nest;
    std::atomic<bool> after_image = false;
  } context{Find<NestFn>(*image, "ImageNest")};
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID p) NTAPI {
                  auto* c = static_cast<Context*>(p);
                  c->nest(2, 1);
                  c->after_image = true;
                },
                &context),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(thread), STATUS_SUCCESS);
  kernel_.reset();  // waits for the system thread to end
  EXPECT_FALSE(context.after_image);
  kernel_ = std::make_unique<hosted::Kernel>();
}

TEST_F(LoaderTest, Cr8ReadsGiveTheCallingThreadsIrqlInAnyRegister) {
  std::unique_ptr<Image> image = Load();
  ASSERT_NE(image, nullptr);
  const char* readers[] = {"ImageReadCr8Rax", "ImageReadCr8R13", "ImageReadCr8Rsi"};
  for (const char* name : readers) {
    auto read = Find<ReadFn>(*image, name);
    EXPECT_EQ(read(), ULONGLONG{PASSIVE_LEVEL}) << name;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ULONGLONG raised = read();
    KeLowerIrql(old);
    EXPECT_EQ(raised, ULONGLONG{DISPATCH_LEVEL}) << name;
  }
  EXPECT_EQ(image->PrivilegedReads(), 6u);
}

TEST_F(LoaderTest, FaultsNotOursReachTheHandlerInstalledBefore) {
  // A fresh process (the death test reruns this test), so the handler below is installed
  // before the loader's, as a sanitizer's would be. The image's write of cr8 is not emulated:
  // the loader hands the fault on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction before {};
        before.sa_handler = [](int) { _exit(42); };
        sigaction(SIGSEGV, &before, nullptr);
        std::unique_ptr<Image> image = Load();
        Find<VoidFn>(*image, "ImageWriteCr8")();
      },
      ::testing::ExitedWithCode(42), "a control-register access other than a read of cr8");
}

TEST_F(LoaderTest, AnUnboundImportFailsTheLoadNamingDllAndFunction) {
  const std::vector<Export> without_fail = With({kExports[0], kExports[2]});
  const std::vector<Export> nothing = With({{"ntoskrnl.exe", "HostAdd", reinterpret_cast<void*>(&HostAdd)}});
  struct Case {
    std::span<const Export> exports;
    const char* message;
  } cases[] = {
      {without_fail, "loader_test.sys: no hosted export answers the import hostedtest.sys!HostFail"},
      // Bound by DLL and name: the same name from another module does not answer.
      {nothing, "loader_test.sys: no hosted export answers the imports hostedtest.sys!HostAdd, "
                "hostedtest.sys!HostEndThread, hostedtest.sys!HostFail"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Image::Load(TestImage(), c.exports, &error), nullptr);
    EXPECT_EQ(error, c.message);
  }
}

// A copy of loader_test.sys with one thing changed, for the refusals.
class BrokenImage {
 public:
  explicit BrokenImage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    memcpy(&pe_, &bytes_[0x3C], 4);
    uint16_t optional_size = 0;
    memcpy(&optional_size, &bytes_[pe_ + 20], 2);
    memcpy(&sections_, &bytes_[pe_ + 6], 2);
    table_ = pe_ + 24 + optional_size;
  }
  uint32_t Optional() const { return pe_ + 24; }
  uint32_t Directory(int index) const { return Optional() + 112 + index * 8; }
  uint32_t Read32(uint32_t at) const {
    uint32_t v;
    memcpy(&v, &bytes_[at], 4);
    return v;
  }
  void Write16(uint32_t at, uint16_t v) { memcpy(&bytes_[at], &v, 2); }
  void Write32(uint32_t at, uint32_t v) { memcpy(&bytes_[at], &v, 4); }
  void Write64(uint32_t at, uint64_t v) { memcpy(&bytes_[at], &v, 8); }
  // The file offset of an image address.
  uint32_t FileOffset(uint32_t rva) const {
    for (uint32_t i = 0; i < sections_; ++i) {
      uint32_t h = table_ + i * 40;
      uint32_t va = Read32(h + 12), raw_size = Read32(h + 16), raw = Read32(h + 20);
      if (rva >= va && rva < va + raw_size) return raw + (rva - va);
    }
    ADD_FAILURE() << "rva " << rva << " is in no section";
    return 0;
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }
  uint32_t pe_ = 0;

 private:
  std::vector<uint8_t> bytes_;
  uint16_t sections_ = 0;
  uint32_t table_ = 0;
};

TEST_F(LoaderTest, ImagesItCannotRunExactlyAreRefusedWithTheReason) {
  struct Case {
    const char* what;
    void (*change)(BrokenImage&);
    const char* message;
  } cases[] = {
      {"truncated", [](BrokenImage& b) { b.Bytes().resize(0x40); },
       "loader_test.sys: not a PE image (no PE signature)"},
      {"32-bit machine", [](BrokenImage& b) { b.Write16(b.pe_ + 4, 0x014c); },
       "loader_test.sys: machine type 0x14c is not x86-64 (0x8664)"},
      {"thread-local storage", [](BrokenImage& b) { b.Write32(b.Directory(9) + 4, 0x28); },
       "loader_test.sys: the image has thread-local storage, which a kernel image cannot have"},
      {"HIGHLOW relocation",
       [](BrokenImage& b) {
         uint32_t block = b.FileOffset(b.Read32(b.Directory(5)));
         uint16_t entry;
         memcpy(&entry, &b.Bytes()[block + 8], 2);
         b.Write16(block + 8, static_cast<uint16_t>((3 << 12) | (entry & 0x0FFF)));
       },
       nullptr},
      {"import by ordinal",
       [](BrokenImage& b) {
         uint32_t descriptor = b.FileOffset(b.Read32(b.Directory(1)));
         uint32_t lookup = b.FileOffset(b.Read32(descriptor));
         b.Write64(lookup, 0x8000000000000005ull);
       },
       "loader_test.sys: imports ntoskrnl.exe ordinal 5; the hosted platform binds by name "
       "only"},
  };
  std::vector<uint8_t> original = ReadFile(TestImage());
  std::filesystem::path broken = std::filesystem::temp_directory_path() /
                                 ("loader_test_broken_" + std::to_string(getpid()) + ".sys");
  for (const Case& c : cases) {
    BrokenImage image(original);
    c.change(image);
    {
      std::ofstream out(broken, std::ios::binary);
      out.write(reinterpret_cast<const char*>(image.Bytes().data()),
                static_cast<std::streamsize>(image.Bytes().size()));
    }
    std::string error;
    EXPECT_EQ(Image::Load(broken, AllExports(), &error), nullptr) << c.what;
    std::string expected = c.message != nullptr ? c.message : "";
    std::string name = broken.filename().string();
    if (expected.empty()) {
      EXPECT_EQ(error.rfind(name + ": relocation type 3 at 0x", 0), 0u) << c.what << ": " << error;
      EXPECT_NE(error.find(" is not supported (only DIR64, type 10)"), std::string::npos) << error;
    } else {
      expected.replace(0, std::string("loader_test.sys").size(), name);
      EXPECT_EQ(error, expected) << c.what;
    }
  }
  std::filesystem::remove(broken);
}

TEST_F(LoaderTest, AHangInImageCodeNamesTheImagesFunction) {
  // Whichever participant blocks last reports the hang, so the report ends the process (a fresh
  // one: the death test reruns this test).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::unique_ptr<Image> image = Load();
        using WaitFn = NTSTATUS(NTAPI*)(PKEVENT);
        auto wait = Find<WaitFn>(*image, "ImageWaitsForever");
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        wait(&never);
      },
      "hang: every participant .* is blocked and no wait has a deadline(.|\n)*"
      "main: KeWaitForSingleObject on 0x[0-9a-f]+, called from 0x[0-9a-f]+ in "
      "loader_test.sys!ImageWaitsForever\\+0x[0-9a-f]+");
}

TEST_F(LoaderTest, AddressesAreNamedFromTheLinkMap) {
  std::unique_ptr<Image> image = Load();
  ASSERT_NE(image, nullptr);
  auto* nest = static_cast<uint8_t*>(image->Symbol("ImageNest"));
  ASSERT_NE(nest, nullptr);
  EXPECT_EQ(image->NameOf(nest + 0x1b), "loader_test.sys!ImageNest+0x1b");
  EXPECT_EQ(hosted::NameCode(nest), "loader_test.sys!ImageNest+0x0");
  EXPECT_EQ(image->NameOf(reinterpret_cast<void*>(&HostAdd)), "");
  const uint8_t* base = image->Base();
  image.reset();
  EXPECT_EQ(hosted::NameCode(base + 0x1000), "") << "an unmapped image still names addresses";
}

}  // namespace

namespace {

// The images the package ships (free) and the one CI also runs (checked): every import of
// each is answered by the stand-ins' export table, and each has its entry point.
TEST(ShippedImageTest, EveryImportOfTheDriverImagesIsAnsweredByTheHostedPlatform) {
  for (const char* name : {"z4817ev.sys", "z4817ev_checked.sys"}) {
    std::filesystem::path path = TargetBuild() / name;
    if (!std::filesystem::exists(path)) {
      GTEST_SKIP() << path << " is not built: run scripts/build-target.sh first";
    }
    std::string error;
    std::unique_ptr<Image> image = Image::Load(path, hosted::Exports(), &error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_EQ(image->Entry(), image->Symbol("DriverEntry")) << name;
    EXPECT_EQ(image->NameOf(image->Entry()), std::string(name) + "!DriverEntry+0x0");
  }
}

}  // namespace
