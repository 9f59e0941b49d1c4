// The shapes of the vector conversions, written once for every vector width. `O` is a small
// set of operations on one vector type (Sse2Ops, Avx2Ops in fast_conversions.cpp, built on
// CommonOps below) with O::kPixels pixels per step. fast_conversions.cpp includes this file
// once per width, each time inside its own namespace and, for AVX2, inside the region
// compiled for AVX2: a function takes its instruction set from where it is defined, so one
// template definition could not serve both. No include guard for that reason.

#define SHAPE_INLINE static inline __attribute__((always_inline))
// A whole conversion: called by the dispatch in fast_conversions.cpp, which is compiled for the
// baseline, so never inlined into it.
#define SHAPE_ROUTINE static __attribute__((noinline))

// The operations both widths have under the same name. The includer defines VECTOR (the
// vector type), VECTOR_OP(name) (the intrinsic of that name for the width, e.g. add_epi16)
// and VECTOR_SI(name) (the whole-register one, e.g. xor); a width's own operations
// (kPixels, LoadWords, StoreBgr, StoreGrey, StoreInterleaved, LoadToInterleave) are added by
// a structure derived from this one.
struct CommonOps {
  typedef VECTOR V;
  SHAPE_INLINE V Load(const UCHAR *p) { return VECTOR_SI(loadu)((const V *)p); }
  SHAPE_INLINE V Set8(int x) { return VECTOR_OP(set1_epi8)((char)x); }
  SHAPE_INLINE V Set16(int x) { return VECTOR_OP(set1_epi16)((short)x); }
  SHAPE_INLINE V Set32(int x) { return VECTOR_OP(set1_epi32)(x); }
  SHAPE_INLINE V EvenBytes(V a) { return VECTOR_SI(and)(a, Set16(0x00FF)); }
  SHAPE_INLINE V OddBytes(V a) { return VECTOR_OP(srli_epi16)(a, 8); }
  SHAPE_INLINE V Add16(V a, V b) { return VECTOR_OP(add_epi16)(a, b); }
  SHAPE_INLINE V Sub16(V a, V b) { return VECTOR_OP(sub_epi16)(a, b); }
  SHAPE_INLINE V Xor(V a, V b) { return VECTOR_SI(xor)(a, b); }
  SHAPE_INLINE V Mullo16(V a, V b) { return VECTOR_OP(mullo_epi16)(a, b); }
  SHAPE_INLINE V Mulhi16(V a, V b) { return VECTOR_OP(mulhi_epi16)(a, b); }
  SHAPE_INLINE V CmpGt16(V a, V b) { return VECTOR_OP(cmpgt_epi16)(a, b); }
  SHAPE_INLINE V Madd(V a, V b) { return VECTOR_OP(madd_epi16)(a, b); }
  SHAPE_INLINE V UnpackLo8(V a, V b) { return VECTOR_OP(unpacklo_epi8)(a, b); }
  SHAPE_INLINE V UnpackHi8(V a, V b) { return VECTOR_OP(unpackhi_epi8)(a, b); }
  SHAPE_INLINE V UnpackLo16(V a, V b) { return VECTOR_OP(unpacklo_epi16)(a, b); }
  SHAPE_INLINE V UnpackHi16(V a, V b) { return VECTOR_OP(unpackhi_epi16)(a, b); }
  SHAPE_INLINE V High32(V a) { return VECTOR_OP(srai_epi32)(a, 16); }
  SHAPE_INLINE V ShiftLeft16(V a, int n) { return VECTOR_OP(slli_epi16)(a, n); }
  // `a` as a value the compiler cannot see through, so that a multiply by a small constant
  // stays one multiply instead of becoming a row of shifts and adds. Emits nothing.
  SHAPE_INLINE V Opaque(V a) {
    __asm__("" : "+x"(a));
    return a;
  }
  SHAPE_INLINE V Packs32(V a, V b) { return VECTOR_OP(packs_epi32)(a, b); }
  // The 16-bit values of the even and of the odd pixels as bytes clamped to 0..255 by the
  // saturating pack; in each 128-bit lane the bytes of its 8 even pixels, then of its 8 odd
  // ones. StoreBgr takes them so.
  SHAPE_INLINE V PackEvenOdd(V even, V odd) { return VECTOR_OP(packus_epi16)(even, odd); }
};

// One channel of O::kPixels / 2 pixels that share their chroma samples one to one: the floor
// of (c + t) / 65536 for the luma term c and the chroma term t, each given as its high 16
// bits and a low 16 bits biased for a signed compare (the luma's low half xor 0x8000, the
// chroma's xor 0x7FFF). The low halves carry exactly when c_low > 65535 - t_low, which is
// what the signed compare of the biased halves says, and then gives -1.
template <class O>
SHAPE_INLINE typename O::V ChannelHalf(typename O::V luma_high, typename O::V luma_low,
                                       typename O::V chroma_high, typename O::V chroma_low) {
  return O::Sub16(O::Add16(luma_high, chroma_high), O::CmpGt16(luma_low, chroma_low));
}

