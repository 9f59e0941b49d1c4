// The vector conversions against the plain ones, byte for byte: the pixel arithmetic over every
// (Y, Cb, Cr) triple, and every routine on random frames of every catalogue size (and a few
// odd ones that reach the line tails) in both orientations, on the SSE2 and the AVX2 path.
// Each output buffer carries guard bytes behind the image, so a vector store past the end
// fails too. The AVX2 path is skipped on a processor without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "support/kernel_test.h"

namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

struct Size {
  ULONG w, h;
};
// The catalogue's frame sizes, then sizes whose lines end in the scalar tails.
constexpr Size kSizes[] = {{640, 480}, {640, 240}, {320, 240}, {704, 576}, {704, 288},
                           {352, 288}, {50, 3},    {18, 2},    {2, 1},     {7, 5}};

struct PathCase {
  LONG path;
  const char* name;
};
constexpr PathCase kPaths[] = {{CONVERSION_PATH_SSE2, "SSE2"}, {CONVERSION_PATH_AVX2, "AVX2"}};

class FastConversions : public KernelTest,
                        public ::testing::WithParamInterface<PathCase> {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (GetParam().path == CONVERSION_PATH_AVX2 &&
        !ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)) {
      GTEST_SKIP() << "this processor has no AVX2";
    }
    saves_before_ = hosted::verifier::ExtendedStateSaveCount();
  }
  void TearDown() override {
    ConversionPath = CONVERSION_PATH_AUTO;
    KernelTest::TearDown();
  }

  // Runs `convert` on the plain path and on the path under test into guarded buffers of
  // `bytes` image bytes and compares them whole; returns the first difference, or "".
  template <typename Convert>
  std::string Compare(size_t bytes, Convert convert, bool uses_vectors = true) {
    std::vector<uint8_t> want(bytes + kGuardBytes, kGuard);
    std::vector<uint8_t> got(bytes + kGuardBytes, kGuard);
    ConversionPath = CONVERSION_PATH_PLAIN;
    convert(want.data());
    ConversionPath = GetParam().path;
    uint64_t saves = hosted::verifier::ExtendedStateSaveCount();
    convert(got.data());
    // Only the AVX2 path saves the extended state, exactly once per conversion.
    uint64_t expected_saves = uses_vectors && GetParam().path == CONVERSION_PATH_AVX2 ? 1 : 0;
    if (hosted::verifier::ExtendedStateSaveCount() - saves != expected_saves) {
      return "extended state saved " +
             std::to_string(hosted::verifier::ExtendedStateSaveCount() - saves) +
             " times, want " + std::to_string(expected_saves);
    }
    if (hosted::verifier::ExtendedStateSavesHeld() != 0) return "extended state left saved";
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i] != got[i]) {
        return "byte " + std::to_string(i) + (i >= bytes ? " (guard)" : "") + ": want " +
               std::to_string(want[i]) + ", got " + std::to_string(got[i]);
      }
    }
    return "";
  }

  static std::vector<uint8_t> RandomFrame(size_t bytes, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> frame(bytes);
    for (uint8_t& byte : frame) byte = uint8_t(random());
    return frame;
  }

  uint64_t saves_before_ = 0;
};

