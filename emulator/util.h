// Small helpers of hvemu: randomness, digests, times, names.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hvemu {

using Clock = std::chrono::system_clock;

std::string RandomHex(size_t bytes);
std::string Sha256Hex(std::string_view data);
std::string Base64UrlSha256(std::string_view data);  // unpadded URL-safe Base64 of SHA-256
std::optional<std::string> Base64Decode(std::string_view text);

// RFC 3339 in UTC with milliseconds and Z, e.g. 2024-05-01T10:20:30.123Z.
std::string FormatTime(Clock::time_point t);
// Accepts RFC 3339 with any fraction and Z or a numeric offset.
std::optional<Clock::time_point> ParseTime(std::string_view text);

// A name that can be one element below a folder: not empty, not "." or "..",
// no slash, backslash or NUL.
bool ValidName(std::string_view name);

// "%XX" sequences decoded to bytes; nullopt for a '%' not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// Glob match where '*' stands for any run of characters (also slashes).
bool GlobMatch(std::string_view pattern, std::string_view text);

// ASCII case-insensitive comparison for name lookups and ordering.
bool EqualsFold(std::string_view a, std::string_view b);
bool LessByName(std::string_view a, std::string_view b);

}  // namespace hvemu
