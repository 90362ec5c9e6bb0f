/*
 * Decodes and encodes UTF-8 by hand and asks utf8proc for character categories, widths and NFC
 * composition. The routines that measure or cut text walk a line byte by byte, stepping over
 * escape sequences with EscapeLength (no width) and over characters with DecodeRune and RuneWidth,
 * so they agree on where cells fall. WrapText splits text into lines and words, packs the words
 * greedily and hard-breaks any that are too wide. SanitizeText turns outside text into something
 * these routines can measure.
 */
#include "term/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

namespace hv::term {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

// The lead byte picks the sequence length, its payload bits and the smallest value that may use
// that length; for example C3 A9 gives (0x03 << 6) | 0x29 = U+00E9. Overlong forms such as C0 80,
// surrogates and values above U+10FFFF fail the final check. Each failure consumes only the lead
// byte, so the caller resumes at the very next byte.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t need;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    len = 1;
    return kReplacement;
  }
  if (i + need > s.size()) {
    len = 1;
    return kReplacement;
  }
  for (std::size_t k = 1; k < need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return kReplacement;
    }
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    len = 1;
    return kReplacement;
  }
  len = need;
  return r;
}

// The encoding length is chosen by range: U+00E9 lies below 0x800 and becomes the two bytes C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int RuneWidth(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return 1;
  // The emoji presentation selector makes terminals (tmux, VTE, Windows Terminal)
  // draw the narrow symbol before it two columns wide, as in the cloud icon; the
  // selector carries that second column.
  if (r == 0xFE0F) return 1;
  // C0 and C1 controls, DEL included, take no cell.
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  const auto cp = static_cast<utf8proc_int32_t>(r);
  // Nonspacing and enclosing marks, format and control characters take no cell; every other
  // character takes the width utf8proc gives it.
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CC:
      return 0;
    default:
      break;
  }
  return utf8proc_charwidth(cp);
}

std::size_t EscapeLength(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != kEsc) return 0;
  std::size_t j = i + 1;
  if (j >= s.size()) return 1;
  const char kind = s[j];
  // A CSI sequence is parameter and intermediate bytes (0x20–0x3F) followed by one final byte, so
  // ESC [ 3 1 m is 5 bytes. If s ends first, or another byte interrupts, the length stops there
  // without a final byte.
  if (kind == '[') {
    ++j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x3F) ++j;
    if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7E) ++j;
    return j - i;
  }
  // A string sequence runs up to BEL or ESC \; an unterminated one runs to the end of s.
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    ++j;
    while (j < s.size()) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    return j - i;
  }
  while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F) ++j;
  // Any other sequence is intermediate bytes 0x20–0x2F plus one final character if any remains, so
  // ESC ( B is 3 bytes. A lone ESC at the end has length 1.
  if (j < s.size()) ++j;
  return j - i;
}

int LineWidth(std::string_view line) {
  int w = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    // ESC only steps over its sequence. ASCII takes a fast path in which control bytes count 0;
    // other bytes are decoded.
    if (b == 0x1b) {
      i += EscapeLength(line, i);
    } else if (b < 0x80) {
      w += (b >= 0x20 && b < 0x7F) ? 1 : 0;
      ++i;
    } else {
      std::size_t len;
      w += RuneWidth(DecodeRune(line, i, len));
      i += len;
    }
  }
  return w;
}

// An empty text is 0 wide; "ab\ncde" is 3 wide.
int DisplayWidth(std::string_view text) {
  int best = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    best = std::max(best, LineWidth(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start)));
    if (nl == std::string_view::npos) return best;
    start = nl + 1;
  }
}

// An empty text is one line, and a trailing newline adds an empty last line: "a\n" counts 2,
// matching SplitLines.
int LineCount(std::string_view text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Always returns at least one line. "a\n" gives {"a", ""}, and JoinLines turns that back into
// "a\n".
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Copies byte by byte, so text outside the sequences is kept even when it is not valid UTF-8.
std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == kEsc) {
      i += EscapeLength(text, i);
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string TruncateLine(std::string_view line, int width) {
  std::string out;
  int col = 0;
  // Once one character does not fit, every later character is dropped, even narrower ones, while
  // escape sequences go on being copied.
  bool full = false;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == kEsc) {
      const std::size_t n = EscapeLength(line, i);
      out.append(line.substr(i, n));
      i += n;
      continue;
    }
    std::size_t len;
    const int w = RuneWidth(DecodeRune(line, i, len));
    if (!full && col + w <= width) {
      out.append(line.substr(i, len));
      col += w;
    } else {
      full = true;
    }
    i += len;
  }
  return out;
}

