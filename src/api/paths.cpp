/*
 * Lexical path handling and case-insensitive name comparison for remote paths. CleanPath underlies
 * the rest. PathElements splits its result, and NormalizeRemotePath runs it after turning
 * backslashes into slashes, then forces a leading slash. ParentPath and BaseName expect a path
 * that is already cleaned. FoldCase and LowerCase share one UTF-8 walker that maps each code point
 * and re-encodes it, and EqualFold compares two folded strings.
 */
#include "api/paths.h"

#include <utf8proc.h>

#include <utility>
#include <vector>

namespace hv::api {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Elements are views into the caller's text, so nothing is copied until the output is built.
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // A ".." cancels the element before it unless that is itself a kept "..". With nothing to
    // cancel, it is kept in a relative path and dropped in a rooted one, so "../a/../../b" gives
    // "../../b" and "/../b" gives "/b".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // An empty relative result, as from "a/..", becomes "."; a rooted result is never empty because
  // it starts with "/".
  return out.empty() ? "." : out;
}

std::vector<std::string> PathElements(std::string_view path) {
  const std::string rest = CleanPath(path);
  std::vector<std::string> elements;
  std::size_t start = 0;
  // The loop runs while start equals the size so the element after the last slash is still read;
  // the slash-free tail then moves start past the end. The empty element before a leading slash
  // and the "." of an empty path are skipped, so "/a/b" gives {a, b}.
  while (start <= rest.size()) {
    const auto slash = rest.find('/', start);
    std::string element = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? rest.size() + 1 : slash + 1;
    if (!element.empty() && element != ".") elements.push_back(std::move(element));
  }
  return elements;
}

std::string ParentPath(std::string_view cleaned) {
  // Only the last slash counts: "a/b" gives "a", "/a" gives "/", "a" gives ".".
  const auto slash = cleaned.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(cleaned.substr(0, slash));
}

std::string BaseName(std::string_view cleaned) {
  if (cleaned == "/") return "/";
  const auto slash = cleaned.rfind('/');
  if (slash == std::string_view::npos) return std::string(cleaned);
  return std::string(cleaned.substr(slash + 1));
}

std::string NormalizeRemotePath(std::string_view path) {
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  p = CleanPath(p);
  // An empty path cleans to "." and is taken as the root. A leading ".." survives cleaning of a
  // relative path, so "..\\x" becomes "/../x".
  if (p == "." || p == "/") return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

namespace {

// Simple case folding of one code point: the lower case of its upper case maps
// every member of a case orbit (k, K, the Kelvin sign; s, S, long s; the sigmas)
// to one value. The dotted and dotless i fold to themselves only.
utf8proc_int32_t Fold(utf8proc_int32_t c) {
  if (c == 0x130 || c == 0x131) return c;
  return utf8proc_tolower(utf8proc_toupper(c));
}

template <class Map>
std::string MapCodePoints(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An invalid sequence gives a negative length; that single byte is copied and decoding
    // restarts at the next byte.
    if (n <= 0) {
      out += static_cast<char>(*p);  // not UTF-8: keep the byte
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    // The mapped code point is re-encoded, so the output can differ in length from the input.
    const auto len = utf8proc_encode_char(map(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

std::string FoldCase(std::string_view text) { return MapCodePoints(text, Fold); }

std::string LowerCase(std::string_view text) {
  return MapCodePoints(text, [](utf8proc_int32_t c) { return utf8proc_tolower(c); });
}

bool EqualFold(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

}  // namespace hv::api
