#pragma once
// Reading a whole local file without surprises: whatever sits at the path (a
// folder, a device, an unreadable or vanishing file), the answer is a value or
// an error, never an exception.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "base/error.h"

namespace hv::util {

// The bytes of the regular file at path. Errors: "open PATH: REASON" when it
// cannot be opened, "read PATH: is a directory", "read PATH: larger than N
// bytes" beyond limit, "read PATH: read error".
Result<std::string> ReadWholeFile(const std::filesystem::path& path,
                                  std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());

}  // namespace hv::util
