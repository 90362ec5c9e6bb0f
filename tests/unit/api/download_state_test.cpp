// The text-only decisions of the resumable download: the partial file's names,
// its record and the ranged reply's Content-Range.
#include <gtest/gtest.h>

#include <random>

#include "api/download_state.h"

namespace hv::api {
namespace {

// Both names sit in the target's folder, with a leading dot and the ".hvdownload" suffix, and the
// record adds ".info"; relative names work too.
TEST(DownloadState, PartialFilesBesideTheTarget) {
  EXPECT_EQ(PartialDownloadPath("/data/report.pdf"), std::filesystem::path("/data/.report.pdf.hvdownload"));
  EXPECT_EQ(PartialRecordPath("report.pdf"), std::filesystem::path(".report.pdf.hvdownload.info"));
  // Long names stay under the 255 bytes a file name may have, and distinct.
  const std::string a = std::string(63, 'a') + "\xc3\xa9" + std::string(180, 'x');
  const std::string b = std::string(63, 'a') + "\xc3\xa9" + std::string(180, 'y');
  const auto pa = PartialRecordPath(std::filesystem::path("/d") / a).filename().string();
  const auto pb = PartialRecordPath(std::filesystem::path("/d") / b).filename().string();
  EXPECT_LE(pa.size(), 255u);
  // a and b share their first 245 bytes' start and differ only in the dropped tail, so whatever
  // follows the "~" must depend on the part that was cut.
  EXPECT_NE(pa, pb);
  EXPECT_EQ(pa.substr(0, 64), "." + std::string(63, 'a'));  // cut before the two-byte letter
  EXPECT_EQ(pa.substr(64, 1), "~");
  // Dropping ".info", the record's last five bytes, must give exactly the data file's name.
  EXPECT_EQ(PartialDownloadPath(std::filesystem::path("/d") / a).filename().string(),
            pa.substr(0, pa.size() - 5));  // the same stem for the data and its record
}

TEST(DownloadState, RecordRoundTripsAnyIdentifierAndTime) {
  // Quotes, a newline, a control byte, INT64_MAX, -1 and a modified value that is no time all have
  // to come back unchanged.
  for (const PartialRecord& r : {PartialRecord{"abc", 0, "2024-01-02T03:04:05.006Z"},
                                 PartialRecord{"id \"with\"\nline\x01", INT64_MAX, ""},
                                 PartialRecord{"x", -1, "not a time"}}) {
    const std::string text = FormatPartialRecord(r);
    // The only newline is the last character, so the newline inside the identifier must have been
    // escaped.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;  // one line
    EXPECT_EQ(ParsePartialRecord(text), r) << text;
  }
}

TEST(DownloadState, RecordRefusesWhatThisProgramDidNotWrite) {
  // Refused cases: not JSON, not an object, a missing or wrong "hvdownload" version, an empty or
  // non-string identifier, a size that is negative below -1, fractional, outside int64 or a
  // string, a missing modified field, and a truncated object.
  const char* bad[] = {
      "",
      "abc",
      "[1]",
      R"({"id":"a","size":1,"modified":"m"})",                         // no version
      R"({"hvdownload":2,"id":"a","size":1,"modified":"m"})",          // another version
      R"({"hvdownload":1,"id":"","size":1,"modified":"m"})",           // empty identifier
      R"({"hvdownload":1,"id":"a","size":-2,"modified":"m"})",
      R"({"hvdownload":1,"id":"a","size":1.5,"modified":"m"})",
      R"({"hvdownload":1,"id":"a","size":18446744073709551615,"modified":"m"})",
      R"({"hvdownload":1,"id":"a","size":"1","modified":"m"})",
      R"({"hvdownload":1,"id":7,"size":1,"modified":"m"})",
      R"({"hvdownload":1,"id":"a","size":1})",
      R"({"hvdownload":1,"id":"a","size":1,"modified":"m")",
  };
  for (const char* text : bad) EXPECT_FALSE(ParsePartialRecord(text).has_value()) << text;
  // Very deep nesting, closed or not, must give no value rather than an exception or a crash.
  EXPECT_FALSE(ParsePartialRecord(std::string(100000, '[')).has_value());
  EXPECT_FALSE(ParsePartialRecord(std::string(3000, '[') + std::string(3000, ']')).has_value());
  // Random bytes never throw.
  std::mt19937 gen(5);
  for (int i = 0; i < 2000; ++i) {
    std::string s(gen() % 64, '\0');
    // gen() % 40 covers every character of the 40-character literal, so the fuzz mixes JSON
    // punctuation, digits, key letters, a backslash escape and a non-ASCII byte.
    for (auto& c : s) c = "{}[]\":,0123-hvdownloadidsizemodified \\u\x80"[gen() % 40];
    (void)ParsePartialRecord(s);
  }
}

TEST(DownloadState, ContentRangeOfARangedReply) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t first, last, total;
  };
  // Refused cases: an unknown length or total, first after last, last not below total, a negative
  // start, trailing space, another unit, a number past int64, and empty text.
  const Case cases[] = {
      {"bytes 1000-2999/3000", true, 1000, 2999, 3000},
      {"bytes 0-0/1", true, 0, 0, 1},
      {"bytes */3000", false},
      {"bytes 1000-2999/*", false},
      {"bytes 3000-2999/3000", false},
      {"bytes 0-3000/3000", false},
      {"bytes -5-9/10", false},
      {"bytes 1-2/3 ", false},
      {"items 0-1/2", false},
      {"bytes 0-99999999999999999999/1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto r = ParseContentRange(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->first, c.first);
      EXPECT_EQ(r->last, c.last);
      EXPECT_EQ(r->total, c.total);
    }
  }
}

}  // namespace
}  // namespace hv::api
