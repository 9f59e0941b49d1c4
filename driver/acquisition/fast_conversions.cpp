// Vector versions of the pixel conversions, and the choice among them. SSE2 is part of every
// x86-64 processor and its registers belong to every thread's saved state, so it needs
// nothing; AVX2 is used only when the processor and the system both have it, and only between
// KeSaveExtendedProcessorState and KeRestoreExtendedProcessorState, as the kernel does not
// keep the upper halves of a kernel thread's vector registers for it. Every vector routine
// delivers the plain routine's bytes exactly: the same 16-bit fixed-point factors, summed
// exactly, the same arithmetic shift without a rounding term, the same clamp. The factors
// above 16 bits are split into a multiple of 65536 and a signed 16-bit rest, so that 16-bit
// multiplies give each product whole, as its two halves. The shape of each conversion is
// written once (vector_shapes.h) and compiled for each width.
#include "acquisition/acquisition.h"

// Written by tests and diagnostics to force one path; read once per frame.
volatile LONG ConversionPath = CONVERSION_PATH_AUTO;

#define NEUTRAL_CHROMA 128

// The fixed-point factors, each as 65536 * high + low with low a signed 16-bit number:
// 76533 = 65536 + 10997, 104936 = 131072 - 26136, 53451 = 65536 - 12085,
// 132677 = 131072 + 1605; 25703 fits as it is.
#define Y_FACTOR_LOW 10997
#define CR_RED_LOW (-26136)
#define CR_GREEN_LOW 12085
#define CB_GREEN_LOW (-25703)
#define CB_BLUE_LOW 1605

// Two signed 16-bit factors in one 32-bit lane: `first` multiplies the low half of a pair.
#define FACTOR_PAIR(first, second) \
  ((int)(((unsigned)(second) << 16) | ((unsigned)(first) & 0xFFFF)))

// The biases that turn "the low halves of two terms carry" into one signed 16-bit compare
// (see ChannelHalf in vector_shapes.h).
#define LUMA_BIAS (-32768)
#define CHROMA_BIAS 0x7FFF

#define SSE2_INLINE static inline __attribute__((always_inline))
#define AVX2_INLINE static inline __attribute__((always_inline))
#define AVX2_ROUTINE static __attribute__((noinline))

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


// The operations the shapes use, on 16 bytes (8 16-bit or 4 32-bit lanes).
struct Sse2Ops {
  typedef __m128i V;
  static const ULONG kPixels = 16;
  SSE2_INLINE V Load(const UCHAR *p) { return _mm_loadu_si128((const __m128i *)p); }
  // kPixels / 2 bytes widened to 16-bit lanes.
  SSE2_INLINE V LoadWords(const UCHAR *p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128());
  }
  SSE2_INLINE V Set16(int x) { return _mm_set1_epi16((short)x); }
  SSE2_INLINE V Set32(int x) { return _mm_set1_epi32(x); }
  SSE2_INLINE V EvenBytes(V a) { return _mm_and_si128(a, _mm_set1_epi16(0x00FF)); }
  SSE2_INLINE V OddBytes(V a) { return _mm_srli_epi16(a, 8); }
  SSE2_INLINE V Add16(V a, V b) { return _mm_add_epi16(a, b); }
  SSE2_INLINE V Sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  SSE2_INLINE V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  SSE2_INLINE V Mullo16(V a, V b) { return _mm_mullo_epi16(a, b); }
  SSE2_INLINE V Mulhi16(V a, V b) { return _mm_mulhi_epi16(a, b); }
  SSE2_INLINE V CmpGt16(V a, V b) { return _mm_cmpgt_epi16(a, b); }
  SSE2_INLINE V Madd(V a, V b) { return _mm_madd_epi16(a, b); }
  SSE2_INLINE V UnpackLo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  SSE2_INLINE V UnpackHi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  SSE2_INLINE V High32(V a) { return _mm_srai_epi32(a, 16); }
  SSE2_INLINE V Packs32(V a, V b) { return _mm_packs_epi32(a, b); }
  // The 16-bit values of the even and of the odd pixels as bytes clamped to 0..255 by the
  // saturating pack: the 8 even pixels' bytes, then the 8 odd ones'.
  SSE2_INLINE V PackEvenOdd(V even, V odd) { return _mm_packus_epi16(even, odd); }
  // Stores 16 pixels given as PackEvenOdd leaves them.
  SSE2_INLINE VOID StoreBgr(V b, V g, V r, ULONG bytes_per_pixel, PUCHAR out) {
    Sse2StoreBgr16(InPixelOrder(b), InPixelOrder(g), InPixelOrder(r), bytes_per_pixel, out);
  }
  SSE2_INLINE V InPixelOrder(V packed) {
    return _mm_unpacklo_epi8(packed, _mm_srli_si128(packed, 8));
  }
};

