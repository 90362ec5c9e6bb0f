#pragma once
// --exclude and --include: which files of a tree a command takes, decided from
// each file's path relative to the source folder ("d/x.tmp", '/' separators).
//
// Pattern rules: '*' and '?' never cross '/', '**' does, and "**/" also stands
// for no folder at all. A pattern starting with '/' is anchored at the top;
// any other matches the path's trailing elements ("*.tmp" matches "x.tmp" and
// "d/x.tmp"). A pattern ending in '/' matches a folder and everything in it;
// any other matches files only. Rules apply in the order given and the first
// that matches decides; once any include rule is given, a file that no rule
// matches is left out.
#include <string>
#include <string_view>
#include <vector>

namespace hv::ops {

struct FilterRule {
  bool include = false;
  std::string pattern;

  bool operator==(const FilterRule&) const = default;
};

// One pattern against one path (no leading or trailing '/'). For a folder,
// only a pattern ending in '/' can match, and it matches when the folder or
// one of the folders above it matches; for a file, when one of the folders
// above it does.
bool PatternMatches(std::string_view pattern, std::string_view path, bool isFolder);

class PathFilter {
 public:
  PathFilter() = default;
  explicit PathFilter(std::vector<FilterRule> rules);

  bool Empty() const { return rules_.empty(); }
  const std::vector<FilterRule>& Rules() const { return rules_; }

  // The file at this path is taken.
  bool TakesFile(std::string_view path) const;
  // The folder at this path may hold a file that is taken, so it is walked.
  // False only when a folder rule leaves it out and no include rule before
  // that one could take something inside it.
  bool WalksFolder(std::string_view path) const;

 private:
  std::vector<FilterRule> rules_;
  bool anyInclude_ = false;
};

}  // namespace hv::ops
