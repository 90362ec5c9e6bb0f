/*
 * Table tests for three name helpers. ConflictName puts a tag before the last dot of a name, or at
 * the end when there is no dot; a leading dot counts, so ".profile" gets an empty stem.
 * IsViewerExtension accepts only a final extension from a fixed set, whatever its case.
 * CheckLocalName rejects empty names, "." and "..", and any name holding "/" or "\\".
 */
#include "tui/edit_session.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tui/local_name.h"
#include "tui/viewer.h"

namespace hv::tui {
namespace {

TEST(ConflictName, SplitsAtTheLastDot) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"report.docx", "report (Conflict 142530).docx"},
      {"archive.tar.gz", "archive.tar (Conflict 142530).gz"},
      {"Makefile", "Makefile (Conflict 142530)"},
      {".profile", " (Conflict 142530).profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConflictName(c.name, "142530"), c.want) << c.name;
}

TEST(Viewer, ExtensionsShownInternally) {
  for (const char* name : {"NOTES.TXT", "readme.Md", "main.go", "a.json", "c.yaml", "c.YML"}) {
    EXPECT_TRUE(IsViewerExtension(name)) << name;
  }
  // "notes.txt.bak" fails because only the last extension counts, and a bare "txt" has no dot at
  // all.
  for (const char* name : {"archive.tar.gz", "script.py", "Makefile", "txt", "notes.txt.bak"}) {
    EXPECT_FALSE(IsViewerExtension(name)) << name;
  }
}

TEST(CheckLocalName, OnlyOnePathElement) {
  for (const char* bad : {"", ".", "..", "a/b", "/etc", "..\\x", "a\\b"}) {
    auto r = CheckLocalName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("unsafe file name"), std::string::npos);
  }
  for (const char* good : {"a.txt", "..a", "a..", ".profile", "Ünïcode name.md"}) EXPECT_TRUE(CheckLocalName(good)) << good;
  // A colon names a drive or a data stream only on Windows.
  EXPECT_EQ(CheckLocalName("c:x").has_value(), !platform::IsWindows());
}

}  // namespace
}  // namespace hv::tui
