// Vector versions of the pixel conversions, and the choice among them. SSE2 is part of every
// x86-64 processor and its registers belong to every thread's saved state, so it needs
// nothing; AVX2 is used only when the processor and the system both have it, and only between
// KeSaveExtendedProcessorState and KeRestoreExtendedProcessorState, as the kernel does not
// keep the upper halves of a kernel thread's vector registers for it. Every vector routine
// delivers the plain routine's bytes exactly: the same 16-bit fixed-point factors, summed
// exactly, the same arithmetic shift without a rounding term, the same clamp. The factors
// above 16 bits are taken as a small whole multiple of the sample times a factor that fits a
// signed 16-bit number, so that 16-bit multiplies give each product whole, as its two halves.
// The shape of each conversion is written once (vector_shapes.h) and compiled for each width.
#include "acquisition/acquisition.h"

// Written by tests and diagnostics to force one path; read once per frame.
volatile LONG ConversionPath = CONVERSION_PATH_AUTO;

#define NEUTRAL_CHROMA 128

// The fixed-point factors as a small whole multiple times a signed 16-bit factor:
// 76533 = 3 * 25511, 104936 = 8 * 13117, 132677 = 19 * 6983, 53451 = 9 * 5939; 25703 fits
// as it is.
#define Y_FACTOR 25511
#define CR_RED 13117
#define CB_BLUE 6983
#define CB_BLUE_MULTIPLE 19
#define CR_GREEN (-5939)
#define CB_GREEN (-25703)

// Two signed 16-bit factors in one 32-bit lane: `first` multiplies the low half of a pair.
#define FACTOR_PAIR(first, second) \
  ((int)(((unsigned)(second) << 16) | ((unsigned)(first) & 0xFFFF)))

// The biases that turn "the low halves of two terms carry" into one signed 16-bit compare
// (see ChannelHalf in vector_shapes.h).
#define LUMA_BIAS (-32768)
#define CHROMA_BIAS 0x7FFF

#define SSE2_INLINE static inline __attribute__((always_inline))
#define AVX2_INLINE static inline __attribute__((always_inline))

// One pixel the plain way, for the ends of lines narrower than a vector step.
static VOID StorePixel(LONG y, LONG cb, LONG cr, ULONG bytes_per_pixel, PUCHAR out) {
  YuvToRgbPixel(y, cb, cr, &out[0], &out[1], &out[2]);
  if (bytes_per_pixel == 4) out[3] = 0;
}

// The pixels of one board line from column `x` on, the plain way.
static VOID RgbLineTail(const UCHAR *y, const UCHAR *u, const UCHAR *v, ULONG x, ULONG w,
                        ULONG bytes_per_pixel, PUCHAR out) {
  for (; x < w; x++) {
    StorePixel(y[x], u[x / 2], v[x / 2], bytes_per_pixel, out + (SIZE_T)x * bytes_per_pixel);
  }
}

static VOID MonoLineTail(const UCHAR *y, ULONG x, ULONG w, ULONG bytes_per_pixel, PUCHAR out) {
  for (; x < w; x++) {
    PUCHAR pixel = out + (SIZE_T)x * bytes_per_pixel;
    pixel[0] = y[x];
    pixel[1] = y[x];
    pixel[2] = y[x];
    if (bytes_per_pixel == 4) pixel[3] = 0;
  }
}

// The packed pairs from pair `k` on, the plain way; an odd pixel count ends with half a group.
static VOID PackedTail(const UCHAR *y, const UCHAR *u, const UCHAR *v, SIZE_T k, SIZE_T n,
                       ULONG order, PUCHAR out) {
  SIZE_T pairs = n / 2;
  out += 4 * k;
  for (; k < pairs; k++) {
    if (order == PACKED_ORDER_UYVY) {
      out[0] = u[k];
      out[1] = y[2 * k];
      out[2] = v[k];
      out[3] = y[2 * k + 1];
    } else {
      out[0] = y[2 * k];
      out[1] = u[k];
      out[2] = y[2 * k + 1];
      out[3] = v[k];
    }
    out += 4;
  }
  if (n % 2 != 0) {
    if (order == PACKED_ORDER_UYVY) {
      out[0] = u[pairs];
      out[1] = y[2 * pairs];
    } else {
      out[0] = y[2 * pairs];
      out[1] = u[pairs];
    }
  }
}

