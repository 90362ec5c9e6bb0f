#include "ops/path_filter.h"

#include <utility>

namespace hv::ops {
namespace {

enum class Tok { Lit, One, Star, AnyDepth, Folders };  // Folders: "**/", zero or more whole folders

struct Token {
  Tok kind;
  char ch = 0;
};

std::vector<Token> Tokenize(std::string_view p, bool anchored) {
  std::vector<Token> out;
  // Matching the trailing elements is matching anywhere after a folder boundary.
  if (!anchored) out.push_back({Tok::Folders});
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '*') {
      std::size_t run = 0;
      while (i + run < p.size() && p[i + run] == '*') ++run;
      i += run;
      if (run == 1) {
        out.push_back({Tok::Star});
      } else if (i < p.size() && p[i] == '/') {
        out.push_back({Tok::Folders});
        ++i;
      } else {
        out.push_back({Tok::AnyDepth});
      }
    } else if (p[i] == '?') {
      out.push_back({Tok::One});
      ++i;
    } else {
      out.push_back({Tok::Lit, p[i]});
      ++i;
    }
  }
  return out;
}

// Whole-text match, by a table over (token, position): no backtracking, so a
// hostile pattern costs at most tokens x characters steps.
bool Match(const std::vector<Token>& toks, std::string_view t) {
  const std::size_t n = t.size();
  std::vector<char> next(n + 1, 0), cur(n + 1, 0), folders(n + 2, 0);
  next[n] = 1;  // no tokens left: only the end of the text matches
  for (std::size_t i = toks.size(); i-- > 0;) {
    const Token& tok = toks[i];
    if (tok.kind == Tok::Folders) {
      // Some k >= j with t[k] == '/' and the rest matching after it.
      folders[n] = 0;
      for (std::size_t j = n; j-- > 0;) folders[j] = (t[j] == '/' && next[j + 1]) || folders[j + 1];
    }
    for (std::size_t j = n + 1; j-- > 0;) {
      const bool more = j < n;
      bool m = false;
      switch (tok.kind) {
        case Tok::Lit: m = more && t[j] == tok.ch && next[j + 1]; break;
        case Tok::One: m = more && t[j] != '/' && next[j + 1]; break;
        case Tok::Star: m = next[j] || (more && t[j] != '/' && cur[j + 1]); break;
        case Tok::AnyDepth: m = next[j] || (more && cur[j + 1]); break;
        case Tok::Folders: m = next[j] || folders[j]; break;
      }
      cur[j] = m;
    }
    std::swap(cur, next);
  }
  return next[0];
}

}  // namespace

bool PatternMatches(std::string_view pattern, std::string_view path, bool isFolder) {
  const bool anchored = pattern.starts_with('/');
  if (anchored) pattern.remove_prefix(1);
  const bool folderRule = pattern.ends_with('/');
  while (pattern.ends_with('/')) pattern.remove_suffix(1);
  if (pattern.empty()) return false;
  if (isFolder && !folderRule) return false;
  const auto toks = Tokenize(pattern, anchored);
  if (!folderRule) return Match(toks, path);
  // The folders above the path, and a folder itself.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (Match(toks, path.substr(0, slash))) return true;
  }
  return isFolder && Match(toks, path);
}

PathFilter::PathFilter(std::vector<FilterRule> rules) : rules_(std::move(rules)) {
  for (const auto& r : rules_) anyInclude_ = anyInclude_ || r.include;
}

bool PathFilter::TakesFile(std::string_view path) const {
  for (const auto& r : rules_) {
    if (PatternMatches(r.pattern, path, false)) return r.include;
  }
  return !anyInclude_;
}

bool PathFilter::WalksFolder(std::string_view path) const {
  for (const auto& r : rules_) {
    // An include rule before could still take a file inside: walk.
    if (r.include) return true;
    if (PatternMatches(r.pattern, path, true)) return false;
  }
  return true;
}

}  // namespace hv::ops
