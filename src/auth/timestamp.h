#pragma once
// RFC 3339 timestamps as the session file keeps them: local offset, as many
// fractional digits as needed, and 0001-01-01T00:00:00Z for "no time".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hv::auth {

struct Timestamp {
  std::optional<std::chrono::system_clock::time_point> time;  // nullopt = the zero time
  std::chrono::seconds utcOffset{0};
};

inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string FormatTimestamp(const Timestamp& ts);
Result<Timestamp> ParseTimestamp(std::string_view text);

// The machine's offset from UTC at the given moment (daylight saving included).
std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point at);

}  // namespace hv::auth
