/*
 * Conversion between time points and RFC 3339 text. FormatUtcMillis writes UTC with milliseconds,
 * rounded down, and a Z. ParseRfc3339 accepts only the full date-time form with an optional
 * fraction and a Z or ±hh:mm offset. It checks calendar validity and field ranges, then returns
 * the UTC instant with the offset in seconds kept alongside.
 */
#include "api/timefmt.h"

#include <cstdio>

namespace hv::api {

using namespace std::chrono;

std::string FormatUtcMillis(SysTime t) {
  // floor rather than a truncating cast keeps times before 1970 in the right day:
  // 1969-12-31T23:59:59.9995 gives .999, not the next second.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

namespace {

// Reads exactly n ASCII digits at pos. It fails if the text is too short or any character is not a
// digit, and on failure out is left unchanged.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Rfc3339Time> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as February 30; a seconds value of 60 is rejected too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t ns = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond nine are consumed but ignored, which truncates to nanoseconds. Fewer digits
      // are scaled up, so ".5" becomes 500000000 ns.
      if (digits < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; digits < 9; ++digits) ns *= 10;
    frac = nanoseconds(ns);
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be a sign, two digits, a colon and two digits; the pos + 3 check guards the
    // read of the colon.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // "-05:30" gives -19800 seconds.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Whole seconds first: nanosecond time points reach only the years 1677 to
  // 2262, and a time outside them (such as 0001-01-01, a common "no time"
  // value) is not a time this program can hold.
  const auto secs = sys_seconds{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{se};
  // A day of margin on each side keeps the nanosecond cast, the fraction and an offset below 24
  // hours inside the representable range.
  constexpr auto kMin = duration_cast<seconds>(SysTime::min().time_since_epoch()) + hours{24};
  constexpr auto kMax = duration_cast<seconds>(SysTime::max().time_since_epoch()) - hours{24};
  if (secs.time_since_epoch() < kMin || secs.time_since_epoch() > kMax) return std::nullopt;
  const SysTime local = time_point_cast<nanoseconds>(secs) + frac;
  // Subtracting the offset turns wall time into UTC: 10:00+02:00 becomes 08:00Z.
  return Rfc3339Time{local - seconds(offset), offset};
}

}  // namespace hv::api
