// Files under "\SystemRoot" and the handle table shared by files and threads. Files are host
// files in the system root folder; the calls keep the platform's results for each create
// disposition, access right and end-of-file case.
#include "kernel_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <sstream>

namespace hosted::internal {

// One open host file behind a handle. The handle table holds it by shared_ptr, and LookupFile
// returns a copy, so a call can go on using the object after it has released handle_lock.
struct FileObject {
  int fd = -1;
  std::filesystem::path path;
  // The DesiredAccess the open asked for, kept as given. Later reads, writes and share checks test
  // it against kReadRights, kWriteRights and kAppendRights.
  ACCESS_MASK access = 0;
  ULONG share = 0;          // FILE_SHARE_* granted to later opens
  // Set when the create options include either FILE_SYNCHRONOUS_IO flag. Offset lets only such
  // handles read or write at the file pointer.
  bool synchronous = false;
  // After each successful read or write this becomes that call's offset plus the bytes moved.
  int64_t position = 0;  // the file pointer of a synchronous handle
};

namespace {

// Handle values look like the platform's kernel handles.
constexpr uint64_t kHandleBase = 0xFFFFFFFF80000000ULL;

// Compares byte by byte. The unsigned char cast keeps bytes above 127 out of the negative range
// that tolower does not accept.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Resolves a kernel path under "\SystemRoot". Names are case-insensitive on the platform:
// an existing host entry that differs only in case is taken. Empty when the root is another.
std::filesystem::path Resolve(const std::filesystem::path& root, const std::string& kernel_path) {
  static const std::string prefix = "\\SystemRoot";
  // "\systemroot\drivers" passes this check. "\SystemRootX\a" also passes it, but the next check
  // rejects it because "X" is not a separator.
  if (kernel_path.size() < prefix.size() || !EqualNoCase(kernel_path.substr(0, prefix.size()), prefix)) {
    return {};
  }
  std::string rest = kernel_path.substr(prefix.size());
  if (!rest.empty() && rest[0] != '\\') return {};
  std::filesystem::path result = root;
  std::stringstream parts(rest);
  std::string part;
  // Empty parts from doubled or trailing backslashes are skipped, and so are "." parts. For
  // example, "\SystemRoot\\drivers\.\f.bin" becomes root/drivers/f.bin.
  while (std::getline(parts, part, '\\')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};  // nothing escapes the system root
    std::filesystem::path exact = result / part;
    std::error_code error;
    // The folder is scanned only when the exact name is missing. The first entry in iteration
    // order that matches without case is taken. When nothing matches, the name keeps the caller's
    // case, so a create makes it as spelled.
    if (!std::filesystem::exists(exact, error) && std::filesystem::is_directory(result, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(result, error)) {
        if (EqualNoCase(entry.path().filename().string(), part)) {
          exact = entry.path();
          break;
        }
      }
    }
    // Later parts are looked up under the host name that matched, so each level gets its own
    // case-insensitive match.
    result = exact;
  }
  return result;
}

// Writes `status` only on failure, so the caller's STATUS_SUCCESS survives a successful lookup.
std::shared_ptr<FileObject> LookupFile(HANDLE handle, NTSTATUS* status) {
  Core& core = *g_core;
  std::lock_guard<std::mutex> guard(core.handle_lock);
  auto it = core.handles.find(reinterpret_cast<uint64_t>(handle));
  if (it == core.handles.end()) {
    *status = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  // The table also holds thread objects. A thread handle passed to a file call is a type mismatch,
  // not an invalid handle.
  auto* file = std::get_if<std::shared_ptr<FileObject>>(&it->second);
  if (!file) {
    *status = STATUS_OBJECT_TYPE_MISMATCH;
    return nullptr;
  }
  return *file;
}

// A null status block is allowed. The status still goes back as the return value.
void Complete(PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information) {
  if (iosb) {
    iosb->Status = status;
    iosb->Information = information;
  }
}

// GENERIC_ALL counts as every right. The append right is kept apart so that ZwWriteFile can force
// writes to the end for a handle that holds only that right.
constexpr ACCESS_MASK kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr ACCESS_MASK kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA;
constexpr ACCESS_MASK kAppendRights = GENERIC_WRITE | GENERIC_ALL | FILE_APPEND_DATA;

// The platform's share check: an open conflicts with the handles already open on the file
// when it wants a right one of them does not share, or refuses to share a right one of them
// holds. Called with handle_lock held.
bool SharingConflictLocked(Core& core, const std::filesystem::path& path, ACCESS_MASK access, ULONG share) {
  // Example: an existing handle opened with GENERIC_READ and share FILE_SHARE_READ. A new open
  // asking GENERIC_WRITE conflicts, because the old handle does not share writing. A new
  // GENERIC_READ open with share 0 also conflicts, because it refuses to share a right the old
  // handle holds. Rights other than read and write are not checked.
  bool reads = access & kReadRights;
  bool writes = access & (kWriteRights | kAppendRights);
  for (const auto& [value, target] : core.handles) {
    auto* file = std::get_if<std::shared_ptr<FileObject>>(&target);
    if (!file || (*file)->path != path) continue;
    bool other_reads = (*file)->access & kReadRights;
    bool other_writes = (*file)->access & (kWriteRights | kAppendRights);
    if (reads && !((*file)->share & FILE_SHARE_READ)) return true;
    if (writes && !((*file)->share & FILE_SHARE_WRITE)) return true;
    if (other_reads && !(share & FILE_SHARE_READ)) return true;
    if (other_writes && !(share & FILE_SHARE_WRITE)) return true;
  }
  return false;
}

}  // namespace

HANDLE InsertHandle(Core& core, HandleTarget target) {
  std::lock_guard<std::mutex> guard(core.handle_lock);
  // Values are the base plus 4 times a counter that only grows: the first handle is kHandleBase,
  // the next kHandleBase+4. A closed value is not handed out again. ZwCreateFile numbers its
  // handles the same way.
  uint64_t value = kHandleBase + 4 * core.next_handle++;
  core.handles[value] = std::move(target);
  return reinterpret_cast<HANDLE>(value);
}

// Thread entries print their name; file entries print their host path.
std::string OpenHandleReport(Core& core) {
  std::lock_guard<std::mutex> guard(core.handle_lock);
  std::ostringstream out;
  for (const auto& [value, target] : core.handles) {
    out << "  handle " << std::hex << value << std::dec << ": ";
    if (auto* file = std::get_if<std::shared_ptr<FileObject>>(&target)) {
      out << "file " << (*file)->path.string() << '\n';
    } else {
      out << std::get<std::shared_ptr<ThreadObject>>(target)->name << '\n';
    }
  }
  return out.str();
}

// Closes the descriptors of file entries. Thread entries are simply dropped when the table is
// cleared.
void CloseAllHandles(Core& core) {
  std::lock_guard<std::mutex> guard(core.handle_lock);
  for (auto& [value, target] : core.handles) {
    if (auto* file = std::get_if<std::shared_ptr<FileObject>>(&target)) close((*file)->fd);
  }
  core.handles.clear();
}

}  // namespace hosted::internal

