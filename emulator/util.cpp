/*
 * Implements hvemu's small helpers with OpenSSL for randomness, SHA-256 and Base64, plus RFC 3339
 * time text, name checks, percent decoding, glob matching and ASCII case-folded comparison. Each
 * function stands alone and returns a fresh value. Digest is the one shared step, giving the raw
 * SHA-256 bytes that Sha256Hex and Base64UrlSha256 each encode their own way.
 */
#include "util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace hvemu {

// Throws rather than return weak output when RAND_bytes fails; each byte becomes two hex
// characters, so 16 bytes give 32 characters.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("random source failed");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The raw 32 digest bytes, which may include NUL, so the string is built with an explicit length.
static std::string Digest(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// High nibble first, so byte 0xa5 becomes "a5"; the result is always 64 characters.
std::string Sha256Hex(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : Digest(data)) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The 32 digest bytes encode to 44 characters ending in one '=', well inside buf; after the '+'
// and '/' swaps and the padding strip, 43 remain.
std::string Base64UrlSha256(std::string_view data) {
  std::string md = Digest(data);
  unsigned char buf[64];
  int n = EVP_EncodeBlock(buf, reinterpret_cast<const unsigned char*>(md.data()), static_cast<int>(md.size()));
  std::string out(reinterpret_cast<char*>(buf), n);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Pads to a multiple of four so unpadded input is accepted; EVP_DecodeBlock counts padding as zero
// bytes, so that many are cut again. "YQ" becomes "YQ==", decodes to 3 bytes, and 2 padding
// characters leave "a".
std::optional<std::string> Base64Decode(std::string_view text) {
  std::string in(text);
  while (in.size() % 4) in += '=';
  std::string out(in.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  // The min keeps the subtraction from wrapping when there are more '=' than decoded bytes.
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
  return out;
}

// Sub-millisecond parts are truncated. Before the epoch, ms % 1000 is negative and a second is
// borrowed: -1500 ms gives secs -2 and frac 500, written as 1969-12-31T23:59:58.500Z.
std::string FormatTime(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::optional<Clock::time_point> ParseTime(std::string_view s) {
  // Reads a fixed-width unsigned field, returning -1 when the text is too short or a character is
  // not a digit. A valid seconds field therefore guarantees at least 19 characters before the
  // separators are indexed.
  auto num = [&](size_t pos, size_t len) -> int {
    if (pos + len > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60)
    return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  // Digits past the ninth are read but dropped; fewer are scaled up, so ".5" becomes 500000000 ns.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    while (digits++ < 9) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // "+05:30" gives 19800 seconds, later subtracted so the result is UTC.
    int oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
    offset = (oh * 60L + om) * 60L * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm normalises the fields, so day 31 of a shorter month rolls into the next month and
  // second 60 into the next minute.
  std::time_t secs = timegm(&tm) - offset;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                        std::chrono::nanoseconds(nanos)));
}

bool ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > 255) return false;
  // The length 3 keeps the NUL in the set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters after it; "%4" at the end is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// '*' first matches nothing. On a later mismatch the match resumes just after the star, which now
// covers one more text character. With "a*c" and "abxc", the star grows to cover "bx".
bool GlobMatch(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

static char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Compares case-folded bytes as unsigned values; a prefix sorts first, and names equal but for
// case fall back to byte order, so "A" precedes "a".
bool LessByName(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // same name but for case: a fixed order all the same
}

}  // namespace hvemu