TEST_P(FastConversions, EveryYCbCrTripleConvertsToThePlainPixel) {
  // Line l holds Y 0..255 with Cb = l mod 256 and Cr = l / 256 shared by the whole line:
  // 65,536 lines of 256 pixels are every triple once. Both outputs, as each has its own store.
  constexpr ULONG w = 256, h = 65536;
  const size_t n = size_t(w) * h;
  std::vector<uint8_t> frame(2 * n);
  for (size_t line = 0; line < h; ++line) {
    for (ULONG x = 0; x < w; ++x) frame[line * w + x] = uint8_t(x);
    std::memset(&frame[n + line * (w / 2)], int(line & 0xFF), w / 2);
    std::memset(&frame[n + n / 2 + line * (w / 2)], int(line >> 8), w / 2);
  }
  for (ULONG bytes_per_pixel : {3u, 4u}) {
    SCOPED_TRACE(std::to_string(8 * bytes_per_pixel) + " bits");
    std::vector<uint8_t> got(bytes_per_pixel * n + kGuardBytes, kGuard);
    ConversionPath = GetParam().path;
    ConvertPlanarToRgb(frame.data(), w, h, bytes_per_pixel, TRUE, got.data());
    size_t wrong = 0;
    std::string first;
    for (size_t i = 0; i < n; ++i) {
      UCHAR b, g, r;
      LONG y = LONG(i % w), cb = LONG((i / w) & 0xFF), cr = LONG((i / w) >> 8);
      YuvToRgbPixel(y, cb, cr, &b, &g, &r);
      const uint8_t* pixel = &got[bytes_per_pixel * i];
      if (pixel[0] != b || pixel[1] != g || pixel[2] != r ||
          (bytes_per_pixel == 4 && pixel[3] != 0)) {
        if (wrong++ == 0) {
          first = "(" + std::to_string(y) + ", " + std::to_string(cb) + ", " +
                  std::to_string(cr) + ") -> " + std::to_string(pixel[0]) + " " +
                  std::to_string(pixel[1]) + " " + std::to_string(pixel[2]) + ", want " +
                  std::to_string(b) + " " + std::to_string(g) + " " + std::to_string(r);
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << "first: " << first;
    for (size_t i = bytes_per_pixel * n; i < got.size(); ++i) {
      ASSERT_EQ(got[i], kGuard) << "written past the end";
    }
  }
}

TEST_P(FastConversions, EveryRoutineMatchesThePlainOneOnRandomFramesOfEverySize) {
  uint32_t seed = 1;
  for (Size size : kSizes) {
    const ULONG w = size.w, h = size.h;
    const size_t n = size_t(w) * h;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " on " + GetParam().name);
    std::vector<uint8_t> planar = RandomFrame(2 * n, seed++);
    for (ULONG order : {ULONG(PACKED_ORDER_YUY2), ULONG(PACKED_ORDER_UYVY)}) {
      EXPECT_EQ(Compare(2 * n, [&](PUCHAR out) {
                  ConvertPlanarToPacked422(planar.data(), w, h, order, out);
                }), "")
          << (order == PACKED_ORDER_YUY2 ? "PlanarToPacked422 YUY2" : "PlanarToPacked422 UYVY");
    }
    // Three block copies, the platform's own copy on every path.
    EXPECT_EQ(Compare(2 * n, [&](PUCHAR out) { ConvertPlanarToYV16(planar.data(), w, h, out); },
                      false), "") << "PlanarToYV16";
    for (ULONG bytes_per_pixel : {3u, 4u}) {
      for (BOOLEAN top_down : {BOOLEAN(FALSE), BOOLEAN(TRUE)}) {
        std::string which = std::to_string(8 * bytes_per_pixel) +
                            (top_down ? " bits top-down" : " bits bottom-up");
        EXPECT_EQ(Compare(bytes_per_pixel * n, [&](PUCHAR out) {
                    ConvertPlanarToRgb(planar.data(), w, h, bytes_per_pixel, top_down, out);
                  }), "") << "PlanarToRgb " << which;
        EXPECT_EQ(Compare(bytes_per_pixel * n, [&](PUCHAR out) {
                    ConvertMonoToRgb(planar.data(), w, h, bytes_per_pixel, top_down, out);
                  }), "") << "MonoToRgb " << which;
      }
    }
    for (ULONG p : {0u, 3u, 64u}) {
      ULONG written = 0, plain_written = 0;
      EXPECT_EQ(Compare(2 * (size_t(w) + p) * h, [&](PUCHAR out) {
                  ULONG result = ConvertMonoToUyvy(planar.data(), w, h, p, out);
                  (ConversionPath == CONVERSION_PATH_PLAIN ? plain_written : written) = result;
                }), "") << "MonoToUyvy with padding " << p;
      EXPECT_EQ(written, plain_written) << "MonoToUyvy's length, padding " << p;
      EXPECT_EQ(written, ULONG(2 * (size_t(w) + p) * h));
    }
    EXPECT_EQ(Compare(2 * n, [&](PUCHAR out) { ConvertMonoToYuy2(planar.data(), w, h, out); }),
              "") << "MonoToYuy2";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FastConversions, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                           return std::string(info.param.name);
                         });

class ConversionPathChoice : public KernelTest {
 protected:
  void TearDown() override {
    ConversionPath = CONVERSION_PATH_AUTO;
    hosted::verifier::HideProcessorFeature(PF_AVX2_INSTRUCTIONS_AVAILABLE, false);
    hosted::verifier::FailExtendedStateSave(0);
    KernelTest::TearDown();
  }
  // A 64x4 frame converted to RGB32 on the current path; returns the saves it made.
  uint64_t ConvertOnce(std::vector<uint8_t>* out) {
    std::vector<uint8_t> frame(2 * 64 * 4);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 37);
    out->assign(4 * 64 * 4, 0xEE);
    uint64_t before = hosted::verifier::ExtendedStateSaveCount();
    ConvertPlanarToRgb(frame.data(), 64, 4, 4, FALSE, out->data());
    EXPECT_EQ(hosted::verifier::ExtendedStateSavesHeld(), 0) << "extended state left saved";
    return hosted::verifier::ExtendedStateSaveCount() - before;
  }
};

TEST_F(ConversionPathChoice, AutoTakesAvx2OnlyWhereTheSystemReportsIt) {
  bool has_avx2 = ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != FALSE;
  std::printf("this processor %s AVX2\n", has_avx2 ? "has" : "lacks");
  std::vector<uint8_t> plain, automatic, hidden, forced;
  ConversionPath = CONVERSION_PATH_PLAIN;
  EXPECT_EQ(ConvertOnce(&plain), 0u);
  ConversionPath = CONVERSION_PATH_AUTO;
  EXPECT_EQ(ConvertOnce(&automatic), has_avx2 ? 1u : 0u);
  // The byte moves run as fast with SSE2, so the automatic choice does not save the state
  // for them.
  {
    std::vector<uint8_t> frame(2 * 64 * 4, 7), out(2 * 64 * 4);
    uint64_t before = hosted::verifier::ExtendedStateSaveCount();
    ConvertPlanarToPacked422(frame.data(), 64, 4, PACKED_ORDER_UYVY, out.data());
    ConvertMonoToRgb(frame.data(), 64, 2, 4, FALSE, out.data());
    EXPECT_EQ(hosted::verifier::ExtendedStateSaveCount() - before, 0u);
    ConvertMonoToRgb(frame.data(), 64, 2, 3, FALSE, out.data());
    EXPECT_EQ(hosted::verifier::ExtendedStateSaveCount() - before, has_avx2 ? 1u : 0u);
  }
  // A machine without AVX2: neither the automatic choice nor a forced AVX2 may use it.
  hosted::verifier::HideProcessorFeature(PF_AVX2_INSTRUCTIONS_AVAILABLE, true);
  EXPECT_EQ(ConvertOnce(&hidden), 0u);
  ConversionPath = CONVERSION_PATH_AVX2;
  EXPECT_EQ(ConvertOnce(&forced), 0u);
  EXPECT_EQ(automatic, plain);
  EXPECT_EQ(hidden, plain);
  EXPECT_EQ(forced, plain);
}

TEST_F(ConversionPathChoice, FailedStateSaveFallsBackToSse2WithTheSameBytes) {
  if (!ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)) {
    GTEST_SKIP() << "this processor has no AVX2";
  }
  std::vector<uint8_t> plain, fallback;
  ConversionPath = CONVERSION_PATH_PLAIN;
  ConvertOnce(&plain);
  ConversionPath = CONVERSION_PATH_AVX2;
  hosted::verifier::FailExtendedStateSave(1);
  EXPECT_EQ(ConvertOnce(&fallback), 0u) << "no AVX2 run without a saved state";
  EXPECT_EQ(fallback, plain);
}

}  // namespace