// The grey UYVY pixels of the line at `out` from column `x` on, the plain way, then the
// line's `p` pixels of padding.
static inline VOID MonoUyvyLineEnd(const UCHAR *y, ULONG x, ULONG w, ULONG p, PUCHAR out) {
  for (; x < w; x++) {
    out[2 * x] = NEUTRAL_CHROMA;
    out[2 * x + 1] = y[x];
  }
  RtlZeroMemory(out + (SIZE_T)2 * w, (SIZE_T)2 * p);
}

// The grey YUY2 pixels from pixel `i` of `n` on, the plain way.
static inline VOID MonoYuy2Tail(const UCHAR *luma, SIZE_T i, SIZE_T n, PUCHAR out) {
  for (; i < n; i++) {
    out[2 * i] = luma[i];
    out[2 * i + 1] = NEUTRAL_CHROMA;
  }
}

// Where line `line` of an h-line image starts in the client's buffer: the image is stored
// bottom-up unless `top_down`.
static inline PUCHAR ClientLine(PUCHAR out, ULONG line, ULONG h, SIZE_T line_bytes,
                                BOOLEAN top_down) {
  return out + (SIZE_T)(top_down ? line : h - 1 - line) * line_bytes;
}

// Line `line` of a w x h planar frame. With an even width every line starts a pixel pair, so
// its chroma starts at half its first pixel's index.
static inline VOID PlanarLine(const UCHAR *frame, ULONG w, ULONG h, ULONG line,
                              const UCHAR **y, const UCHAR **u, const UCHAR **v) {
  SIZE_T n = (SIZE_T)w * h;
  *y = frame + (SIZE_T)line * w;
  *u = frame + n + (SIZE_T)line * (w / 2);
  *v = frame + n + n / 2 + (SIZE_T)line * (w / 2);
}

// ---- SSE2 -----------------------------------------------------------------------------------

// Four pixels of B, G, R, 0 (16 bytes) squeezed to B, G, R (the low 12 bytes).
SSE2_INLINE __m128i Sse2Squeeze4(__m128i pixels) {
  __m128i low3 = _mm_set1_epi64x(0x0000000000FFFFFFLL);
  __m128i next3 = _mm_set1_epi64x(0x0000FFFFFF000000LL);
  __m128i pairs = _mm_or_si128(_mm_and_si128(pixels, low3),
                               _mm_and_si128(_mm_srli_epi64(pixels, 8), next3));
  return _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_srli_si128(pairs, 8), 6));
}

