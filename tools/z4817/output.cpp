// Output files that end whole.
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace z4817::tool {

// "-" counts as standard output, and so does any path that is the same device and inode as
// standard output, such as a file that stdout is redirected into.
bool WritesStandardOutput(const std::filesystem::path& path) {
  if (path == "-") return true;
  struct stat named {}, out {};
  return stat(path.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
         named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

Target TargetOf(const std::filesystem::path& path) {
  if (WritesStandardOutput(path)) return Target::StandardOutput;
  struct stat info {};
  // A pipe, socket or device that already exists is a Device. A missing name or a directory is
  // treated as a File, and open then reports the error.
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return Target::Device;
  }
  return Target::File;
}

std::string CheckReplace(const std::filesystem::path& path, bool replace) {
  // Only a File can be refused. lstat also finds a dangling symlink, since the name exists even if
  // its target does not.
  if (replace || TargetOf(path) != Target::File) return "";
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "";
  return path.string() + " already exists (add -y to replace it)";
}

OutputFile::~OutputFile() {
  // Standard output's descriptor is left open.
  if (fd_ >= 0 && target_ != Target::StandardOutput) ::close(fd_);
}

std::string OutputFile::Failure(int code) const {
  if (target_ == Target::StandardOutput && code == EPIPE) {
    return "cannot write to standard output: its reader closed it";
  }
  return "cannot write " + path_.string() + ": " + std::strerror(code);
}

bool OutputFile::Open(const std::filesystem::path& path, bool replace, std::string* error) {
  path_ = path;
  target_ = TargetOf(path);
  // These are reset so that one OutputFile can be opened again.
  committed_ = 0;
  removed_ = false;
  switch (target_) {
    case Target::StandardOutput:
      fd_ = STDOUT_FILENO;
      return true;
    case Target::Device:
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      break;
    case Target::File:
      // Without replace, O_EXCL makes open fail on anything already at the name, so an existing
      // file is never overwritten.
      fd_ = ::open(path.c_str(),
                   O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL), 0666);
      if (fd_ < 0 && errno == EEXIST) {
        *error = CheckReplace(path, false);
        if (error->empty()) *error = Failure(EEXIST);
        return false;
      }
      break;
  }
  if (fd_ < 0) {
    *error = Failure(errno);
    return false;
  }
  struct stat info {};
  // Device and inode identify the exact file opened, which Close checks before unlinking.
  if (::fstat(fd_, &info) == 0) {
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
  return true;
}

// All the pieces form one unit, and committed_ advances only when every piece is written. For
// example, with committed_ at 1000 and pieces of 200 and 300 failing after 250 bytes, the file is
// cut back to 1000.
bool OutputFile::Commit(std::initializer_list<std::span<const uint8_t>> pieces,
                        std::string* error) {
  uint64_t written = 0;
  for (std::span<const uint8_t> piece : pieces) {
    size_t at = 0;
    while (at < piece.size()) {
      ssize_t n = ::write(fd_, piece.data() + at, piece.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 is treated as a full disk.
        const int code = n < 0 ? errno : ENOSPC;
        *error = Failure(code);
        // Cut a file back to its last whole unit; a pipe or device keeps what it took.
        if (target_ == Target::File && written + at > 0 &&
            ::ftruncate(fd_, off_t(committed_)) == 0) {
          ::lseek(fd_, off_t(committed_), SEEK_SET);
        }
        return false;
      }
      at += size_t(n);
    }
    written += piece.size();
  }
  committed_ += written;
  return true;
}

bool OutputFile::Close(bool keep, std::string* error) {
  if (fd_ < 0) return true;
  bool ok = true;
  if (target_ != Target::StandardOutput) {
    ok = ::close(fd_) == 0;
    // A close failure is recorded only when no earlier error is already in `error`.
    if (!ok && error->empty()) *error = Failure(errno);
  }
  fd_ = -1;
  // Only the very regular file this opened is removed, never what the name points to now.
  struct stat named {};
  // lstat does not follow links, so a symlink placed at the name is never removed.
  if (!keep && target_ == Target::File && ::lstat(path_.c_str(), &named) == 0 &&
      S_ISREG(named.st_mode) && named.st_dev == device_ && named.st_ino == inode_) {
    removed_ = ::unlink(path_.c_str()) == 0;
  }
  return ok;
}

bool WriteWholeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                    bool replace, std::string* error) {
  OutputFile file;
  if (!file.Open(path, replace, error)) return false;
  const bool written = file.Commit({bytes}, error);
  // The file is kept only when the write succeeded.
  const bool closed = file.Close(written, error);
  return written && closed;
}

void ReportWriteSignalsAsErrors() {
  // With these signals ignored, write returns EPIPE or EFBIG instead of ending the process, and
  // Failure reports it.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace z4817::tool