// A term x * factor whose factor fits a signed 16-bit number, as its high half and its low
// half xor `bias`: one multiply gives each.
template <class O>
SHAPE_INLINE VOID SplitProduct(typename O::V x, int factor, int bias, typename O::V *high,
                               typename O::V *biased_low) {
  *high = O::Mulhi16(x, O::Set16(factor));
  *biased_low = O::Xor(O::Mullo16(x, O::Set16(factor)), O::Set16(bias));
}

// The B, G and R bytes of O::kPixels pixels from as many Y samples and the O::kPixels / 2 Cb
// and Cr samples they share. The even and the odd pixels go in separate 16-bit lanes, so
// that lane j of either meets chroma sample j without duplicating it; the bytes are put back
// in pixel order when stored. Every channel is floor((c + t) / 65536) of the luma term
// c = 76533 * (Y - 16) and a chroma term t, both exact 32-bit numbers kept as 16-bit halves;
// the saturating pack clamps to 0..255 as the plain clamp does. Each factor is taken as a
// small whole multiple of the sample times a factor that fits 16 bits (76533 = 3 * 25511,
// 104936 = 8 * 13117, 132677 = 19 * 6983, 53451 = 9 * 5939), so that one signed multiply
// gives each half of a product exactly; green's two chroma products are summed whole, to 32
// bits, by one multiply-add.
template <class O>
SHAPE_INLINE VOID RgbStep(const UCHAR *y, const UCHAR *u, const UCHAR *v, typename O::V *b,
                          typename O::V *g, typename O::V *r) {
  typedef typename O::V V;
  V luma = O::Load(y);
  V forty_eight = O::Set16(3 * 16);
  V even = O::Sub16(O::EvenTimes3(luma), forty_eight);
  V odd = O::Sub16(O::OddTimes3(luma), forty_eight);
  V cb = O::Sub16(O::LoadWords(u), O::Set16(128));
  V cr = O::Sub16(O::LoadWords(v), O::Set16(128));
  V even_high, even_low, odd_high, odd_low;
  SplitProduct<O>(even, Y_FACTOR, LUMA_BIAS, &even_high, &even_low);
  SplitProduct<O>(odd, Y_FACTOR, LUMA_BIAS, &odd_high, &odd_low);
  V cr8 = O::ShiftLeft16(cr, 3);
  V red_high, red_low, blue_high, blue_low;
  SplitProduct<O>(cr8, CR_RED, CHROMA_BIAS, &red_high, &red_low);
  SplitProduct<O>(O::Mullo16(cb, O::Opaque(O::Set16(CB_BLUE_MULTIPLE))), CB_BLUE, CHROMA_BIAS, &blue_high,
                  &blue_low);
  V cr9 = O::Add16(cr8, cr);
  V green_factors = O::Set32(FACTOR_PAIR(CR_GREEN, CB_GREEN));
  V green_high, green_low;
  O::PairSumHalves(O::Madd(O::UnpackLo16(cr9, cb), green_factors),
                   O::Madd(O::UnpackHi16(cr9, cb), green_factors), cr9, cb, &green_high,
                   &green_low);
  green_low = O::Xor(green_low, O::Set16(CHROMA_BIAS));
  *r = O::PackEvenOdd(ChannelHalf<O>(even_high, even_low, red_high, red_low),
                      ChannelHalf<O>(odd_high, odd_low, red_high, red_low));
  *g = O::PackEvenOdd(ChannelHalf<O>(even_high, even_low, green_high, green_low),
                      ChannelHalf<O>(odd_high, odd_low, green_high, green_low));
  *b = O::PackEvenOdd(ChannelHalf<O>(even_high, even_low, blue_high, blue_low),
                      ChannelHalf<O>(odd_high, odd_low, blue_high, blue_low));
}

// Every line of a planar frame to B, G, R (3 bytes per pixel) or B, G, R, 0 (4), O::kPixels
// pixels per step and the rest of a line the plain way.
template <class O, ULONG BytesPerPixel>
SHAPE_INLINE VOID PlanarToRgbLines(const UCHAR *frame, ULONG w, ULONG h, BOOLEAN top_down,
                                   PUCHAR out) {
  SIZE_T line_bytes = (SIZE_T)BytesPerPixel * w;
  for (ULONG line = 0; line < h; line++) {
    PUCHAR pixels = ClientLine(out, line, h, line_bytes, top_down);
    const UCHAR *y, *u, *v;
    PlanarLine(frame, w, h, line, &y, &u, &v);
    ULONG x = 0;
    for (; x + O::kPixels <= w; x += O::kPixels) {
      typename O::V b, g, r;
      RgbStep<O>(y + x, u + x / 2, v + x / 2, &b, &g, &r);
      O::StoreBgr(b, g, r, BytesPerPixel, pixels + (SIZE_T)x * BytesPerPixel);
    }
    RgbLineTail(y, u, v, x, w, BytesPerPixel, pixels);
  }
}

