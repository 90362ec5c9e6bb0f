/*
 * Converts between Timestamp values and RFC 3339 text, and finds the machine's UTC offset.
 * FormatTimestamp prints the UTC instant moved by the stored offset. ParseTimestamp reads the same
 * shape back into a UTC instant and keeps the offset beside it. Digits is the fixed-width digit
 * reader the parser uses.
 */
#include "auth/timestamp.h"

#include <cstdio>
#include <ctime>

namespace hv::auth {
namespace {

using namespace std::chrono;

// Reads exactly count decimal digits from pos; any non-digit or short text fails, so "2a" fails
// rather than reading 2.
bool Digits(std::string_view s, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatTimestamp(const Timestamp& ts) {
  if (!ts.time) return std::string(kZeroTime);
  // The stored time is UTC; adding the offset gives the wall-clock fields to print, so 10:00 UTC
  // with +7200 s prints as 12:00+02:00.
  const auto local = time_point_cast<nanoseconds>(*ts.time) + ts.utcOffset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{local - day};

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out = buf;

  if (auto frac = tod.subseconds().count(); frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }

  const auto off = ts.utcOffset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    const long long a = off < 0 ? -off : off;
    // Seconds within the offset are not printed: -19800 s gives a = 19800, 19800/3600 = 5 and
    // (19800/60)%60 = 30, so -05:30.
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

Result<Timestamp> ParseTimestamp(std::string_view s) {
  const auto bad = [&] { return Fail("invalid timestamp \"" + std::string(s) + "\""); };
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Digits are weighted from 10^8 down, so .25 gives 250000000 ns; past nine digits scale is 0,
    // and further digits are accepted but add nothing.
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  seconds offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = seconds{(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1)};
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  // Only the zero time written in UTC means "no time"; the same reading with any other offset
  // falls to the year check and is rejected.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && nanos == 0 && offset.count() == 0) {
    return Timestamp{std::nullopt, offset};
  }
  // The clock's range is a few centuries around 1970; anything outside is not
  // a token lifetime.
  if (y < 1700 || y > 2200) return bad();
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{nanos};
  return Timestamp{time_point_cast<system_clock::duration>(local - offset), offset};
}

// Takes the local calendar fields, reads them as if they were UTC, and subtracts the real epoch
// seconds: two hours ahead gives +7200. A null localtime gives zero.
seconds LocalUtcOffset(system_clock::time_point at) {
  const std::time_t t = system_clock::to_time_t(at);
  const std::tm* lt = std::localtime(&t);
  if (!lt) return seconds{0};
  const year_month_day ymd{year{lt->tm_year + 1900}, month{static_cast<unsigned>(lt->tm_mon + 1)},
                           day{static_cast<unsigned>(lt->tm_mday)}};
  const auto asUtc = sys_days{ymd} + hours{lt->tm_hour} + minutes{lt->tm_min} + seconds{lt->tm_sec};
  return asUtc.time_since_epoch() - seconds{t};
}

}  // namespace hv::auth
