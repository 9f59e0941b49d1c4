// Frames as the tool handles them: a client buffer of a negotiated format turned into planar
// 4:2:2 (for Y4M), grey (Y800) or top-down RGB (for PNG), and PNG files themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "formats.h"

namespace z4817::tool {

// Planar 4:2:2 (Y w x h, Cb and Cr w/2 x h each), or grey when `mono` (cb, cr empty).
struct Planar {
  uint32_t width = 0;
  uint32_t height = 0;
  bool mono = false;
  std::vector<uint8_t> y, cb, cr;
};

// Top-down 8-bit RGB, three bytes a pixel.
struct Rgb {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// A YUV client frame (UYVY, YUY2, YV16, Y800) as planes. False when the data is short.
bool ToPlanar(PixelFormat format, uint32_t width, uint32_t height,
              std::span<const uint8_t> data, Planar* out);
// Any client frame as RGB: YUV through BT.601 studio range, RGB24/RGB32 from bottom-up (or
// top-down when `top_down`) BGR, MJPG decoded. False with `error` set when it cannot be read.
bool ToRgb(PixelFormat format, uint32_t width, uint32_t height, bool top_down,
           std::span<const uint8_t> data, Rgb* out, std::string* error);
// The frame's RGB pixels, top-down, in the layout a raw ffmpeg input expects (bgr24 / bgr0).
std::vector<uint8_t> TopDownBgr(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                                uint32_t bytes_per_pixel, bool top_down);

// Several frames side by side: `columns` cells a row, each as large as the largest frame,
// black where a frame is missing (empty Rgb), with a 4-pixel grey gap between cells.
Rgb ContactSheet(const std::vector<Rgb>& frames, uint32_t columns);

// Writes an 8-bit RGB (3 channels) or grey (1 channel) PNG, whole or not at all; an existing
// file only when `replace`. False with `error` set on failure.
bool WritePng(const std::filesystem::path& path, uint32_t width, uint32_t height,
              uint32_t channels, std::span<const uint8_t> pixels, bool replace,
              std::string* error);

}  // namespace z4817::tool
