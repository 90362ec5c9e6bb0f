#include "tui/glob.h"

#include <gtest/gtest.h>

namespace hv::tui {
namespace {

struct GlobCase {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(Glob, Table) {
  const GlobCase cases[] = {
      {"*.zip", "a.zip", true},
      {"*.zip", "a.zip.bak", false},  // whole name only
      {"*.zip", ".zip", true},        // "*" may match nothing
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"?.txt", "a.txt", true},
      {"?.txt", ".txt", false},
      {"?.txt", "ab.txt", false},
      {"?.txt", "é.txt", true},   // one character, two bytes
      {"??.txt", "日本.txt", true},
      {"[abc].md", "b.md", true},
      {"[abc].md", "d.md", false},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[a-cx-z]", "y", true},
      {"[é]", "é", true},
      {"[-a]", "-", true},         // a leading "-" stands for itself
      {"\\*", "\\abc", true},      // the backslash is an ordinary character
      {"a\\b", "a\\b", true},
      {"\\*", "*", false},
      {"[", "[", false},           // malformed: unclosed class
      {"*[", "a[", false},
      {"[a-", "a", false},
      {"[a-]", "a", false},        // range without an end
      {"[]", "]", false},          // empty class
      {"x*[abc", "xyz", false},    // malformed even when a mismatch comes first
      {"Report.TXT", "report.txt", false},  // case-sensitive as typed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.match) << "pattern " << c.pattern << " name " << c.name;
  }
}

}  // namespace
}  // namespace hv::tui