LineCut CutLine(std::string_view line, int start, int width) {
  LineCut cut;
  const int end = start + width;
  int col = 0;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t len;
    int w = 0;
    if (line[i] == kEsc) {
      len = EscapeLength(line, i);
    } else {
      w = RuneWidth(DecodeRune(line, i, len));
    }
    // A character goes by the column where it starts, and an escape sequence by the current
    // column; whatever starts inside [start, end) is dropped. For example "abcdef" with start 2
    // and width 2 gives left "ab" and right "ef".
    if (col < start) {
      cut.left.append(line.substr(i, len));
    } else if (col >= end) {
      cut.right.append(line.substr(i, len));
    }
    col += w;
    i += len;
  }
  return cut;
}

namespace {

struct Piece {
  std::string text;
  int width = 0;
};

// Breaks a word wider than width into pieces of at most width cells.
void HardBreak(const Piece& word, int width, std::vector<Piece>& out) {
  Piece cur;
  const std::string_view s = word.text;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      const std::size_t n = EscapeLength(s, i);
      cur.text.append(s.substr(i, n));
      i += n;
      continue;
    }
    std::size_t len;
    const int w = RuneWidth(DecodeRune(s, i, len));
    // A piece is closed only when it already holds something, so a character wider than width
    // still gets a piece of its own. Escape sequences stay in the piece being built.
    if (cur.width + w > width && cur.width > 0) {
      out.push_back(std::move(cur));
      cur = {};
    }
    cur.text.append(s.substr(i, len));
    cur.width += w;
    i += len;
  }
  out.push_back(std::move(cur));
}

void WrapLine(std::string_view line, int width, std::vector<std::string>& out) {
  // A line that fits is kept exactly as it is, runs of spaces included.
  if (LineWidth(line) <= width) {
    out.emplace_back(line);
    return;
  }
  // Words are separated by single spaces; runs of spaces give empty words, so
  // spacing inside a line survives.
  std::vector<Piece> words(1);
  for (std::size_t i = 0; i < line.size();) {
    // Escape sequences join the current word and add no width.
    if (line[i] == kEsc) {
      const std::size_t n = EscapeLength(line, i);
      words.back().text.append(line.substr(i, n));
      i += n;
    } else if (line[i] == ' ') {
      words.emplace_back();
      ++i;
    } else {
      std::size_t len;
      words.back().width += RuneWidth(DecodeRune(line, i, len));
      words.back().text.append(line.substr(i, len));
      i += len;
    }
  }
  Piece cur;
  bool started = false;
  auto finish = [&] {
    out.push_back(std::move(cur.text));
    cur = {};
    started = false;
  };
  // Greedy packing: a word joins the line with one space if it fits; otherwise the line is
  // finished and the breaking space is dropped. With width 10, "hello big world" gives "hello big"
  // (5 + 1 + 3 = 9) and "world", because adding it would make 15.
  for (auto& word : words) {
    if (started && cur.width + 1 + word.width <= width) {
      cur.text += ' ';
      cur.text += word.text;
      cur.width += 1 + word.width;
      continue;
    }
    if (started) finish();
    if (word.width <= width) {
      cur = std::move(word);
      started = true;
      continue;
    }
    std::vector<Piece> parts;
    HardBreak(word, width, parts);
    // Every piece but the last becomes a full line; the last stays open so that following words
    // can join it.
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) out.push_back(std::move(parts[k].text));
    cur = std::move(parts.back());
    started = true;
  }
  if (started) finish();
}

}  // namespace

std::string WrapText(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::vector<std::string> out;
  for (const auto& line : SplitLines(text)) WrapLine(line, width, out);
  return JoinLines(out);
}

std::string SanitizeText(std::string_view text, int tabWidth) {
  std::string out;
  out.reserve(text.size());
  int col = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      out += '\n';
      col = 0;
      ++i;
      continue;
    }
    if (b == '\t') {
      // Tab stops follow the cell column, with wide characters counting 2. At column 6 with
      // tabWidth 4, a tab gives 4 - 6 % 4 = 2 spaces and reaches column 8. A tabWidth of 0 or less
      // gives one space.
      const int n = tabWidth > 0 ? tabWidth - col % tabWidth : 1;
      out.append(static_cast<std::size_t>(n), ' ');
      col += n;
      ++i;
      continue;
    }
    if (b == '\r') {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t r = DecodeRune(text, i, len);
    // ESC and the other C0 and C1 controls become U+FFFD here, so the result holds no escape
    // sequences; malformed bytes already came back as U+FFFD from DecodeRune.
    if (r < 0x20 || (r >= 0x7F && r < 0xA0)) r = kReplacement;
    AppendRune(out, r);
    col += RuneWidth(r);
    i += len;
  }
  return out;
}

}  // namespace hv::term

namespace hv::term {

std::string ToNFC(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  // STABLE together with COMPOSE yields NFC. utf8proc_map allocates the result with malloc, so it
  // is copied and then released with std::free. A negative result signals an error such as invalid
  // UTF-8.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(text);
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

}  // namespace hv::term
