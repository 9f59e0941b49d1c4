// The board's own view of the wire: what the capture firmware accepts on its bulk-out
// endpoint, what it sends on its bulk-in endpoint, and the vendor requests its boot firmware
// serves on the default pipe. The driver has its own definitions of all of this; the two
// sides are deliberately written apart so that a misreading on either side fails a test
// instead of being agreed on silently.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace sim::wire {

// ---- USB identity --------------------------------------------------------------------------

// pid.codes' vendor id with its test product id, meant for private and test devices: the
// simulated board claims no real product's identity.
inline constexpr uint16_t kVendorId = 0x1209;
inline constexpr uint16_t kProductId = 0x0001;
inline constexpr uint16_t kDeviceRelease = 0x0100;  // bcdDevice 1.00

inline constexpr uint8_t kEndpointOut = 0x02;  // pipe 0: firmware image and command blocks
inline constexpr uint8_t kEndpointIn = 0x86;   // pipe 1: frame and response packets
inline constexpr uint16_t kHighSpeedPacket = 512;
inline constexpr uint16_t kFullSpeedPacket = 64;
inline constexpr uint8_t kConfigurationValue = 1;
// The capture image travels as whole packets of this size, the host padding its end.
inline constexpr uint32_t kImagePacket = 512;

// ---- Vendor requests on the default pipe ---------------------------------------------------

inline constexpr uint8_t kVendorOut = 0x40;  // bmRequestType: vendor, device, host to device
inline constexpr uint8_t kVendorIn = 0xC0;   // bmRequestType: vendor, device, device to host

// wValue 0: clears both bulk endpoints' halt conditions and empties the stream FIFO (the rest
// of the packet in flight is lost). Needs a running CPU.
inline constexpr uint8_t REQ_REARM_ENDPOINTS = 0x10;
// wValue 1 holds the CPU in reset (the capture firmware is lost, acquisition stops, the
// stream FIFO is emptied); wValue 0 releases it into the boot firmware. Served by the USB
// core, so it works while the CPU is held.
inline constexpr uint8_t REQ_CPU_RESET = 0x40;
// wValue 0: restarts the boot firmware (releasing the CPU if it is held); whatever capture
// firmware ran is gone and the board waits for a new image. Served by the USB core.
inline constexpr uint8_t REQ_REBOOT = 0x50;
inline constexpr uint8_t REQ_EEPROM_READ = 0x22;   // wValue 0x51, wIndex address, 1..16 bytes
inline constexpr uint8_t REQ_EEPROM_WRITE = 0x23;  // wValue = wIndex = 0x51, addr hi, lo, 1..8 bytes
inline constexpr uint8_t REQ_FIRMWARE_VERSION = 0x30;  // 2 bytes, low byte first

inline constexpr uint16_t kEepromBusAddress = 0x51;
inline constexpr uint32_t kEepromBytes = 8192;
inline constexpr uint32_t kEepromReadMax = 16;
inline constexpr uint32_t kEepromWriteMax = 8;
inline constexpr uint32_t kEepromPageBytes = 32;  // a page write wraps inside its 32-byte page
inline constexpr uint32_t kSerialRecordAddress = 0x1FF0;
inline constexpr std::array<uint8_t, 4> kSerialSignature = {0xAA, 0xBB, 0xCC, 0xDD};
inline constexpr uint32_t kSerialOffset = 12;  // big-endian serial number inside the record

// ---- Command blocks on pipe 0 --------------------------------------------------------------

inline constexpr uint32_t kCommandBytes = 512;
inline constexpr uint32_t kCommandMagic = 0x4817C0DE;
inline constexpr uint32_t CMD_SET_MODE = 0xC4817010;
inline constexpr uint32_t CMD_START = 0xC4817020;
inline constexpr uint32_t CMD_STOP = 0xC4817030;
inline constexpr uint32_t CMD_GET_STATUS = 0xC4817040;
inline constexpr uint32_t kCommandMagicOffset = 0;
inline constexpr uint32_t kCommandSlotOffset = 4;
inline constexpr uint32_t kCommandCodeOffset = 8;
inline constexpr uint32_t kCommandPayloadOffset = 12;
inline constexpr uint32_t kSlots = 4;