using namespace hosted::internal;

namespace hosted {

// Empty for a path outside "\SystemRoot" or one that contains "..".
std::filesystem::path HostPath(std::u16string_view kernel_path) {
  Core& core = Kern("hosted::HostPath");
  return Resolve(core.root, Narrow(kernel_path));
}

namespace verifier {
std::string HandleReport() {
  // Empty when no kernel exists, so a caller can ask at any time.
  if (!g_core) return "";
  return OpenHandleReport(*g_core);
}
}  // namespace verifier

}  // namespace hosted

extern "C" {

// Checks run in order: the path, the directory case, the disposition, then sharing and the open
// under the handle lock. The first failure wins, and its status goes both to the status block and
// to the return value.
NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                            POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                            PLARGE_INTEGER, ULONG, ULONG ShareAccess, ULONG CreateDisposition,
                            ULONG CreateOptions, PVOID, ULONG) {
  const char* call = "ZwCreateFile";
  RequireIrqlAtMost(PASSIVE_LEVEL, call);
  Core& core = Kern(call);
  if (!FileHandle || !IoStatusBlock || !ObjectAttributes || !ObjectAttributes->ObjectName) {
    hosted::BugCheck(call, "null handle, status block or object name");
  }
  *FileHandle = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  std::string name = Narrow(ObjectAttributes->ObjectName);
  std::filesystem::path path = Resolve(core.root, name);
  int flags = 0;
  bool reads = DesiredAccess & kReadRights;
  bool writes = DesiredAccess & (kWriteRights | kAppendRights);
  // GENERIC_ALL sets both flags and gives O_RDWR. Access that names neither reading nor writing
  // opens O_RDONLY.
  flags = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  std::error_code error;
  if (path.empty()) {
    status = STATUS_OBJECT_PATH_NOT_FOUND;
  } else if (!std::filesystem::is_directory(path.parent_path(), error)) {
    status = STATUS_OBJECT_PATH_NOT_FOUND;
  } else if (std::filesystem::is_directory(path, error)) {
    // A folder is never opened as a file. FILE_NON_DIRECTORY_FILE, or any disposition other than
    // FILE_OPEN, reports it as a directory; a plain FILE_OPEN is refused with access denied.
    status = (CreateOptions & FILE_NON_DIRECTORY_FILE) || CreateDisposition != FILE_OPEN
                 ? STATUS_FILE_IS_A_DIRECTORY
                 : STATUS_ACCESS_DENIED;
  } else {
    bool exists = std::filesystem::exists(path, error);
    switch (CreateDisposition) {
      case FILE_SUPERSEDE:
        information = exists ? FILE_SUPERSEDED : FILE_CREATED;
        flags |= O_CREAT | O_TRUNC;
        break;
      case FILE_OPEN:
        if (!exists) status = STATUS_OBJECT_NAME_NOT_FOUND;
        information = FILE_OPENED;
        break;
      case FILE_CREATE:
        if (exists) status = STATUS_OBJECT_NAME_COLLISION;
        information = FILE_CREATED;
        flags |= O_CREAT | O_EXCL;
        break;
      case FILE_OPEN_IF:
        information = exists ? FILE_OPENED : FILE_CREATED;
        flags |= O_CREAT;
        break;
      case FILE_OVERWRITE:
        if (!exists) status = STATUS_OBJECT_NAME_NOT_FOUND;
        information = FILE_OVERWRITTEN;
        flags |= O_TRUNC;
        break;
      case FILE_OVERWRITE_IF:
        information = exists ? FILE_OVERWRITTEN : FILE_CREATED;
        flags |= O_CREAT | O_TRUNC;
        break;
      default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    // Replacing a file's contents needs the right to write it.
    if (NT_SUCCESS(status) && (flags & O_TRUNC) && exists && !writes) status = STATUS_ACCESS_DENIED;
    // A truncating read-only open reaches this point only for a missing file. It is opened O_RDWR,
    // because POSIX leaves O_TRUNC with O_RDONLY unspecified. The handle still records only the
    // rights that were asked for.
    if (NT_SUCCESS(status) && (flags & O_TRUNC) && (flags & O_ACCMODE) == O_RDONLY) {
      flags = (flags & ~O_ACCMODE) | O_RDWR;
    }
  }
  // The share check and the open happen under the handle lock, so two racing opens of one
  // file cannot both pass it.
  std::unique_lock<std::mutex> handles(core.handle_lock);
  if (NT_SUCCESS(status) && SharingConflictLocked(core, path, DesiredAccess, ShareAccess)) {
    status = STATUS_SHARING_VIOLATION;
  }
  if (NT_SUCCESS(status)) {
    // Mode 0644 applies only when the open creates the file. O_CLOEXEC keeps the descriptor out of
    // child processes.
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Any errno other than EACCES or EEXIST is reported as name not found.
      status = errno == EACCES ? STATUS_ACCESS_DENIED
               : errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION
                                 : STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
      auto file = std::make_shared<FileObject>();
      file->fd = fd;
      file->path = path;
      file->access = DesiredAccess;
      file->share = ShareAccess;
      file->synchronous = CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
      // Numbered inline instead of through InsertHandle, because handle_lock is already held and
      // std::mutex cannot be locked twice.
      uint64_t value = kHandleBase + 4 * core.next_handle++;
      core.handles[value] = file;
      *FileHandle = reinterpret_cast<HANDLE>(value);
    }
  }
  if (!NT_SUCCESS(status)) information = 0;
  Complete(IoStatusBlock, status, information);
  return status;
}

