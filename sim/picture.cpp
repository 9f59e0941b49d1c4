#include "picture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

// 5x7 glyphs, one byte per row, bit 4 the leftmost column. Only what the picture writes.
struct Glyph {
  char c;
  std::array<uint8_t, 7> rows;
};
constexpr std::array<Glyph, 14> kFont = {{
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
}};
constexpr int kCellWidth = 6;   // glyph plus one column of spacing
constexpr int kCellHeight = 8;  // glyph plus one row of spacing
constexpr int kWidestText = 10; // a 32-bit frame number

const Glyph* FindGlyph(char c) {
  for (const Glyph& g : kFont) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

uint8_t Clamp(long v, long lo, long hi) { return static_cast<uint8_t>(std::clamp(v, lo, hi)); }

// The planes being drawn, and the rows drawing may touch: [top, bottom). Without chroma planes
// (a luma-only image) only Y is drawn.
struct Canvas {
  uint8_t* y;
  uint8_t* cb;
  uint8_t* cr;
  uint32_t width;
  uint32_t height;
  uint32_t top;
  uint32_t bottom;
};

// Paints a rectangle in all three planes; chroma follows the even pixels it covers.
void FillRect(const Canvas& p, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Ycc c) {
  x1 = std::min(x1, p.width);
  y0 = std::max(y0, p.top);
  y1 = std::min(y1, p.bottom);
  if (x0 >= x1 || y0 >= y1) return;
  const uint32_t cw = p.width / 2;
  for (uint32_t row = y0; row < y1; ++row) {
    std::memset(&p.y[size_t{row} * p.width + x0], c.y, x1 - x0);
    if (p.cb == nullptr) continue;
    // Chroma samples k of the even pixels 2k in [x0, x1).
    const uint32_t k0 = (x0 + 1) / 2, k1 = (x1 + 1) / 2;
    if (k0 < k1) {
      std::memset(&p.cb[size_t{row} * cw + k0], c.cb, k1 - k0);
      std::memset(&p.cr[size_t{row} * cw + k0], c.cr, k1 - k0);
    }
  }
}

void DrawText(const Canvas& p, const std::string& text, uint32_t x, uint32_t y, uint32_t scale, Ycc c) {
  for (char ch : text) {
    const Glyph* g = FindGlyph(ch);
    if (g != nullptr) {
      for (uint32_t r = 0; r < 7; ++r) {
        for (uint32_t col = 0; col < 5; ++col) {
          if (g->rows[r] & (0x10 >> col)) {
            FillRect(p, x + col * scale, y + r * scale, x + (col + 1) * scale,
                     y + (r + 1) * scale, c);
          }
        }
      }
    }
    x += kCellWidth * scale;
  }
}

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {
    if (h == nullptr) throw std::runtime_error("libjpeg-turbo: cannot create a handle");
  }
  ~TjHandle() { tjDestroy(h); }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

}  // namespace

PictureControls ControlsOfMode(const wire::Mode& mode) {
  return PictureControls{mode.bright, mode.contrast, mode.saturation, mode.hue};
}

Ycc AdjustColour(Ycc colour, const PictureControls& controls) {
  const long bright = std::clamp<long>(controls.bright, -127, 127);
  const long contrast = std::min<uint32_t>(controls.contrast, 255);
  const long saturation = std::min<uint32_t>(controls.saturation, 255);
  const long hue = std::clamp<long>(controls.hue, -64, 64);

  const long luma = colour.y - 16L;
  const long scaled = luma >= 0 ? (luma * contrast * 2 + 92) / 184 : -((-luma * contrast * 2 + 92) / 184);
  const uint8_t y = Clamp(16 + scaled + bright, 16, 235);

  uint8_t cb = colour.cb;
  uint8_t cr = colour.cr;
  if (saturation != 128 || hue != 0) {
    const double angle = static_cast<double>(hue) * (std::numbers::pi / 2) / 64.0;
    const double s = static_cast<double>(saturation) / 128.0;
    const double u = colour.cb - 128.0;
    const double v = colour.cr - 128.0;
    cb = Clamp(128 + std::lround(s * (u * std::cos(angle) - v * std::sin(angle))), 16, 240);
    cr = Clamp(128 + std::lround(s * (u * std::sin(angle) + v * std::cos(angle))), 16, 240);
  }
  return Ycc{y, cb, cr};
}

