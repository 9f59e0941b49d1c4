// Settings: the registry parameters that give new boards their defaults, the per-board mode
// file that keeps the four channel modes between runs, and the two whole-file routines that
// the firmware download shares.
#include "board/board.h"

// One mode file per board index that has one. Indexes beyond the table run on defaults only.
static const PCWSTR ModeFilePaths[MODE_FILE_BOARDS] = {
    L"\\SystemRoot\\system32\\drivers\\r4817dev0.bin",  // index 0
    L"\\SystemRoot\\system32\\drivers\\r4817dev1.bin",  // index 1
    L"\\SystemRoot\\system32\\drivers\\r4817dev2.bin",  // index 2
    L"\\SystemRoot\\system32\\drivers\\r4817dev3.bin",  // index 3
    L"\\SystemRoot\\system32\\drivers\\r4817dev4.bin",  // index 4
    L"\\SystemRoot\\system32\\drivers\\r4817dev5.bin",  // index 5
    L"\\SystemRoot\\system32\\drivers\\r4817dev6.bin",  // index 6
    L"\\SystemRoot\\system32\\drivers\\r4817dev7.bin",  // index 7
};

// Any IRQL. Returns the mode file of a board index, or null for an index without one.
PCWSTR ModeFilePath(ULONG index) {
  PCWSTR path = nullptr;

  if (index < MODE_FILE_BOARDS) {
    path = ModeFilePaths[index];
  }
  return path;
}

// PASSIVE_LEVEL, no locks. Returns the REG_DWORD value `name` under the service's
// parameters key; 0 when the key or the value is absent, when the value has another type,
// or when the query fails.
ULONG ReadRegistryDword(PCWSTR name) {
  ULONG value = 0;
  ULONG default_value = 0;
  RTL_QUERY_REGISTRY_TABLE table[2];
  NTSTATUS status;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(name != nullptr);

  // The second entry stays zeroed: it ends the table.
  RtlZeroMemory(table, sizeof(table));
  // A direct entry copies whatever the value holds into `value`: a string or a long binary
  // value would be written as a counted string or past the end of the ULONG. The type check
  // makes the query fail for any type but REG_DWORD, and a failed query reads as absent.
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
  table[0].Name = const_cast<PWSTR>(name);
  table[0].EntryContext = &value;
  table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
  table[0].DefaultData = &default_value;
  table[0].DefaultLength = sizeof(default_value);

  status = RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"z4817ev\\Parameters", table,
                                  nullptr, nullptr);
  if (!NT_SUCCESS(status)) {
    value = 0;
  }
  return value;
}

// PASSIVE_LEVEL, no locks. Returns the "Deinterlace" value (0 when absent).
ULONG GetDeinterlaceDefault(VOID) {
  ULONG deinterlace;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  deinterlace = ReadRegistryDword(L"Deinterlace");
  DbgPrint("Deinterlace default %d\n", (LONG)deinterlace);
  return deinterlace;
}

// PASSIVE_LEVEL, no locks. Reads the whole file `path` into `buffer`, whose capacity is
// *size on entry; on success *size holds the bytes read. Returns 0, 1 when the file cannot
// be opened, 2 when it is larger than the capacity, 3 when its size or its data cannot be
// read.
LONG ReadFileToBuffer(PCWSTR path, PVOID buffer, PULONG size) {
  LONG result = 0;
  UNICODE_STRING name;
  OBJECT_ATTRIBUTES attributes;
  IO_STATUS_BLOCK io_status;
  FILE_STANDARD_INFORMATION info;
  HANDLE handle = nullptr;
  NTSTATUS status;
  ULONG length = 0;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(path != nullptr && buffer != nullptr && size != nullptr);

  RtlInitUnicodeString(&name, path);
  // A kernel handle: the caller may run in any process, which must not see the file.
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  status = ZwCreateFile(&handle, GENERIC_READ | SYNCHRONIZE, &attributes, &io_status, nullptr,
                        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_ALERT | FILE_RANDOM_ACCESS, nullptr, 0);
  DbgPrint("sx4817: ");
  DbgPrint("Open File : %lx Handle %p", status, handle);
  if (!NT_SUCCESS(status)) {
    result = 1;
    goto done;
  }

  RtlZeroMemory(&info, sizeof(info));
  status = ZwQueryInformationFile(handle, &io_status, &info, sizeof(info),
                                  FileStandardInformation);
  if (!NT_SUCCESS(status)) {
    // Without the length nothing can be read safely: report it as a failed read.
    DbgPrint("sx4817: ");
    DbgPrint("Read Status : %lx, Size : %d", status, 0);
    result = 3;
    goto close;
  }
  // The whole 64-bit length counts: a file of 2 GiB or more is too large for any buffer,
  // however its low 32 bits read.
  if (info.EndOfFile.QuadPart < 0 || info.EndOfFile.QuadPart > (LONGLONG)*size) {
    DbgPrint("sx4817: ");
    DbgPrint("ReadFileToBuffer : Buffer too small");
    result = 2;
    goto close;
  }
  length = (ULONG)info.EndOfFile.QuadPart;

  status = ZwReadFile(handle, nullptr, nullptr, nullptr, &io_status, buffer, length, nullptr,
                      nullptr);
  DbgPrint("sx4817: ");
  DbgPrint("Read Status : %lx, Size : %d", status, length);
  if (!NT_SUCCESS(status)) {
    result = 3;
    goto close;
  }
  // A file that shrank since the query leaves fewer bytes than its old length.
  if (io_status.Information < length) {
    length = (ULONG)io_status.Information;
  }
  *size = length;
  DbgPrint("sx4817: ");
  DbgPrint("Read File %S Success, Length : %d", path, length);

close:
  ZwClose(handle);
done:
  return result;
}

// PASSIVE_LEVEL, no locks. Replaces the file `path` with the first MODE_FILE_BYTES of
// `buffer`. Returns 0, or 1 when the file cannot be created or the write fails.
LONG WriteBufferToFile(PCWSTR path, PVOID buffer) {
  LONG result = 0;
  UNICODE_STRING name;
  OBJECT_ATTRIBUTES attributes;
  IO_STATUS_BLOCK io_status;
  HANDLE handle = nullptr;
  NTSTATUS status;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(path != nullptr && buffer != nullptr);

  RtlInitUnicodeString(&name, path);
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  status = ZwCreateFile(&handle, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io_status,
                        nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OVERWRITE_IF,
                        FILE_SYNCHRONOUS_IO_ALERT | FILE_RANDOM_ACCESS, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    result = 1;
    goto done;
  }

  status = ZwWriteFile(handle, nullptr, nullptr, nullptr, &io_status, buffer, MODE_FILE_BYTES,
                       nullptr, nullptr);
  // Every caller ignores the result, but a short file is not a saved one.
  if (!NT_SUCCESS(status) || io_status.Information != MODE_FILE_BYTES) {
    result = 1;
  }
  ZwClose(handle);
done:
  return result;
}

// PASSIVE_LEVEL, with the Board's config_mutex held by the caller. Writes the four modes, in
// slot order, to the mode file of board `index`. Returns WriteBufferToFile's result, or -1
// for an index without a mode file.
// The device is not needed: the file is named by the index alone.
LONG SaveConfig(DeviceExtension * /*device*/, ULONG index, ChannelMode *modes) {
  LONG result;
  PCWSTR path;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ASSERT(modes != nullptr);

  DbgPrint("save config\n");
  path = ModeFilePath(index);
  if (path != nullptr) {
    result = WriteBufferToFile(path, modes);
  } else {
    DbgPrint("too many boards\n");
    result = -1;
  }
  return result;
}