namespace sse2_shapes {
#include "acquisition/vector_shapes.h"
}  // namespace sse2_shapes


static VOID Sse2PlanarToPacked422(const UCHAR *frame, ULONG w, ULONG h, ULONG order,
                                  PUCHAR out) {
  SIZE_T n = (SIZE_T)w * h;
  const UCHAR *y = frame;
  const UCHAR *u = frame + n;
  const UCHAR *v = frame + n + n / 2;
  SIZE_T k = 0;
  // Pairs are counted over the whole image, so the planes run straight through: 16 pairs per
  // step regardless of lines.
  for (; k + 16 <= n / 2; k += 16) {
    __m128i luma_lo = _mm_loadu_si128((const __m128i *)(y + 2 * k));
    __m128i luma_hi = _mm_loadu_si128((const __m128i *)(y + 2 * k + 16));
    __m128i cb = _mm_loadu_si128((const __m128i *)(u + k));
    __m128i cr = _mm_loadu_si128((const __m128i *)(v + k));
    __m128i chroma_lo = _mm_unpacklo_epi8(cb, cr);
    __m128i chroma_hi = _mm_unpackhi_epi8(cb, cr);
    PUCHAR at = out + 4 * k;
    if (order == PACKED_ORDER_UYVY) {
      _mm_storeu_si128((__m128i *)at, _mm_unpacklo_epi8(chroma_lo, luma_lo));
      _mm_storeu_si128((__m128i *)(at + 16), _mm_unpackhi_epi8(chroma_lo, luma_lo));
      _mm_storeu_si128((__m128i *)(at + 32), _mm_unpacklo_epi8(chroma_hi, luma_hi));
      _mm_storeu_si128((__m128i *)(at + 48), _mm_unpackhi_epi8(chroma_hi, luma_hi));
    } else {
      _mm_storeu_si128((__m128i *)at, _mm_unpacklo_epi8(luma_lo, chroma_lo));
      _mm_storeu_si128((__m128i *)(at + 16), _mm_unpackhi_epi8(luma_lo, chroma_lo));
      _mm_storeu_si128((__m128i *)(at + 32), _mm_unpacklo_epi8(luma_hi, chroma_hi));
      _mm_storeu_si128((__m128i *)(at + 48), _mm_unpackhi_epi8(luma_hi, chroma_hi));
    }
  }
  PackedTail(y, u, v, k, n, order, out);
}

static VOID Sse2PlanarToRgb(const UCHAR *frame, ULONG w, ULONG h, ULONG bytes_per_pixel,
                            BOOLEAN top_down, PUCHAR out) {
  sse2_shapes::PlanarToRgbShape<Sse2Ops>(frame, w, h, bytes_per_pixel, top_down, out);
}

static VOID Sse2MonoToRgb(const UCHAR *luma, ULONG w, ULONG h, ULONG bytes_per_pixel,
                          BOOLEAN top_down, PUCHAR out) {
  SIZE_T line_bytes = (SIZE_T)bytes_per_pixel * w;
  for (ULONG line = 0; line < h; line++) {
    PUCHAR pixels = ClientLine(out, line, h, line_bytes, top_down);
    const UCHAR *y = luma + (SIZE_T)line * w;
    ULONG x = 0;
    for (; x + 16 <= w; x += 16) {
      __m128i grey = _mm_loadu_si128((const __m128i *)(y + x));
      Sse2StoreBgr16(grey, grey, grey, bytes_per_pixel, pixels + (SIZE_T)x * bytes_per_pixel);
    }
    MonoLineTail(y, x, w, bytes_per_pixel, pixels);
  }
}

