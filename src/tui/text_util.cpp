/*
 * Text helpers built on term's rune decoding and column widths. They make outside names safe to
 * draw, cut or pad by display columns instead of bytes, trim byte tails at UTF-8 boundaries, and
 * carry paths as UTF-8 strings.
 */
#include "tui/text_util.h"

#include "term/text.h"
#include "util/utils.h"

namespace hv::tui {

std::string HumanSize(std::int64_t n) { return util::HumanizeBytes(n); }

std::string SafeName(std::string_view name) {
  std::string out = term::SanitizeText(name, 1);
  std::string result;
  result.reserve(out.size());
  for (char c : out) {
    // A newline still left after sanitising becomes the three-byte UTF-8 replacement character, so
    // the name stays on one line.
    if (c == '\n') {
      result += "\xEF\xBF\xBD";
    } else {
      result += c;
    }
  }
  return result;
}

std::string CutToWidth(std::string_view text, int width) {
  std::string out;
  int col = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    char32_t r = term::DecodeRune(text, i, len);
    int w = term::RuneWidth(r);
    // The loop stops before a character that would overflow. With width 5, a line of "abcd"
    // followed by a two-column character returns just "abcd" (4 columns).
    if (col + w > width) break;
    out.append(text.substr(i, len));
    col += w;
    i += len;
  }
  return out;
}

std::string PadRight(std::string_view text, int width) {
  std::string out(text);
  int w = term::LineWidth(text);
  if (w < width) out.append(static_cast<std::size_t>(width - w), ' ');
  return out;
}

std::string TailAtBoundary(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return std::string(text);
  std::size_t start = text.size() - bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8(const std::filesystem::path& path) {
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace hv::tui
