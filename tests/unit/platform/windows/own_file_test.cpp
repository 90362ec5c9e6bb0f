// Files of ours beside the user's, on Windows: a reparse point at the name is
// never followed. Wine creates symbolic links only where its build supports
// them; where it cannot, the link cases are skipped and say so.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <vector>
#include <sstream>

#include "platform/own_file.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace hv::platform;

namespace {

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

bool IsReparsePoint(const fs::path& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The symbolic-link reparse data, as FSCTL_SET_REPARSE_POINT takes it.
bool SetSymlinkReparsePoint(const fs::path& link, const fs::path& target, bool folder) {
  HANDLE h = folder ? (CreateDirectoryW(link.c_str(), nullptr)
                           ? CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
                           : INVALID_HANDLE_VALUE)
                    : CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring name = target.wstring();
  const USHORT bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  std::vector<unsigned char> buf(20 + 2 * bytes, 0);
  auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buf.data() + at, &v, 2); };
  const DWORD tag = 0xA000000CL;  // IO_REPARSE_TAG_SYMLINK
  std::memcpy(buf.data(), &tag, 4);
  put16(4, static_cast<USHORT>(buf.size() - 8));  // ReparseDataLength
  put16(8, 0);                                    // SubstituteNameOffset
  put16(10, bytes);                               // SubstituteNameLength
  put16(12, bytes);                               // PrintNameOffset
  put16(14, bytes);                               // PrintNameLength
  const ULONG flags = 0;                          // an absolute target
  std::memcpy(buf.data() + 16, &flags, 4);
  std::memcpy(buf.data() + 20, name.data(), bytes);
  std::memcpy(buf.data() + 20 + bytes, name.data(), bytes);
  DWORD done = 0;
  const BOOL ok = DeviceIoControl(h, 0x000900A4 /* FSCTL_SET_REPARSE_POINT */, buf.data(),
                                  static_cast<DWORD>(buf.size()), nullptr, 0, &done, nullptr);
  CloseHandle(h);
  if (!ok) {
    if (folder) RemoveDirectoryW(link.c_str());
    else DeleteFileW(link.c_str());
  }
  return ok;
}

// A symbolic link by the documented call, else by setting the reparse point
// itself (what older Wine releases support); true only when one is there.
bool MakeLink(const fs::path& link, const fs::path& target, bool folder) {
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if ((CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) ||
       CreateSymbolicLinkW(link.c_str(), target.c_str(), folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0)) &&
      IsReparsePoint(link))
    return true;
  std::error_code ec;
  fs::remove(link, ec);
  return SetSymlinkReparsePoint(link, target, folder) && IsReparsePoint(link);
}

}  // namespace

TEST(OwnFile, CreatesReadsAndUpdatesPlainFiles) {
  auto dir = MakeTempDir("hv-own-*");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(ReplaceOwnFile(*dir / L"state", "one"));
  ASSERT_TRUE(ReplaceOwnFile(*dir / L"state", "two"));
  EXPECT_EQ(*ReadOwnFile(*dir / L"state", 100), "two");
  EXPECT_EQ(KindAt(*dir / L"state"), EntryKind::File);
  EXPECT_EQ(KindAt(*dir / L"missing"), EntryKind::Missing);
  EXPECT_EQ(KindAt(*dir), EntryKind::Folder);
  EXPECT_FALSE(OwnFile::Open(*dir / L"state", OwnFile::Mode::CreateNew).has_value());
  auto f = OwnFile::Open(*dir / L"state", OwnFile::Mode::Update);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Seek(3));
  ASSERT_TRUE(f->Write("!", 1));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(Read(*dir / L"state"), "two!");
  EXPECT_FALSE(OwnFile::Open(*dir, OwnFile::Mode::Read).has_value()) << "a folder is no file of ours";
  EXPECT_EQ(*FolderIdentity(*dir), *FolderIdentity(*dir / L"."));
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

TEST(OwnFile, AReparsePointAtTheNameIsNeverFollowed) {
  auto dir = MakeTempDir("hv-own-*");
  ASSERT_TRUE(dir);
  const fs::path victim = *dir / L"victim.txt";
  std::ofstream(victim) << "victim";
  const fs::path link = *dir / L".a.txt.hvupload";
  if (!MakeLink(link, victim, false)) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
    GTEST_SKIP() << "this system creates no symbolic link (Wine 8 does not): the reparse-point check is not shown";
  }
  EXPECT_EQ(KindAt(link), EntryKind::Link);
  for (auto mode : {OwnFile::Mode::CreateNew, OwnFile::Mode::Update, OwnFile::Mode::Read})
    EXPECT_FALSE(OwnFile::Open(link, mode).has_value());
  EXPECT_FALSE(ReadOwnFile(link, 100).has_value());
  ASSERT_TRUE(ReplaceOwnFile(link, "mine"));
  EXPECT_EQ(KindAt(link), EntryKind::File);
  EXPECT_EQ(Read(victim), "victim");

  // A folder link is a link too, and leads to its folder. Wine's handle of a
  // folder opened through its link does not report the target's file index,
  // so the identity is compared on Windows only.
  fs::create_directory(*dir / L"real");
  if (MakeLink(*dir / L"alias", *dir / L"real", true)) {
    EXPECT_EQ(KindAt(*dir / L"alias"), EntryKind::Link);
    const auto alias = FolderIdentity(*dir / L"alias");
    const auto real = FolderIdentity(*dir / L"real");
    ASSERT_TRUE(alias && real);
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!wine) EXPECT_EQ(*alias, *real);
  }
  std::error_code ec;
  fs::remove_all(*dir, ec);
}