// The channel mode as the set-mode payload carries it: eleven little-endian words.
struct Mode {
  uint32_t format = 1;  // 1 NTSC, 2 PAL
  uint32_t scale = 1;   // 1 and 4 full frame, 2 full width half height, 3 half width half height
  uint32_t color = 3;   // low byte 4: luma only; low byte 5: JPEG, quality in bits 8..15
  uint32_t fdec = 1;    // one frame in fdec is captured (0 counts as 1)
  int32_t bright = 0;
  uint32_t contrast = 92;
  uint32_t saturation = 128;
  int32_t hue = 0;
  uint32_t reset_first_buffer = 0;
  uint32_t block_size = 4096;
  uint32_t restart = 0;
  bool operator==(const Mode&) const = default;
};
static_assert(sizeof(Mode) == 44);
inline constexpr uint32_t kSetModeEnd = kCommandPayloadOffset + sizeof(Mode);  // 56

// ---- The stream on pipe 1 ------------------------------------------------------------------

inline constexpr uint32_t kBlockBytes = 16384;
inline constexpr uint32_t kFrameHeaderBytes = 512;
inline constexpr uint32_t kFrameMarker = 0x4817DA4A;
inline constexpr uint32_t kResponseMarker = 0x4817ACAC;

// Frame header fields (byte offsets). The driver reads marker, slot, size and image bytes;
// the rest is the board's own bookkeeping, handy for tests and for a person with a dump.
inline constexpr uint32_t kHeaderMarker = 0;
inline constexpr uint32_t kHeaderSlot = 4;
inline constexpr uint32_t kHeaderFrameNumber = 8;   // captured frames of the slot since CMD_START, from 1
inline constexpr uint32_t kHeaderSize = 12;         // whole packet with header, whole blocks
inline constexpr uint32_t kHeaderImageBytes = 16;   // bytes of image after the header (JPEG length)
inline constexpr uint32_t kHeaderColor = 20;        // the mode's colour code
inline constexpr uint32_t kHeaderWidth = 24;
inline constexpr uint32_t kHeaderHeight = 28;
inline constexpr uint32_t kHeaderCaptureTime = 32;  // u64, platform clock (100 ns) at capture

inline constexpr uint32_t RESP_MODE_ACK = 0x01;
inline constexpr uint32_t RESP_FW_READY = 0x10;
inline constexpr uint32_t RESP_VIDEO_STATUS = 0x20;
inline constexpr uint32_t kResponseMarkerOffset = 0;
inline constexpr uint32_t kResponseSlot = 4;
inline constexpr uint32_t kResponseKind = 8;
inline constexpr uint32_t kResponseStatus = 12;
inline constexpr uint32_t kResponseAux = 16;

// Video status word of RESP_VIDEO_STATUS.
inline constexpr uint32_t kStatusSignal = 1u << 0;     // an input signal is present
inline constexpr uint32_t kStatusAcquiring = 1u << 1;  // the slot is sending frames
inline constexpr uint32_t kStatus50Hz = 1u << 4;       // the slot's standard is PAL
inline constexpr uint32_t kStatusFrameShift = 16;      // bits 16..31: captured frames, modulo 2^16

// ---- Little-endian access ------------------------------------------------------------------

inline uint32_t Get32(std::span<const uint8_t> bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}
inline void Put32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 2] = static_cast<uint8_t>(value >> 16);
  bytes[offset + 3] = static_cast<uint8_t>(value >> 24);
}
inline void Put64(std::span<uint8_t> bytes, size_t offset, uint64_t value) {
  Put32(bytes, offset, static_cast<uint32_t>(value));
  Put32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}
inline uint64_t Get64(std::span<const uint8_t> bytes, size_t offset) {
  return uint64_t{Get32(bytes, offset)} | uint64_t{Get32(bytes, offset + 4)} << 32;
}

static_assert(std::endian::native == std::endian::little, "the board copies wire words as they are");

inline Mode ModeFromBytes(std::span<const uint8_t> payload) {
  Mode mode;
  std::memcpy(&mode, payload.data(), sizeof mode);  // host is little-endian like the wire
  return mode;
}
inline void ModeToBytes(const Mode& mode, std::span<uint8_t> payload) {
  std::memcpy(payload.data(), &mode, sizeof mode);
}

inline constexpr uint32_t RoundUpToBlock(uint64_t bytes) {
  return static_cast<uint32_t>((bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes);
}

}  // namespace sim::wire
