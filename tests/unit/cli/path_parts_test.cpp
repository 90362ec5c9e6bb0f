#include <gtest/gtest.h>

#include "cli/commands.h"

namespace hv::cli {
namespace {

TEST(PathParts, DirectoryPartAndLastElementAreLexical) {
  const struct {
    const char* path;
    const char* dir;
    const char* last;
  } cases[] = {
      {"/Docs/new.txt", "/Docs", "new.txt"},
      {"new.txt", ".", "new.txt"},
      {"/new.txt", "/", "new.txt"},
      {"/a//b/../c/x", "/a/c", "x"},
      {"/archive/", "/archive", "archive"},  // the last element ignores a trailing slash
      {"a/b", "a", "b"},
      {"///", "/", "/"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirPart(c.path), c.dir) << c.path;
    EXPECT_EQ(LastElement(c.path), c.last) << c.path;
  }
}

}  // namespace
}  // namespace hv::cli