// Only FileStandardInformation is answered. Any other class gives STATUS_INVALID_INFO_CLASS.
NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                      PVOID FileInformation, ULONG Length,
                                      FILE_INFORMATION_CLASS FileInformationClass) {
  const char* call = "ZwQueryInformationFile";
  RequireIrqlAtMost(PASSIVE_LEVEL, call);
  Kern(call);
  NTSTATUS status = STATUS_SUCCESS;
  auto file = LookupFile(FileHandle, &status);
  // A bad handle returns without touching the status block.
  if (!file) return status;
  ULONG_PTR information = 0;
  if (FileInformationClass != FileStandardInformation) {
    status = STATUS_INVALID_INFO_CLASS;
  } else if (Length < sizeof(FILE_STANDARD_INFORMATION)) {
    status = STATUS_INFO_LENGTH_MISMATCH;
  } else {
    struct stat st {};
    if (fstat(file->fd, &st) != 0) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      auto* info = static_cast<FILE_STANDARD_INFORMATION*>(FileInformation);
      // Zeroed first, so fields not set below read as zero.
      memset(info, 0, sizeof *info);
      info->EndOfFile.QuadPart = st.st_size;
      // Rounds up to whole 4096-byte units: 0 stays 0, 1 becomes 4096, and 4097 becomes 8192.
      info->AllocationSize.QuadPart = (st.st_size + 4095) / 4096 * 4096;
      info->NumberOfLinks = 1;
      info->DeletePending = FALSE;
      info->Directory = FALSE;
      information = sizeof *info;
    }
  }
  Complete(IoStatusBlock, status, information);
  return status;
}

