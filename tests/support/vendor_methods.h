// A client's own view of the board's vendor method set: its GUID, method numbers and records,
// written from the board's documentation, not taken from the driver, so a misreading on either
// side fails a test.
#pragma once

#include <ks.h>

#include <cstddef>
#include <cstdint>

namespace vendor_methods {

inline constexpr GUID kModeItemSet = {
    0xC9C5121F, 0x0B7F, 0x4694, {0x90, 0x90, 0x21, 0x77, 0xD0, 0x3A, 0x07, 0x20}};

inline constexpr ULONG kSetModeItem = 0;
inline constexpr ULONG kGetModeItem = 1;
inline constexpr ULONG kWriteEeprom = 5;
inline constexpr ULONG kVerifyEeprom = 6;
inline constexpr ULONG kGetVersion = 7;
inline constexpr ULONG kGetSerial = 8;
inline constexpr int32_t kMaintenanceKey = 60413;

struct ModeItem {
  uint8_t header[24] = {};
  int32_t channel = 0;
  uint32_t item = 0;
  int32_t value = 0;
  int32_t result = 0x55555555;
};
static_assert(sizeof(ModeItem) == 40);

struct Eeprom {
  uint8_t header[24] = {};
  int32_t key = kMaintenanceKey;
  uint8_t data[8192] = {};
  uint32_t length = 0;
  int32_t result = 0x55555555;
  uint32_t alignment = 0;
};
static_assert(sizeof(Eeprom) == 8232);
static_assert(offsetof(Eeprom, length) == 8220);

struct Version {
  uint8_t header[24] = {};
  uint32_t selector = 0;
  uint32_t value = 0x55555555;
};
static_assert(sizeof(Version) == 32);

struct Serial {
  uint8_t header[24] = {};
  uint32_t serial = 0x55555555;
  uint32_t alignment = 0;
};
static_assert(sizeof(Serial) == 32);

}  // namespace vendor_methods
