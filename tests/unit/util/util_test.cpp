/*
 * Checks several utility functions. HumanizeBytes output is checked against a table. HandleError
 * is checked for its routing: the user line goes to stdout, the cause to stderr, a record to the
 * log when a log output is set, and a process-wide failure flag is raised. CauseText is checked
 * for trimming and escaping, and console::Printable for escaping terminal controls in names.
 */
#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "log/log.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/utils.h"

using hv::util::HumanizeBytes;

// Under 1024 the value is printed in whole bytes; above that it gets one decimal and a unit. The
// unit is picked before rounding: 1048575 / 1024 = 1023.999 prints as "1024.0 KB". LLONG_MAX /
// 2^60 ≈ 7.9999 prints "8.0 EB".
TEST(HumanizeBytes, Table) {
  struct Case {
    std::int64_t n;
    std::string text;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: a true tie, rounded to even
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},  // 1.75: tie, to even
      {1024 * 1024 - 1, "1024.0 KB"},
      {1024 * 1024, "1.0 MB"},
      {5LL * 1024 * 1024 * 1024 + 512LL * 1024 * 1024, "5.5 GB"},
      {1LL << 40, "1.0 TB"},
      {1LL << 50, "1.0 PB"},
      {1LL << 60, "1.0 EB"},
      {LLONG_MAX, "8.0 EB"},
      {LLONG_MIN, std::to_string(LLONG_MIN) + " B"},
  };
  // Both negative cases stay in bytes, including LLONG_MIN, whose absolute value does not fit in
  // int64.
  for (const auto& c : cases) EXPECT_EQ(HumanizeBytes(c.n), c.text) << c.n;
}

TEST(HandleError, UserLineOnStdoutCauseOnStderrAndInTheLog) {
  std::ostringstream out, err, log;
  // Capture sends console output to out and err while it lives.
  hv::console::Capture capture(&out, &err);
  // Clears the process-wide failure flag, so that Failed() at 462 reflects only these calls.
  hv::util::ResetFailed();
  hv::log::SetOutputForTest(&log);
  // The arguments are the user message, the log message, the error and key/value fields for the
  // log record.
  hv::util::HandleError("Folder not found.", "ls failed", hv::Error("status 404: no such item"),
                        {{"path", "/My Files"}});
  hv::util::HandleError("No active session.", "whoami failed", hv::Error("no file"));
  // With no log output, the third call still prints but logs nothing (checked at 469).
  hv::log::SetOutputForTest(nullptr);
  hv::util::HandleError("Still shown.", "quiet failed", hv::Error("x"));

  EXPECT_EQ(out.str(), "❌ Folder not found.\n❌ No active session.\n❌ Still shown.\n");
  EXPECT_EQ(err.str(), "   Cause: status 404: no such item\n   Cause: no file\n   Cause: x\n");
  EXPECT_TRUE(hv::util::Failed());
  hv::util::ResetFailed();
  const std::string text = log.str();
  // Record layout: level, quoted msg, the fields in the order given, and the error last.
  EXPECT_NE(text.find(" level=ERROR msg=\"ls failed\" path=\"/My Files\" error=\"status 404: no such item\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" level=ERROR msg=\"whoami failed\" error=\"no file\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("quiet"), std::string::npos);
}

TEST(HandleError, CauseIsOneShortEscapedLine) {
  using hv::util::CauseText;
  // Only the first line of the cause is kept.
  EXPECT_EQ(CauseText("first\nsecond"), "first");
  EXPECT_EQ(CauseText("bell\x07 and \x1b[31mred"), "bell\\x07 and \\x1b[31mred");
  // C1 controls too (a lone CSI introduces escape sequences on many terminals), as console names show them.
  EXPECT_EQ(CauseText("csi\xc2\x9b" "31m \xc2\x85 caf\xc3\xa9"), "csi\\u009b31m \\u0085 caf\xc3\xa9");
  EXPECT_EQ(CauseText(std::string(400, 'a')).size(), 300u);
  // 299 ASCII bytes then a two-byte character: the character is dropped whole.
  EXPECT_EQ(CauseText(std::string(299, 'a') + "é" + "tail"), std::string(299, 'a'));
}

// Remote names reach the terminal only through Printable: nothing in them may
// act as a terminal control, and ordinary names stay as they are.
TEST(Printable, EscapesEveryTerminalControlAndKeepsTheRest) {
  // Non-ASCII text and NBSP pass through. C0, DEL and C1 are escaped. The NUL case needs the
  // explicit length 5, since a literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"Été 2024 — 照片 😀", "Été 2024 — 照片 😀"},
      {"esc\x1b[2J", "esc\\x1b[2J"},
      {"bell\a", "bell\\x07"},
      {"new\nline\r", "new\\x0aline\\x0d"},
      {"tab\tname", "tab\\x09name"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "31m", "csi\\u009b31m"},
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hv::console::Printable(in), want) << in;
}
