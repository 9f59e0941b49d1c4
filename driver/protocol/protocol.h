// The wire contract with the board, from the driver's side: the bulk-in stream's frame and
// response packets and the command blocks of the bulk-out pipe. The board's firmware speaks
// little-endian 32-bit words at fixed offsets; every value read here comes from the device
// and is checked by its user before it is trusted.
#pragma once

#include "platform.h"

// ---- Bulk-in stream: frame packets -------------------------------------------------------

// A frame packet starts with a 512-byte header; the image follows it directly.
#define FRAME_MARKER 0x4817DA4A
#define FRAME_HEADER_BYTES 512
#define FRAME_HEADER_SLOT 4          // u32, 0..3
#define FRAME_HEADER_SIZE 12         // i32, whole packet including the header
#define FRAME_HEADER_IMAGE_BYTES 16  // u32, the compressed image length for MJPG

// ---- Bulk-in stream: response packets ----------------------------------------------------

// A response packet fills the rest of the block in which it starts; only its first 20 bytes
// carry anything.
#define RESPONSE_MARKER 0x4817ACAC
#define RESPONSE_SLOT 4        // u32, 0..3; other values are ignored
#define RESPONSE_KIND 8        // u32, one of the RESP_ codes
#define RESPONSE_STATUS 12     // u32, RESP_VIDEO_STATUS: the slot's status word
#define RESPONSE_STATUS_AUX 16 // u32, RESP_VIDEO_STATUS: the board-wide status word
#define RESPONSE_BYTES 20      // bytes a response needs inside its block

#define RESP_MODE_ACK 0x01      // the slot took its new mode
#define RESP_FW_READY 0x10      // the slot is running after a firmware download
#define RESP_VIDEO_STATUS 0x20  // the slot's video status words

// The two packets as records, for the offsets above. The parser reads their words byte by
// byte at any offset of a block, so these records are never laid over the stream itself.
struct FrameHeader {
  ULONG marker;        // FRAME_MARKER
  ULONG slot;          // board slot 0..3
  ULONG unused0;       // not interpreted
  LONG size;           // whole packet, header included; at most the slot's frame_limit
  ULONG image_bytes;   // handed to the client as the frame's data length
  ULONG unused1;       // not interpreted
  UCHAR rest[488];     // not interpreted
};
static_assert(sizeof(FrameHeader) == FRAME_HEADER_BYTES, "a frame header is 512 bytes");
static_assert(offsetof(FrameHeader, slot) == FRAME_HEADER_SLOT, "frame header slot");
static_assert(offsetof(FrameHeader, size) == FRAME_HEADER_SIZE, "frame header size");
static_assert(offsetof(FrameHeader, image_bytes) == FRAME_HEADER_IMAGE_BYTES,
              "frame header image bytes");

struct ResponsePacket {
  ULONG marker;      // RESPONSE_MARKER
  ULONG slot;        // board slot 0..3
  ULONG kind;        // RESP_ code
  ULONG status;      // RESP_VIDEO_STATUS: the slot's status word
  ULONG status_aux;  // RESP_VIDEO_STATUS: the board-wide status word
};
static_assert(sizeof(ResponsePacket) == RESPONSE_BYTES, "a response carries 20 bytes");
static_assert(offsetof(ResponsePacket, slot) == RESPONSE_SLOT, "response slot");
static_assert(offsetof(ResponsePacket, kind) == RESPONSE_KIND, "response kind");
static_assert(offsetof(ResponsePacket, status) == RESPONSE_STATUS, "response status");
static_assert(offsetof(ResponsePacket, status_aux) == RESPONSE_STATUS_AUX, "response aux");

// ---- Stream search ------------------------------------------------------------------------

// The search stops this many bytes short of the block's end; a block this short or shorter
// holds nothing worth searching.
#define STREAM_SEARCH_TAIL 12

// Reads a little-endian 32-bit word at any alignment. The caller has checked that all four
// bytes lie inside the block.
inline ULONG ReadWireUlong(const UCHAR *bytes) {
  return (ULONG)bytes[0] | ((ULONG)bytes[1] << 8) | ((ULONG)bytes[2] << 16) |
         ((ULONG)bytes[3] << 24);
}

// ---- commands.cpp -------------------------------------------------------------------------

// Every command goes to the board as one fixed 512-byte block on the bulk-out pipe. The
// board checks the magic and refuses a block whose unused bytes are not zero, so a block is
// always cleared whole before it is filled.
#define COMMAND_MAGIC 0x4817C0DE
#define COMMAND_BLOCK_BYTES 512
#define COMMAND_PAYLOAD_WORDS 11  // a ChannelMode, one word per field in declared order

#define CMD_SET_MODE 0xC4817010    // payload: the slot's new mode; acknowledged on restart
#define CMD_START 0xC4817020       // the slot starts sending frames
#define CMD_STOP 0xC4817030        // the slot stops sending frames
#define CMD_GET_STATUS 0xC4817040  // answered by RESP_VIDEO_STATUS for the slot

// Little-endian words at fixed offsets; the target is little-endian, so the record is the
// wire image as it stands.
struct CommandBlock {
  ULONG magic;                           // COMMAND_MAGIC
  ULONG slot;                            // board slot 0..3
  ULONG command;                         // one of the CMD_ codes
  ULONG payload[COMMAND_PAYLOAD_WORDS];  // CMD_SET_MODE: the mode; otherwise zero
  UCHAR rest[456];                       // always zero
};
static_assert(sizeof(CommandBlock) == COMMAND_BLOCK_BYTES, "a command block is 512 bytes");
static_assert(offsetof(CommandBlock, payload) == 12, "the payload starts at offset 12");
static_assert(offsetof(CommandBlock, rest) == 56, "the zero tail starts at offset 56");