FrameFormat FormatOfMode(const wire::Mode& mode) {
  uint32_t w = 640;
  uint32_t h = 240;
  if (mode.format == 1) {
    if (mode.scale == 1 || mode.scale == 4) { w = 640; h = 480; }
    else if (mode.scale == 2) { w = 640; h = 240; }
    else if (mode.scale == 3) { w = 320; h = 240; }
  } else if (mode.format == 2) {
    if (mode.scale == 1 || mode.scale == 4) { w = 704; h = 576; }
    else if (mode.scale == 2) { w = 704; h = 288; }
    else if (mode.scale == 3) { w = 352; h = 288; }
  }
  const uint32_t code = mode.color & 0xFF;
  Layout layout = Layout::Planar422;
  int quality = 0;
  if (code == 4) {
    layout = Layout::Luma;
  } else if (code == 5) {
    layout = Layout::Jpeg;
    quality = static_cast<int>((mode.color >> 8) & 0xFF);
    if (quality == 0 || quality > 100) quality = 75;
  }
  return FrameFormat{w, h, layout, quality};
}

uint32_t FrameTransferSize(const wire::Mode& mode) {
  const FrameFormat f = FormatOfMode(mode);
  const uint64_t pixels = uint64_t{f.width} * f.height;
  const uint64_t image = (mode.color & 0xFF) == 4 ? pixels : pixels * 2;
  return wire::RoundUpToBlock(image + wire::kFrameHeaderBytes);
}

int64_t FrameTime(const wire::Mode& mode, uint64_t n) {
  const uint64_t frames = n * std::max<uint32_t>(mode.fdec, 1);
  if (mode.format == 2) return static_cast<int64_t>(frames * 400000);  // 25 Hz
  return static_cast<int64_t>(frames * 1001000 / 3);                   // 30000/1001 Hz
}

namespace {

void FillRow(const Canvas& p, uint32_t row, uint32_t from, uint32_t to,
             const uint8_t (&pattern)[4]) {
  if (row < p.top || row >= p.bottom) return;
  for (uint32_t x = from; x < to; ++x) p.y[size_t{row} * p.width + x] = pattern[x % 4];
}

void PutMarkerRows(const Canvas& planes) {
  const uint32_t w = planes.width;
  const uint32_t first = BarsHeight(planes.height);
  if (w == 0 || first >= planes.height) return;
  FillRow(planes, first, 0, w / 2, kFrameMarkerBytes);
  FillRow(planes, first, w / 2, w, kResponseMarkerBytes);
  bool frame_marker = true;
  for (uint32_t row = first; row < planes.height; ++row) {
    // Packet bytes of the row: after the 512-byte header, row r of the Y plane.
    const uint64_t begin = wire::kFrameHeaderBytes + uint64_t{row} * w;
    const uint64_t next_block = (begin + wire::kBlockBytes - 1) / wire::kBlockBytes * wire::kBlockBytes;
    if (next_block >= begin + w) continue;
    FillRow(planes, row, 0, w, frame_marker ? kFrameMarkerBytes : kResponseMarkerBytes);
    frame_marker = !frame_marker;
  }
}

// Where the bottom third puts its parts, for a picture of this size.
struct BottomLayout {
  uint32_t bars_height;
  uint32_t strip;     // rows of the moving box's strip, at the bottom
  uint32_t margin;
  uint32_t scale;
  uint32_t label_y;
  uint32_t number_y;
};

BottomLayout LayOutBottom(uint32_t width, uint32_t height) {
  BottomLayout l{};
  l.bars_height = BarsHeight(height);
  const uint32_t bottom = height - l.bars_height;
  l.strip = std::max<uint32_t>(2, bottom / 8) & ~1u;
  const uint32_t text_rows = bottom > l.strip ? bottom - l.strip : 0;
  l.margin = std::max<uint32_t>(2, width / 64);
  uint32_t scale = std::min<uint32_t>(text_rows / (2 * kCellHeight + 1),
                                      (width - std::min(width, 2 * l.margin)) / (kWidestText * kCellWidth));
  l.scale = std::max<uint32_t>(scale, 1);
  const uint32_t gap = (text_rows > 2 * kCellHeight * l.scale) ? (text_rows - 2 * kCellHeight * l.scale) / 3 : 0;
  l.label_y = l.bars_height + gap;
  l.number_y = l.bars_height + 2 * gap + kCellHeight * l.scale;
  return l;
}

// The bottom third within the canvas's rows: black, the label over the frame number, the
// moving box, and the marker rows last, over everything.
void DrawBottom(const Canvas& p, const PictureInfo& info, Ycc black, Ycc white) {
  const BottomLayout l = LayOutBottom(p.width, p.height);
  FillRect(p, 0, l.bars_height, p.width, p.height, black);
  const std::string label = "B" + std::to_string(info.board) + " CH" + std::to_string(4 - info.slot % 4);
  std::string number = std::to_string(info.frame_number);
  if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
  DrawText(p, label, l.margin, l.label_y, l.scale, white);
  DrawText(p, number, l.margin, l.number_y, l.scale, white);

  const uint32_t box = l.strip * 2;
  if (p.width > box) {
    const uint32_t travel = p.width - box + 1;
    const uint32_t step = std::max<uint32_t>(2, (p.width / 32) & ~1u);
    const uint32_t x = static_cast<uint32_t>((uint64_t{info.frame_number} * step) % travel) & ~1u;
    FillRect(p, x, p.height - l.strip, x + box, p.height, white);
  }
  if (info.marker_rows) PutMarkerRows(p);
}

}  // namespace

