#include "util/utils.h"

#include <cstdio>

#include "platform/platform.h"

namespace hv::util {

std::string HumanizeBytes(std::int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  // The unit comes from the integer quotient; rounding happens afterwards, so a
  // value just below a boundary reads 1024.0 of the smaller unit.
  std::int64_t divisor = 1024;
  int unit = 0;
  for (std::int64_t q = n / 1024; q >= 1024; q /= 1024) {
    divisor *= 1024;
    ++unit;
  }
  char buf[32];
  // printf rounds the exact binary value, so true ties go to even.
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(n) / static_cast<double>(divisor),
                "KMGTPE"[unit]);
  return buf;
}

Status OpenWithDefaultApp(const std::filesystem::path& path) {
  return platform::OpenWithDefaultApp(path);
}

}  // namespace hv::util
