#include "util/files.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace hv::util {

namespace {

std::string PathText(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& path, std::uintmax_t limit) {
  const std::string name = PathText(path);
  std::error_code ec;
  // Opening a folder succeeds on some systems and only the first read fails,
  // in a way the standard streams report by throwing.
  if (std::filesystem::is_directory(path, ec)) return Fail("read " + name + ": is a directory");
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + name + ": " + std::generic_category().message(errno ? errno : ENOENT));
  std::string data;
  try {
    char buf[16384];
    while (in) {
      in.read(buf, sizeof buf);  // istream::read turns a failing read into badbit
      const auto got = static_cast<std::size_t>(in.gcount());
      if (data.size() + got > limit) return Fail("read " + name + ": larger than " + std::to_string(limit) + " bytes");
      data.append(buf, got);
    }
  } catch (const std::exception&) {
    return Fail("read " + name + ": read error");
  }
  if (in.bad()) return Fail("read " + name + ": read error");
  return data;
}

}  // namespace hv::util
