// Files under "\SystemRoot": every create disposition with its platform result, access rights,
// append, the size query and reads at the end of the file.
#include "support/kernel_test.h"

namespace {

// The last test shows HostPath mapping this to SystemRoot()/system32/drivers/r4817dev0.bin.
const char16_t* const kFile = u"\\SystemRoot\\system32\\drivers\\r4817dev0.bin";

class FilesTest : public KernelTest {
 protected:
  // Every open shares reading only and is synchronous, so reads and writes without an offset use
  // and advance the handle's current position; the sharing test depends on this share mode.
  NTSTATUS Create(const char16_t* path, ACCESS_MASK access, ULONG disposition, HANDLE* handle,
                  IO_STATUS_BLOCK* iosb) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    // OBJ_CASE_INSENSITIVE is what lets the upper-case path in NamesAreCaseInsensitive match.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwCreateFile(handle, access, &attributes, iosb, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                        disposition, FILE_SYNCHRONOUS_IO_ALERT | FILE_RANDOM_ACCESS, nullptr, 0);
  }
  // Raw bytes of the text with no terminator, for comparing with file contents.
  std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
};

// One disposition row: whether the file exists beforehand, the expected status and Information,
// and the content afterwards.
struct DispositionCase {
  const char* name;
  ULONG disposition;
  bool exists;
  NTSTATUS status;
  ULONG_PTR information;
  const char* content_after;  // nullptr: no file afterwards
};