// Stores 16 pixels as B, G, R (48 bytes) or B, G, R, 0 (64 bytes).
SSE2_INLINE VOID Sse2StoreBgr16(__m128i b, __m128i g, __m128i r, ULONG bytes_per_pixel,
                                PUCHAR out) {
  const __m128i zero = _mm_setzero_si128();
  __m128i bg_lo = _mm_unpacklo_epi8(b, g);
  __m128i bg_hi = _mm_unpackhi_epi8(b, g);
  __m128i r0_lo = _mm_unpacklo_epi8(r, zero);
  __m128i r0_hi = _mm_unpackhi_epi8(r, zero);
  __m128i p0 = _mm_unpacklo_epi16(bg_lo, r0_lo);
  __m128i p1 = _mm_unpackhi_epi16(bg_lo, r0_lo);
  __m128i p2 = _mm_unpacklo_epi16(bg_hi, r0_hi);
  __m128i p3 = _mm_unpackhi_epi16(bg_hi, r0_hi);
  if (bytes_per_pixel == 4) {
    _mm_storeu_si128((__m128i *)out, p0);
    _mm_storeu_si128((__m128i *)(out + 16), p1);
    _mm_storeu_si128((__m128i *)(out + 32), p2);
    _mm_storeu_si128((__m128i *)(out + 48), p3);
  } else {
    __m128i q0 = Sse2Squeeze4(p0);
    __m128i q1 = Sse2Squeeze4(p1);
    __m128i q2 = Sse2Squeeze4(p2);
    __m128i q3 = Sse2Squeeze4(p3);
    _mm_storeu_si128((__m128i *)out, _mm_or_si128(q0, _mm_slli_si128(q1, 12)));
    _mm_storeu_si128((__m128i *)(out + 16),
                     _mm_or_si128(_mm_srli_si128(q1, 4), _mm_slli_si128(q2, 8)));
    _mm_storeu_si128((__m128i *)(out + 32),
                     _mm_or_si128(_mm_srli_si128(q2, 8), _mm_slli_si128(q3, 4)));
  }
}

namespace sse2_shapes {
#define VECTOR __m128i
#define VECTOR_OP(name) _mm_##name
#define VECTOR_SI(name) _mm_##name##_si128
#include "acquisition/vector_shapes.h"

// The SSE2 operations on 16 bytes.
struct Sse2Ops : CommonOps {
  static const ULONG kPixels = 16;
  // kPixels / 2 bytes widened to 16-bit lanes.
  SSE2_INLINE V LoadWords(const UCHAR *p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128());
  }
  // 3 Y of the even and of the odd pixels of 16 luma bytes, in 16-bit lanes.
  SSE2_INLINE V EvenTimes3(V luma) { return Mullo16(EvenBytes(luma), Set16(3)); }
  SSE2_INLINE V OddTimes3(V luma) { return Mullo16(OddBytes(luma), Set16(3)); }
  // The high halves of the 32-bit sums in `first` (chroma samples 0..3) and `second` (4..7)
  // in 16-bit lanes, and their low halves, formed again from the two products' low halves
  // (`cr9` times CR_GREEN plus `cb` times CB_GREEN), which SSE2 does in fewer steps than it
  // picks them out of the sums.
  SSE2_INLINE VOID PairSumHalves(V first, V second, V cr9, V cb, V *high, V *low) {
    *high = Packs32(High32(first), High32(second));
    *low = Add16(Mullo16(cr9, Set16(CR_GREEN)), Mullo16(cb, Set16(CB_GREEN)));
  }
  // Stores 16 pixels given as PackEvenOdd leaves them.
  SSE2_INLINE VOID StoreBgr(V b, V g, V r, ULONG bytes_per_pixel, PUCHAR out) {
    Sse2StoreBgr16(InPixelOrder(b), InPixelOrder(g), InPixelOrder(r), bytes_per_pixel, out);
  }
  SSE2_INLINE V InPixelOrder(V packed) {
    return _mm_unpacklo_epi8(packed, _mm_srli_si128(packed, 8));
  }
  // Stores 16 grey pixels.
  SSE2_INLINE VOID StoreGrey(V grey, ULONG bytes_per_pixel, PUCHAR out) {
    Sse2StoreBgr16(grey, grey, grey, bytes_per_pixel, out);
  }
  // Bytes to be interleaved by StoreInterleaved: loaded as they are.
  SSE2_INLINE V LoadToInterleave(const UCHAR *p) { return Load(p); }
  // Stores the 16 bytes of `first` and of `second` interleaved: first[0], second[0], ...
  SSE2_INLINE VOID StoreInterleaved(V first, V second, PUCHAR out) {
    _mm_storeu_si128((__m128i *)out, _mm_unpacklo_epi8(first, second));
    _mm_storeu_si128((__m128i *)(out + 16), _mm_unpackhi_epi8(first, second));
  }
};
}  // namespace sse2_shapes