static ULONG Sse2MonoToUyvy(const UCHAR *luma, ULONG w, ULONG h, ULONG p, PUCHAR out) {
  const __m128i neutral = _mm_set1_epi8((char)NEUTRAL_CHROMA);
  for (ULONG line = 0; line < h; line++) {
    const UCHAR *y = luma + (SIZE_T)line * w;
    ULONG x = 0;
    for (; x + 16 <= w; x += 16) {
      __m128i grey = _mm_loadu_si128((const __m128i *)(y + x));
      _mm_storeu_si128((__m128i *)(out + 2 * x), _mm_unpacklo_epi8(neutral, grey));
      _mm_storeu_si128((__m128i *)(out + 2 * x + 16), _mm_unpackhi_epi8(neutral, grey));
    }
    MonoUyvyLineEnd(y, x, w, p, out);
    out += (SIZE_T)2 * w + (SIZE_T)2 * p;
  }
  return (ULONG)((ULONGLONG)2 * ((ULONGLONG)w + p) * h);
}

static VOID Sse2MonoToYuy2(const UCHAR *luma, ULONG w, ULONG h, PUCHAR out) {
  const __m128i neutral = _mm_set1_epi8((char)NEUTRAL_CHROMA);
  SIZE_T n = (SIZE_T)w * h;
  SIZE_T i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i grey = _mm_loadu_si128((const __m128i *)(luma + i));
    _mm_storeu_si128((__m128i *)(out + 2 * i), _mm_unpacklo_epi8(grey, neutral));
    _mm_storeu_si128((__m128i *)(out + 2 * i + 16), _mm_unpackhi_epi8(grey, neutral));
  }
  MonoYuy2Tail(luma, i, n, out);
}

// ---- AVX2 -----------------------------------------------------------------------------------
// Everything up to the end of this region is compiled for AVX2 and runs only on the AVX2 path.
// The unpack and pack instructions stay inside their 128-bit lane, so lane 0 takes the first
// 16 pixels of a step of 32 and lane 1 the next 16, each with its own 8 chroma samples; the
// results are put in order when stored.
#pragma GCC push_options
#pragma GCC target("avx2")

