// Pixel formats and rates as the tool names them.
#include "formats.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace z4817::tool {

namespace {

// Packs four characters with the first in the lowest byte, the order biCompression holds a FOURCC
// in; because it is constexpr, FormatOfBitmap can use it in case labels.
constexpr uint32_t FourCc(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
         uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

// Compares by uppercasing each byte. The cast to unsigned char keeps bytes above 127 out of
// toupper's undefined negative range.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The copy gives strtod a terminated string, which a string_view need not be. Empty text, trailing
// characters ("30fps"), infinities and NaN all give nothing, though strtod still skips leading
// whitespace.
std::optional<double> Number(std::string_view text) {
  std::string copy(text);
  if (copy.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

const char* FormatName(PixelFormat format) {
  switch (format) {
    case PixelFormat::UYVY: return "UYVY";
    case PixelFormat::YUY2: return "YUY2";
    case PixelFormat::YV16: return "YV16";
    case PixelFormat::Y800: return "Y800";
    case PixelFormat::MJPG: return "MJPG";
    case PixelFormat::RGB24: return "RGB24";
    case PixelFormat::RGB32: return "RGB32";
  }
  return "?";
}

// Canonical names are tried before aliases, all without regard to case, so "yuy2", "Yuyv" and
// "YUYV422" each give YUY2.
std::optional<PixelFormat> ParseFormat(std::string_view text) {
  for (PixelFormat format : kAllFormats) {
    if (SameText(text, FormatName(format))) return format;
  }
  if (SameText(text, "GREY") || SameText(text, "GRAY")) return PixelFormat::Y800;
  if (SameText(text, "BGR24") || SameText(text, "RGB3")) return PixelFormat::RGB24;
  if (SameText(text, "BGR32") || SameText(text, "RGB4")) return PixelFormat::RGB32;
  if (SameText(text, "YUYV")) return PixelFormat::YUY2;
  if (SameText(text, "MJPEG")) return PixelFormat::MJPG;
  // ffmpeg's names of the same layouts (-pixel_format), so its habits work here too.
  if (SameText(text, "uyvy422")) return PixelFormat::UYVY;
  if (SameText(text, "yuyv422")) return PixelFormat::YUY2;
  if (SameText(text, "yuv422p")) return PixelFormat::YV16;
  if (SameText(text, "gray8")) return PixelFormat::Y800;
  if (SameText(text, "bgr0") || SameText(text, "bgra")) return PixelFormat::RGB32;
  return std::nullopt;
}

// Uncompressed RGB is accepted only at 24 or 32 bits a pixel; any other bit count, and any FOURCC
// not listed, gives nothing.
std::optional<PixelFormat> FormatOfBitmap(const KS_BITMAPINFOHEADER& bitmap) {
  switch (bitmap.biCompression) {
    case FourCc("UYVY"): return PixelFormat::UYVY;
    case FourCc("YUY2"): return PixelFormat::YUY2;
    case FourCc("YV16"): return PixelFormat::YV16;
    case FourCc("Y800"): return PixelFormat::Y800;
    case FourCc("MJPG"): return PixelFormat::MJPG;
    case KS_BI_RGB:
      if (bitmap.biBitCount == 24) return PixelFormat::RGB24;
      if (bitmap.biBitCount == 32) return PixelFormat::RGB32;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The PAL intervals are 1e7 divided by the rate: 25 gives 400000 and 25/3 gives 1200000.
std::vector<Rate> RatesOf(bool pal) {
  // The intervals the board's frame decimation produces: one frame in 1, 2, 3 or 5.
  if (pal) {
    return {{25, 1, 400000}, {25, 2, 800000}, {25, 3, 1200000}, {5, 1, 2000000}};
  }
  return {{30000, 1001, 333667}, {15000, 1001, 666667}, {10000, 1001, 1000000},
          {6000, 1001, 1666667}};
}

// The text becomes a frame interval in 100 ns units in one of three ways: "a/b" as 1e7*b/a,
// "<n>ms" as n*1e4, or a bare number. The first rate of the standard within 2% of that interval is
// returned. For example, "40ms" under PAL gives 400000, which is exactly 25.
std::optional<Rate> ParseRate(std::string_view text, bool pal) {
  std::vector<Rate> rates = RatesOf(pal);
  std::optional<double> interval;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::optional<double> num = Number(text.substr(0, slash));
    std::optional<double> den = Number(text.substr(slash + 1));
    // Zero or negative parts are refused before either can be divided by.
    if (!num || !den || *num <= 0 || *den <= 0) return std::nullopt;
    interval = 1e7 * *den / *num;
  } else if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
    std::optional<double> ms = Number(text.substr(0, text.size() - 2));
    if (!ms || *ms <= 0) return std::nullopt;
    interval = *ms * 1e4;
  } else {
    std::optional<double> value = Number(text);
    // The cutoff is 1000: "30" becomes 1e7/30 = 333333, while "400000" is taken as the interval
    // itself.
    if (!value || *value <= 0) return std::nullopt;
    // Rates are small numbers; a large one is a frame interval in 100 ns units.
    interval = *value >= 1000 ? *value : 1e7 / *value;
  }
  // A rate matches when it is within 2% of the board's: 30 is NTSC's 29.97, 8.33 is 25/3.
  for (const Rate& rate : rates) {
    // For "30" under NTSC, |333333 - 333667| = 334, which is well inside 2% of 333667 (6673), so
    // 30000/1001 is returned.
    if (std::fabs(*interval - double(rate.interval)) <= 0.02 * double(rate.interval)) {
      return rate;
    }
  }
  return std::nullopt;
}

// For 30000/1001, the rate 29.97003 times 1000 is 29970.03, which rounds to 29970 and so gives
// 29.97.
double Fps(const Rate& rate) {
  // Three decimals, as the rates are written everywhere else (29.97, 8.333).
  return std::round(double(rate.numerator) / double(rate.denominator) * 1000) / 1000;
}

// Prints three decimals, then drops trailing zeros and a bare point: 25 prints as "25.000" and
// ends as "25", and 30000/1001 prints as "29.970" and ends as "29.97".
std::string RateText(const Rate& rate) {
  char text[32];
  double fps = double(rate.numerator) / double(rate.denominator);
  std::snprintf(text, sizeof(text), "%.3f", fps);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

std::optional<RangeInfo> ReadRange(size_t index, std::span<const uint8_t> range) {
  // A shorter span gives nothing, so the memcpy never reads past the range.
  if (range.size() < sizeof(KS_DATARANGE_VIDEO)) return std::nullopt;
  KS_DATARANGE_VIDEO video;
  // Copying into a local avoids reading the struct in place from a byte buffer that may not be
  // aligned for it.
  std::memcpy(&video, range.data(), sizeof(video));
  if (!IsEqualGUID(video.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
    return std::nullopt;
  }
  std::optional<PixelFormat> format = FormatOfBitmap(video.VideoInfoHeader.bmiHeader);
  if (!format) return std::nullopt;
  RangeInfo info;
  info.index = index;
  info.format = *format;
  info.width = uint32_t(video.VideoInfoHeader.bmiHeader.biWidth);
  // Under the usual bitmap convention a negative biHeight marks a top-down image, so its magnitude
  // is the line count.
  info.height = uint32_t(std::abs(video.VideoInfoHeader.bmiHeader.biHeight));
  info.pal = (video.ConfigCaps.VideoStandard & KS_AnalogVideo_PAL_Mask) != 0;
  info.min_interval = video.ConfigCaps.MinFrameInterval;
  info.max_interval = video.ConfigCaps.MaxFrameInterval;
  info.image_bytes = video.VideoInfoHeader.bmiHeader.biSizeImage;
  // The whole span is kept, including any bytes after the KS_DATARANGE_VIDEO.
  info.bytes.assign(range.begin(), range.end());
  return info;
}

// Gives 4H:3W reduced by their gcd: 704x576 gives 2304:2112, whose gcd is 192, so 12:11. The gcd
// is zero only when both sizes are zero, and that case returns 1:1 instead of dividing.
PixelAspect PixelAspectOf(uint32_t width, uint32_t height) {
  const uint64_t across = 4ull * height, down = 3ull * width;
  const uint64_t divisor = std::gcd(across, down);
  if (divisor == 0) return {1, 1};
  return {uint32_t(across / divisor), uint32_t(down / divisor)};
}

}  // namespace z4817::tool
