#pragma once
// Small text helpers shared by the file manager's drawings.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hv::tui {

// Byte count as the listings show it ("1.5 KB").
std::string HumanSize(std::int64_t n);

// A name from outside made safe to draw on one line: control characters
// (escape, line breaks) become U+FFFD, tabs spaces.
std::string SafeName(std::string_view name);

// The first `width` columns of a plain line, cut at a character boundary.
std::string CutToWidth(std::string_view text, int width);

// Filled with spaces on the right to `width` columns (never cut).
std::string PadRight(std::string_view text, int width);

// The last `bytes` bytes of text, moved forward to a character boundary.
std::string TailAtBoundary(std::string_view text, std::size_t bytes);

// Local paths travel through the file manager as UTF-8 text; these convert
// without the system's narrow code page (which cannot hold every name on Windows).
std::filesystem::path PathFromUtf8(std::string_view text);
std::string Utf8(const std::filesystem::path& path);

}  // namespace hv::tui
