/*
 * Accepts a name only when it can stand as one element of a local path; otherwise fails with a
 * message quoting the name.
 */
#include "tui/local_name.h"

#include <string>

#include "platform/platform.h"
#include "tui/text_util.h"

namespace hv::tui {

Status CheckLocalName(std::string_view name) {
  // An embedded NUL would end the name early once it reaches the system's path calls.
  bool ok = !name.empty() && name != "." && name != ".." &&
            name.find_first_of("/\\") == std::string_view::npos &&
            name.find('\0') == std::string_view::npos;
  if (ok && platform::IsWindows() && name.find(':') != std::string_view::npos) ok = false;
  if (ok) return {};
  return Fail("refusing unsafe file name \"" + SafeName(name) + "\": not a single path element");
}

}  // namespace hv::tui
