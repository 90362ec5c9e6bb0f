// Pure rules of the transfer layer: safe local names, the time tolerance of the
// folder comparison and the comparison's report.
#include <gtest/gtest.h>

#include "ops/diff.h"
#include "ops/names.h"

namespace hv::ops {
namespace {

// Each name is checked twice: under the POSIX rules (second argument false) and under the Windows
// rules (true). Names that pass only the first show the extra Windows limits, such as a drive or
// stream colon, a device name behind any extension or case, and a trailing dot or space.
TEST(LocalNames, OnlySinglePathElementsBecomeLocalPaths) {
  const struct {
    // This is a std::string rather than a C string so the embedded NUL case can carry its explicit
    // length of 4; a literal alone would stop at the NUL.
    std::string name;
    bool posix, windows;
  } cases[] = {
      {"report.pdf", true, true},    {".hidden", true, true},      {"..a", true, true},
      {"", false, false},            {".", false, false},          {"..", false, false},
      {"x/y", false, false},         {"a\\b", false, false},       {"/", false, false},
      {"C:evil", true, false},       {"a.txt:stream", true, false}, {std::string("..\0x", 4), false, false},
      // Windows device names, with any extension or case, and names Windows would trim.
      {"con", true, false},          {"NUL.txt", true, false},     {"Com1.log", true, false},
      {"lpt9", true, false},         {"aux .x", true, false},      {"trail.", true, false},
      {"trail ", true, false},       {"console", true, true},      {"com10", true, true},
      {"nul-1", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSingleElement(c.name, false), c.posix) << c.name;
    EXPECT_EQ(IsSingleElement(c.name, true), c.windows) << c.name;
  }
}

TEST(TimeEqual, LessThanTwoSecondsApartEitherWay) {
  using namespace std::chrono;
  // The base is a whole number of seconds, so offsets such as 1900 ms land exactly.
  const api::SysTime t{seconds(1'700'000'000)};
  EXPECT_TRUE(timeEqual(t, t));
  EXPECT_TRUE(timeEqual(t, t + milliseconds(1900)));
  EXPECT_TRUE(timeEqual(t + milliseconds(1900), t));
  // One nanosecond short of two seconds still counts as equal, while exactly two seconds in either
  // direction does not, so the bound is strict.
  EXPECT_TRUE(timeEqual(t, t + nanoseconds(1'999'999'999)));
  EXPECT_FALSE(timeEqual(t, t + seconds(2)));
  EXPECT_FALSE(timeEqual(t + seconds(2), t));
}

// This is the separator between the rows and the summary: sixty dashes and a newline, shared by
// every report test.
const std::string kRule = std::string(60, '-') + "\n";

// Columns are as wide as their widest cell in code points, plus three.
TEST(DiffReport, LabelsAlignedColumnsAndSummary) {
  // Each row holds the path, the status, the local cell and the remote cell, in that order.
  const std::vector<DiffResult> rows = {
      {"a.txt", "OK", "5 B", "5 B"},
      {"Photos/", "OK", "DIR", "DIR"},
      {"b.txt", "TIME_DIFF", "10:00:00", "09:59:58"},
  };
  // Worked widths: the status column's widest cell, "⏰ TIME", has 6 code points, so the column is
  // 9 wide. "Photos/" (7) makes the file column 10, and "10:00:00" (8) makes the local column 11.
  // The last column gets no padding. Two OK rows count as identical and one TIME_DIFF row as a
  // difference.
  EXPECT_EQ(DiffReport(rows),
            "STATUS   FILE      LOCAL      REMOTE\n"
            "✅ OK     a.txt     5 B        5 B\n"
            "✅ OK     Photos/   DIR        DIR\n"
            "⏰ TIME   b.txt     10:00:00   09:59:58\n" +
                kRule + "📊 Summary: 2 identical, 1 differences found.\n");
}

TEST(DiffReport, EveryStatusHasItsLabelAndCountsAsADifference) {
  const struct {
    const char* status;
    const char* label;
  } cases[] = {{"SIZE_DIFF", "⚠️ SIZE"},
               {"TIME_DIFF", "⏰ TIME"},
               {"MISSING_LOCAL", "👈 MISSING (Local)"},
               {"MISSING_REMOTE", "👉 MISSING (Remote)"},
               {"TYPE_MISMATCH", "❌ TYPE"}};
  for (const auto& c : cases) {
    // With a single row each column is its widest cell plus three, so the label is followed by
    // exactly three spaces before "x".
    const std::string report = DiffReport({{"x", c.status, "1 B", "-"}});
    const std::string second = report.substr(report.find('\n') + 1);
    EXPECT_TRUE(second.starts_with(std::string(c.label) + "   x")) << report;
    EXPECT_TRUE(report.ends_with(kRule + "📊 Summary: 0 identical, 1 differences found.\n")) << report;
  }
}

TEST(DiffReport, NoRowsOrOnlyOkRowsAreIdentical) {
  // With no rows, each column is its header plus three, e.g. "FILE" gives 7. A report with no
  // differing row ends with the identical message instead of counts.
  EXPECT_EQ(DiffReport({}), "STATUS   FILE   LOCAL   REMOTE\n" + kRule + "🎉 Directories are identical!\n");
  EXPECT_TRUE(DiffReport({{"a", "OK", "1 B", "1 B"}}).ends_with(kRule + "🎉 Directories are identical!\n"));
}

}  // namespace
}  // namespace hv::ops
