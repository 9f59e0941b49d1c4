// Maintenance of the board as a whole, outside the command-block protocol: the FX2's boot
// EEPROM written and verified in 8-byte chunks, version numbers and the serial number. These
// go over vendor control transfers on the default pipe, so they run also while channels
// stream and take no command_mutex; two clients writing at once interleave their chunks.
#include "protocol/protocol.h"

#include "board/board.h"
#include "streaming/streaming.h"
#include "usb/usb_layer.h"

// The serial record's four signature bytes; any one of them marks the record as present.
static const UCHAR SerialSignature[4] = {
    0xAA,  // offset 0
    0xBB,  // offset 1
    0xCC,  // offset 2
    0xDD,  // offset 3
};
#define SERIAL_NUMBER_OFFSET 12  // big-endian u32 inside the record

#define EEPROM_READ_TAG BOARD_POOL_TAG

// PASSIVE_LEVEL, no locks. See protocol.h.
LONG WriteEeprom(Board *board, const UCHAR *data, ULONG length) {
  LONG result = 0;
  ULONG offset;
  ULONG n;
  ULONG i;
  UCHAR chunk[2 + EEPROM_CHUNK_BYTES];
  DeviceExtension *device;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  DbgPrint("update fx2\n");
  if (board == nullptr || length > EEPROM_BYTES) {
    result = -1;
  } else {
    device = board->device;
    for (offset = 0; offset < length; offset += EEPROM_CHUNK_BYTES) {
      n = length - offset < EEPROM_CHUNK_BYTES ? length - offset : EEPROM_CHUNK_BYTES;
      RtlZeroMemory(chunk, sizeof(chunk));
      // The write carries its address in the data stage, high byte first.
      chunk[0] = (UCHAR)(offset >> 8);
      chunk[1] = (UCHAR)offset;
      for (i = 0; i < n; i++) {
        chunk[2 + i] = data[offset + i];
      }
      DbgPrint("bytes to write %d\n", (int)n);
      // A short last chunk prints the zeros after its data, not bytes beyond the image.
      DbgPrint("writing to EEPROM %d: %x %x %x %x\n", (int)n, chunk[2], chunk[3], chunk[4],
               chunk[5]);
      if (device != nullptr && ReadShared(&device->connected)) {
        result = VendorRequestTransfer(VENDOR_EEPROM_WRITE, EEPROM_DEVICE_ADDRESS,
                                       EEPROM_DEVICE_ADDRESS, chunk, n + 2, 1, device);
        if (result != 0) {
          DbgPrint("write eeprom failed: %x\n", (unsigned)result);
        }
      } else {
        result = 2;
      }
    }
    DbgPrint("write eeprom ending\n");
  }
  return result;
}

// PASSIVE_LEVEL, no locks. See protocol.h.
LONG VerifyEeprom(Board *board, const UCHAR *data, ULONG length) {
  LONG result = 0;
  ULONG offset;
  ULONG n;
  PUCHAR readback = nullptr;
  DeviceExtension *device = nullptr;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  DbgPrint("verify fx2\n");
  if (length > EEPROM_BYTES || board == nullptr) {
    result = -1;
  } else {
    device = board->device;
    readback = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, EEPROM_BYTES, EEPROM_READ_TAG);
    if (readback == nullptr) {
      result = -1;
    } else {
      RtlZeroMemory(readback, EEPROM_BYTES);
    }
  }
  if (result == 0 && (device == nullptr || !ReadShared(&device->connected))) {
    result = -1;
  }
  for (offset = 0; result == 0 && offset < length; offset += EEPROM_CHUNK_BYTES) {
    n = length - offset < EEPROM_CHUNK_BYTES ? length - offset : EEPROM_CHUNK_BYTES;
    result = VendorRequestTransfer(VENDOR_EEPROM_READ, (USHORT)offset, EEPROM_DEVICE_ADDRESS,
                                   readback + offset, n, 0, device);
    if (result != 0) {
      DbgPrint("read eeprom failed: %x\n", (unsigned)result);
    } else {
      // Five bytes from the chunk's start stay inside the buffer: offset is at most 8184.
      DbgPrint("reading from EEPROM %d: %x %x %x %x %x\n", (int)n, readback[offset],
               readback[offset + 1], readback[offset + 2], readback[offset + 3],
               readback[offset + 4]);
      if (RtlCompareMemory(readback + offset, data + offset, n) != n) {
        DbgPrint("mismatch \n");
      }
    }
  }
  if (result == 0) {
    DbgPrint("read eeprom end\n");
    if (RtlCompareMemory(readback, data, length) == length) {
      DbgPrint("success\n");
    } else {
      DbgPrint("error\n");
      result = -1;
    }
  }
  if (readback != nullptr) {
    ExFreePoolWithTag(readback, EEPROM_READ_TAG);
  }
  return result;
}

