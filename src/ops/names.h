#pragma once
// Remote names are untrusted: before one becomes part of a local path it must be
// a single path element. Local paths travel as UTF-8 text in messages and logs.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hv::ops {

// Fails for a name that is empty, "." or "..", or holds a slash, a backslash or
// a NUL (which would cut the name short at the system call); on Windows also a
// colon (a drive or an alternate data stream).
Status CheckLocalName(std::string_view name);

// The rule above with the Windows colon check chosen by the caller (for tests).
bool IsSingleElement(std::string_view name, bool windows);

// A local path from UTF-8 text, its separators in the system's own form.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string Utf8(const std::filesystem::path& path);

}  // namespace hv::ops
