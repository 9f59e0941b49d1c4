// The pixel conversions called directly on frames built here: the fixed-point colour formula
// at its documented points, the byte order of every packed and planar output, the line order
// of RGB images, and the packed outputs byte for byte against libyuv's reference routines.
// Every output buffer carries a guard tail that must come back untouched.
#include <gtest/gtest.h>

#include <libyuv/planar_functions.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "acquisition/acquisition.h"

namespace pipeline_test {
namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

struct Size {
  ULONG w;
  ULONG h;
};
// The board's frame sizes, NTSC then PAL.
constexpr Size kBoardSizes[] = {{640, 480}, {640, 240}, {320, 240},
                                {704, 576}, {704, 288}, {352, 288}};

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& byte : bytes) byte = uint8_t(random());
  return bytes;
}

// A planar 4:2:2 frame: Y plane, then Cb, then Cr.
std::vector<uint8_t> PlanarFrame(ULONG w, ULONG h, uint32_t seed) {
  return RandomBytes(size_t(w) * h * 2, seed);
}

// An output buffer of `bytes` followed by the guard tail.
std::vector<uint8_t> OutputBuffer(size_t bytes) { return std::vector<uint8_t>(bytes + kGuardBytes, kGuard); }

::testing::AssertionResult GuardIntact(const std::vector<uint8_t>& out) {
  for (size_t i = out.size() - kGuardBytes; i < out.size(); ++i) {
    if (out[i] != kGuard) {
      return ::testing::AssertionFailure()
             << "byte " << i << " behind the image was written (" << int(out[i]) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

struct PixelCase {
  int y, cb, cr;
  int b, g, r;
};

TEST(Conversions, YuvToRgbPixelGivesTheDocumentedValuesWithoutRoundingTerm) {
  const PixelCase cases[] = {
      {16, 128, 128, 0, 0, 0},       {235, 128, 128, 255, 255, 255},
      {128, 128, 128, 130, 130, 130}, {100, 100, 100, 41, 131, 53},
      {81, 90, 240, 0, 0, 255},      {0, 0, 0, 0, 135, 0},
  };
  for (const PixelCase& c : cases) {
    UCHAR b = 1, g = 1, r = 1;
    YuvToRgbPixel(c.y, c.cb, c.cr, &b, &g, &r);
    EXPECT_EQ((std::array<int, 3>{b, g, r}), (std::array<int, 3>{c.b, c.g, c.r}))
        << "Y " << c.y << " Cb " << c.cb << " Cr " << c.cr;
  }
}

// Against the real-valued BT.601 factors the fixed point may only lose the fraction that the
// shift drops: a swapped or mistyped factor, a missing clamp or a logical shift shows up here.
TEST(Conversions, YuvToRgbPixelStaysWithinOneOfTheRealValuedFormulaEverywhere) {
  auto clamp = [](double v) { return std::fmin(255.0, std::fmax(0.0, v)); };
  for (int y = 0; y < 256; ++y) {
    for (int cb = 0; cb < 256; cb += 3) {
      for (int cr = 0; cr < 256; cr += 5) {
        UCHAR b, g, r;
        YuvToRgbPixel(y, cb, cr, &b, &g, &r);
        double c = 1.1678 * (y - 16);
        double want_r = clamp(c + 1.6012 * (cr - 128));
        double want_g = clamp(c - 0.8156 * (cr - 128) - 0.3922 * (cb - 128));
        double want_b = clamp(c + 2.0245 * (cb - 128));
        for (auto [got, want] : {std::pair{r, want_r}, {g, want_g}, {b, want_b}}) {
          double error = want - got;
          // Truncation towards minus infinity: the result is never above the real value.
          ASSERT_GE(error, -0.01) << "Y " << y << " Cb " << cb << " Cr " << cr;
          ASSERT_LT(error, 1.01) << "Y " << y << " Cb " << cb << " Cr " << cr;
        }
      }
    }
  }
}

TEST(Conversions, PackedAndPlanarOutputsStartWithTheDocumentedBytes) {
  const ULONG w = 640, h = 480;
  const size_t n = size_t(w) * h;
  std::vector<uint8_t> frame = PlanarFrame(w, h, 1);
  const uint8_t *y = frame.data(), *cb = y + n, *cr = cb + n / 2;

  std::vector<uint8_t> yuy2 = OutputBuffer(2 * n);
  PlanarToPacked422(frame.data(), w, h, PACKED_ORDER_YUY2, yuy2.data());
  EXPECT_EQ((std::vector<uint8_t>(yuy2.begin(), yuy2.begin() + 4)),
            (std::vector<uint8_t>{y[0], cb[0], y[1], cr[0]}));
  EXPECT_TRUE(GuardIntact(yuy2));

  std::vector<uint8_t> uyvy = OutputBuffer(2 * n);
  PlanarToPacked422(frame.data(), w, h, PACKED_ORDER_UYVY, uyvy.data());
  EXPECT_EQ((std::vector<uint8_t>(uyvy.begin(), uyvy.begin() + 4)),
            (std::vector<uint8_t>{cb[0], y[0], cr[0], y[1]}));
  EXPECT_TRUE(GuardIntact(uyvy));

  // YV16 is the Y plane, then the board's Cr plane, then its Cb plane, whole.
  std::vector<uint8_t> yv16 = OutputBuffer(2 * n);
  PlanarToYV16(frame.data(), w, h, yv16.data());
  std::vector<uint8_t> want(y, y + n);
  want.insert(want.end(), cr, cr + n / 2);
  want.insert(want.end(), cb, cb + n / 2);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), yv16.begin())) << "YV16 plane order";
  EXPECT_TRUE(GuardIntact(yv16));
}

