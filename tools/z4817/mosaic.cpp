// The 2x2 mosaic of a board's inputs.
#include "mosaic.h"

#include <algorithm>
#include <cstring>

#include "image.h"

namespace z4817::tool {

namespace {

// BT.601 studio-range black and white, and no colour.
constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kNeutral = 128;

// Glyphs of the labels, 5 x 7, one row a byte, the leftmost pixel in bit 4.
struct Glyph {
  char c;
  uint8_t rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
};

const Glyph* GlyphOf(char c) {
  for (const Glyph& glyph : kGlyphs) {
    if (glyph.c == c) return &glyph;
  }
  return nullptr;
}

uint8_t Clamp(int value) { return uint8_t(std::clamp(value, 0, 255)); }

// Full-range RGB to BT.601 studio-range Y, Cb, Cr, rounded to nearest.
void RgbToYcc(const uint8_t* rgb, uint8_t* y, int* cb, int* cr) {
  // The coefficients are scaled by 65536, and adding 32768 before the shift rounds to nearest. For
  // white (255, 255, 255) Y comes out at 219 + 16 = 235 and the Cb and Cr sums at 0, so both are
  // 128. Cb and Cr come back unclamped so that Place can average a pair and clamp once.
  const int r = rgb[0], g = rgb[1], b = rgb[2];
  *y = Clamp(((16829 * r + 33039 * g + 6416 * b + 32768) >> 16) + 16);
  *cb = ((-9714 * r - 19070 * g + 28784 * b + 32768) >> 16) + 128;
  *cr = ((28784 * r - 24103 * g - 4681 * b + 32768) >> 16) + 128;
}

}  // namespace

// The cell width is rounded down to even, so each row's two chroma samples per pixel pair stay
// aligned (721 becomes 720). The luma starts at black and the chroma at neutral.
Mosaic::Mosaic(uint32_t cell_width, uint32_t cell_height)
    : cell_width_(cell_width & ~1u), cell_height_(cell_height) {
  y_.assign(size_t(Width()) * Height(), kBlack);
  cb_.assign(size_t(Width() / 2) * Height(), kNeutral);
  cr_.assign(size_t(Width() / 2) * Height(), kNeutral);
}

bool Mosaic::Place(uint32_t channel, PixelFormat format, uint32_t width, uint32_t height,
                   bool top_down, std::span<const uint8_t> frame, std::string* error) {
  // A channel past the fourth is dropped but reported as success, so the caller carries on.
  if (channel >= kCells) return true;
  const uint32_t x0 = (channel % 2) * cell_width_;
  const uint32_t y0 = (channel / 2) * cell_height_;
  // What is copied is clipped to the cell, and its width is made even so that w / 2 chroma bytes
  // cover whole pairs. Parts of the frame beyond the cell are dropped.
  const uint32_t w = std::min(width, cell_width_) & ~1u;
  const uint32_t h = std::min(height, cell_height_);
  const size_t line = Width(), chroma_line = Width() / 2;
  // The whole cell goes black first, so a smaller frame leaves no trace of a larger one.
  for (uint32_t row = 0; row < cell_height_; row++) {
    std::memset(&y_[(y0 + row) * line + x0], kBlack, cell_width_);
    std::memset(&cb_[(y0 + row) * chroma_line + x0 / 2], kNeutral, cell_width_ / 2);
    std::memset(&cr_[(y0 + row) * chroma_line + x0 / 2], kNeutral, cell_width_ / 2);
  }
  Planar planar;
  if (ToPlanar(format, width, height, frame, &planar)) {
    for (uint32_t row = 0; row < h; row++) {
      std::memcpy(&y_[(y0 + row) * line + x0], &planar.y[size_t(row) * width], w);
      // A grey frame keeps the neutral chroma that the clearing loop wrote.
      if (planar.mono) continue;
      std::memcpy(&cb_[(y0 + row) * chroma_line + x0 / 2], &planar.cb[size_t(row) * width / 2],
                  w / 2);
      std::memcpy(&cr_[(y0 + row) * chroma_line + x0 / 2], &planar.cr[size_t(row) * width / 2],
                  w / 2);
    }
    return true;
  }
  // RGB and MJPG frames come through RGB; two pixels share their chroma, as in 4:2:2.
  Rgb rgb;
  // On failure the cell stays black from the clearing above.
  if (!ToRgb(format, width, height, top_down, frame, &rgb, error)) return false;
  for (uint32_t row = 0; row < h; row++) {
    for (uint32_t x = 0; x < w; x += 2) {
      // Rgb pixels are three bytes each, in rows of `width` pixels. The frame's width, not the
      // cell's, sets the stride.
      const uint8_t* pixel = &rgb.pixels[(size_t(row) * width + x) * 3];
      int cb0 = 0, cr0 = 0, cb1 = 0, cr1 = 0;
      RgbToYcc(pixel, &y_[(y0 + row) * line + x0 + x], &cb0, &cr0);
      RgbToYcc(pixel + 3, &y_[(y0 + row) * line + x0 + x + 1], &cb1, &cr1);
      // Adding 1 before halving rounds halves up: 100 and 103 give 102.
      cb_[(y0 + row) * chroma_line + (x0 + x) / 2] = Clamp((cb0 + cb1 + 1) / 2);
      cr_[(y0 + row) * chroma_line + (x0 + x) / 2] = Clamp((cr0 + cr1 + 1) / 2);
    }
  }
  return true;
}

void Mosaic::Label(uint32_t channel, std::vector<uint8_t>* y, std::vector<uint8_t>* cb,
                   std::vector<uint8_t>* cr) const {
  const std::string text = "CH" + std::to_string(channel + 1);
  // Glyph pixels are `scale` picture pixels square: about a twentieth of the cell's height.
  const uint32_t scale = std::max<uint32_t>(2, (cell_height_ / 20 / 7 + 1) & ~1u);
  // Each character takes 6 glyph pixels (5 plus a gap), plus one margin column on the left. The
  // gap after the last character serves as the right margin. "CH1" at scale 4 gives 76 x 36.
  const uint32_t box_width = (uint32_t(text.size()) * 6 + 1) * scale;
  const uint32_t box_height = 9 * scale;
  const uint32_t x0 = (channel % 2) * cell_width_ + scale;
  const uint32_t y0 = (channel / 2) * cell_height_ + scale;
  // A cell too small for the box and its offset gets no label.
  if (box_width + 2 * scale > cell_width_ || box_height + 2 * scale > cell_height_) return;
  const size_t line = Width(), chroma_line = Width() / 2;
  for (uint32_t row = 0; row < box_height; row++) {
    for (uint32_t col = 0; col < box_width; col++) {
      // Inside the box: a one-glyph-pixel black margin, then the glyphs 6 apart.
      const int gx = int(col / scale) - 1, gy = int(row / scale) - 1;
      bool lit = false;
      // gx % 6 < 5 skips the gap column, gx / 6 picks the character, and gy < 7 leaves the bottom
      // margin unlit.
      if (gx >= 0 && gy >= 0 && gy < 7 && gx % 6 < 5 && size_t(gx / 6) < text.size()) {
        if (const Glyph* glyph = GlyphOf(text[size_t(gx / 6)])) {
          lit = (glyph->rows[gy] >> (4 - gx % 6)) & 1;
        }
      }
      (*y)[(y0 + row) * line + x0 + col] = lit ? kWhite : kBlack;
    }
    // The box's chroma goes neutral, so it shows only black and white whatever lies under it.
    std::memset(&(*cb)[(y0 + row) * chroma_line + x0 / 2], kNeutral, box_width / 2);
    std::memset(&(*cr)[(y0 + row) * chroma_line + x0 / 2], kNeutral, box_width / 2);
  }
}

std::vector<uint8_t> Mosaic::Frame() const {
  // The labels are drawn on copies, so the stored planes keep only the pictures.
  std::vector<uint8_t> y = y_, cb = cb_, cr = cr_;
  for (uint32_t channel = 0; channel < kCells; channel++) Label(channel, &y, &cb, &cr);
  std::vector<uint8_t> frame;
  frame.reserve(y.size() + cr.size() + cb.size());
  frame.insert(frame.end(), y.begin(), y.end());
  frame.insert(frame.end(), cr.begin(), cr.end());
  frame.insert(frame.end(), cb.begin(), cb.end());
  return frame;
}

}  // namespace z4817::tool