// ---- AVX2 -----------------------------------------------------------------------------------
// Everything up to the end of this region is compiled for AVX2 and runs only on the AVX2 path.
// The unpack, pack and byte shuffle instructions stay inside their 128-bit lane, so each lane
// is worked as SSE2 works its register and the lanes are stored on their own, 16 bytes at a
// time: no instruction has to cross lanes.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

// For each 16 bytes of the B, G, R output of 16 pixels and each channel: the byte of the
// PackEvenOdd layout (even pixels' bytes 0..7, odd pixels' 8..15) that goes to each output
// byte, or -1 (a zero) where another channel goes.
static const char kBgr24Pick[9][16] __attribute__((aligned(16))) = {
    {0, -1, -1, 8, -1, -1, 1, -1, -1, 9, -1, -1, 2, -1, -1, 10},    // bytes 0..15, B
    {-1, 0, -1, -1, 8, -1, -1, 1, -1, -1, 9, -1, -1, 2, -1, -1},    // bytes 0..15, G
    {-1, -1, 0, -1, -1, 8, -1, -1, 1, -1, -1, 9, -1, -1, 2, -1},    // bytes 0..15, R
    {-1, -1, 3, -1, -1, 11, -1, -1, 4, -1, -1, 12, -1, -1, 5, -1},  // bytes 16..31, B
    {10, -1, -1, 3, -1, -1, 11, -1, -1, 4, -1, -1, 12, -1, -1, 5},  // bytes 16..31, G
    {-1, 10, -1, -1, 3, -1, -1, 11, -1, -1, 4, -1, -1, 12, -1, -1},  // bytes 16..31, R
    {-1, 13, -1, -1, 6, -1, -1, 14, -1, -1, 7, -1, -1, 15, -1, -1},  // bytes 32..47, B
    {-1, -1, 13, -1, -1, 6, -1, -1, 14, -1, -1, 7, -1, -1, 15, -1},  // bytes 32..47, G
    {5, -1, -1, 13, -1, -1, 6, -1, -1, 14, -1, -1, 7, -1, -1, 15},  // bytes 32..47, R
};

// For each 16 bytes of the grey B, G, R output of 16 pixels (the first three rows) and of
// the grey B, G, R, 0 output (the last four): the pixel whose grey goes to each output byte,
// or -1 for the zero byte.
static const char kGreyPick[7][16] __attribute__((aligned(16))) = {
    {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5},                  // 3 bytes: 0..15
    {5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10},                // 16..31
    {10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15},  // 32..47
    {0, 0, 0, -1, 1, 1, 1, -1, 2, 2, 2, -1, 3, 3, 3, -1},              // 4 bytes: 0..15
    {4, 4, 4, -1, 5, 5, 5, -1, 6, 6, 6, -1, 7, 7, 7, -1},              // 16..31
    {8, 8, 8, -1, 9, 9, 9, -1, 10, 10, 10, -1, 11, 11, 11, -1},        // 32..47
    {12, 12, 12, -1, 13, 13, 13, -1, 14, 14, 14, -1, 15, 15, 15, -1},  // 48..63
};