Planes RenderPicture(uint32_t width, uint32_t height, const PictureInfo& info) {
  Planes p;
  p.width = width;
  p.height = height;
  const size_t pixels = size_t{width} * height;
  p.y.resize(pixels);
  p.cb.resize(pixels / 2);
  p.cr.resize(pixels / 2);
  if (pixels == 0) return p;

  std::array<Ycc, 7> bars;
  for (size_t i = 0; i < bars.size(); ++i) bars[i] = AdjustColour(kColourBars[i], info.controls);
  const Ycc black = AdjustColour(kBlack, info.controls);
  const Ycc white = AdjustColour(kWhite, info.controls);

  // One line of bars, copied down the top two thirds.
  const uint32_t cw = width / 2;
  const uint32_t bars_height = BarsHeight(height);
  std::vector<uint8_t> line_y(width), line_cb(cw), line_cr(cw);
  for (uint32_t x = 0; x < width; ++x) line_y[x] = bars[BarOfColumn(x, width)].y;
  for (uint32_t k = 0; k < cw; ++k) {
    line_cb[k] = bars[BarOfColumn(2 * k, width)].cb;
    line_cr[k] = bars[BarOfColumn(2 * k, width)].cr;
  }
  for (uint32_t row = 0; row < bars_height; ++row) {
    std::memcpy(&p.y[size_t{row} * width], line_y.data(), width);
    std::memcpy(&p.cb[size_t{row} * cw], line_cb.data(), cw);
    std::memcpy(&p.cr[size_t{row} * cw], line_cr.data(), cw);
  }
  // The bottom third: two lines of text over a strip for the moving box.
  DrawBottom(Canvas{p.y.data(), p.cb.data(), p.cr.data(), width, height, 0, height}, info, black,
             white);
  return p;
}