// Stores 32 pixels (lane 0: pixels 0..15, lane 1: 16..31) as B, G, R or B, G, R, 0.
AVX2_INLINE VOID Avx2StoreBgr32(__m256i b, __m256i g, __m256i r, ULONG bytes_per_pixel,
                                PUCHAR out) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i bg_lo = _mm256_unpacklo_epi8(b, g);
  __m256i bg_hi = _mm256_unpackhi_epi8(b, g);
  __m256i r0_lo = _mm256_unpacklo_epi8(r, zero);
  __m256i r0_hi = _mm256_unpackhi_epi8(r, zero);
  // Lane 0 of p0..p3 holds pixels 0..3, 4..7, 8..11, 12..15; lane 1 the same plus 16.
  __m256i p0 = _mm256_unpacklo_epi16(bg_lo, r0_lo);
  __m256i p1 = _mm256_unpackhi_epi16(bg_lo, r0_lo);
  __m256i p2 = _mm256_unpacklo_epi16(bg_hi, r0_hi);
  __m256i p3 = _mm256_unpackhi_epi16(bg_hi, r0_hi);
  if (bytes_per_pixel == 4) {
    _mm256_storeu_si256((__m256i *)out, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256((__m256i *)(out + 32), _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256((__m256i *)(out + 64), _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256((__m256i *)(out + 96), _mm256_permute2x128_si256(p2, p3, 0x31));
  } else {
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1,
                                             -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1,
                                             -1, -1);
    __m256i q0 = _mm256_shuffle_epi8(p0, squeeze);
    __m256i q1 = _mm256_shuffle_epi8(p1, squeeze);
    __m256i q2 = _mm256_shuffle_epi8(p2, squeeze);
    __m256i q3 = _mm256_shuffle_epi8(p3, squeeze);
    // Per lane, 48 bytes in three registers: lane 0 the output's bytes 0..47, lane 1 48..95.
    __m256i o0 = _mm256_or_si256(q0, _mm256_bslli_epi128(q1, 12));
    __m256i o1 = _mm256_or_si256(_mm256_bsrli_epi128(q1, 4), _mm256_bslli_epi128(q2, 8));
    __m256i o2 = _mm256_or_si256(_mm256_bsrli_epi128(q2, 8), _mm256_bslli_epi128(q3, 4));
    _mm256_storeu_si256((__m256i *)out, _mm256_permute2x128_si256(o0, o1, 0x20));
    _mm256_storeu_si256((__m256i *)(out + 32), _mm256_permute2x128_si256(o2, o0, 0x30));
    _mm256_storeu_si256((__m256i *)(out + 64), _mm256_permute2x128_si256(o1, o2, 0x31));
  }
}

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

// The operations the shapes use, on 32 bytes.
struct Avx2Ops {
  typedef __m256i V;
  static const ULONG kPixels = 32;
  AVX2_INLINE V Load(const UCHAR *p) { return _mm256_loadu_si256((const __m256i *)p); }
  // kPixels / 2 bytes widened to 16-bit lanes: samples 0..7 in lane 0, 8..15 in lane 1.
  AVX2_INLINE V LoadWords(const UCHAR *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
  }
  AVX2_INLINE V Set16(int x) { return _mm256_set1_epi16((short)x); }
  AVX2_INLINE V Set32(int x) { return _mm256_set1_epi32(x); }
  AVX2_INLINE V EvenBytes(V a) { return _mm256_and_si256(a, _mm256_set1_epi16(0x00FF)); }
  AVX2_INLINE V OddBytes(V a) { return _mm256_srli_epi16(a, 8); }
  AVX2_INLINE V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
  AVX2_INLINE V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  AVX2_INLINE V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  AVX2_INLINE V Mullo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
  AVX2_INLINE V Mulhi16(V a, V b) { return _mm256_mulhi_epi16(a, b); }
  AVX2_INLINE V CmpGt16(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
  AVX2_INLINE V Madd(V a, V b) { return _mm256_madd_epi16(a, b); }
  AVX2_INLINE V UnpackLo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  AVX2_INLINE V UnpackHi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  AVX2_INLINE V High32(V a) { return _mm256_srai_epi32(a, 16); }
  AVX2_INLINE V Packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
  // As for SSE2, in each 128-bit lane: the lane's 8 even pixels' bytes, then its 8 odd ones'
  // (lane 0 holds pixels 0..15, lane 1 pixels 16..31).
  AVX2_INLINE V PackEvenOdd(V even, V odd) { return _mm256_packus_epi16(even, odd); }
  // Stores 32 pixels given as PackEvenOdd leaves them. Each lane is stored on its own, 16
  // bytes at a time, so that no instruction has to cross lanes. B, G, R, 0: the bytes are put
  // in pixel order and interleaved; B, G, R: each 16 bytes of the output are picked from the
  // three channels by one byte shuffle each.
  AVX2_INLINE VOID StoreBgr(V b, V g, V r, ULONG bytes_per_pixel, PUCHAR out) {
    if (bytes_per_pixel == 4) {
      const V order = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8,
                                       1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
      const V zero = _mm256_setzero_si256();
      b = _mm256_shuffle_epi8(b, order);
      g = _mm256_shuffle_epi8(g, order);
      r = _mm256_shuffle_epi8(r, order);
      V bg_lo = _mm256_unpacklo_epi8(b, g);
      V bg_hi = _mm256_unpackhi_epi8(b, g);
      V r0_lo = _mm256_unpacklo_epi8(r, zero);
      V r0_hi = _mm256_unpackhi_epi8(r, zero);
      StoreLanes(_mm256_unpacklo_epi16(bg_lo, r0_lo), out, out + 64);
      StoreLanes(_mm256_unpackhi_epi16(bg_lo, r0_lo), out + 16, out + 80);
      StoreLanes(_mm256_unpacklo_epi16(bg_hi, r0_hi), out + 32, out + 96);
      StoreLanes(_mm256_unpackhi_epi16(bg_hi, r0_hi), out + 48, out + 112);
    } else {
      for (int k = 0; k < 3; k++) {
        V chunk = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(b, Bgr24Pick(k, 0)),
                            _mm256_shuffle_epi8(g, Bgr24Pick(k, 1))),
            _mm256_shuffle_epi8(r, Bgr24Pick(k, 2)));
        StoreLanes(chunk, out + 16 * k, out + 48 + 16 * k);
      }
    }
  }
  AVX2_INLINE VOID StoreLanes(V v, PUCHAR lane0, PUCHAR lane1) {
    _mm_storeu_si128((__m128i *)lane0, _mm256_castsi256_si128(v));
    _mm_storeu_si128((__m128i *)lane1, _mm256_extracti128_si256(v, 1));
  }
  // The shuffle that picks channel `channel` (0 B, 1 G, 2 R) of 16 bytes `chunk` of a lane's
  // 48 output bytes, in both lanes.
  AVX2_INLINE V Bgr24Pick(int chunk, int channel) {
    return _mm256_broadcastsi128_si256(
        _mm_load_si128((const __m128i *)kBgr24Pick[3 * chunk + channel]));
  }
};

