// Lexical path handling, case folding and the times of the service.
#include <gtest/gtest.h>

#include "api/paths.h"
#include "api/timefmt.h"

namespace hv::api {
namespace {

TEST(Paths, CleanAndNormalize) {
  // Purely lexical: empty becomes ".", repeated slashes and "." go, and ".." removes the previous
  // element; at the root it is dropped ("/../x" gives "/x"), but a relative path keeps it
  // ("a/../.." gives "..").
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."}, {".", "."}, {"/", "/"}, {"//", "/"}, {"a//b/./c/", "a/b/c"},
      {"/a/../b", "/b"}, {"/../x", "/x"}, {"../x", "../x"}, {"a/../..", ".."}, {"/a/b/..", "/a"},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;

  // Backslashes count as separators and the result always begins with "/"; unlike
  // CleanPath("/../x"), which gives "/x", a leading ".." survives here ("../x" gives "/../x").
  const std::vector<std::pair<std::string, std::string>> normal = {
      {"", "/"}, {".", "/"}, {"/", "/"}, {"\\", "/"}, {"home", "/home"},
      {"Home\\Docs\\a.txt", "/Home/Docs/a.txt"}, {"/Home/Docs/../a.txt", "/Home/a.txt"},
      {"../x", "/../x"}, {"/Home/", "/Home"},
  };
  for (const auto& [in, out] : normal) EXPECT_EQ(NormalizeRemotePath(in), out) << in;

  // The parent of the root is the root itself, and a bare name's parent is ".", as CleanPath
  // spells the current folder.
  EXPECT_EQ(ParentPath("/"), "/");
  EXPECT_EQ(ParentPath("/Home"), "/");
  EXPECT_EQ(ParentPath("/Home/Docs/a.txt"), "/Home/Docs");
  EXPECT_EQ(ParentPath("Photos"), ".");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName("/Home/Docs"), "Docs");
}

TEST(Paths, SimpleCaseFolding) {
  EXPECT_TRUE(EqualFold("REPORT.TXT", "report.txt"));
  EXPECT_TRUE(EqualFold("\xC3\x84rger", "\xC3\xA4RGER"));            // Ä / ä
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));                       // Kelvin sign
  EXPECT_TRUE(EqualFold("\xC5\xBF", "S"));                           // long s
  EXPECT_TRUE(EqualFold("\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"));    // Σ, σ, ς
  EXPECT_FALSE(EqualFold("\xC3\x9F", "ss"));                         // ß: full folding only
  EXPECT_FALSE(EqualFold("a", "b"));
  // The invalid byte is left as it is, while the ASCII letters on either side are still lowered.
  EXPECT_EQ(FoldCase("A\xFF" "B"), "a\xFF" "b");  // invalid bytes survive
}

TEST(Times, FormatUtcWithMilliseconds) {
  using namespace std::chrono;
  // The 999 microseconds are cut off, not rounded: 42 ms plus 999 µs prints as ".042", not ".043".
  const SysTime t = sys_days{2024y / March / 7} + 9h + 5min + 3s + 42ms + 999us;
  EXPECT_EQ(FormatUtcMillis(t), "2024-03-07T09:05:03.042Z");
  EXPECT_EQ(FormatUtcMillis(sys_days{1970y / January / 1}), "1970-01-01T00:00:00.000Z");
}

TEST(Times, ParseRfc3339) {
  using namespace std::chrono;
  // With a +02:00 offset, the local 09:05 becomes instant 07:05 UTC; offsetSeconds is 2 × 3600 =
  // 7200, and Local() adds it back.
  auto t = ParseRfc3339("2024-03-07T09:05:00+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->instant, SysTime(sys_days{2024y / March / 7} + 7h + 5min));
  EXPECT_EQ(t->offsetSeconds, 7200);
  EXPECT_EQ(t->Local(), SysTime(sys_days{2024y / March / 7} + 9h + 5min));

  // All nine fractional digits are kept, down to the nanosecond.
  auto z = ParseRfc3339("2023-12-31T23:59:59.123456789Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->instant, SysTime(sys_days{2023y / December / 31} + 23h + 59min + 59s + 123456789ns));

  // Refused: a date alone, a space for "T", day 30 of February, hour 24, no zone, an offset
  // without a colon, a dot with no digits, trailing text and plain words.
  for (const char* bad : {"", "2024-03-07", "2024-03-07 09:05:00Z", "2024-02-30T00:00:00Z",
                          "2024-03-07T24:00:00Z", "2024-03-07T09:05:00", "2024-03-07T09:05:00+0200",
                          "2024-03-07T09:05:00.Z", "2024-03-07T09:05:00Zx", "yesterday"}) {
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
  }
}

// Found by fuzzing: years outside what a nanosecond clock holds overflowed
// (undefined behaviour) instead of failing. The service's "no time" value
// 0001-01-01 is one of them.
TEST(Times, ParseRfc3339RefusesYearsTheClockCannotHold) {
  for (const char* far : {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00-23:59", "1600-06-01T00:00:00Z",
                          "2300-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999+23:59"}) {
    EXPECT_FALSE(ParseRfc3339(far).has_value()) << far;
  }
  // Years 1700 and 2250 parse while 1600 and 2300 fail, so the clock's limit lies between them at
  // each end; a negative offset at the epoch is still accepted.
  for (const char* near : {"1700-01-01T00:00:00Z", "2250-12-31T23:59:59Z", "1970-01-01T00:00:00-01:00"}) {
    EXPECT_TRUE(ParseRfc3339(near).has_value()) << near;
  }
}

}  // namespace
}  // namespace hv::api
