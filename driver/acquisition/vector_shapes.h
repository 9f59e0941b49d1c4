// The shapes of the vector conversions, written once for every vector width. `O` is a small
// set of operations on one vector type (Sse2Ops, Avx2Ops in fast_conversions.cpp) with
// O::kPixels pixels per step. fast_conversions.cpp includes this file once per width, each
// time inside its own namespace and, for AVX2, inside the region compiled for AVX2: a
// function takes its instruction set from where it is defined, so one template definition
// could not serve both. No include guard for that reason.

#define SHAPE_INLINE static inline __attribute__((always_inline))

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

// A term x * factor for a factor of 65536 * whole + low (low a signed 16-bit number), as its
// high half (whole * x plus the high half of x * low) and its biased low half.
template <class O>
SHAPE_INLINE VOID SplitTerm(typename O::V x, typename O::V whole_times_x, int low, int bias,
                            typename O::V *high, typename O::V *biased_low) {
  typename O::V factor = O::Set16(low);
  *high = O::Add16(whole_times_x, O::Mulhi16(x, factor));
  *biased_low = O::Xor(O::Mullo16(x, factor), O::Set16(bias));
}

// The B, G and R bytes of O::kPixels pixels from as many Y samples and the O::kPixels / 2 Cb
// and Cr samples they share. The even and the odd pixels go in separate 16-bit lanes, so
// that lane j of either meets chroma sample j without duplicating it; the bytes are put back
// in pixel order when stored. Every channel is floor((c + t) / 65536) of the luma term
// c = 76533 * (Y - 16) and a chroma term t, both exact 32-bit numbers kept as 16-bit halves;
// the saturating pack clamps to 0..255 as the plain clamp does.
template <class O>
SHAPE_INLINE VOID RgbStep(const UCHAR *y, const UCHAR *u, const UCHAR *v, typename O::V *b,
                          typename O::V *g, typename O::V *r) {
  typedef typename O::V V;
  V luma = O::Load(y);
  V sixteen = O::Set16(16);
  V even = O::Sub16(O::EvenBytes(luma), sixteen);
  V odd = O::Sub16(O::OddBytes(luma), sixteen);
  V cb = O::Sub16(O::LoadWords(u), O::Set16(128));
  V cr = O::Sub16(O::LoadWords(v), O::Set16(128));
  V even_high, even_low, odd_high, odd_low;
  SplitTerm<O>(even, even, Y_FACTOR_LOW, LUMA_BIAS, &even_high, &even_low);
  SplitTerm<O>(odd, odd, Y_FACTOR_LOW, LUMA_BIAS, &odd_high, &odd_low);
  V red_high, red_low, blue_high, blue_low;
  SplitTerm<O>(cr, O::Add16(cr, cr), CR_RED_LOW, CHROMA_BIAS, &red_high, &red_low);
  SplitTerm<O>(cb, O::Add16(cb, cb), CB_BLUE_LOW, CHROMA_BIAS, &blue_high, &blue_low);
  // Green has two chroma products: a multiply-add forms their exact 32-bit sum, whose high
  // halves go back to 16-bit lanes (they fit, so the saturating pack keeps them); its low
  // half is the sum of the two products' low halves.
  V green_factors = O::Set32(FACTOR_PAIR(CR_GREEN_LOW, CB_GREEN_LOW));
  V green_high = O::Sub16(
      O::Packs32(O::High32(O::Madd(O::UnpackLo16(cr, cb), green_factors)),
                 O::High32(O::Madd(O::UnpackHi16(cr, cb), green_factors))),
      cr);
  V green_low = O::Xor(O::Add16(O::Mullo16(cr, O::Set16(CR_GREEN_LOW)),
                                O::Mullo16(cb, O::Set16(CB_GREEN_LOW))),
                       O::Set16(CHROMA_BIAS));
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
SHAPE_INLINE VOID PlanarToRgbShape(const UCHAR *frame, ULONG w, ULONG h, ULONG bytes_per_pixel,
                                   BOOLEAN top_down, PUCHAR out) {
  if (bytes_per_pixel == 4) {
    PlanarToRgbLines<O, 4>(frame, w, h, top_down, out);
  } else {
    PlanarToRgbLines<O, 3>(frame, w, h, top_down, out);
  }
}

#undef SHAPE_INLINE
