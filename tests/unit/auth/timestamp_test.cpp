/*
 * Checks that the timestamp text form round-trips through FormatTimestamp and ParseTimestamp, and
 * that LocalUtcOffset matches the machine's zone. The format cases pair a UTC instant and an
 * offset with the exact text expected, and then parse that text back into both fields. The zero
 * time has its own year-1 text, and malformed strings must fail to parse. The offset check uses a
 * winter and a summer instant, so both daylight-saving states are covered.
 */
#include "auth/timestamp.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace hv::auth {
namespace {

using namespace std::chrono;

// Adds the date and time fields as durations onto the UTC day, at nanosecond precision.
sys_time<nanoseconds> At(int y, unsigned m, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days{year{y} / m / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(Timestamp, FormatsWithOffsetAndTrimmedFraction) {
  // The instant t is UTC, and the text shows it shifted by offsetMinutes: 00:30 on March 1 at -330
  // minutes becomes 19:00 on February 28, and 23:59:59 on December 31 at +120 becomes 01:59:59 in
  // the next year. Trailing fraction zeros are dropped, so 500000000 ns prints as .5 and 1000 ns
  // prints as .000001.
  struct Case {
    sys_time<nanoseconds> t;
    int offsetMinutes;
    const char* text;
  } cases[] = {
      {At(2026, 3, 1, 12, 0, 0), 0, "2026-03-01T12:00:00Z"},
      {At(2026, 3, 1, 12, 0, 0, 500000000), 60, "2026-03-01T13:00:00.5+01:00"},
      {At(2026, 3, 1, 0, 30, 0, 123456789), -330, "2026-02-28T19:00:00.123456789-05:30"},
      {At(2026, 12, 31, 23, 59, 59, 1000), 120, "2027-01-01T01:59:59.000001+02:00"},
  };
  for (const auto& c : cases) {
    // Timestamp holds system_clock time, so the nanosecond instant is cast to that clock's
    // resolution before it is compared.
    const Timestamp ts{time_point_cast<system_clock::duration>(c.t), minutes{c.offsetMinutes}};
    EXPECT_EQ(FormatTimestamp(ts), c.text);
    // Parsing the expected text must give back both the instant and the offset, so for these cases
    // nothing is lost in the text.
    auto back = ParseTimestamp(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->time, ts.time) << c.text;
    EXPECT_EQ(back->utcOffset, ts.utcOffset) << c.text;
  }
}

TEST(Timestamp, ZeroTimeMeansNoTime) {
  // A default Timestamp formats as the year-1 text, and that same text parses back to a time that
  // tests false, so both directions agree on what means no time.
  EXPECT_EQ(FormatTimestamp({}), "0001-01-01T00:00:00Z");
  auto zero = ParseTimestamp("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->time);
}

TEST(Timestamp, RejectsMalformedText) {
  // Each string breaks one rule: it is empty, is a date only, has no zone, has month 13, has
  // February 30, has hour 24, has a dot with no digits, has an offset without a colon, has
  // trailing text, or has a year the parser refuses.
  for (const char* bad : {"", "2026-03-01", "2026-03-01T12:00:00", "2026-13-01T12:00:00Z",
                          "2026-02-30T12:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01T12:00:00.Z",
                          "2026-03-01T12:00:00+0100", "2026-03-01T12:00:00Zjunk", "9999-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
}

#ifdef _WIN32
// On Windows the machine zone is the system's own: the offset must be the one
// Windows gives for the same instants. (Changing TZ here is no test: once the C
// runtime has converted a time, wine's keeps its first daylight-saving rules.)
TEST(Timestamp, LocalOffsetFollowsTheMachineZone) {
  if (std::getenv("TZ")) GTEST_SKIP() << "TZ is set: the C runtime follows it rather than the system's zone";
  for (const auto at : {At(2026, 1, 15, 12, 0, 0), At(2026, 7, 15, 12, 0, 0)}) {
    const auto t = time_point_cast<system_clock::duration>(at);
    // Splits the instant into UTC calendar fields for SYSTEMTIME. Only the hour is set, because
    // both instants fall exactly on the hour.
    const auto days = floor<std::chrono::days>(at);
    const year_month_day ymd{days};
    const hh_mm_ss hms{floor<seconds>(at - days)};
    SYSTEMTIME utc{};
    utc.wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
    utc.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
    utc.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
    utc.wHour = static_cast<WORD>(hms.hours().count());
    SYSTEMTIME local{};
    // A null zone asks Windows to convert with the zone currently in effect on the machine.
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    FILETIME u{}, l{};
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &u) && SystemTimeToFileTime(&local, &l));
    // FILETIME counts 100-ns ticks in two 32-bit halves. The local tick count minus the UTC tick
    // count, divided by 10,000,000, gives the offset in seconds: a zone one hour ahead yields
    // 36,000,000,000 ticks, which is 3600 s.
    const auto ticks = [](FILETIME f) { return (static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    EXPECT_EQ(LocalUtcOffset(t), seconds{(ticks(l) - ticks(u)) / 10'000'000}) << utc.wMonth;
  }
}
#else
TEST(Timestamp, LocalOffsetFollowsTheMachineZone) {
  // Saves TZ so the process gets its zone back afterwards. An unset TZ is restored by unsetting
  // it, not by setting it empty.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // POSIX rule: EST is 5 hours behind UTC, and EDT runs from the second Sunday of March to the
  // first Sunday of November. So January 15 gives -5 hours and July 15 gives -4.
  platform::SetEnv("TZ", "EST5EDT,M3.2.0,M11.1.0", true);
  // tzset makes the C runtime reread TZ; without it, local-time conversion could still use the
  // previous zone.
  tzset();
  EXPECT_EQ(LocalUtcOffset(At(2026, 1, 15, 12, 0, 0)), hours{-5});
  EXPECT_EQ(LocalUtcOffset(At(2026, 7, 15, 12, 0, 0)), hours{-4});
  // EXPECT failures do not end the test, so this restore runs even when an offset is wrong.
  if (old) platform::SetEnv("TZ", saved, true); else platform::UnsetEnv("TZ");
  tzset();
}
#endif

}  // namespace
}  // namespace hv::auth
