// --exclude and --include: the pattern rules and the first-match-decides order.
#include <gtest/gtest.h>

#include "ops/path_filter.h"

namespace hv::ops {
namespace {

TEST(PathFilter, PatternsAgainstPaths) {
  const struct {
    const char* pattern;
    const char* path;
    bool folder;
    bool match;
  } cases[] = {
      // Unanchored: the trailing elements.
      {"*.tmp", "x.tmp", false, true},
      {"*.tmp", "d/x.tmp", false, true},
      {"*.tmp", "d/e/x.tmp", false, true},
      {"*.tmp", "x.tmpl", false, false},
      {"d/*.tmp", "d/x.tmp", false, true},
      {"d/*.tmp", "a/d/x.tmp", false, true},
      {"d/*.tmp", "ad/x.tmp", false, false},
      {"d/*.tmp", "d/e/x.tmp", false, false},
      {"x.tmp", "dx.tmp", false, false},
      // '*' and '?' stay inside one element, '**' does not.
      {"/*.tmp", "x.tmp", false, true},
      {"/*.tmp", "d/x.tmp", false, false},
      {"/d*", "d/x", false, false},
      {"/?.txt", "a.txt", false, true},
      {"/?.txt", "ab.txt", false, false},
      {"/d?x", "d/x", false, false},
      {"/d/**", "d/e/f/x", false, true},
      {"/d/**", "dd/x", false, false},
      {"/a**z", "a/b/z", false, true},
      // "**/" also stands for no folder.
      {"/**/x.txt", "x.txt", false, true},
      {"/a/**/x.txt", "a/x.txt", false, true},
      {"/a/**/x.txt", "a/b/c/x.txt", false, true},
      {"/a/**/x.txt", "ab/x.txt", false, false},
      // Anchored at the top.
      {"/x.tmp", "x.tmp", false, true},
      {"/x.tmp", "d/x.tmp", false, false},
      {"/d/x.tmp", "d/x.tmp", false, true},
      // A trailing '/' takes a folder and everything in it, and only folders.
      {"cache/", "cache", true, true},
      {"cache/", "cache", false, false},
      {"cache/", "cache/x", false, true},
      {"cache/", "a/cache/b/x", false, true},
      {"cache/", "a/cache/b", true, true},
      {"cache/", "cachex/y", false, false},
      {"/cache/", "a/cache/x", false, false},
      {"/cache/", "cache/b/x", false, true},
      {"c*/", "cold/x", false, true},
      // Files only without the slash.
      {"cache", "cache", true, false},
      {"cache", "cache/x", false, false},
      // Degenerate patterns match nothing.
      {"", "x", false, false},
      {"/", "x", false, false},
      {"/", "x", true, false},
      // Names with the pattern's characters taken literally otherwise.
      {"[a].txt", "[a].txt", false, true},
      {"/ünï*", "ünïcode", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PatternMatches(c.pattern, c.path, c.folder), c.match)
        << c.pattern << " vs " << c.path << (c.folder ? " (folder)" : "");
  }
}

TEST(PathFilter, FirstMatchDecidesAndIncludesLeaveTheRestOut) {
  using R = std::vector<FilterRule>;
  const struct {
    R rules;
    const char* path;
    bool taken;
  } cases[] = {
      {{}, "any/x", true},
      {{{false, "*.tmp"}}, "d/x.tmp", false},
      {{{false, "*.tmp"}}, "d/x.txt", true},
      {{{true, "keep.tmp"}, {false, "*.tmp"}}, "d/keep.tmp", true},
      {{{false, "*.tmp"}, {true, "keep.tmp"}}, "d/keep.tmp", false},
      {{{true, "*.jpg"}}, "a.jpg", true},
      {{{true, "*.jpg"}}, "a.png", false},
      {{{true, "*.jpg"}, {false, "cache/"}}, "cache/a.jpg", true},
      {{{false, "cache/"}, {true, "*.jpg"}}, "cache/a.jpg", false},
      {{{false, "/build/"}}, "src/build/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathFilter(c.rules).TakesFile(c.path), c.taken) << c.path << " with " << c.rules.size() << " rules";
  }
}

TEST(PathFilter, FoldersAreLeftUnwalkedOnlyWhenNothingInsideCanBeTaken) {
  const PathFilter excl({{false, "cache/"}, {false, "*.tmp"}});
  EXPECT_FALSE(excl.WalksFolder("cache"));
  EXPECT_FALSE(excl.WalksFolder("a/cache"));
  EXPECT_TRUE(excl.WalksFolder("cached"));
  // An include before the folder's rule could take a file inside it.
  const PathFilter keep({{true, "cache/keep.txt"}, {false, "cache/"}});
  EXPECT_TRUE(keep.WalksFolder("cache"));
  EXPECT_TRUE(keep.TakesFile("cache/keep.txt"));
  EXPECT_FALSE(keep.TakesFile("cache/other.txt"));
  // Include rules alone never stop a walk: the files decide.
  EXPECT_TRUE(PathFilter({{true, "*.jpg"}}).WalksFolder("any"));
}

}  // namespace
}  // namespace hv::ops
