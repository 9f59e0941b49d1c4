// The pixel formats, sizes and frame rates the board's channels offer, as the tool names them,
// and how a channel's data ranges are read into that form.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace z4817::tool {

enum class PixelFormat { UYVY, YUY2, YV16, Y800, MJPG, RGB24, RGB32 };

inline constexpr PixelFormat kAllFormats[] = {PixelFormat::UYVY, PixelFormat::YUY2,
                                              PixelFormat::YV16, PixelFormat::Y800,
                                              PixelFormat::MJPG, PixelFormat::RGB24,
                                              PixelFormat::RGB32};

const char* FormatName(PixelFormat format);
// Case-insensitive; "RGB24" also as "BGR24"/"RGB3", "Y800" also as "GREY"/"GRAY".
std::optional<PixelFormat> ParseFormat(std::string_view text);
// biCompression / biBitCount of a range's bitmap header.
std::optional<PixelFormat> FormatOfBitmap(const KS_BITMAPINFOHEADER& bitmap);

// Frame intervals in 100 ns units.
struct Rate {
  uint32_t numerator;    // frames per second = numerator / denominator
  uint32_t denominator;
  int64_t interval;      // what the client asks the pin for
};

// One frame in 1, 2, 3 or 5 of the standard's full rate (NTSC 30000/1001, PAL 25).
std::vector<Rate> RatesOf(bool pal);
// "30", "29.97", "15", "12.5", "8.33", "30000/1001" or an interval with a unit ("400000" in
// 100 ns units when given as "@400000", "40ms"): the matching rate of the standard, or nothing.
std::optional<Rate> ParseRate(std::string_view text, bool pal);
// Frames a second as a number for --json, to three decimals.
double Fps(const Rate& rate);
std::string RateText(const Rate& rate);  // "29.97" / "25" / "8.333"

// The shape of one pixel, as a ratio width:height in lowest terms. Every size shows the whole
// 4:3 picture of its standard, so the pixel aspect is what makes W x H fill 4:3: 1:1 at
// 640x480, 1:2 for the half-height 640x240, 12:11 at PAL's 704x576, 6:11 at 704x288.
struct PixelAspect {
  uint32_t width;
  uint32_t height;
};
PixelAspect PixelAspectOf(uint32_t width, uint32_t height);

struct RangeInfo {
  size_t index;           // position in the pin's range list
  PixelFormat format;
  uint32_t width;
  uint32_t height;
  bool pal;               // VideoStandard is a PAL one
  int64_t min_interval;
  int64_t max_interval;
  uint32_t image_bytes;   // biSizeImage
  std::vector<uint8_t> bytes;  // the range as the pin reports it
};

// Reads what a KS_DATARANGE_VIDEO says; nothing for a range of another kind.
std::optional<RangeInfo> ReadRange(size_t index, std::span<const uint8_t> range);

}  // namespace z4817::tool