namespace avx2_shapes {
#include "acquisition/vector_shapes.h"
}  // namespace avx2_shapes


AVX2_ROUTINE VOID Avx2PlanarToPacked422(const UCHAR *frame, ULONG w, ULONG h, ULONG order,
                                        PUCHAR out) {
  SIZE_T n = (SIZE_T)w * h;
  const UCHAR *y = frame;
  const UCHAR *u = frame + n;
  const UCHAR *v = frame + n + n / 2;
  SIZE_T k = 0;
  for (; k + 32 <= n / 2; k += 32) {
    __m256i luma_lo = _mm256_loadu_si256((const __m256i *)(y + 2 * k));
    __m256i luma_hi = _mm256_loadu_si256((const __m256i *)(y + 2 * k + 32));
    __m128i cb = _mm_loadu_si128((const __m128i *)(u + k));
    __m128i cr = _mm_loadu_si128((const __m128i *)(v + k));
    __m128i cb2 = _mm_loadu_si128((const __m128i *)(u + k + 16));
    __m128i cr2 = _mm_loadu_si128((const __m128i *)(v + k + 16));
    // Lane 0 the chroma of the first 16 pixels of a luma register, lane 1 of the next 16.
    __m256i chroma_lo = _mm256_setr_m128i(_mm_unpacklo_epi8(cb, cr), _mm_unpackhi_epi8(cb, cr));
    __m256i chroma_hi =
        _mm256_setr_m128i(_mm_unpacklo_epi8(cb2, cr2), _mm_unpackhi_epi8(cb2, cr2));
    __m256i a0, a1, a2, a3;
    if (order == PACKED_ORDER_UYVY) {
      a0 = _mm256_unpacklo_epi8(chroma_lo, luma_lo);
      a1 = _mm256_unpackhi_epi8(chroma_lo, luma_lo);
      a2 = _mm256_unpacklo_epi8(chroma_hi, luma_hi);
      a3 = _mm256_unpackhi_epi8(chroma_hi, luma_hi);
    } else {
      a0 = _mm256_unpacklo_epi8(luma_lo, chroma_lo);
      a1 = _mm256_unpackhi_epi8(luma_lo, chroma_lo);
      a2 = _mm256_unpacklo_epi8(luma_hi, chroma_hi);
      a3 = _mm256_unpackhi_epi8(luma_hi, chroma_hi);
    }
    PUCHAR at = out + 4 * k;
    _mm256_storeu_si256((__m256i *)at, _mm256_permute2x128_si256(a0, a1, 0x20));
    _mm256_storeu_si256((__m256i *)(at + 32), _mm256_permute2x128_si256(a0, a1, 0x31));
    _mm256_storeu_si256((__m256i *)(at + 64), _mm256_permute2x128_si256(a2, a3, 0x20));
    _mm256_storeu_si256((__m256i *)(at + 96), _mm256_permute2x128_si256(a2, a3, 0x31));
  }
  PackedTail(y, u, v, k, n, order, out);
}