namespace avx2_shapes {
#define VECTOR __m256i
#define VECTOR_OP(name) _mm256_##name
#define VECTOR_SI(name) _mm256_##name##_si256
#include "acquisition/vector_shapes.h"

// The AVX2 operations on 32 bytes: lane 0 holds pixels 0..15 of a step, lane 1 16..31.
struct Avx2Ops : CommonOps {
  static const ULONG kPixels = 32;
  // Stores 32 pixels given as PackEvenOdd leaves them. B, G, R, 0: the bytes are put in pixel
  // order and interleaved; B, G, R: each 16 bytes of a lane's output are picked from the
  // three channels by one byte shuffle each.
  AVX2_INLINE VOID StoreBgr(V b, V g, V r, ULONG bytes_per_pixel, PUCHAR out) {
    if (bytes_per_pixel == 4) {
      // B, G pairs of the even and of the odd pixels, then joined in pixel order; R with its
      // zero byte picked in pixel order by a byte shuffle; then B, G, R, 0 per pixel.
      const V red_low = _mm256_setr_epi8(0, -1, 8, -1, 1, -1, 9, -1, 2, -1, 10, -1, 3, -1, 11, -1,
                                         0, -1, 8, -1, 1, -1, 9, -1, 2, -1, 10, -1, 3, -1, 11, -1);
      const V red_high = _mm256_setr_epi8(4, -1, 12, -1, 5, -1, 13, -1, 6, -1, 14, -1, 7, -1, 15,
                                          -1, 4, -1, 12, -1, 5, -1, 13, -1, 6, -1, 14, -1, 7, -1,
                                          15, -1);
      V bg_even = _mm256_unpacklo_epi8(b, g);
      V bg_odd = _mm256_unpackhi_epi8(b, g);
      V bg_lo = _mm256_unpacklo_epi16(bg_even, bg_odd);
      V bg_hi = _mm256_unpackhi_epi16(bg_even, bg_odd);
      V r0_lo = _mm256_shuffle_epi8(r, red_low);
      V r0_hi = _mm256_shuffle_epi8(r, red_high);
      StoreLanes(_mm256_unpacklo_epi16(bg_lo, r0_lo), out, out + 64);
      StoreLanes(_mm256_unpackhi_epi16(bg_lo, r0_lo), out + 16, out + 80);
      StoreLanes(_mm256_unpacklo_epi16(bg_hi, r0_hi), out + 32, out + 96);
      StoreLanes(_mm256_unpackhi_epi16(bg_hi, r0_hi), out + 48, out + 112);
    } else {
      for (int k = 0; k < 3; k++) {
        V blue = _mm256_shuffle_epi8(b, Pick(kBgr24Pick[3 * k]));
        V green = _mm256_shuffle_epi8(g, Pick(kBgr24Pick[3 * k + 1]));
        V red = _mm256_shuffle_epi8(r, Pick(kBgr24Pick[3 * k + 2]));
        V chunk = _mm256_or_si256(_mm256_or_si256(blue, green), red);
        StoreLanes(chunk, out + 16 * k, out + 48 + 16 * k);
      }
    }
  }
  // Stores 32 grey pixels (in pixel order), one byte shuffle for each 16 bytes of a lane.
  AVX2_INLINE VOID StoreGrey(V grey, ULONG bytes_per_pixel, PUCHAR out) {
    const char(*pick)[16] = bytes_per_pixel == 4 ? kGreyPick + 3 : kGreyPick;
    SIZE_T lane_bytes = (SIZE_T)16 * bytes_per_pixel;
    for (ULONG k = 0; k < bytes_per_pixel; k++) {
      StoreLanes(_mm256_shuffle_epi8(grey, Pick(pick[k])), out + 16 * k,
                 out + lane_bytes + 16 * k);
    }
  }
  // Bytes to be interleaved by StoreInterleaved: the quarters swapped so that the in-lane
  // unpacks of two of them give bytes 0..15 in order, then 16..31.
  AVX2_INLINE V LoadToInterleave(const UCHAR *p) {
    return _mm256_permute4x64_epi64(Load(p), 0xD8);
  }
  // Stores the 32 bytes of `first` and of `second` interleaved: first[0], second[0], ...
  AVX2_INLINE VOID StoreInterleaved(V first, V second, PUCHAR out) {
    StoreLanes(_mm256_unpacklo_epi8(first, second), out, out + 32);
    StoreLanes(_mm256_unpackhi_epi8(first, second), out + 16, out + 48);
  }
  AVX2_INLINE VOID StoreLanes(V v, PUCHAR lane0, PUCHAR lane1) {
    _mm_storeu_si128((__m128i *)lane0, _mm256_castsi256_si128(v));
    _mm_storeu_si128((__m128i *)lane1, _mm256_extracti128_si256(v, 1));
  }
  // A 16-byte shuffle for both lanes.
  AVX2_INLINE V Pick(const char *shuffle) {
    return _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i *)shuffle));
  }
  // kPixels / 2 bytes widened to 16-bit lanes: samples 0..7 in lane 0, 8..15 in lane 1.
  AVX2_INLINE V LoadWords(const UCHAR *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
  }
  // 3 Y of the even and of the odd pixels of 32 luma bytes, in 16-bit lanes: one
  // multiply-add of unsigned bytes each.
  AVX2_INLINE V EvenTimes3(V luma) { return _mm256_maddubs_epi16(luma, Set16(0x0003)); }
  AVX2_INLINE V OddTimes3(V luma) { return _mm256_maddubs_epi16(luma, Set16(0x0300)); }
  // The high and the low halves of the 32-bit sums in `first` (chroma samples 0..3 of each
  // lane) and `second` (4..7), each in 16-bit lanes: a byte shuffle puts each register's low
  // halves before its high halves, and the 64-bit unpacks join them.
  AVX2_INLINE VOID PairSumHalves(V first, V second, V, V, V *high, V *low) {
    const V halves = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1,
                                      4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    V a = _mm256_shuffle_epi8(first, halves);
    V b = _mm256_shuffle_epi8(second, halves);
    *low = _mm256_unpacklo_epi64(a, b);
    *high = _mm256_unpackhi_epi64(a, b);
  }
};
}  // namespace avx2_shapes


