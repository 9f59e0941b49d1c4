// The mosaic: the four inputs of a board as one moving picture, 2x2 (channel 1 top left,
// 2 top right, 3 bottom left, 4 bottom right), each cell labelled with its channel. It is
// kept as planar 4:2:2 in BT.601 studio range and handed to the writers as YV16 frames, so it
// goes to Y4M or Matroska like any capture.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats.h"

namespace z4817::tool {

class Mosaic {
 public:
  static constexpr uint32_t kCells = 4;

  // Cells of `cell_width` x `cell_height` (even numbers), all black with their labels.
  Mosaic(uint32_t cell_width, uint32_t cell_height);

  uint32_t Width() const { return 2 * cell_width_; }
  uint32_t Height() const { return 2 * cell_height_; }

  // Puts a frame of channel `channel` (0..3), as its pin delivered it, into the channel's
  // cell: top left there, black where it is smaller than the cell. False with `error` when
  // the frame cannot be read.
  bool Place(uint32_t channel, PixelFormat format, uint32_t width, uint32_t height,
             bool top_down, std::span<const uint8_t> frame, std::string* error);

  // The whole picture as one YV16 frame (Y, then Cr, then Cb), each cell's label over it.
  std::vector<uint8_t> Frame() const;

 private:
  void Label(uint32_t channel, std::vector<uint8_t>* y, std::vector<uint8_t>* cb,
             std::vector<uint8_t>* cr) const;

  uint32_t cell_width_;
  uint32_t cell_height_;
  std::vector<uint8_t> y_, cb_, cr_;  // Width() x Height(), and Width() / 2 x Height()
};

}  // namespace z4817::tool
