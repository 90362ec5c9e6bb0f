#include "ops/names.h"

#include <cctype>
#include <string>

#include "platform/platform.h"

namespace hv::ops {

namespace {

// Windows opens a device, not a file, for these names whatever the extension
// ("con", "NUL.txt"): a download there would vanish or go to the console.
bool IsWindowsDeviceName(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (auto d : kDevices)
    if (base == d) return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' &&
         base[3] <= '9';
}

}  // namespace

bool IsSingleElement(std::string_view name, bool windows) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
    if (windows && c == ':') return false;
  }
  // Windows also drops a trailing dot or space, so "a." would land on "a".
  if (windows && (IsWindowsDeviceName(name) || name.back() == '.' || name.back() == ' ')) return false;
  return true;
}

Status CheckLocalName(std::string_view name) {
  if (IsSingleElement(name, platform::IsWindows())) return {};
  return Fail("unsafe name '" + std::string(name) + "': not a single path element");
}

std::filesystem::path PathFromUtf8(std::string_view text) {
  // In the system's own form: a path typed with '/' on Windows would otherwise
  // print half with '/' and half with the backslash of every join ("out/deep\docs").
  std::filesystem::path p(std::u8string(text.begin(), text.end()));
  p.make_preferred();
  return p;
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace hv::ops
