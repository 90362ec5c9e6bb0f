#pragma once
// Names that come from the service and become part of a local path.
#include <string_view>

#include "base/error.h"

namespace hv::tui {

// A remote name may only be used as one element of a local path: not empty,
// not "." or "..", no slash or backslash, and on Windows no colon (a drive or
// an alternate data stream). The error names the offending name.
Status CheckLocalName(std::string_view name);

}  // namespace hv::tui