TEST(Conversions, PackedOutputsOfRandomFramesMatchLibyuvByteForByte) {
  uint32_t seed = 100;
  for (const Size& size : kBoardSizes) {
    const size_t n = size_t(size.w) * size.h;
    std::vector<uint8_t> frame = PlanarFrame(size.w, size.h, seed++);
    const uint8_t *y = frame.data(), *cb = y + n, *cr = cb + n / 2;
    const int w = int(size.w), h = int(size.h);

    std::vector<uint8_t> ours = OutputBuffer(2 * n), theirs(2 * n);
    PlanarToPacked422(frame.data(), size.w, size.h, PACKED_ORDER_YUY2, ours.data());
    ASSERT_EQ(libyuv::I422ToYUY2(y, w, cb, w / 2, cr, w / 2, theirs.data(), 2 * w, w, h), 0);
    EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), ours.begin()))
        << "YUY2 " << size.w << "x" << size.h;
    EXPECT_TRUE(GuardIntact(ours));

    ours.assign(2 * n + kGuardBytes, kGuard);
    PlanarToPacked422(frame.data(), size.w, size.h, PACKED_ORDER_UYVY, ours.data());
    ASSERT_EQ(libyuv::I422ToUYVY(y, w, cb, w / 2, cr, w / 2, theirs.data(), 2 * w, w, h), 0);
    EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), ours.begin()))
        << "UYVY " << size.w << "x" << size.h;
    EXPECT_TRUE(GuardIntact(ours));
  }
}

// A PAL frame whose first line is white and the rest black: bottom-up, the white line is the
// image's last 2,112 bytes; top-down, its first.
TEST(Conversions, Rgb24BottomUpPutsTheBoardsFirstLineLast) {
  const ULONG w = 704, h = 576;
  const size_t n = size_t(w) * h, line = 3 * size_t(w);
  std::vector<uint8_t> frame(2 * n, 128);
  std::fill(frame.begin(), frame.begin() + n, 16);
  std::fill(frame.begin(), frame.begin() + w, 235);

  for (bool top_down : {false, true}) {
    std::vector<uint8_t> out = OutputBuffer(3 * n);
    PlanarToRgb(frame.data(), w, h, 3, top_down ? TRUE : FALSE, out.data());
    size_t white_from = top_down ? 0 : 3 * n - line;
    ASSERT_EQ(line, 2112u);
    for (size_t i = 0; i < 3 * n; ++i) {
      bool white = i >= white_from && i < white_from + line;
      ASSERT_EQ(out[i], white ? 255 : 0) << "byte " << i << (top_down ? " top-down" : " bottom-up");
    }
    EXPECT_TRUE(GuardIntact(out));
  }
}

