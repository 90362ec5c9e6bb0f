#pragma once
// Times as the service writes and reads them (RFC 3339).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hv::api {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// UTC with exactly three fractional digits and Z: 2024-03-07T09:05:00.123Z
std::string FormatUtcMillis(SysTime t);

struct Rfc3339Time {
  SysTime instant;         // the moment itself
  int offsetSeconds = 0;   // the zone offset it was written in
  // The wall clock in that offset.
  SysTime Local() const { return instant + std::chrono::seconds(offsetSeconds); }
};

// Strict RFC 3339 ("T" separator, optional fraction, "Z" or +hh:mm / -hh:mm).
std::optional<Rfc3339Time> ParseRfc3339(std::string_view text);

}  // namespace hv::api
