// Where capture files go, and how they stay whole. A frame is written as one unit: when the
// disk fills, a file-size limit is hit or the reader of a pipe goes away, a regular file is
// cut back to the end of the last whole frame, so a player never meets a torn one. A file
// that ends up holding no frame is removed rather than left behind empty.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>

namespace z4817::tool {

// What an output path names: "-" is standard output; an existing device, pipe or socket is
// written as given (never replaced, never given an extension); anything else is a file.
enum class Target { StandardOutput, Device, File };
Target TargetOf(const std::filesystem::path& path);
// True for "-" and for a path that names the file standard output already is (/dev/stdout).
bool WritesStandardOutput(const std::filesystem::path& path);

// The line that refuses to replace an existing file without -y, or "" when `path` may be
// written.
std::string CheckReplace(const std::filesystem::path& path, bool replace);

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Opens `path` for writing. A file is created; an existing one is replaced only when
  // `replace` (and is refused otherwise, even if it appeared since it was checked).
  bool Open(const std::filesystem::path& path, bool replace, std::string* error);
  // Writes the pieces as one unit: all of them, or (on a file) none of them.
  bool Commit(std::initializer_list<std::span<const uint8_t>> pieces, std::string* error);
  // Closes; removes the file when `keep` is false and the file is ours to remove. False with
  // `error` when closing reported a failure.
  bool Close(bool keep, std::string* error);
  uint64_t Bytes() const { return committed_; }
  // For writers that lay out the file themselves (a muxer that seeks back to fill in its
  // header): the open descriptor and what it is. Commit's cutting back does not cover them.
  int Descriptor() const { return fd_; }
  Target Kind() const { return target_; }
  // The line that reports a failed write of this output with the error code `code`.
  std::string Failure(int code) const;
  const std::filesystem::path& Path() const { return path_; }
  bool Removed() const { return removed_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  Target target_ = Target::File;
  uint64_t committed_ = 0;  // bytes of whole units in the file
  dev_t device_ = 0;        // the file opened, so that only it is ever removed
  ino_t inode_ = 0;
  bool removed_ = false;
};

// Writes `bytes` as a whole new file: either the file is complete or it is not there.
bool WriteWholeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                    bool replace, std::string* error);

// SIGPIPE and SIGXFSZ become write errors (EPIPE, EFBIG) that the writers report and recover
// from, instead of killing the process in the middle of a frame.
void ReportWriteSignalsAsErrors();

}  // namespace z4817::tool