// Existing files hold "old". content_after "" means the file remains but is empty. FILE_OPEN and
// FILE_OVERWRITE fail on a missing file, FILE_CREATE fails on an existing one, and the overwrite
// and supersede forms empty an existing file.
const DispositionCase kDispositions[] = {
    {"OpenMissing", FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
    {"OpenExisting", FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, "old"},
    {"CreateExisting", FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0, "old"},
    {"CreateMissing", FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, ""},
    {"OpenIfMissing", FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
    {"OpenIfExisting", FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, "old"},
    {"OverwriteMissing", FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
    {"OverwriteExisting", FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
    {"OverwriteIfMissing", FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
    {"OverwriteIfExisting", FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
    {"SupersedeMissing", FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, ""},
    {"SupersedeExisting", FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
};

class DispositionTest : public FilesTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(DispositionTest, GivesThePlatformsResultAndLeavesTheFileAsExpected) {
  const DispositionCase& c = GetParam();
  // Only the existing cases seed the file; the missing cases start with none.
  if (c.exists) WriteSystemFile(kFile, Bytes("old"));
  // A non-null handle and Information of 99 are planted so the checks prove that a failure clears
  // the handle and that every case writes Information, including 0 on failure.
  HANDLE handle = reinterpret_cast<HANDLE>(1);
  IO_STATUS_BLOCK iosb{};
  iosb.Information = 99;
  EXPECT_EQ(Create(kFile, GENERIC_WRITE | SYNCHRONIZE, c.disposition, &handle, &iosb), c.status);
  EXPECT_EQ(iosb.Status, c.status);
  EXPECT_EQ(iosb.Information, c.information);
  // A success hands back a handle that must be closed; a failure must have set it to null.
  if (NT_SUCCESS(c.status)) {
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  } else {
    EXPECT_EQ(handle, nullptr);
  }
  if (c.content_after) {
    EXPECT_EQ(ReadSystemFile(kFile), Bytes(c.content_after));
  } else {
    EXPECT_FALSE(SystemFileExists(kFile));
  }
}

// Each row's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Dispositions, DispositionTest, ::testing::ValuesIn(kDispositions),
                         [](const ::testing::TestParamInfo<DispositionCase>& info) { return info.param.name; });

TEST_F(FilesTest, MissingFolderAndForeignRootAreMissingPaths) {
  HANDLE handle;
  IO_STATUS_BLOCK iosb;
  // A missing intermediate folder gives PATH_NOT_FOUND rather than NAME_NOT_FOUND, even for
  // FILE_OVERWRITE_IF, which would otherwise create the file.
  EXPECT_EQ(Create(u"\\SystemRoot\\nowhere\\f.bin", GENERIC_WRITE, FILE_OVERWRITE_IF, &handle, &iosb),
            STATUS_OBJECT_PATH_NOT_FOUND);
  // Paths outside \SystemRoot are reported as missing paths.
  EXPECT_EQ(Create(u"\\??\\C:\\f.bin", GENERIC_READ, FILE_OPEN, &handle, &iosb), STATUS_OBJECT_PATH_NOT_FOUND);
  // ".." cannot climb above the root; such a path is also reported as missing.
  EXPECT_EQ(Create(u"\\SystemRoot\\..\\escape.bin", GENERIC_WRITE, FILE_OVERWRITE_IF, &handle, &iosb),
            STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(FilesTest, NamesAreCaseInsensitive) {
  WriteSystemFile(kFile, Bytes("abc"));
  HANDLE handle;
  IO_STATUS_BLOCK iosb;
  // Every path component differs in case from kFile, yet the open must succeed.
  ASSERT_EQ(Create(u"\\SYSTEMROOT\\System32\\DRIVERS\\R4817DEV0.BIN", GENERIC_READ, FILE_OPEN, &handle, &iosb),
            STATUS_SUCCESS);
  ZwClose(handle);
}

TEST_F(FilesTest, AppendOnlyAccessWritesAtTheEndWhateverTheOffset) {
  WriteSystemFile(kFile, Bytes("xyz"));
  HANDLE handle;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create(kFile, FILE_APPEND_DATA | SYNCHRONIZE, FILE_OPEN, &handle, &iosb), STATUS_SUCCESS);
  char data[] = "abc";
  LARGE_INTEGER zero{};
  // With append-only access the zero offset is ignored: "abc" lands after "xyz".
  EXPECT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &iosb, data, 3, &zero, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 3u);
  // A null offset also appends; one byte gives "xyzabca" in the end.
  EXPECT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &iosb, data, 1, nullptr, nullptr), STATUS_SUCCESS);
  // Reading needs the read right.
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, data, 1, nullptr, nullptr), STATUS_ACCESS_DENIED);
  ZwClose(handle);
  EXPECT_EQ(ReadSystemFile(kFile), Bytes("xyzabca"));
}

TEST_F(FilesTest, ReadOnlyHandleCannotWrite) {
  WriteSystemFile(kFile, Bytes("xyz"));
  HANDLE handle;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create(kFile, GENERIC_READ | SYNCHRONIZE, FILE_OPEN, &handle, &iosb), STATUS_SUCCESS);
  char data[] = "abc";
  // Refused with the file left as "xyz", which the last check confirms.
  EXPECT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &iosb, data, 3, nullptr, nullptr), STATUS_ACCESS_DENIED);
  ZwClose(handle);
  EXPECT_EQ(ReadSystemFile(kFile), Bytes("xyz"));
}

TEST_F(FilesTest, SizeQueryThenReadsUpToAndPastTheEnd) {
  // 176 bytes where byte i holds i, so any byte's value shows its offset.
  std::vector<uint8_t> content(176);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i);
  WriteSystemFile(kFile, content);
  HANDLE handle;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create(kFile, GENERIC_READ | SYNCHRONIZE, FILE_OPEN, &handle, &iosb), STATUS_SUCCESS);

  FILE_STANDARD_INFORMATION info;
  // A buffer one byte short is refused with INFO_LENGTH_MISMATCH.
  EXPECT_EQ(ZwQueryInformationFile(handle, &iosb, &info, sizeof(info) - 1, FileStandardInformation),
            STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(ZwQueryInformationFile(handle, &iosb, &info, sizeof(info), FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(info.EndOfFile.QuadPart, 176);
  EXPECT_EQ(info.Directory, FALSE);
  EXPECT_EQ(iosb.Information, sizeof(info));

  std::vector<uint8_t> buffer(200, 0xEE);
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer.data(), 100, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 100u);
  // Asks for 100 bytes from position 100, but only 176 - 100 = 76 remain.
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer.data() + 100, 100, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 76u);  // the current position moved on
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 176), content);
  // The byte just past the data keeps its 0xEE fill, so nothing beyond the file's end was written.
  EXPECT_EQ(buffer[176], 0xEE);
  // At position 176 no bytes remain: the read fails with END_OF_FILE and transfers 0.
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer.data(), 100, nullptr, nullptr),
            STATUS_END_OF_FILE);
  EXPECT_EQ(iosb.Status, STATUS_END_OF_FILE);
  EXPECT_EQ(iosb.Information, 0u);
  LARGE_INTEGER offset;
  offset.QuadPart = 170;
  // An explicit offset overrides the position: from 170 only 6 bytes remain, and buffer[0] becomes
  // content[170], which is 170.
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer.data(), 100, &offset, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 6u);
  EXPECT_EQ(buffer[0], 170);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  // A closed handle is no longer valid, so closing it again fails.
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
}

