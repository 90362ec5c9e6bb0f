// Files of ours beside the user's, on POSIX: O_NOFOLLOW everywhere, O_EXCL for
// new ones, and a plain-file check on the open descriptor (one that is written
// to in place must have no other name).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/own_file.h"
#include "platform/platform_common.h"

namespace hv::platform {
namespace {

std::string Text(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

EntryKind KindAt(const std::filesystem::path& path) {
  struct stat st{};
  // lstat, so a link reports itself; a missing entry or a path through a non-folder counts as
  // Missing, and any other error counts as Other.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Other;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

Result<OwnFile> OwnFile::Open(const std::filesystem::path& path, Mode mode) {
  // O_NOFOLLOW refuses a link in the last component (ELOOP, reported as "is a link"); O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  switch (mode) {
    case Mode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case Mode::Update: flags |= O_RDWR | O_NONBLOCK; break;  // a planted FIFO must not block the open
    case Mode::Read: flags |= O_RDONLY | O_NONBLOCK; break;
  }
  // 0666 applies only when CreateNew makes the file, and the umask narrows it.
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Fail("open " + Text(path) + ": is a link");
    return Fail("open " + Text(path) + ": " + ErrnoText(err));
  }
  struct stat st{};
  // The type is checked on the descriptor itself, so swapping the path after the open cannot
  // change what was checked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + Text(path) + ": not a regular file");
  }
  // A hard link is a link too: writing to it would change the file it shares.
  if (mode == Mode::Update && st.st_nlink > 1) {
    ::close(fd);
    return Fail("open " + Text(path) + ": has other links");
  }
  // Reads and writes then block normally; O_NONBLOCK was only there so the open would not wait on
  // a FIFO, which the check above has rejected.
  if (mode != Mode::CreateNew) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  OwnFile f;
  f.handle_ = fd;
  f.name_ = Text(path);
  return f;
}

Result<std::size_t> OwnFile::Read(char* data, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(static_cast<int>(handle_), data, n);
    // 0 means end of file; ReadOwnFile stops there.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Fail("read " + name_ + ": " + ErrnoText(errno));
  }
}

Status OwnFile::Write(const char* data, std::size_t n) {
  // Loops over short writes until all n bytes are written or an error other than EINTR occurs.
  while (n > 0) {
    const ssize_t put = ::write(static_cast<int>(handle_), data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail("write " + name_ + ": " + ErrnoText(errno));
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return {};
}

Status OwnFile::Seek(std::int64_t offset) {
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0)
    return Fail("seek " + name_ + ": " + ErrnoText(errno));
  return {};
}

Result<std::int64_t> OwnFile::Size() {
  struct stat st{};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Fail("stat " + name_ + ": " + ErrnoText(errno));
  return static_cast<std::int64_t>(st.st_size);
}

Status OwnFile::Close() {
  // Already closed or moved from: nothing to do, so the destructor after an explicit Close does no
  // second close.
  if (handle_ == -1) return {};
  const int fd = static_cast<int>(handle_);
  // Set before close, so a failed close is never retried on a descriptor number that may have been
  // reused.
  handle_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Fail("close " + name_ + ": " + ErrnoText(errno));
  return {};
}

Result<FolderKey> FolderIdentity(const std::filesystem::path& path) {
  struct stat st{};
  // stat follows links, so a link to a folder gives the folder's device and inode pair.
  if (::stat(path.c_str(), &st) != 0) return Fail("stat " + Text(path) + ": " + ErrnoText(errno));
  return FolderKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace hv::platform
