// The console progress line and the throttling of reports; the column aligner.
#include <gtest/gtest.h>

#include <sstream>

#include "api/progress.h"
#include "util/console.h"
#include "util/tabwriter.h"

namespace hv::api {
namespace {

std::string Bar(int filled) {
  std::string bar(static_cast<std::size_t>(filled), '=');
  if (filled < 50) bar += ">" + std::string(static_cast<std::size_t>(49 - filled), ' ');
  return bar;
}

TEST(ProgressLine, ByteForByte) {
  struct Case {
    std::int64_t current, total;
    std::string expected;
  };
  const std::string arrow = "\r\u2B07\uFE0F  [";
  // Fill rounds down: 1 of 3 gives 16 columns and 99 of 100 gives 49, so the bar is full only at
  // the total. Past the total, the bar and percentage stop at full while the byte counts do not,
  // and 1536 bytes show as 1.5 KB.
  const std::vector<Case> cases = {
      {0, 100, arrow + Bar(0) + "] 0.0% (0 B / 100 B)   "},
      {50, 100, arrow + Bar(25) + "] 50.0% (50 B / 100 B)   "},
      {99, 100, arrow + Bar(49) + "] 99.0% (99 B / 100 B)   "},
      {100, 100, arrow + Bar(50) + "] 100.0% (100 B / 100 B)   "},
      {150, 100, arrow + Bar(50) + "] 100.0% (150 B / 100 B)   "},  // more than expected: capped
      {1536, 3072, arrow + Bar(25) + "] 50.0% (1.5 KB / 3.0 KB)   "},
      {1, 3, arrow + Bar(16) + "] 33.3% (1 B / 3 B)   "},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressLine(c.current, c.total), c.expected) << c.current;
  EXPECT_EQ(Bar(50).size(), 50u);
  EXPECT_EQ(Bar(0).size(), 50u);
}

TEST(ProgressReader, ThrottlesButAlwaysReportsTheEnd) {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ProgressReader reader(1000, 100, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
  for (int i = 0; i < 100; ++i) reader.Advance(5);  // far quicker than 200 ms
  EXPECT_TRUE(calls.empty());
  // The final flag forces a report. The 100 given at construction plus 500 plus 400 makes the 1000
  // checked below.
  reader.Advance(400, true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 1000);
  EXPECT_EQ(calls[0].second, 1000);
}

TEST(ProgressReader, PrintsOnlyWithATotal) {
  std::ostringstream out;
  {
    console::Capture capture(&out);
    ProgressReader unknown(-1, 0, nullptr);
    // Totals that are unknown (-1) or zero print nothing, even when forced or drawn. With a null
    // callback the reader writes to the console instead.
    unknown.Advance(10, true);
    ProgressReader zero(0, 0, nullptr);
    zero.Draw();
  }
  EXPECT_EQ(out.str(), "");
  {
    console::Capture capture(&out);
    ProgressReader known(100, 0, nullptr);
    known.Advance(100, true);
  }
  EXPECT_EQ(out.str(), ProgressLine(100, 100));
}

// Each column but the last is padded to its widest cell plus three: NAME is 4, so 7. For a\t\tb,
// "a" pads to 4 and the empty cell to 3, giving six spaces.
TEST(AlignColumns, PadsByCodePoints) {
  EXPECT_EQ(util::AlignColumns("NAME\tTYPE\tSIZE\nab\tDIR\t-\n"),
            "NAME   TYPE   SIZE\n"
            "ab     DIR    -\n");
  // "é" and "📁" are one code point each, however many bytes.
  EXPECT_EQ(util::AlignColumns("\xC3\xA9t\xC3\xA9\tx\n\xF0\x9F\x93\x81\ty\nlonger\tz\n"),
            "\xC3\xA9t\xC3\xA9      x\n\xF0\x9F\x93\x81        y\nlonger   z\n");
  EXPECT_EQ(util::AlignColumns("only\n"), "only\n");
  EXPECT_EQ(util::AlignColumns(""), "");
  EXPECT_EQ(util::AlignColumns("a\t\tb\n"), "a      b\n");
}

}  // namespace
}  // namespace hv::api
