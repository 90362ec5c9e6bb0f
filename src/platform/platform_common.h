#pragma once
// Pieces of the platform layer that are the same on every system.
#include <atomic>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hv::platform {

// Only http and https URLs may be handed to a browser.
Status CheckWebUrl(std::string_view url);

// The argument list for $BROWSER: its first ':'-separated entry split at
// blanks; a "%s" word stands for the URL, otherwise the URL is appended.
// No shell ever sees it.
std::vector<std::string> BrowserCommand(std::string_view browser, const std::string& url);

// pattern with its last '*' replaced by fill (fill appended when there is none).
std::string FillPattern(std::string_view pattern, std::string_view fill);

// The process-wide stop requested by an interrupt, and whether a command took
// its token (InterruptToken).
std::stop_source& InterruptSource();
std::atomic<bool>& InterruptWatched();

// What an interrupt does. Break (Ctrl+C): true when the command watching
// InterruptToken() takes it and a stop is requested; false, for the system's
// default end of the process, when nobody watches or a stop was asked for
// already (a second Ctrl+C). Close (window, log-off, shut-down): a stop is
// always requested, the process ends anyway; true when a command watches and
// deserves a moment to wind down.
enum class Interrupt { Break, Close };
bool TakeInterrupt(Interrupt kind);

// The system's text for an errno value.
std::string ErrnoText(int err);
#ifdef _WIN32
// The system's text for a Windows error code (GetLastError), in UTF-8.
std::string ErrorText(unsigned long code);
#endif

}  // namespace hv::platform
