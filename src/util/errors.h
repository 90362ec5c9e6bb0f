#pragma once
// Reporting a failed step: one "❌" line for the user, the cause in the log and
// as one "   Cause: " line on standard error. Any reported failure makes the
// process end with status 1.
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/log.h"

namespace hv::util {

// Prints "❌ <userMessage>" on standard output, "   Cause: <first line of the
// error>" on standard error, logs Error <logMessage> with attrs followed by
// `error`, and marks the command as failed.
void HandleError(std::string_view userMessage, std::string_view logMessage, const Error& err,
                 log::Attrs attrs = {});

// The error's text as shown after "Cause: ": its first line, at most 300
// characters (never cutting a UTF-8 sequence), control characters escaped.
std::string CauseText(std::string_view errorText);

// Process-wide outcome of the running command: set by HandleError and by walks
// that finished with failed items; the entry point turns it into exit status 1.
void MarkFailed();
bool Failed();
void ResetFailed();  // for tests that run several commands in one process

}  // namespace hv::util
