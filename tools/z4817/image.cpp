// Frame conversions for the files the tool writes; PNG files through libpng.
#include "image.h"

#include "output.h"

#include <turbojpeg.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace z4817::tool {

namespace {

// Saturates the fixed-point results, so values beyond 0..255 stop at the ends instead of wrapping.
uint8_t Clamp(int value) { return uint8_t(std::clamp(value, 0, 255)); }

// BT.601 studio range to full-range RGB, rounded to nearest.
void YuvToRgb(int y, int cb, int cr, uint8_t* rgb) {
  // The products are fixed point with 16 fractional bits, and adding 32768 before the shift rounds
  // to nearest. Luma 16 gives c = 0, which is black. Luma 235 with chroma 128 gives (219*76533 +
  // 32768) >> 16 = 256, which clamps to 255.
  int c = (y - 16) * 76533;
  int d = cb - 128;
  int e = cr - 128;
  rgb[0] = Clamp((c + 104936 * e + 32768) >> 16);
  rgb[1] = Clamp((c - 25703 * d - 53451 * e + 32768) >> 16);
  rgb[2] = Clamp((c + 132677 * d + 32768) >> 16);
}

}  // namespace

bool ToPlanar(PixelFormat format, uint32_t width, uint32_t height,
              std::span<const uint8_t> data, Planar* out) {
  // n is the pixel count. Grey needs n bytes; the 4:2:2 layouts carry two luma bytes plus one Cb
  // and one Cr byte for every two pixels, so they need 2n.
  const size_t n = size_t(width) * height;
  out->width = width;
  out->height = height;
  out->mono = format == PixelFormat::Y800;
  if (out->mono) {
    if (data.size() < n) return false;
    out->y.assign(data.begin(), data.begin() + n);
    // Clearing the chroma planes lets a reused Planar take the grey shape, with cb and cr empty.
    out->cb.clear();
    out->cr.clear();
    return true;
  }
  if (data.size() < 2 * n) return false;
  out->y.resize(n);
  out->cb.resize(n / 2);
  out->cr.resize(n / 2);
  switch (format) {
    case PixelFormat::UYVY:
    case PixelFormat::YUY2: {
      // Byte positions of Y0, Cb, Y1, Cr within each pixel pair.
      const bool uyvy = format == PixelFormat::UYVY;
      const size_t y0 = uyvy ? 1 : 0, u = uyvy ? 0 : 1, y1 = uyvy ? 3 : 2, v = uyvy ? 2 : 3;
      // Each 4-byte group holds two pixels that share one Cb and one Cr. The order is U Y0 V Y1
      // for UYVY and Y0 U Y1 V for YUY2. At 640x480 that is 153600 groups, or 614400 bytes.
      for (size_t k = 0; k < n / 2; k++) {
        const uint8_t* pair = data.data() + 4 * k;
        out->y[2 * k] = pair[y0];
        out->y[2 * k + 1] = pair[y1];
        out->cb[k] = pair[u];
        out->cr[k] = pair[v];
      }
      return true;
    }
    case PixelFormat::YV16:
      // Y, then Cr, then Cb.
      std::memcpy(out->y.data(), data.data(), n);
      std::memcpy(out->cr.data(), data.data() + n, n / 2);
      std::memcpy(out->cb.data(), data.data() + n + n / 2, n / 2);
      return true;
    // Other formats fail here, after the planes have already been resized.
    default:
      return false;
  }
}

std::vector<uint8_t> TopDownBgr(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                                uint32_t bytes_per_pixel, bool top_down) {
  // line is an unpadded row in bytes. Data shorter than line*height gives an empty vector, which
  // ToRgb treats as failure.
  const size_t line = size_t(width) * bytes_per_pixel;
  std::vector<uint8_t> out(line * height);
  if (data.size() < out.size()) return {};
  for (uint32_t row = 0; row < height; row++) {
    // A bottom-up source is read last row first: at height 480, output row 0 copies source row
    // 479.
    uint32_t from = top_down ? row : height - 1 - row;
    std::memcpy(out.data() + line * row, data.data() + line * from, line);
  }
  return out;
}