#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

using avx2_shapes::Avx2Ops;
using sse2_shapes::Sse2Ops;

// ---- Choice of path -------------------------------------------------------------------------

// Up to DISPATCH_LEVEL. The path this frame's conversion takes: the forced one, or the best the
// processor has, never one it lacks. The automatic choice takes AVX2 only where it pays
// (`avx2_pays`): the byte moves are bound by memory and run as fast with SSE2, without the
// state save. For AVX2 the extended state is saved into `save`; when that fails the frame
// goes the SSE2 way. The caller ends an AVX2 path with LeavePath.
static LONG EnterPath(PXSTATE_SAVE save, BOOLEAN avx2_pays) {
  LONG requested = ConversionPath;
  LONG path = CONVERSION_PATH_SSE2;
  ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
  if (requested == CONVERSION_PATH_PLAIN) {
    path = CONVERSION_PATH_PLAIN;
  } else if (((requested == CONVERSION_PATH_AUTO && avx2_pays) ||
              requested == CONVERSION_PATH_AVX2) &&
             ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)) {
    if (NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, save))) {
      path = CONVERSION_PATH_AVX2;
    }
  }
  return path;
}

// Up to DISPATCH_LEVEL, at the IRQL of the EnterPath that returned `path`.
static VOID LeavePath(LONG path, PXSTATE_SAVE save) {
  if (path == CONVERSION_PATH_AVX2) KeRestoreExtendedProcessorState(save);
}

VOID ConvertPlanarToPacked422(const UCHAR *frame, ULONG w, ULONG h, ULONG order, PUCHAR out) {
  XSTATE_SAVE save;
  ASSERT(frame != nullptr && out != nullptr);
  ASSERT(order == PACKED_ORDER_YUY2 || order == PACKED_ORDER_UYVY);
  LONG path = EnterPath(&save, FALSE);
  if (path == CONVERSION_PATH_AVX2) {
    avx2_shapes::PlanarToPacked422Shape<Avx2Ops>(frame, w, h, order, out);
  } else if (path == CONVERSION_PATH_SSE2) {
    sse2_shapes::PlanarToPacked422Shape<Sse2Ops>(frame, w, h, order, out);
  } else {
    PlanarToPacked422(frame, w, h, order, out);
  }
  LeavePath(path, &save);
}

