// Pixel conversions from the board's frame layouts (planar 4:2:2 or luma only) into the
// client's layouts. Each routine reads the frame memory and writes the client buffer in one
// pass; none keeps state, takes a lock or allocates, so they run at any IRQL. Sizes are
// worked out in SIZE_T: w * h of the largest frame is small, but the callers pass client
// sizes through as well.
#include "acquisition/acquisition.h"

// The board sends luma-only channels without chroma; a packed image made from them carries
// this neutral value so that players show grey.
#define NEUTRAL_CHROMA 128

static UCHAR ClampByte(LONG value) {
  UCHAR byte = (UCHAR)value;
  if (value < 0) {
    byte = 0;
  } else if (value > 255) {
    byte = 255;
  }
  return byte;
}

// Any IRQL. BT.601 studio range to full-range B, G, R in 16-bit fixed point. No rounding term
// goes in before the shift, and the shift of a negative sum rounds towards minus infinity:
// the values are those the conversion has always delivered, and later faster paths are held
// to them byte for byte.
VOID YuvToRgbPixel(LONG y, LONG cb, LONG cr, PUCHAR b, PUCHAR g, PUCHAR r) {
  ASSERT(b != nullptr && g != nullptr && r != nullptr);
  LONG c = (y - 16) * 76533;
  LONG red = (c + 104936 * (cr - 128)) >> 16;
  LONG green = (c - 53451 * (cr - 128) - 25703 * (cb - 128)) >> 16;
  LONG blue = (c + 132677 * (cb - 128)) >> 16;
  *r = ClampByte(red);
  *g = ClampByte(green);
  *b = ClampByte(blue);
}

// Any IRQL. Writes 2*w*h bytes: per pixel pair Y, Cb, Y, Cr (YUY2) or Cb, Y, Cr, Y (UYVY).
// Pairs are counted over the whole image, so an odd width (never a board width) still pairs
// pixels as the planes do; an odd pixel count ends with half a group (its Y and Cb only), so
// the output never grows past 2*w*h.
VOID PlanarToPacked422(const UCHAR *frame, ULONG w, ULONG h, ULONG order, PUCHAR out) {
  ASSERT(frame != nullptr && out != nullptr);
  ASSERT(order == PACKED_ORDER_YUY2 || order == PACKED_ORDER_UYVY);
  SIZE_T n = (SIZE_T)w * h;
  const UCHAR *y = frame;
  const UCHAR *u = frame + n;
  const UCHAR *v = frame + n + n / 2;
  SIZE_T pairs = n / 2;
  if (order == PACKED_ORDER_UYVY) {
    for (SIZE_T k = 0; k < pairs; k++) {
      out[0] = u[k];
      out[1] = y[2 * k];
      out[2] = v[k];
      out[3] = y[2 * k + 1];
      out += 4;
    }
    if (n % 2 != 0) {
      out[0] = u[pairs];
      out[1] = y[2 * pairs];
    }
  } else {
    for (SIZE_T k = 0; k < pairs; k++) {
      out[0] = y[2 * k];
      out[1] = u[k];
      out[2] = y[2 * k + 1];
      out[3] = v[k];
      out += 4;
    }
    if (n % 2 != 0) {
      out[0] = y[2 * pairs];
      out[1] = u[pairs];
    }
  }
}

// Any IRQL. Writes 2*w*h bytes: the Y plane, then the board's Cr plane, then its Cb plane.
VOID PlanarToYV16(const UCHAR *frame, ULONG w, ULONG h, PUCHAR out) {
  ASSERT(frame != nullptr && out != nullptr);
  SIZE_T n = (SIZE_T)w * h;
  RtlCopyMemory(out, frame, n);
  RtlCopyMemory(out + n, frame + n + n / 2, n / 2);
  RtlCopyMemory(out + n + n / 2, frame + n, n / 2);
}

