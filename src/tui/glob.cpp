#include "tui/glob.h"

#include <cstddef>
#include <optional>

namespace hv::tui {
namespace {

constexpr char32_t kLoneByte = 0x110000;

// Decodes the code point at s[i] and advances i. A byte that does not start a
// valid sequence stands for itself (above the Unicode range, so it never equals
// a real character); odd bytes in names still match "?".
char32_t NextChar(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 1) {
    ++i;
    return b;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kLoneByte + b;
  }
  char32_t cp = b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return kLoneByte + b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Parses the class that starts after "[" at p[i]. On success returns whether ch
// belongs to it and leaves i after the closing "]"; nullopt when malformed.
std::optional<bool> MatchClass(std::string_view p, std::size_t& i, char32_t ch) {
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool any = false;
  while (true) {
    if (i >= p.size()) return std::nullopt;  // unclosed
    if (p[i] == ']') {
      if (!any) return std::nullopt;  // empty class
      ++i;
      break;
    }
    char32_t lo = NextChar(p, i);
    char32_t hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (i >= p.size() || p[i] == ']') return std::nullopt;  // range without an end
      hi = NextChar(p, i);
    }
    any = true;
    if (lo <= ch && ch <= hi) hit = true;
  }
  return hit != negate;
}

}  // namespace

bool GlobValid(std::string_view pattern) {
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '[') {
      ++i;
      if (!MatchClass(pattern, i, 0)) return false;
    } else {
      NextChar(pattern, i);
    }
  }
  return true;
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
  if (!GlobValid(pattern)) return false;
  // Iterative matcher with one backtrack point: the last "*" seen and the name
  // position it has swallowed up to. Linear-ish, no recursion on hostile input.
  std::size_t p = 0, n = 0;
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') {
        starP = ++p;
        starN = n;
        continue;
      }
      std::size_t nn = n;
      char32_t ch = NextChar(name, nn);
      if (c == '?') {
        ++p;
        n = nn;
        continue;
      }
      if (c == '[') {
        std::size_t pp = p + 1;
        if (*MatchClass(pattern, pp, ch)) {
          p = pp;
          n = nn;
          continue;
        }
      } else {
        std::size_t pp = p;
        if (NextChar(pattern, pp) == ch) {
          p = pp;
          n = nn;
          continue;
        }
      }
    }
    if (starP == std::string_view::npos) return false;
    // Let the last "*" take one more character and try again from there.
    NextChar(name, starN);
    n = starN;
    p = starP;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace hv::tui
