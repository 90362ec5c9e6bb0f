/*
 * Decides which proxy, if any, a request URL goes through, and renders proxy URLs for messages.
 * ChooseProxy takes the scheme and host from the URL and reads the proxy variables through
 * Variable. It tests the host against no_proxy with NoProxyMatches, which compares IP hosts bit by
 * bit through ParseIp and SameNetwork and compares names by domain suffix. Only when no proxy
 * variable is set does it ask the system lookup, filtering that result with BypassMatches (built
 * on Glob) and picking an entry with ProxyFromList. ProxyDisplay and ProxyRefusal strip user and
 * password from a proxy URL before it reaches any text.
 */
#include "net/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

namespace hv::net {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty pieces are dropped, so "a,,b" and ",a,b," both give "a" and "b". Callers that care about
// empty pieces must check the raw text themselves.
std::vector<std::string_view> Split(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto end = s.find_first_of(separators, start);
    const auto part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) out.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// A variable's value, the lower-case spelling first; empty counts as unset.
std::optional<std::string> Variable(const EnvLookup& env, std::string_view lower) {
  const std::string upper = [&] {
    std::string u(lower);
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  for (const std::string& name : {std::string(lower), upper}) {
    if (auto v = env(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

using Address = std::array<std::uint8_t, 16>;

std::optional<Address> ParseIPv4(std::string_view s) {
  Address a{};
  const auto parts = Split(s, ".");
  // Split hides empty pieces, so ".1.2.3.4" or "1..2.3.4" would still yield four parts; the
  // explicit dot checks reject them. An empty s fails the size test first, so front() is never
  // reached on it.
  if (parts.size() != 4 || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
    return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    // At most three digits keeps n at or below 999, so it cannot overflow; "256" is rejected below
    // and "010" is read as 10.
    if (parts[i].size() > 3) return std::nullopt;
    int n = 0;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return std::nullopt;
    a[i] = static_cast<std::uint8_t>(n);
  }
  return a;
}

// Accepts only hex groups, with no dotted IPv4 tail. A "::" is expanded by padding zeros between
// head and tail: "fe80::1" gives head {fe80} and tail {1}, so the eight groups are fe80, six
// zeros, then 1.
std::optional<Address> ParseIPv6(std::string_view s) {
  // Groups before and after a "::", each up to four hex digits.
  auto groups = [](std::string_view part, std::vector<std::uint16_t>& out) {
    if (part.empty()) return true;
    for (auto g : Split(part, ":")) {
      if (g.size() > 4) return false;
      std::uint16_t v = 0;
      for (char c : g) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        v = static_cast<std::uint16_t>(v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10)));
      }
      out.push_back(v);
    }
    // Split hides a stray ':' at either end and any second "::" inside a half, so they are checked
    // here on the raw text.
    return part.front() != ':' && part.back() != ':' && part.find("::") == std::string_view::npos;
  };
  std::vector<std::uint16_t> head, tail;
  const auto gap = s.find("::");
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  if (gap == std::string_view::npos) {
    if (!groups(s, head) || head.size() != 8) return std::nullopt;
  } else {
    // Head and tail together may hold at most seven groups, because "::" must stand for at least
    // one zero group. "::" alone leaves both empty and gives all zeros.
    if (!groups(s.substr(0, gap), head) || !groups(s.substr(gap + 2), tail) || head.size() + tail.size() > 7)
      return std::nullopt;
  }
  std::vector<std::uint16_t> all = head;
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  Address a{};
  for (std::size_t i = 0; i < 8; ++i) {
    a[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    a[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
  }
  return a;
}

struct Ip {
  Address bytes;
  int bits;  // 32 or 128
};

std::optional<Ip> ParseIp(std::string_view s) {
  if (auto v4 = ParseIPv4(s)) return Ip{*v4, 32};
  if (auto v6 = ParseIPv6(s)) return Ip{*v6, 128};
  return std::nullopt;
}

bool SameNetwork(const Ip& a, const Ip& b, int prefix) {
  for (int i = 0; i < prefix; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((a.bytes[byte] >> bit) & 1) != ((b.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

// '*' matches any run of characters; everything else matches itself.
bool Glob(std::string_view pattern, std::string_view text) {
  // Backtracking match: star remembers the last '*' seen, and mark remembers how much text that
  // star has absorbed. On a mismatch, the star takes one more character and matching resumes after
  // it. For example, "*.corp" against "a.b.corp" retries until the star covers "a.b".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view SchemeOf(std::string_view url) {
  const auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

}  // namespace

std::string UrlHost(std::string_view url) {
  if (const auto colon = url.find("://"); colon != std::string_view::npos) url.remove_prefix(colon + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    return Lower(url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return Lower(url.substr(0, url.find(':')));
}

bool NoProxyMatches(std::string_view list, std::string_view host) {
  const std::string h = Lower(host);
  const auto hostIp = ParseIp(h);
  for (auto entry : Split(list, ", \t")) {
    if (entry == "*") return true;
    std::string e = Lower(entry);
    if (e.starts_with('[')) {
      const auto close = e.find(']');
      // Brackets are removed, and any text after ']' (such as a port) is kept.
      e = close == std::string::npos ? e.substr(1) : e.substr(1, close - 1) + e.substr(close + 1);
    }
    int prefix = -1;  // the network's bits, when the entry is address/bits
    if (const auto slash = e.find('/'); slash != std::string::npos) {
      const std::string bits = e.substr(slash + 1);
      // An entry with malformed bits is skipped entirely rather than treated as a plain address.
      if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) continue;
      prefix = std::stoi(bits);
      e.resize(slash);
    }
    if (hostIp) {
      auto ip = ParseIp(e);
      // "127.0.0.1:8080": the port is not ours to check.
      if (!ip && std::count(e.begin(), e.end(), ':') == 1) ip = ParseIp(e.substr(0, e.find(':')));
      // An address entry applies only to a host of the same family; a name entry never matches an
      // IP host.
      if (!ip || ip->bits != hostIp->bits) continue;
      const int bits = prefix < 0 ? ip->bits : prefix;
      // Bits wider than the address skip the entry. A /0 entry matches every address of its
      // family.
      if (bits <= ip->bits && SameNetwork(*ip, *hostIp, bits)) return true;
      continue;
    }
    // An address/bits entry cannot match a host name.
    if (prefix >= 0) continue;
    if (const auto colon = e.find(':'); colon != std::string::npos) e.resize(colon);
    while (e.starts_with('.')) e.erase(0, 1);
    while (e.ends_with('.')) e.pop_back();
    if (e.empty()) continue;
    // The match must fall on a label boundary: entry "corp" matches "a.corp" but not "xcorp".
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

bool BypassMatches(std::string_view list, std::string_view host) {
  const std::string h = Lower(host);
  for (auto entry : Split(list, "; \t\r\n,")) {
    std::string e = Lower(entry);
    if (e == "<local>") {
      // A host with a colon is an IPv6 literal, so it never counts as local.
      if (h.find('.') == std::string::npos && h.find(':') == std::string::npos) return true;
      continue;
    }
    if (const auto scheme = e.find("://"); scheme != std::string::npos) e.erase(0, scheme + 3);
    if (Glob(e, h)) return true;
  }
  return false;
}

std::string ProxyFromList(std::string_view list, std::string_view scheme) {
  std::string bare, socks;
  for (auto entry : Split(list, "; \t\r\n")) {
    const auto eq = entry.find('=');
    std::string value;
    if (eq == std::string_view::npos) {
      value = std::string(entry);
    } else {
      const std::string key = Lower(entry.substr(0, eq));
      value = std::string(entry.substr(eq + 1));
      if (value.empty()) continue;
      if (key == Lower(scheme)) return value.find("://") == std::string::npos ? "http://" + value : value;
      if (key == "socks" && socks.empty()) socks = value.find("://") == std::string::npos ? "socks4://" + value : value;
      continue;
    }
    if (bare.empty() && !value.empty()) bare = value.find("://") == std::string::npos ? "http://" + value : value;
  }
  return bare.empty() ? socks : bare;
}

std::string ProxyDisplay(std::string_view proxy) {
  // A proxy written without a scheme is shown as http.
  std::string_view scheme = "http";
  if (const auto colon = proxy.find("://"); colon != std::string_view::npos) {
    scheme = proxy.substr(0, colon);
    proxy.remove_prefix(colon + 3);
  }
  proxy = proxy.substr(0, proxy.find_first_of("/?#"));
  if (const auto at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  return std::string(scheme) + "://" + std::string(proxy);
}

std::string ProxyRefusal(std::string_view proxy, long status) {
  std::string_view authority = proxy;
  if (const auto colon = authority.find("://"); colon != std::string_view::npos) authority.remove_prefix(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // An '@' in the authority means a user part was sent, so the status reads as refused credentials
  // rather than missing ones.
  const bool credentials = authority.find('@') != std::string_view::npos;
  return std::string(credentials ? "proxy refused the credentials" : "proxy requires credentials") + " (" +
         ProxyDisplay(proxy) + " answered " + std::to_string(status) + ")";
}

std::string ChooseProxy(const std::string& url, const EnvLookup& env, const SystemProxyLookup& system) {
  const std::string scheme = Lower(SchemeOf(url));
  const std::string host = UrlHost(url);
  const auto https = Variable(env, "https_proxy");
  const auto http = Variable(env, "http_proxy");
  const auto all = Variable(env, "all_proxy");
  // no_proxy is checked first, so it also overrides the system setting.
  if (auto noProxy = Variable(env, "no_proxy"); noProxy && NoProxyMatches(*noProxy, host)) return {};
  // Any variable that is set disables the system setting, even one for the other scheme; without a
  // match and without all_proxy the request then goes direct.
  if (https || http || all) {
    // Every scheme other than https, including a URL without one, takes the http variable.
    const auto& chosen = scheme == "https" ? https : http;
    if (chosen) return *chosen;
    return all.value_or("");
  }
  // Without a system lookup, the request goes direct.
  if (!system) return {};
  const auto setting = system(url);
  if (!setting || setting->proxies.empty() || BypassMatches(setting->bypass, host)) return {};
  return ProxyFromList(setting->proxies, scheme);
}

}  // namespace hv::net