// PASSIVE_LEVEL, no locks. Method 5: writes the record's image with the maintenance key.
// Returns STATUS_SUCCESS (the write's own result is not reported), -1 for a wrong key with
// nothing sent, or a refusal of OpenAutomationRequest.
NTSTATUS NTAPI WriteEepromMethod(PIRP irp, PKSMETHOD method, PVOID data) {
  NTSTATUS status;
  FilterContext *context;
  DeviceExtension *device;
  EepromRequest *request;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  status = OpenAutomationRequest(irp, method, sizeof(KSMETHOD), data, EEPROM_WRITE_REQUEST_BYTES,
                                 &context, &device);
  if (NT_SUCCESS(status)) {
    request = (EepromRequest *)data;
    DbgPrint("update fx2 %ld, len %d\n", request->key, (int)request->length);
    if (request->key != EEPROM_MAINTENANCE_KEY) {
      status = (NTSTATUS)-1;
    } else {
      WriteEeprom(device->board, request->data, request->length);
    }
  }
  irp->IoStatus.Information = NT_SUCCESS(status) ? EEPROM_WRITE_REQUEST_BYTES : 0;
  return status;
}

// PASSIVE_LEVEL, no locks. Method 6: compares the EEPROM with the record's image and stores
// VerifyEeprom's result in the record. Returns STATUS_SUCCESS, -1 for a wrong key with
// nothing sent, or a refusal of OpenAutomationRequest.
NTSTATUS NTAPI VerifyEepromMethod(PIRP irp, PKSMETHOD method, PVOID data) {
  NTSTATUS status;
  FilterContext *context;
  DeviceExtension *device;
  EepromRequest *request;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  status = OpenAutomationRequest(irp, method, sizeof(KSMETHOD), data,
                                 EEPROM_VERIFY_REQUEST_BYTES, &context, &device);
  if (NT_SUCCESS(status)) {
    request = (EepromRequest *)data;
    DbgPrint("verify fx2 %ld, len %d\n", request->key, (int)request->length);
    if (request->key != EEPROM_MAINTENANCE_KEY) {
      status = (NTSTATUS)-1;
    } else {
      request->result = VerifyEeprom(device->board, request->data, request->length);
    }
  }
  irp->IoStatus.Information = NT_SUCCESS(status) ? EEPROM_VERIFY_REQUEST_BYTES : 0;
  return status;
}

// PASSIVE_LEVEL, no locks. The FX2 firmware's version word (request 0x30), 0 when the device
// is gone or the request failed.
static ULONG GetFirmwareVersion(DeviceExtension *device) {
  ULONG value = 0;
  LONG result;
  UCHAR version[2] = {0, 0};

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  if (ReadShared(&device->connected)) {
    result = VendorRequestTransfer(VENDOR_FIRMWARE_VERSION, 0, 0, version, sizeof(version), 0,
                                   device);
    if (result == 0) {
      DbgPrint("Get FW %x %x\n", version[0], version[1]);
      value = (ULONG)version[1] * 256 + version[0];
    } else {
      DbgPrint("get fw error: %x\n", (unsigned)result);
    }
  }
  return value;
}