struct Board;
struct ChannelMode;

// PASSIVE_LEVEL. Each returns 0, -1 (bad channel, no Board, no memory) or -2 (wrong state);
// SetMode returns the write's result instead of 0.
LONG StartAcquire(Board *board, ULONG channel);
LONG StopAcquire(Board *board, ULONG channel);
LONG SetMode(Board *board, LONG channel, ChannelMode *mode);
LONG GetVideoStatus(Board *board, PULONG video_status, PULONG video_status_aux);

// ---- maintenance.cpp ----------------------------------------------------------------------

// Vendor requests to the FX2 on the default control pipe, outside the command-block protocol.
#define VENDOR_EEPROM_READ 0x22     // device to host; wValue 0x51, wIndex the EEPROM address
#define VENDOR_EEPROM_WRITE 0x23    // host to device; wValue = wIndex = 0x51, address in the data
#define VENDOR_FIRMWARE_VERSION 0x30  // device to host; 2 bytes, low byte first
#define EEPROM_DEVICE_ADDRESS 0x51
#define EEPROM_BYTES 8192
#define EEPROM_CHUNK_BYTES 8        // data bytes per write or verification read
#define EEPROM_SERIAL_ADDRESS 0x1FF0
#define EEPROM_SERIAL_BYTES 16
#define EEPROM_MAINTENANCE_KEY 60413

// Data record of the write (first EEPROM_WRITE_REQUEST_BYTES bytes) and verify methods.
struct EepromRequest {
  UCHAR header[24];          // the client's copy of the method identifier; not interpreted
  LONG key;                  // must be EEPROM_MAINTENANCE_KEY
  UCHAR data[EEPROM_BYTES];  // image bytes for EEPROM addresses 0..length-1
  ULONG length;              // bytes of data to write or verify, at most EEPROM_BYTES
  LONG result;               // verify only, out: 0 match, -1 mismatch or refused, 3/4 read failed
  ULONG reserved;            // verify only; alignment
};
#define EEPROM_WRITE_REQUEST_BYTES 8224
#define EEPROM_VERIFY_REQUEST_BYTES 8232
static_assert(offsetof(EepromRequest, key) == 24, "eeprom request key");
static_assert(offsetof(EepromRequest, data) == 28, "eeprom request data");
static_assert(offsetof(EepromRequest, length) == 8220, "eeprom request length");
static_assert(offsetof(EepromRequest, result) == EEPROM_WRITE_REQUEST_BYTES,
              "the write method's record ends before the result");
static_assert(sizeof(EepromRequest) == EEPROM_VERIFY_REQUEST_BYTES, "eeprom request size");

#define VERSION_SELECTOR_FIRMWARE 0  // the FX2 firmware's version word
#define VERSION_SELECTOR_BOARD 1     // the board-wide word of the last video status
#define VERSION_SELECTOR_DRIVER 2
#define VERSION_SELECTOR_INTERFACE 3
#define VERSION_DRIVER 0x0001002F
#define VERSION_INTERFACE 0x00010001

// Data record of the get-version method.
struct VersionRequest {
  UCHAR header[24];  // the client's copy of the method identifier; not interpreted
  ULONG selector;    // which version, VERSION_SELECTOR_*
  ULONG value;       // out
};
static_assert(sizeof(VersionRequest) == 32, "version request size");
static_assert(offsetof(VersionRequest, selector) == 24, "version request selector");
static_assert(offsetof(VersionRequest, value) == 28, "version request value");

// Data record of the get-serial-number method.
struct SerialRequest {
  UCHAR header[24];  // the client's copy of the method identifier; not interpreted
  ULONG serial;      // out; 0 when the board has no serial record
  ULONG reserved;    // alignment
};
static_assert(sizeof(SerialRequest) == 32, "serial request size");
static_assert(offsetof(SerialRequest, serial) == 24, "serial request serial");

// PASSIVE_LEVEL, no locks. Write `length` bytes of `data` to EEPROM addresses 0.. in chunks of
// EEPROM_CHUNK_BYTES; a failed chunk is reported and the next one still written. Returns -1
// (no Board, length above EEPROM_BYTES), else the last chunk's result (0 for length 0).
LONG WriteEeprom(Board *board, const UCHAR *data, ULONG length);
// PASSIVE_LEVEL, no locks. Reads EEPROM addresses 0..length-1 back and compares them with
// `data`. Returns 0 on a match, -1 on a mismatch, no Board, no memory, a length above
// EEPROM_BYTES or a device that is gone, or the failed read's VendorRequestTransfer result.
LONG VerifyEeprom(Board *board, const UCHAR *data, ULONG length);

// The maintenance methods of ModeItemSet; PASSIVE_LEVEL, in the calling client's thread.
NTSTATUS NTAPI WriteEepromMethod(PIRP irp, PKSMETHOD method, PVOID data);
NTSTATUS NTAPI VerifyEepromMethod(PIRP irp, PKSMETHOD method, PVOID data);
NTSTATUS NTAPI GetVersionMethod(PIRP irp, PKSMETHOD method, PVOID data);
NTSTATUS NTAPI GetSerialMethod(PIRP irp, PKSMETHOD method, PVOID data);