// The two sentinels have HighPart -1. The result is valid only when `status` stays a success. For
// write-to-end the result is 0, and the caller takes the end of the file itself.
static int64_t Offset(FileObject& file, PLARGE_INTEGER ByteOffset, bool* append, NTSTATUS* status) {
  *append = false;
  // The file pointer applies to synchronous handles when no offset is given, or when the
  // offset says "use the file pointer".
  if (!ByteOffset || (ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION)) {
    // The position is returned even on the error, so callers must check `status` before using the
    // offset.
    if (!file.synchronous) *status = STATUS_INVALID_PARAMETER;
    return file.position;
  }
  if (ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_WRITE_TO_END_OF_FILE) {
    *append = true;
    return 0;
  }
  // For example, an offset of -5 that is neither sentinel is an invalid parameter.
  if (ByteOffset->QuadPart < 0) *status = STATUS_INVALID_PARAMETER;
  return ByteOffset->QuadPart;
}

NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID,
                          PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                          PLARGE_INTEGER ByteOffset, PULONG) {
  const char* call = "ZwReadFile";
  RequireIrqlAtMost(PASSIVE_LEVEL, call);
  Kern(call);
  if (!IoStatusBlock) hosted::BugCheck(call, "null status block");
  NTSTATUS status = STATUS_SUCCESS;
  auto file = LookupFile(FileHandle, &status);
  if (!file) return status;
  // Rights are checked before the offset, so a handle without read access never reaches Offset.
  if (!(file->access & kReadRights)) {
    status = STATUS_ACCESS_DENIED;
    Complete(IoStatusBlock, status, 0);
    return status;
  }
  bool append = false;
  int64_t offset = Offset(*file, ByteOffset, &append, &status);
  ULONG_PTR moved = 0;
  if (NT_SUCCESS(status) && !append) {
    // pread leaves the descriptor's own position alone; the file pointer lives in FileObject. A
    // zero-length read succeeds and moves nothing, and it does not report end of file.
    ssize_t n = Length ? pread(file->fd, Buffer, Length, offset) : 0;
    if (n < 0) {
      status = STATUS_UNSUCCESSFUL;
    } else if (n == 0 && Length > 0) {
      status = STATUS_END_OF_FILE;
    } else {
      moved = static_cast<ULONG_PTR>(n);
      file->position = offset + n;
    }
  } else if (append) {
    // The write-to-end sentinel has no meaning for a read.
    status = STATUS_INVALID_PARAMETER;
  }
  Complete(IoStatusBlock, status, moved);
  return status;
}

NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID,
                           PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                           PLARGE_INTEGER ByteOffset, PULONG) {
  const char* call = "ZwWriteFile";
  RequireIrqlAtMost(PASSIVE_LEVEL, call);
  Kern(call);
  if (!IoStatusBlock) hosted::BugCheck(call, "null status block");
  NTSTATUS status = STATUS_SUCCESS;
  auto file = LookupFile(FileHandle, &status);
  if (!file) return status;
  bool may_write = file->access & kWriteRights;
  bool may_append = file->access & kAppendRights;
  if (!may_write && !may_append) {
    status = STATUS_ACCESS_DENIED;
    Complete(IoStatusBlock, status, 0);
    return status;
  }
  bool append = false;
  int64_t offset = Offset(*file, ByteOffset, &append, &status);
  // A handle with only the append right writes at the end whatever offset it names.
  if (!may_write) append = true;
  ULONG_PTR moved = 0;
  if (NT_SUCCESS(status)) {
    // The end is the file's size at this call. Example: a 100-byte file and a 10-byte append write
    // at 100 and leave the position at 110.
    if (append) {
      struct stat st {};
      fstat(file->fd, &st);
      offset = st.st_size;
    }
    // A zero-length write succeeds and does not touch the file.
    ssize_t n = Length ? pwrite(file->fd, Buffer, Length, offset) : 0;
    if (n < 0) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      moved = static_cast<ULONG_PTR>(n);
      file->position = offset + n;
    }
  }
  Complete(IoStatusBlock, status, moved);
  return status;
}

// The entry leaves the table under the lock, and its descriptor is closed after the lock is
// released. An unknown or already closed value gives STATUS_INVALID_HANDLE.
NTSTATUS ZwClose(HANDLE Handle) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
  Core& core = Kern("ZwClose");
  HandleTarget target;
  {
    std::lock_guard<std::mutex> guard(core.handle_lock);
    auto it = core.handles.find(reinterpret_cast<uint64_t>(Handle));
    if (it == core.handles.end()) return STATUS_INVALID_HANDLE;
    target = std::move(it->second);
    core.handles.erase(it);
  }
  if (auto* file = std::get_if<std::shared_ptr<FileObject>>(&target)) close((*file)->fd);
  return STATUS_SUCCESS;
}

// Points at the caller's string without copying it. For "abc", Length is 6 bytes without the
// terminator and MaximumLength is 8 with it. A null source gives a null Buffer with both lengths
// 0.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  size_t length = 0;
  if (SourceString) {
    while (SourceString[length]) ++length;
  }
  DestinationString->Buffer = const_cast<PWCH>(SourceString);
  DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
  DestinationString->MaximumLength = SourceString ? static_cast<USHORT>((length + 1) * sizeof(WCHAR)) : 0;
}

}  // extern "C"
