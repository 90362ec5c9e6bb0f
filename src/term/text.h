#pragma once
// Measuring and cutting terminal text: UTF-8 characters, their display width in
// cells, and ANSI escape sequences that take no room.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hv::term {

inline constexpr char kEsc = '\x1b';

// Decodes the UTF-8 character at s[i]; sets len to the bytes it takes (at least
// 1). A malformed byte decodes as U+FFFD with length 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);
void AppendRune(std::string& out, char32_t r);

// Cells a character takes: 2 for wide (East Asian wide, emoji), 0 for
// combining marks, format and control characters, 1 otherwise.
int RuneWidth(char32_t r);

// Length of the escape sequence at s[i] (s[i] is ESC), 0 if there is none.
// CSI ends with a final byte, OSC/DCS/APC with BEL or ST, other ESC sequences
// with their next character.
std::size_t EscapeLength(std::string_view s, std::size_t i);

// Display width of one line: escape sequences count nothing.
int LineWidth(std::string_view line);
// Display width of a text: the widest of its lines.
int DisplayWidth(std::string_view text);
// Number of lines (one more than the number of '\n').
int LineCount(std::string_view text);

std::vector<std::string> SplitLines(std::string_view text);
std::string JoinLines(const std::vector<std::string>& lines);

// Removes escape sequences.
std::string StripAnsi(std::string_view text);

// The first `width` cells of a line, escape sequences kept (also those after
// the cut, so styles are closed). A wide character that would straddle the
// edge is left out.
std::string TruncateLine(std::string_view line, int width);

// Splits a line at display column `start` and `start + width`: left holds what
// lies before start, right what lies from start + width on. Escape sequences
// stay on their sides; those within the cut are dropped. A wide character that
// begins before start goes whole to the left.
struct LineCut {
  std::string left;
  std::string right;
};
LineCut CutLine(std::string_view line, int start, int width);

// Word-wraps text (existing line breaks kept) so that no line is wider than
// width cells; words longer than width are broken. Escape sequences are kept
// and take no room. width <= 0 returns the text unchanged.
std::string WrapText(std::string_view text, int width);

// Makes outside text safe and measurable for display: tabs become spaces to
// the next multiple of tabWidth, CR is dropped, other control characters
// (ESC included) and malformed UTF-8 are shown as U+FFFD. Line feeds stay.
std::string SanitizeText(std::string_view text, int tabWidth = 4);

// Unicode normalization form NFC; text that is not valid UTF-8 comes back as
// it is.
std::string ToNFC(std::string_view text);

}  // namespace hv::term