bool RedrawFrameNumber(const wire::Mode& mode, const PictureInfo& info, std::span<uint8_t> image) {
  const FrameFormat f = FormatOfMode(mode);
  const size_t pixels = size_t{f.width} * f.height;
  if (pixels == 0) return false;
  Canvas canvas{image.data(), nullptr, nullptr, f.width, f.height, 0, 0};
  if (f.layout == Layout::Planar422 && image.size() == 2 * pixels) {
    canvas.cb = image.data() + pixels;
    canvas.cr = canvas.cb + pixels / 2;
  } else if (f.layout != Layout::Luma || image.size() != pixels) {
    return false;
  }
  // Only the frame number's line and the box's strip change from frame to frame; each band is
  // drawn over as RenderPicture draws the whole bottom third, clipped to its rows.
  const PictureControls& controls = info.controls;
  const Ycc black = AdjustColour(kBlack, controls);
  const Ycc white = AdjustColour(kWhite, controls);
  const BottomLayout l = LayOutBottom(f.width, f.height);
  const uint32_t bands[2][2] = {
      {l.number_y, std::min(f.height, l.number_y + 7 * l.scale)},
      {f.height - l.strip, f.height},
  };
  for (const auto& band : bands) {
    canvas.top = std::max(band[0], l.bars_height);
    canvas.bottom = band[1];
    if (canvas.top < canvas.bottom) DrawBottom(canvas, info, black, white);
  }
  return true;
}

std::vector<uint8_t> EncodeJpeg(const Planes& planes, int quality) {
  // A JFIF image carries full-range samples (luma 0..255, chroma 0..255 around 128), while
  // the picture is drawn at studio levels (16..235, 16..240): the samples are stretched so
  // the image decodes to the same colours as the planar frames of the same picture.
  auto stretch = [](const std::vector<uint8_t>& plane, int low, int span) {
    std::vector<uint8_t> out(plane.size());
    for (size_t i = 0; i < plane.size(); i++) {
      const int centred = low == 16 ? int(plane[i]) - 16 : int(plane[i]) - 128;
      const int scaled = (centred * 255 + (centred >= 0 ? span / 2 : -span / 2)) / span;
      out[i] = uint8_t(std::clamp(low == 16 ? scaled : scaled + 128, 0, 255));
    }
    return out;
  };
  const std::vector<uint8_t> y = stretch(planes.y, 16, 219);
  const std::vector<uint8_t> cb = stretch(planes.cb, 128, 224);
  const std::vector<uint8_t> cr = stretch(planes.cr, 128, 224);
  TjHandle tj(tjInitCompress());
  const unsigned char* src[3] = {y.data(), cb.data(), cr.data()};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompressFromYUVPlanes(tj.h, src, static_cast<int>(planes.width), nullptr,
                              static_cast<int>(planes.height), TJSAMP_422, &jpeg, &size, quality,
                              TJFLAG_ACCURATEDCT) != 0) {
    std::string why = tjGetErrorStr2(tj.h);
    tjFree(jpeg);
    throw std::runtime_error("libjpeg-turbo: " + why);
  }
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  return out;
}

std::vector<uint8_t> FrameImage(const wire::Mode& mode, const PictureInfo& info) {
  const FrameFormat f = FormatOfMode(mode);
  // The marker rows are there to put marker bytes on the wire; a JPEG would only smear them.
  PictureInfo drawn = info;
  if (f.layout == Layout::Jpeg) drawn.marker_rows = false;
  Planes planes = RenderPicture(f.width, f.height, drawn);
  switch (f.layout) {
    case Layout::Luma:
      return std::move(planes.y);
    case Layout::Jpeg: {
      // A JPEG never outgrows the mode's frame packet; should a picture ever compress that
      // badly, the engine gives up quality rather than sending a frame the host refuses.
      const uint32_t room = FrameTransferSize(mode) - wire::kFrameHeaderBytes;
      for (int q = f.jpeg_quality;; q = std::max(1, q - 15)) {
        std::vector<uint8_t> jpeg = EncodeJpeg(planes, q);
        if (jpeg.size() <= room || q == 1) return jpeg;
      }
    }
    case Layout::Planar422:
      break;
  }
  std::vector<uint8_t> image;
  image.reserve(planes.y.size() + planes.cb.size() + planes.cr.size());
  image.insert(image.end(), planes.y.begin(), planes.y.end());
  image.insert(image.end(), planes.cb.begin(), planes.cb.end());
  image.insert(image.end(), planes.cr.begin(), planes.cr.end());
  return image;
}

}  // namespace sim
