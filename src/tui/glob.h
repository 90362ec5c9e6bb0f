#pragma once
// Shell-style matching of a whole name against a pattern, for marking entries.
#include <string_view>

namespace hv::tui {

// "*" matches any run of characters (none included), "?" exactly one character,
// "[...]" one character out of a class of single characters and ranges ("a-c"),
// negated when the class begins with "^". Every other character, the backslash
// included, stands for itself. Characters are UTF-8 code points. A malformed
// pattern (unclosed or empty class, a range missing an end) matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view name);

// True when the pattern is well formed in the sense above.
bool GlobValid(std::string_view pattern);

}  // namespace hv::tui
