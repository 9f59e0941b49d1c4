/*
 * Builds, checks and installs the capture firmware image whose layout the header describes, with
 * all three sharing a CRC-32 lookup table built at compile time. MakeImage fills a zeroed buffer
 * with the header words and a xorshift body, then seals it with two CRCs. Recognise runs the
 * matching checks against an incoming transfer and reports version and body length. InstallImage
 * writes MakeImage's default image to disk.
 */
#include "firmware.h"

#include <array>
#include <cstring>
#include <fstream>

namespace sim::firmware {
namespace {

constexpr std::array<uint8_t, 8> kSignature = {'F', '4', '8', '1', '7', 'U', 'S', 'B'};

// Each entry is byte n run through eight shift-and-xor rounds of the reflected standard CRC-32
// polynomial.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Reads a little-endian word; the caller must keep at + 3 inside the span.
uint32_t Word(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}
void PutWord(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  // With the initial and final inversion this matches zlib's crc32, so empty input yields 0.
  for (uint8_t byte : bytes) c = kCrcTable[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> MakeImage(uint16_t version, uint32_t body_bytes) {
  // Oversized requests are clamped rather than refused, so the image always fits the length check
  // in Recognise.
  if (body_bytes > kMaxBodyBytes) body_bytes = kMaxBodyBytes;
  std::vector<uint8_t> image(kHeaderBytes + body_bytes, 0);
  std::memcpy(image.data(), kSignature.data(), kSignature.size());
  PutWord(image, 8, kFormat);
  PutWord(image, 12, version);
  PutWord(image, 16, body_bytes);
  // The body only has to be stable from build to build; a xorshift stream keeps it so
  // without carrying a blob around.
  uint32_t x = 0x48170000u ^ version;
  for (uint32_t i = 0; i < body_bytes; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image[kHeaderBytes + i] = static_cast<uint8_t>(x);
  }
  // The body CRC must be stored first, because the header CRC at offset 24 covers bytes 0..23,
  // which include it.
  PutWord(image, 20, Crc32(std::span(image).subspan(kHeaderBytes)));
  PutWord(image, 24, Crc32(std::span(image).first(24)));
  return image;
}

std::optional<ImageInfo> Recognise(std::span<const uint8_t> transfer) {
  if (transfer.size() < kHeaderBytes) return std::nullopt;
  if (std::memcmp(transfer.data(), kSignature.data(), kSignature.size()) != 0) return std::nullopt;
  // The header CRC is checked before any header field is trusted.
  if (Word(transfer, 24) != Crc32(transfer.first(24))) return std::nullopt;
  if (Word(transfer, 8) != kFormat || Word(transfer, 28) != 0) return std::nullopt;
  const uint32_t version = Word(transfer, 12);
  const uint32_t body = Word(transfer, 16);
  // The version must fit the uint16_t that ImageInfo holds.
  if (version > 0xFFFF || body > kMaxBodyBytes) return std::nullopt;
  // The size is already at least kHeaderBytes, so this cannot wrap; bytes past the body are
  // allowed.
  if (transfer.size() - kHeaderBytes < body) return std::nullopt;
  if (Word(transfer, 20) != Crc32(transfer.subspan(kHeaderBytes, body))) return std::nullopt;
  return ImageInfo{static_cast<uint16_t>(version), body};
}

bool InstallImage(const std::filesystem::path& file) {
  // An existing file is kept as is, even if it is not a valid image.
  if (std::filesystem::exists(file)) return false;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  const std::vector<uint8_t> image = MakeImage();
  // Written under a temporary name and renamed, so that a reader never sees half an image.
  std::filesystem::path partial = file;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
      throw std::filesystem::filesystem_error(
          "cannot write the firmware image", partial,
          std::make_error_code(std::errc::io_error));
    }
  }
  std::filesystem::rename(partial, file);
  return true;
}

}  // namespace sim::firmware
