/*
 * Aligns tab-separated text in two passes. The first pass splits each line into cells and records
 * whether the line ended with a newline. The second measures each column's widest tab-ended cell,
 * then writes every such cell padded to that width plus the padding. Widths count code points, so
 * a multi-byte character counts once.
 */
#include "util/tabwriter.h"

#include <vector>

namespace hv::util {
namespace {

// Code points of UTF-8 text: every byte that does not continue a sequence.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string AlignColumns(std::string_view text, int padding) {
  std::vector<std::vector<std::string_view>> rows;
  std::vector<bool> endsWithNewline;
  std::size_t start = 0;
  // Text ending in "\n" yields no empty last row, and empty text gives an empty result.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const bool hasNl = nl != std::string_view::npos;
    if (!hasNl) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    std::vector<std::string_view> cells;
    std::size_t cellStart = 0;
    while (true) {
      const std::size_t tab = line.find('\t', cellStart);
      if (tab == std::string_view::npos) {
        cells.push_back(line.substr(cellStart));
        break;
      }
      cells.push_back(line.substr(cellStart, tab - cellStart));
      cellStart = tab + 1;
    }
    rows.push_back(std::move(cells));
    endsWithNewline.push_back(hasNl);
    start = nl + 1;
  }

  // Widths of the cells ended by a tab; the last cell of a line is not aligned.
  std::vector<std::size_t> widths;
  for (const auto& cells : rows)
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
      // For example, rows "a\tbb" and "ccc" give a single width of 1 from "a"; "ccc", being a last
      // cell, is never measured.
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], CodePoints(cells[i]));
    }

  std::string out;
  out.reserve(text.size() * 2);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& cells = rows[r];
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // With width 1 and padding 3, the row "a\tbb" comes out as "a" plus three spaces plus "bb".
      if (i + 1 < cells.size())
        out.append(widths[i] + static_cast<std::size_t>(padding) - CodePoints(cells[i]), ' ');
    }
    // A last line without a newline is written back without one.
    if (endsWithNewline[r]) out += '\n';
  }
  return out;
}

}  // namespace hv::util