// Any IRQL. Writes bytes_per_pixel*w*h bytes of B, G, R (and 0 for 32 bits); board line r
// lands on client line r top-down, h - 1 - r bottom-up. The two pixels of a pair share their
// chroma sample, so each pair is one Cb, Cr fetch.
VOID PlanarToRgb(const UCHAR *frame, ULONG w, ULONG h, ULONG bytes_per_pixel, BOOLEAN top_down,
                 PUCHAR out) {
  ASSERT(frame != nullptr && out != nullptr);
  ASSERT(bytes_per_pixel == 3 || bytes_per_pixel == 4);
  SIZE_T n = (SIZE_T)w * h;
  const UCHAR *y = frame;
  const UCHAR *u = frame + n;
  const UCHAR *v = frame + n + n / 2;
  SIZE_T line_bytes = (SIZE_T)bytes_per_pixel * w;
  for (ULONG line = 0; line < h; line++) {
    ULONG client_line = top_down ? line : h - 1 - line;
    PUCHAR pixel = out + (SIZE_T)client_line * line_bytes;
    SIZE_T first = (SIZE_T)line * w;
    for (ULONG x = 0; x < w; x++) {
      SIZE_T i = first + x;
      YuvToRgbPixel(y[i], u[i / 2], v[i / 2], &pixel[0], &pixel[1], &pixel[2]);
      if (bytes_per_pixel == 4) pixel[3] = 0;
      pixel += bytes_per_pixel;
    }
  }
}

// Any IRQL. Writes bytes_per_pixel*w*h bytes, B = G = R = Y without level conversion; lines
// placed as PlanarToRgb places them.
VOID MonoToRgb(const UCHAR *luma, ULONG w, ULONG h, ULONG bytes_per_pixel, BOOLEAN top_down,
               PUCHAR out) {
  ASSERT(luma != nullptr && out != nullptr);
  ASSERT(bytes_per_pixel == 3 || bytes_per_pixel == 4);
  SIZE_T line_bytes = (SIZE_T)bytes_per_pixel * w;
  for (ULONG line = 0; line < h; line++) {
    ULONG client_line = top_down ? line : h - 1 - line;
    PUCHAR pixel = out + (SIZE_T)client_line * line_bytes;
    const UCHAR *source = luma + (SIZE_T)line * w;
    for (ULONG x = 0; x < w; x++) {
      pixel[0] = source[x];
      pixel[1] = source[x];
      pixel[2] = source[x];
      if (bytes_per_pixel == 4) pixel[3] = 0;
      pixel += bytes_per_pixel;
    }
  }
}

// Any IRQL. Writes h lines of w + p two-byte pixels: neutral chroma and the luma over the w
// board columns, zero bytes over the p columns beyond (a client line wider than the board's).
// Every pixel's first byte is chroma and its second luma, which is UYVY whatever the width's
// parity. Returns the bytes written, 2*(w+p)*h, which the caller has made sure fit.
ULONG MonoToUyvy(const UCHAR *luma, ULONG w, ULONG h, ULONG p, PUCHAR out) {
  ASSERT(luma != nullptr && out != nullptr);
  SIZE_T padding_bytes = (SIZE_T)2 * p;
  for (ULONG line = 0; line < h; line++) {
    const UCHAR *source = luma + (SIZE_T)line * w;
    for (ULONG x = 0; x < w; x++) {
      out[0] = NEUTRAL_CHROMA;
      out[1] = source[x];
      out += 2;
    }
    RtlZeroMemory(out, padding_bytes);
    out += padding_bytes;
  }
  return (ULONG)((ULONGLONG)2 * ((ULONGLONG)w + p) * h);
}

// Any IRQL. Writes 2*w*h bytes: the luma with neutral chroma in YUY2 order (luma first).
VOID MonoToYuy2(const UCHAR *luma, ULONG w, ULONG h, PUCHAR out) {
  ASSERT(luma != nullptr && out != nullptr);
  SIZE_T n = (SIZE_T)w * h;
  for (SIZE_T i = 0; i < n; i++) {
    out[0] = luma[i];
    out[1] = NEUTRAL_CHROMA;
    out += 2;
  }
}
