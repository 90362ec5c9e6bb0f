/*
 * Platform-neutral half of OwnFile: moves hand the open handle over, the destructor closes it, and
 * two whole-file helpers are built on Open, Read, Write and Close. Replacing first removes any
 * non-folder entry at the path, then writes a fresh file, which Open's CreateNew insists is new.
 */
#include <system_error>

#include "platform/own_file.h"

namespace hv::platform {

OwnFile::OwnFile(OwnFile&& other) noexcept : handle_(other.handle_), name_(std::move(other.name_)) {
  // -1 marks the source closed, so its destructor's Close returns at once.
  other.handle_ = -1;
}

OwnFile& OwnFile::operator=(OwnFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = other.handle_;
    name_ = std::move(other.name_);
    other.handle_ = -1;
  }
  return *this;
}

OwnFile::~OwnFile() { (void)Close(); }

Status ReplaceOwnFile(const std::filesystem::path& path, std::string_view content) {
  const auto kind = KindAt(path);
  if (kind == EntryKind::Folder) {
    const auto u8 = path.u8string();
    return Fail("open " + std::string(u8.begin(), u8.end()) + ": is a directory");
  }
  if (kind != EntryKind::Missing) {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a link goes, not what it points at
  }
  auto file = OwnFile::Open(path, OwnFile::Mode::CreateNew);
  if (!file) return Fail(file.error());
  if (auto w = file->Write(content.data(), content.size()); !w) return w;
  return file->Close();
}

Result<std::string> ReadOwnFile(const std::filesystem::path& path, std::size_t limit) {
  auto file = OwnFile::Open(path, OwnFile::Mode::Read);
  if (!file) return Fail(file.error());
  std::string out;
  char buf[16384];
  while (true) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Checked before appending: with limit 16384, a 16384-byte file is returned whole, and one
    // byte more fails on the second read.
    if (out.size() + *n > limit) {
      const auto u8 = path.u8string();
      return Fail("read " + std::string(u8.begin(), u8.end()) + ": larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, *n);
  }
  return out;
}

}  // namespace hv::platform
