#pragma once
// Reporting a failed step: one "❌" line for the user, the cause in the log.
#include <string_view>

#include "base/error.h"
#include "log/log.h"

namespace hv::util {

// Prints "❌ <userMessage>" on standard output and logs Error <logMessage> with
// attrs followed by `error`. The error's own text never reaches the console.
void HandleError(std::string_view userMessage, std::string_view logMessage, const Error& err,
                 log::Attrs attrs = {});

}  // namespace hv::util