// Three block copies; the platform's copy is already as fast as the memory allows.
VOID ConvertPlanarToYV16(const UCHAR *frame, ULONG w, ULONG h, PUCHAR out) {
  PlanarToYV16(frame, w, h, out);
}

VOID ConvertPlanarToRgb(const UCHAR *frame, ULONG w, ULONG h, ULONG bytes_per_pixel,
                        BOOLEAN top_down, PUCHAR out) {
  XSTATE_SAVE save;
  ASSERT(frame != nullptr && out != nullptr);
  ASSERT(bytes_per_pixel == 3 || bytes_per_pixel == 4);
  LONG path = EnterPath(&save, TRUE);
  // An odd width (never a board width) pairs pixels across lines; only the plain routine
  // walks the image that way.
  if (w % 2 != 0) {
    PlanarToRgb(frame, w, h, bytes_per_pixel, top_down, out);
  } else if (path == CONVERSION_PATH_AVX2) {
    avx2_shapes::PlanarToRgbShape<Avx2Ops>(frame, w, h, bytes_per_pixel, top_down, out);
  } else if (path == CONVERSION_PATH_SSE2) {
    sse2_shapes::PlanarToRgbShape<Sse2Ops>(frame, w, h, bytes_per_pixel, top_down, out);
  } else {
    PlanarToRgb(frame, w, h, bytes_per_pixel, top_down, out);
  }
  LeavePath(path, &save);
}

VOID ConvertMonoToRgb(const UCHAR *luma, ULONG w, ULONG h, ULONG bytes_per_pixel,
                      BOOLEAN top_down, PUCHAR out) {
  XSTATE_SAVE save;
  ASSERT(luma != nullptr && out != nullptr);
  ASSERT(bytes_per_pixel == 3 || bytes_per_pixel == 4);
  LONG path = EnterPath(&save, bytes_per_pixel == 3);
  if (path == CONVERSION_PATH_AVX2) {
    avx2_shapes::MonoToRgbShape<Avx2Ops>(luma, w, h, bytes_per_pixel, top_down, out);
  } else if (path == CONVERSION_PATH_SSE2) {
    sse2_shapes::MonoToRgbShape<Sse2Ops>(luma, w, h, bytes_per_pixel, top_down, out);
  } else {
    MonoToRgb(luma, w, h, bytes_per_pixel, top_down, out);
  }
  LeavePath(path, &save);
}

ULONG ConvertMonoToUyvy(const UCHAR *luma, ULONG w, ULONG h, ULONG p, PUCHAR out) {
  XSTATE_SAVE save;
  ULONG written;
  ASSERT(luma != nullptr && out != nullptr);
  LONG path = EnterPath(&save, FALSE);
  if (path == CONVERSION_PATH_AVX2) {
    written = avx2_shapes::MonoToUyvyShape<Avx2Ops>(luma, w, h, p, out);
  } else if (path == CONVERSION_PATH_SSE2) {
    written = sse2_shapes::MonoToUyvyShape<Sse2Ops>(luma, w, h, p, out);
  } else {
    written = MonoToUyvy(luma, w, h, p, out);
  }
  LeavePath(path, &save);
  return written;
}

VOID ConvertMonoToYuy2(const UCHAR *luma, ULONG w, ULONG h, PUCHAR out) {
  XSTATE_SAVE save;
  ASSERT(luma != nullptr && out != nullptr);
  LONG path = EnterPath(&save, FALSE);
  if (path == CONVERSION_PATH_AVX2) {
    avx2_shapes::MonoToYuy2Shape<Avx2Ops>(luma, w, h, out);
  } else if (path == CONVERSION_PATH_SSE2) {
    sse2_shapes::MonoToYuy2Shape<Sse2Ops>(luma, w, h, out);
  } else {
    MonoToYuy2(luma, w, h, out);
  }
  LeavePath(path, &save);
}
