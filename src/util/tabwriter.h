#pragma once
// Aligns tab-separated cells into columns: each column as wide as its widest
// cell plus the padding, widths counted in code points, cells left-aligned and
// padded with spaces; the last cell of a line is never padded.
#include <string>
#include <string_view>

namespace hv::util {

std::string AlignColumns(std::string_view text, int padding = 3);

}  // namespace hv::util