AVX2_ROUTINE VOID Avx2PlanarToRgb(const UCHAR *frame, ULONG w, ULONG h, ULONG bytes_per_pixel,
                                  BOOLEAN top_down, PUCHAR out) {
  avx2_shapes::PlanarToRgbShape<Avx2Ops>(frame, w, h, bytes_per_pixel, top_down, out);
}


AVX2_ROUTINE VOID Avx2MonoToRgb(const UCHAR *luma, ULONG w, ULONG h, ULONG bytes_per_pixel,
                                BOOLEAN top_down, PUCHAR out) {
  SIZE_T line_bytes = (SIZE_T)bytes_per_pixel * w;
  for (ULONG line = 0; line < h; line++) {
    PUCHAR pixels = ClientLine(out, line, h, line_bytes, top_down);
    const UCHAR *y = luma + (SIZE_T)line * w;
    ULONG x = 0;
    for (; x + 32 <= w; x += 32) {
      __m256i grey = _mm256_loadu_si256((const __m256i *)(y + x));
      Avx2StoreBgr32(grey, grey, grey, bytes_per_pixel, pixels + (SIZE_T)x * bytes_per_pixel);
    }
    MonoLineTail(y, x, w, bytes_per_pixel, pixels);
  }
}

AVX2_ROUTINE ULONG Avx2MonoToUyvy(const UCHAR *luma, ULONG w, ULONG h, ULONG p, PUCHAR out) {
  const __m256i neutral = _mm256_set1_epi8((char)NEUTRAL_CHROMA);
  for (ULONG line = 0; line < h; line++) {
    const UCHAR *y = luma + (SIZE_T)line * w;
    ULONG x = 0;
    for (; x + 32 <= w; x += 32) {
      __m256i grey = _mm256_loadu_si256((const __m256i *)(y + x));
      __m256i lo = _mm256_unpacklo_epi8(neutral, grey);
      __m256i hi = _mm256_unpackhi_epi8(neutral, grey);
      _mm256_storeu_si256((__m256i *)(out + 2 * x), _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256((__m256i *)(out + 2 * x + 32),
                          _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    MonoUyvyLineEnd(y, x, w, p, out);
    out += (SIZE_T)2 * w + (SIZE_T)2 * p;
  }
  return (ULONG)((ULONGLONG)2 * ((ULONGLONG)w + p) * h);
}

AVX2_ROUTINE VOID Avx2MonoToYuy2(const UCHAR *luma, ULONG w, ULONG h, PUCHAR out) {
  const __m256i neutral = _mm256_set1_epi8((char)NEUTRAL_CHROMA);
  SIZE_T n = (SIZE_T)w * h;
  SIZE_T i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i grey = _mm256_loadu_si256((const __m256i *)(luma + i));
    __m256i lo = _mm256_unpacklo_epi8(grey, neutral);
    __m256i hi = _mm256_unpackhi_epi8(grey, neutral);
    _mm256_storeu_si256((__m256i *)(out + 2 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256((__m256i *)(out + 2 * i + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  MonoYuy2Tail(luma, i, n, out);
}
#pragma GCC pop_options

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
    Avx2PlanarToPacked422(frame, w, h, order, out);
  } else if (path == CONVERSION_PATH_SSE2) {
    Sse2PlanarToPacked422(frame, w, h, order, out);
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
    Avx2PlanarToRgb(frame, w, h, bytes_per_pixel, top_down, out);
  } else if (path == CONVERSION_PATH_SSE2) {
    Sse2PlanarToRgb(frame, w, h, bytes_per_pixel, top_down, out);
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
    Avx2MonoToRgb(luma, w, h, bytes_per_pixel, top_down, out);
  } else if (path == CONVERSION_PATH_SSE2) {
    Sse2MonoToRgb(luma, w, h, bytes_per_pixel, top_down, out);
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
    written = Avx2MonoToUyvy(luma, w, h, p, out);
  } else if (path == CONVERSION_PATH_SSE2) {
    written = Sse2MonoToUyvy(luma, w, h, p, out);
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
    Avx2MonoToYuy2(luma, w, h, out);
  } else if (path == CONVERSION_PATH_SSE2) {
    Sse2MonoToYuy2(luma, w, h, out);
  } else {
    MonoToYuy2(luma, w, h, out);
  }
  LeavePath(path, &save);
}
