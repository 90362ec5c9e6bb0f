#pragma once
// Remote paths: slash strings cleaned lexically, and names compared without case.
#include <string>
#include <string_view>
#include <vector>

namespace hv::api {

// Lexical cleaning of a slash path: runs of slashes become one, "." elements go,
// ".." removes the element before it (and is dropped right after a leading
// slash), no trailing slash; an empty result is ".".
std::string CleanPath(std::string_view path);

// The elements of the cleaned path, top first ("" and "." give none).
std::vector<std::string> PathElements(std::string_view path);

// The lexical parent ("/" for a top-level path and for "/"; "." for a bare name)
// and the last element ("/" for "/").
std::string ParentPath(std::string_view cleaned);
std::string BaseName(std::string_view cleaned);

// The form ResolveItem looks up: backslashes become slashes, cleaned, absolute.
std::string NormalizeRemotePath(std::string_view path);

// Unicode simple case folding of UTF-8 text (invalid bytes are kept as they are).
std::string FoldCase(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);
// Unicode lower case of UTF-8 text, one code point at a time.
std::string LowerCase(std::string_view text);

}  // namespace hv::api
