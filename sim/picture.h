// The picture the board's capture engine produces, and the frame images built from it.
//
// The top two thirds show the seven 75% colour bars, left to right white, yellow, cyan,
// green, magenta, red, blue, in BT.601 studio range; column x belongs to bar 7x / w (integer
// division), so the bars are as equal as the width allows. The bottom third is black with,
// drawn large in white, the label "B<board> CH<n>" (n = 4 - slot: the connector labels 1..4
// are slots 3..0) over the frame number (at least six digits), and a white box in its bottom
// strip that moves right with every frame. Chroma sample k of a line (4:2:2) takes the colour
// of pixel 2k.
//
// Every colour passes through the slot's picture controls (AdjustColour); at the defaults
// (brightness 0, contrast 92, saturation 128, hue 0) they come out unchanged, so the bars
// have exactly the values of kColourBars.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "wire.h"

namespace sim {

struct Ycc {
  uint8_t y;
  uint8_t cb;
  uint8_t cr;
  bool operator==(const Ycc&) const = default;
};

// 75% colour bars (100/0/75/0), BT.601 studio range, left to right.
inline constexpr std::array<Ycc, 7> kColourBars = {{
    {180, 128, 128},  // white
    {162, 44, 142},   // yellow
    {131, 156, 44},   // cyan
    {112, 72, 58},    // green
    {84, 184, 198},   // magenta
    {65, 100, 212},   // red
    {35, 212, 114},   // blue
}};
inline constexpr Ycc kBlack = {16, 128, 128};
inline constexpr Ycc kWhite = {235, 128, 128};  // text and the moving box

struct PictureControls {
  int32_t bright = 0;        // -127..127
  uint32_t contrast = 92;    // 0..255
  uint32_t saturation = 128; // 0..255
  int32_t hue = 0;           // -64..64
};
PictureControls ControlsOfMode(const wire::Mode& mode);

// The picture controls applied to one colour. Values outside the documented ranges are
// clamped to them first.
//   Y'  = clamp(16 + round((Y - 16) * contrast / 92) + bright, 16, 235), rounding halves up
//   a   = hue * 90 / 64 degrees;  s = saturation / 128
//   Cb' = clamp(128 + round(s * ((Cb-128) cos a - (Cr-128) sin a)), 16, 240)
//   Cr' = clamp(128 + round(s * ((Cb-128) sin a + (Cr-128) cos a)), 16, 240)
//   (round: halves away from zero)
Ycc AdjustColour(Ycc colour, const PictureControls& controls);

enum class Layout { Planar422, Luma, Jpeg };

struct FrameFormat {
  uint32_t width;
  uint32_t height;
  Layout layout;
  int jpeg_quality;  // Jpeg only: bits 8..15 of the colour code; 0 or above 100 means 75
};
// Sizes by standard and scale: NTSC 640x480 (scale 1, 4), 640x240 (2), 320x240 (3); PAL
// 704x576, 704x288, 352x288; any other combination 640x240.
FrameFormat FormatOfMode(const wire::Mode& mode);
// Largest frame packet of the mode: the planar (or luma) image plus the 512-byte header,
// rounded up to whole 16 KiB blocks.
uint32_t FrameTransferSize(const wire::Mode& mode);
// One frame every fdec frames of the standard: NTSC 30000/1001, PAL 25 frames a second.
// Time of the n-th frame after a start at time 0, in 100 ns units.
int64_t FrameTime(const wire::Mode& mode, uint64_t n);

// Geometry of the picture, for whoever checks pixels.
inline uint32_t BarsHeight(uint32_t height) { return height * 2 / 3; }
inline uint32_t BarOfColumn(uint32_t x, uint32_t width) { return x * 7 / width; }

struct PictureInfo {
  uint32_t board = 0;
  uint32_t slot = 0;
  uint32_t frame_number = 0;
  PictureControls controls;
  bool marker_rows = true;  // luma rows spelling the stream markers (see FrameImage)
};

// Planar 4:2:2: Y is width x height, Cb and Cr are width/2 x height each.
struct Planes {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> y;
  std::vector<uint8_t> cb;
  std::vector<uint8_t> cr;
};
Planes RenderPicture(uint32_t width, uint32_t height, const PictureInfo& info);

// A baseline 4:2:2 JPEG of the planes (libjpeg-turbo).
std::vector<uint8_t> EncodeJpeg(const Planes& planes, int quality);

// The image bytes of one frame as the board sends them after the frame header: Y, Cb and Cr
// planes one after the other; the Y plane alone; or the JPEG file.
//
// Real luma between 16 and 235 can spell either stream marker anywhere, so with
// `marker_rows` the picture (RenderPicture) carries such rows in its bottom third: its first
// row holds the frame marker's bytes (4A DA 17 48) repeated over its left half and the
// response marker's (AC AC 17 48) over its right half; and every row of the bottom third in
// which a 16 KiB block of the frame packet begins is filled with one marker's bytes (the
// frame marker for the first such row, then alternately), so that in the planar and luma
// layouts that block starts with a marker although it continues the frame. Rows start 4-byte
// aligned in the packet, so the marker words sit on every 4-byte boundary of their row. JPEG
// frames are encoded from the picture without these rows (compression would only smear them;
// compressed data holds marker bytes where it happens to).
inline constexpr uint8_t kFrameMarkerBytes[4] = {0x4A, 0xDA, 0x17, 0x48};
inline constexpr uint8_t kResponseMarkerBytes[4] = {0xAC, 0xAC, 0x17, 0x48};
std::vector<uint8_t> FrameImage(const wire::Mode& mode, const PictureInfo& info);

// Turns the planar or luma image that FrameImage made for `mode` and an `info` that differs
// from this one in the frame number only into FrameImage(mode, info), byte for byte, by
// drawing over the rows that depend on the frame number (its line of digits and the moving
// box's strip). False, with the image untouched, for a JPEG mode or an image of another size.
bool RedrawFrameNumber(const wire::Mode& mode, const PictureInfo& info, std::span<uint8_t> image);

}  // namespace sim
