#include "ops/names.h"

#include "platform/platform.h"

namespace hv::ops {

bool IsSingleElement(std::string_view name, bool windows) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
    if (windows && c == ':') return false;
  }
  return true;
}

Status CheckLocalName(std::string_view name) {
  if (IsSingleElement(name, platform::IsWindows())) return {};
  return Fail("unsafe name '" + std::string(name) + "': not a single path element");
}

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace hv::ops
