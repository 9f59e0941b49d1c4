// The capture firmware image, f4817usb.bin, as the board's boot firmware recognises it.
//
// Layout (little-endian words):
//   0   8 bytes  signature "F4817USB"
//   8   u32      image format, 1
//   12  u32      firmware version (what request 0x30 reports once the image runs)
//   16  u32      body length L, at most kMaxBodyBytes
//   20  u32      CRC-32 of the body (IEEE 802.3, as zlib's crc32)
//   24  u32      CRC-32 of header bytes 0..23
//   28  u32      zero
//   32  L bytes  body (code for the capture CPU; opaque to everyone else)
// The transfer that carries the image may be longer: whatever follows the body (the host's
// padding to a multiple of 512 bytes) is ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace sim::firmware {

inline constexpr char kFileName[] = "f4817usb.bin";
inline constexpr uint32_t kHeaderBytes = 32;
inline constexpr uint32_t kFormat = 1;
inline constexpr uint32_t kMaxBodyBytes = 16384 - kHeaderBytes;  // the capture CPU's program RAM
inline constexpr uint32_t kDefaultBodyBytes = 14000;
inline constexpr uint16_t kDefaultVersion = 0x0207;

struct ImageInfo {
  uint16_t version;
  uint32_t body_bytes;
};

uint32_t Crc32(std::span<const uint8_t> bytes);

// A valid image with a deterministic body of `body_bytes` bytes.
std::vector<uint8_t> MakeImage(uint16_t version = kDefaultVersion,
                               uint32_t body_bytes = kDefaultBodyBytes);

// What the boot firmware makes of a bulk-out transfer: the image it carries, or nothing.
std::optional<ImageInfo> Recognise(std::span<const uint8_t> transfer);

// Writes a default image to `file` unless a file already exists there (parent folders are
// created). Returns true when it wrote one. Throws std::filesystem::filesystem_error on failure.
bool InstallImage(const std::filesystem::path& file);

}  // namespace sim::firmware
