// Files of ours beside the user's, on Windows: a reparse point (symbolic link,
// junction, mount point) at the name is opened as itself, never followed, and
// refused; CREATE_NEW for new files; a plain-disk-file check on the handle.
#include "platform/own_file.h"
#include "platform/platform_common.h"

#include <algorithm>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace hv::platform {
namespace {

// Converts the path to UTF-8 for error messages: u8string yields char8_t, so its bytes are copied
// unchanged into a std::string.
std::string Text(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

HANDLE H(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// Reparse point is tested before directory, so a junction (a folder that is a reparse point)
// reports Link, not Folder. Only "not found" errors mean Missing; any other failure, such as
// access denied, gives Other.
EntryKind KindAt(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? EntryKind::Missing : EntryKind::Other;
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
  return EntryKind::File;
}

Result<OwnFile> OwnFile::Open(const std::filesystem::path& path, Mode mode) {
  // Read asks only for read access; CreateNew and Update ask for read and write.
  const DWORD access = mode == Mode::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const DWORD disposition = mode == Mode::CreateNew ? CREATE_NEW : OPEN_EXISTING;
  // CREATE_NEW fails when anything already exists at the name. FILE_FLAG_OPEN_REPARSE_POINT makes
  // the checks below see a link's own attributes, not its target's.
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("open " + Text(path) + ": " + ErrorText(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    // When GetFileType fails first, info is still zeroed, so the message says "not a regular file"
    // even for a link.
    const bool link = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    CloseHandle(h);
    return Fail("open " + Text(path) + (link ? ": is a link" : ": not a regular file"));
  }
  // A hard link is a link too: writing to it would change the file it shares.
  if (mode == Mode::Update && info.nNumberOfLinks > 1) {
    CloseHandle(h);
    return Fail("open " + Text(path) + ": has other links");
  }
  OwnFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  f.name_ = Text(path);
  return f;
}

Result<std::size_t> OwnFile::Read(char* data, std::size_t n) {
  DWORD got = 0;
  // Each call is capped at 1 GiB (1u << 30) so the count fits a DWORD. A larger n gets a short
  // read, and the caller loops; 0 bytes read means end of file.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(H(handle_), data, want, &got, nullptr)) return Fail("read " + name_ + ": " + ErrorText(GetLastError()));
  return static_cast<std::size_t>(got);
}

Status OwnFile::Write(const char* data, std::size_t n) {
  // WriteFile may put fewer bytes than asked, so the loop advances by what was written. For
  // example, n of 3 GiB takes at least three calls.
  while (n > 0) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!WriteFile(H(handle_), data, want, &put, nullptr)) return Fail("write " + name_ + ": " + ErrorText(GetLastError()));
    data += put;
    n -= put;
  }
  return {};
}

Status OwnFile::Seek(std::int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (!SetFilePointerEx(H(handle_), to, nullptr, FILE_BEGIN)) return Fail("seek " + name_ + ": " + ErrorText(GetLastError()));
  return {};
}

Result<std::int64_t> OwnFile::Size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(H(handle_), &size)) return Fail("stat " + name_ + ": " + ErrorText(GetLastError()));
  return static_cast<std::int64_t>(size.QuadPart);
}

Status OwnFile::Close() {
  // Closing twice does nothing. handle_ is cleared before CloseHandle, so a failed close is not
  // tried again.
  if (handle_ == -1) return {};
  HANDLE h = H(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) return Fail("close " + name_ + ": " + ErrorText(GetLastError()));
  return {};
}

Result<FolderKey> FolderIdentity(const std::filesystem::path& path) {
  // Backup semantics open a folder; links and junctions are followed here.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("stat " + Text(path) + ": " + ErrorText(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  // The error is read before CloseHandle, which could overwrite it.
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return Fail("stat " + Text(path) + ": " + ErrorText(err));
  // The key is the volume serial plus a 64-bit file index, so two paths to one folder give equal
  // keys. For example, high 0x1 and low 0x2 make 0x100000002.
  return FolderKey{info.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace hv::platform