// PASSIVE_LEVEL, no locks (selector 1 takes the command_mutex inside GetVideoStatus).
// Method 7: the version the record's selector names, 0 for an unknown one or when the board
// cannot answer. Returns STATUS_SUCCESS or a refusal of OpenAutomationRequest.
NTSTATUS NTAPI GetVersionMethod(PIRP irp, PKSMETHOD method, PVOID data) {
  NTSTATUS status;
  FilterContext *context;
  DeviceExtension *device;
  VersionRequest *request;
  ULONG video_status;
  ULONG video_status_aux;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  status = OpenAutomationRequest(irp, method, sizeof(KSMETHOD), data, sizeof(VersionRequest),
                                 &context, &device);
  if (NT_SUCCESS(status)) {
    request = (VersionRequest *)data;
    DbgPrint("GetVersion %d\n", (int)request->selector);
    switch (request->selector) {
      case VERSION_SELECTOR_FIRMWARE:
        request->value = GetFirmwareVersion(device);
        break;
      case VERSION_SELECTOR_BOARD:
        request->value = 0;
        if (GetVideoStatus(device->board, &video_status, &video_status_aux) == 0) {
          request->value = video_status_aux;
        }
        break;
      case VERSION_SELECTOR_DRIVER:
        request->value = VERSION_DRIVER;
        break;
      case VERSION_SELECTOR_INTERFACE:
        request->value = VERSION_INTERFACE;
        break;
      default:
        request->value = 0;
        break;
    }
  }
  irp->IoStatus.Information = NT_SUCCESS(status) ? sizeof(VersionRequest) : 0;
  return status;
}

// PASSIVE_LEVEL, no locks. Reads the serial number record at the EEPROM's end. Returns 0 with
// the number, -1 (device gone, no record) or the failed read's result.
static LONG ReadSerialNumber(DeviceExtension *device, PULONG serial) {
  LONG result = -1;
  UCHAR record[EEPROM_SERIAL_BYTES];
  ULONG i;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  *serial = 0;
  if (ReadShared(&device->connected)) {
    RtlZeroMemory(record, sizeof(record));
    result = VendorRequestTransfer(VENDOR_EEPROM_READ, EEPROM_SERIAL_ADDRESS,
                                   EEPROM_DEVICE_ADDRESS, record, sizeof(record), 0, device);
  }
  if (result == 0) {
    DbgPrint("buf %x\n", record[0]);
    result = -1;
    for (i = 0; i < SIZEOF_ARRAY(SerialSignature); i++) {
      if (record[i] == SerialSignature[i]) {
        result = 0;
      }
    }
  }
  if (result == 0) {
    *serial = ((ULONG)record[SERIAL_NUMBER_OFFSET] << 24) |
              ((ULONG)record[SERIAL_NUMBER_OFFSET + 1] << 16) |
              ((ULONG)record[SERIAL_NUMBER_OFFSET + 2] << 8) |
              (ULONG)record[SERIAL_NUMBER_OFFSET + 3];
    DbgPrint("r4817: serial number %lx\n", *serial);
  }
  return result;
}

// PASSIVE_LEVEL, no locks. Method 8: the board's serial number, 0 when it cannot be read.
// Returns STATUS_SUCCESS or a refusal of OpenAutomationRequest.
NTSTATUS NTAPI GetSerialMethod(PIRP irp, PKSMETHOD method, PVOID data) {
  NTSTATUS status;
  FilterContext *context;
  DeviceExtension *device;
  SerialRequest *request;
  LONG result;
  ULONG serial;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  status = OpenAutomationRequest(irp, method, sizeof(KSMETHOD), data, sizeof(SerialRequest),
                                 &context, &device);
  if (NT_SUCCESS(status)) {
    request = (SerialRequest *)data;
    DbgPrint("GetSerial\n");
    DbgPrint("get serial\n");
    result = ReadSerialNumber(device, &serial);
    if (result != 0) {
      DbgPrint("get serial failed %d\n", (int)result);
    }
    request->serial = serial;
  }
  irp->IoStatus.Information = NT_SUCCESS(status) ? sizeof(SerialRequest) : 0;
  return status;
}