template <class O>
SHAPE_ROUTINE VOID PlanarToRgbShape(const UCHAR *frame, ULONG w, ULONG h, ULONG bytes_per_pixel,
                                   BOOLEAN top_down, PUCHAR out) {
  if (bytes_per_pixel == 4) {
    PlanarToRgbLines<O, 4>(frame, w, h, top_down, out);
  } else {
    PlanarToRgbLines<O, 3>(frame, w, h, top_down, out);
  }
}

// Planar 4:2:2 to packed YUY2 or UYVY, O::kPixels pixel pairs per step. Pairs are counted
// over the whole image, so the planes run straight through regardless of lines.
template <class O>
SHAPE_ROUTINE VOID PlanarToPacked422Shape(const UCHAR *frame, ULONG w, ULONG h, ULONG order,
                                         PUCHAR out) {
  SIZE_T n = (SIZE_T)w * h;
  const UCHAR *y = frame;
  const UCHAR *u = frame + n;
  const UCHAR *v = frame + n + n / 2;
  SIZE_T k = 0;
  for (; k + O::kPixels <= n / 2; k += O::kPixels) {
    typename O::V cb = O::LoadToInterleave(u + k);
    typename O::V cr = O::LoadToInterleave(v + k);
    // Cb, Cr of the first and of the second half of the step's pairs.
    typename O::V chroma_first = O::UnpackLo8(cb, cr);
    typename O::V chroma_second = O::UnpackHi8(cb, cr);
    typename O::V luma_first = O::Load(y + 2 * k);
    typename O::V luma_second = O::Load(y + 2 * k + O::kPixels);
    PUCHAR at = out + 4 * k;
    if (order == PACKED_ORDER_UYVY) {
      O::StoreInterleaved(chroma_first, luma_first, at);
      O::StoreInterleaved(chroma_second, luma_second, at + 2 * O::kPixels);
    } else {
      O::StoreInterleaved(luma_first, chroma_first, at);
      O::StoreInterleaved(luma_second, chroma_second, at + 2 * O::kPixels);
    }
  }
  PackedTail(y, u, v, k, n, order, out);
}

// Luma only to grey B, G, R or B, G, R, 0, lines placed as PlanarToRgb places them.
template <class O>
SHAPE_ROUTINE VOID MonoToRgbShape(const UCHAR *luma, ULONG w, ULONG h, ULONG bytes_per_pixel,
                                 BOOLEAN top_down, PUCHAR out) {
  SIZE_T line_bytes = (SIZE_T)bytes_per_pixel * w;
  for (ULONG line = 0; line < h; line++) {
    PUCHAR pixels = ClientLine(out, line, h, line_bytes, top_down);
    const UCHAR *y = luma + (SIZE_T)line * w;
    ULONG x = 0;
    for (; x + O::kPixels <= w; x += O::kPixels) {
      O::StoreGrey(O::Load(y + x), bytes_per_pixel, pixels + (SIZE_T)x * bytes_per_pixel);
    }
    MonoLineTail(y, x, w, bytes_per_pixel, pixels);
  }
}

// Luma only to UYVY lines of w + p pixels (neutral chroma, zero bytes beyond the board's w).
template <class O>
SHAPE_ROUTINE ULONG MonoToUyvyShape(const UCHAR *luma, ULONG w, ULONG h, ULONG p, PUCHAR out) {
  const typename O::V neutral = O::Set8(NEUTRAL_CHROMA);
  for (ULONG line = 0; line < h; line++) {
    const UCHAR *y = luma + (SIZE_T)line * w;
    ULONG x = 0;
    for (; x + O::kPixels <= w; x += O::kPixels) {
      O::StoreInterleaved(neutral, O::Load(y + x), out + 2 * x);
    }
    MonoUyvyLineEnd(y, x, w, p, out);
    out += (SIZE_T)2 * w + (SIZE_T)2 * p;
  }
  return (ULONG)((ULONGLONG)2 * ((ULONGLONG)w + p) * h);
}

// Luma only to YUY2 with neutral chroma; the luma runs straight through regardless of lines.
template <class O>
SHAPE_ROUTINE VOID MonoToYuy2Shape(const UCHAR *luma, ULONG w, ULONG h, PUCHAR out) {
  const typename O::V neutral = O::Set8(NEUTRAL_CHROMA);
  SIZE_T n = (SIZE_T)w * h;
  SIZE_T i = 0;
  for (; i + O::kPixels <= n; i += O::kPixels) {
    O::StoreInterleaved(O::Load(luma + i), neutral, out + 2 * i);
  }
  MonoYuy2Tail(luma, i, n, out);
}

#undef SHAPE_INLINE
#undef SHAPE_ROUTINE
#undef VECTOR
#undef VECTOR_OP
#undef VECTOR_SI