TEST(Conversions, RgbOfAPlanarFrameConvertsEachPixelWithItsPairsChroma) {
  const ULONG w = 352, h = 288;
  const size_t n = size_t(w) * h;
  std::vector<uint8_t> frame = PlanarFrame(w, h, 7);
  const uint8_t *y = frame.data(), *cb = y + n, *cr = cb + n / 2;

  std::vector<uint8_t> rgb24 = OutputBuffer(3 * n), rgb32 = OutputBuffer(4 * n);
  PlanarToRgb(frame.data(), w, h, 3, TRUE, rgb24.data());
  PlanarToRgb(frame.data(), w, h, 4, FALSE, rgb32.data());
  for (ULONG line = 0; line < h; ++line) {
    for (ULONG x = 0; x < w; ++x) {
      size_t i = size_t(line) * w + x;
      UCHAR b, g, r;
      YuvToRgbPixel(y[i], cb[i / 2], cr[i / 2], &b, &g, &r);
      const uint8_t* p24 = &rgb24[3 * i];
      const uint8_t* p32 = &rgb32[4 * (size_t(h - 1 - line) * w + x)];
      ASSERT_EQ((std::array<int, 3>{p24[0], p24[1], p24[2]}), (std::array<int, 3>{b, g, r}))
          << "line " << line << " x " << x;
      ASSERT_EQ((std::array<int, 4>{p32[0], p32[1], p32[2], p32[3]}),
                (std::array<int, 4>{b, g, r, 0}))
          << "line " << line << " x " << x << " (RGB32, bottom-up)";
    }
  }
  EXPECT_TRUE(GuardIntact(rgb24));
  EXPECT_TRUE(GuardIntact(rgb32));

  // A uniform mid-grey frame gives (130, 130, 130) everywhere.
  std::vector<uint8_t> grey(2 * n, 128);
  PlanarToRgb(grey.data(), w, h, 3, TRUE, rgb24.data());
  EXPECT_EQ(std::count(rgb24.begin(), rgb24.begin() + 3 * n, 130), ptrdiff_t(3 * n));
}

TEST(Conversions, MonoToRgbCopiesLumaWithoutLevelExpansionInBothLineOrders) {
  const ULONG w = 320, h = 240;
  const size_t n = size_t(w) * h;
  std::vector<uint8_t> luma = RandomBytes(n, 11);
  for (ULONG bpp : {3u, 4u}) {
    for (bool top_down : {false, true}) {
      std::vector<uint8_t> out = OutputBuffer(bpp * n);
      MonoToRgb(luma.data(), w, h, bpp, top_down ? TRUE : FALSE, out.data());
      for (ULONG line = 0; line < h; ++line) {
        ULONG client_line = top_down ? line : h - 1 - line;
        for (ULONG x = 0; x < w; ++x) {
          const uint8_t* p = &out[bpp * (size_t(client_line) * w + x)];
          uint8_t want = luma[size_t(line) * w + x];
          ASSERT_TRUE(p[0] == want && p[1] == want && p[2] == want && (bpp == 3 || p[3] == 0))
              << bpp * 8 << " bits, line " << line << " x " << x;
        }
      }
      EXPECT_TRUE(GuardIntact(out));
    }
  }
}

TEST(Conversions, MonoToUyvyFillsBoardColumnsWithNeutralChromaAndPaddingWithZeros) {
  const ULONG w = 320, h = 240;
  const Size paddings[] = {{0, 0}, {320, 0}, {2, 0}};
  std::vector<uint8_t> luma = RandomBytes(size_t(w) * h, 12);
  for (const Size& padding : paddings) {
    const ULONG p = padding.w;
    const size_t bytes = 2 * size_t(w + p) * h;
    std::vector<uint8_t> out = OutputBuffer(bytes);
    EXPECT_EQ(MonoToUyvy(luma.data(), w, h, p, out.data()), bytes) << "padding " << p;
    for (ULONG line = 0; line < h; ++line) {
      const uint8_t* row = &out[2 * size_t(w + p) * line];
      for (ULONG x = 0; x < w + p; ++x) {
        uint8_t want_c = x < w ? 128 : 0;
        uint8_t want_y = x < w ? luma[size_t(line) * w + x] : 0;
        ASSERT_TRUE(row[2 * x] == want_c && row[2 * x + 1] == want_y)
            << "padding " << p << " line " << line << " x " << x;
      }
    }
    EXPECT_TRUE(GuardIntact(out)) << "padding " << p;
  }

  // The YUY2 image of a grey channel carries the same luma and chroma, luma first.
  std::vector<uint8_t> yuy2 = OutputBuffer(2 * size_t(w) * h);
  MonoToYuy2(luma.data(), w, h, yuy2.data());
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    ASSERT_TRUE(yuy2[2 * i] == luma[i] && yuy2[2 * i + 1] == 128) << "pixel " << i;
  }
  EXPECT_TRUE(GuardIntact(yuy2));
}

}  // namespace
}  // namespace pipeline_test
