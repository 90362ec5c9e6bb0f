#pragma once
// The console as a terminal: raw keyboard input, window size, and putting the
// console back the way it was on every way out (normal end, error, signal,
// crash). Each system has its own implementation file.
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace hv::platform {

struct TerminalSize {
  int width = 0;
  int height = 0;
};

bool StdinIsTerminal();
bool StdoutIsTerminal();

// Size of the window that standard output is shown in.
Result<TerminalSize> GetTerminalSize();

// Puts standard input into raw mode (no echo, no line editing, keys such as
// Ctrl+C arrive as bytes) and, on Windows, switches the console to UTF-8 and
// virtual-terminal input and output. The previous state is saved for
// LeaveRawMode. Fails when standard input or output is not a terminal.
Status EnterRawMode();

// Restores what EnterRawMode saved; does nothing when raw mode is off. Safe to
// call more than once and from a signal handler.
void LeaveRawMode() noexcept;

// Bytes written to standard output before leaving raw mode when the process is
// cut short (signal, crash): typically "leave the alternate screen, show the
// cursor, mouse off". At most 255 bytes are kept.
void SetEmergencyRestoreSequence(std::string_view bytes) noexcept;

// Writes the emergency sequence (if any) and leaves raw mode. Signal-safe.
void EmergencyRestore() noexcept;

// While installed, termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and
// crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) run EmergencyRestore and
// then take their default action; on Windows the console close/break events
// and unhandled exceptions do the same. SIGWINCH (posix) marks a resize.
void InstallTerminalGuards();
void RemoveTerminalGuards() noexcept;

// Termination requests from outside (SIGTERM and SIGHUP; on Windows the
// console window closing, log-off and shut-down) are handed to `onRequest` on an
// ordinary thread instead of ending the process at once, so that the program
// can finish what must not be left half done (locks held on a service). The
// program then calls FinishShutdown. If it has not done so within `grace`, the
// terminal is restored and the process ends anyway. Later requests are ignored.
// While the terminal guards are installed they leave these requests to it.
void InstallShutdownHandler(std::function<void()> onRequest, std::chrono::milliseconds grace);
// Puts the previous handling back. Not needed before FinishShutdown.
void RemoveShutdownHandler() noexcept;
// True once a termination request has arrived.
bool ShutdownRequested() noexcept;
// Ends the process the way the request asked for (its signal's default action;
// on Windows the exit status of a closed console). Returns only when no
// request has arrived.
void FinishShutdown();

// True once after the window size changed since the previous call.
bool TakeTerminalResized() noexcept;

// Waits at most `timeout` for keyboard input and reads what is there into buf.
// Returns 0 when nothing arrived in time; an error at end of input or when
// reading fails.
Result<std::size_t> ReadTerminalInput(std::span<char> buf, std::chrono::milliseconds timeout);

// Writes all bytes to standard output, unbuffered.
Status WriteTerminalOutput(std::string_view bytes);

}  // namespace hv::platform