TEST_F(FilesTest, ReplacingWriteLeavesExactlyTheNewBytes) {
  // 300 old bytes, then 176 new ones: FILE_OVERWRITE_IF empties the file first, so none of the old
  // 124 tail bytes may remain.
  WriteSystemFile(kFile, std::vector<uint8_t>(300, 1));
  HANDLE handle;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create(kFile, FILE_APPEND_DATA | SYNCHRONIZE, FILE_OVERWRITE_IF, &handle, &iosb), STATUS_SUCCESS);
  std::vector<uint8_t> data(176, 7);
  EXPECT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &iosb, data.data(), 176, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 176u);
  ZwClose(handle);
  EXPECT_EQ(ReadSystemFile(kFile), data);
}

TEST_F(FilesTest, OpenThatWouldBreakAnotherHandlesSharingIsRefused) {
  WriteSystemFile(kFile, Bytes("old"));
  HANDLE reader, writer, second_reader;
  IO_STATUS_BLOCK iosb;
  // Both of the driver's opens share reading only.
  ASSERT_EQ(Create(kFile, GENERIC_READ | SYNCHRONIZE, FILE_OPEN, &reader, &iosb), STATUS_SUCCESS);
  // The reader allows only other readers, so an open asking for append access is refused.
  EXPECT_EQ(Create(kFile, FILE_APPEND_DATA | SYNCHRONIZE, FILE_OVERWRITE_IF, &writer, &iosb),
            STATUS_SHARING_VIOLATION);
  EXPECT_EQ(ReadSystemFile(kFile), Bytes("old"));  // refused before anything was replaced
  // Another read-only open agrees with the first reader's read sharing.
  ASSERT_EQ(Create(kFile, GENERIC_READ | SYNCHRONIZE, FILE_OPEN, &second_reader, &iosb), STATUS_SUCCESS);
  ZwClose(reader);
  ZwClose(second_reader);
  // With both readers closed, nothing blocks the writer.
  ASSERT_EQ(Create(kFile, FILE_APPEND_DATA | SYNCHRONIZE, FILE_OVERWRITE_IF, &writer, &iosb), STATUS_SUCCESS);
  // The new reader shares reading only, which conflicts with the open writer's append access.
  EXPECT_EQ(Create(kFile, GENERIC_READ | SYNCHRONIZE, FILE_OPEN, &reader, &iosb), STATUS_SHARING_VIOLATION);
  ZwClose(writer);
}

TEST_F(FilesTest, SystemRootStartsWithTheDriversFolder) {
  // The drivers folder must already exist under the root.
  EXPECT_TRUE(std::filesystem::is_directory(hosted::SystemRoot() / "system32" / "drivers"));
  EXPECT_EQ(hosted::HostPath(kFile), hosted::SystemRoot() / "system32" / "drivers" / "r4817dev0.bin");
  // The kernel's own root and hosted::SystemRoot() must agree.
  EXPECT_EQ(kernel_->SystemRoot(), hosted::SystemRoot());
}

}  // namespace