bool ToRgb(PixelFormat format, uint32_t width, uint32_t height, bool top_down,
           std::span<const uint8_t> data, Rgb* out, std::string* error) {
  out->width = width;
  out->height = height;
  // The pixels start zeroed, so rows a decode never reaches stay black.
  out->pixels.assign(size_t(width) * height * 3, 0);
  switch (format) {
    case PixelFormat::RGB24:
    case PixelFormat::RGB32: {
      uint32_t bpp = format == PixelFormat::RGB24 ? 3 : 4;
      std::vector<uint8_t> bgr = TopDownBgr(data, width, height, bpp, top_down);
      if (bgr.empty()) {
        *error = "the frame is shorter than its format";
        return false;
      }
      for (size_t i = 0; i < size_t(width) * height; i++) {
        // Each source pixel is B, G, R, plus an unused fourth byte for RGB32, so the bytes are
        // swapped into RGB order.
        out->pixels[3 * i] = bgr[bpp * i + 2];
        out->pixels[3 * i + 1] = bgr[bpp * i + 1];
        out->pixels[3 * i + 2] = bgr[bpp * i];
      }
      return true;
    }
    case PixelFormat::MJPG: {
      tjhandle handle = tjInitDecompress();
      if (handle == nullptr) {
        *error = "cannot start the JPEG decoder";
        return false;
      }
      int jpeg_width = 0, jpeg_height = 0, subsampling = 0, colourspace = 0;
      // The header is read first so that a JPEG whose size differs from the negotiated one is
      // refused before it is decoded into the width*height*3 buffer.
      bool ok = tjDecompressHeader3(handle, data.data(), (unsigned long)data.size(), &jpeg_width,
                                    &jpeg_height, &subsampling, &colourspace) == 0;
      if (ok && (uint32_t(jpeg_width) != width || uint32_t(jpeg_height) != height)) {
        *error = "the JPEG frame is " + std::to_string(jpeg_width) + "x" +
                 std::to_string(jpeg_height) + ", not the negotiated size";
        tjDestroy(handle);
        return false;
      }
      // A pitch of 0 makes turbojpeg use width times three bytes a row. `ok &&` skips the decode
      // when reading the header failed.
      ok = ok && tjDecompress2(handle, data.data(), (unsigned long)data.size(),
                               out->pixels.data(), jpeg_width, 0, jpeg_height, TJPF_RGB,
                               TJFLAG_ACCURATEDCT) == 0;
      if (!ok) *error = std::string("not a readable JPEG frame: ") + tjGetErrorStr2(handle);
      tjDestroy(handle);
      return ok;
    }
    default: {
      Planar planar;
      if (!ToPlanar(format, width, height, data, &planar)) {
        *error = "the frame is shorter than its format";
        return false;
      }
      for (size_t i = 0; i < size_t(width) * height; i++) {
        uint8_t* rgb = &out->pixels[3 * i];
        if (planar.mono) {
          // Neutral chroma of 128 makes each pixel grey, with R, G and B equal.
          YuvToRgb(planar.y[i], 128, 128, rgb);
        } else {
          // Two neighbouring pixels share one Cb and one Cr sample, hence i/2.
          YuvToRgb(planar.y[i], planar.cb[i / 2], planar.cr[i / 2], rgb);
        }
      }
      return true;
    }
  }
}

// Every cell takes the largest frame's size. With no frames, or only empty ones, cells fall back
// to 320x240.
Rgb ContactSheet(const std::vector<Rgb>& frames, uint32_t columns) {
  constexpr uint32_t kGap = 4;
  uint32_t cell_width = 0, cell_height = 0;
  for (const Rgb& frame : frames) {
    cell_width = std::max(cell_width, frame.width);
    cell_height = std::max(cell_height, frame.height);
  }
  if (cell_width == 0) cell_width = 320, cell_height = 240;
  columns = std::max<uint32_t>(1, columns);
  // Rows round up: 5 frames in 2 columns need 3 rows. Two 640-wide columns make a sheet 2*640 +
  // 3*4 = 1292 wide.
  uint32_t rows = uint32_t((frames.size() + columns - 1) / columns);
  Rgb sheet;
  sheet.width = columns * cell_width + (columns + 1) * kGap;
  sheet.height = rows * cell_height + (rows + 1) * kGap;
  // The fill of 64 is the grey left in the gaps and margins; the cell areas are overwritten below.
  sheet.pixels.assign(size_t(sheet.width) * sheet.height * 3, 64);
  for (size_t i = 0; i < frames.size(); i++) {
    uint32_t x0 = kGap + uint32_t(i % columns) * (cell_width + kGap);
    uint32_t y0 = kGap + uint32_t(i / columns) * (cell_height + kGap);
    for (uint32_t y = 0; y < cell_height; y++) {
      uint8_t* row = &sheet.pixels[(size_t(y0 + y) * sheet.width + x0) * 3];
      const Rgb& frame = frames[i];
      if (y < frame.height) {
        std::memcpy(row, &frame.pixels[size_t(y) * frame.width * 3], size_t(frame.width) * 3);
        // The parts of a cell to the right of a narrower frame, or below a shorter one, are set to
        // black.
        std::memset(row + size_t(frame.width) * 3, 0, size_t(cell_width - frame.width) * 3);
      } else {
        std::memset(row, 0, size_t(cell_width) * 3);
      }
    }
  }
  return sheet;
}

bool WritePng(const std::filesystem::path& path, uint32_t width, uint32_t height,
              uint32_t channels, std::span<const uint8_t> pixels, bool replace,
              std::string* error) {
  const size_t line = size_t(width) * channels;
  // Zero sizes, or fewer pixels than width*height*channels, are refused before libpng is called.
  if (pixels.size() < line * height || width == 0 || height == 0) {
    *error = "no picture to write";
    return false;
  }
  // libpng encodes into memory; the file is then written whole or not at all.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  png_alloc_size_t bytes = 0;
  // With a null buffer, libpng only reports the encoded size. The second call fills a buffer of
  // that size, and resize trims it to the byte count that call reports.
  if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), png_int_32(line),
                                 nullptr)) {
    *error = std::string("libpng could not encode the picture: ") + image.message;
    return false;
  }
  std::vector<uint8_t> file(bytes);
  if (!png_image_write_to_memory(&image, file.data(), &bytes, 0, pixels.data(), png_int_32(line),
                                 nullptr)) {
    *error = std::string("libpng could not encode the picture: ") + image.message;
    return false;
  }
  file.resize(bytes);
  // The encoded bytes go to WriteWholeFile together with `replace`.
  return WriteWholeFile(path, file, replace, error);
}

}  // namespace z4817::tool
