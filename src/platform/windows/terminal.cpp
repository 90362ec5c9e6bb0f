/*
 * Puts the Windows console into a raw, UTF-8, virtual-terminal mode and restores the saved input
 * and output modes and code pages afterwards. When a console event, an unhandled exception or
 * SIGABRT arrives, EmergencyRestore writes a stored byte sequence and leaves raw mode. Input reads
 * console records and turns key events into UTF-8 text or xterm-style sequences. Bytes that do not
 * fit the caller's buffer wait in a queue for the next read. Close, logoff and shutdown events
 * call a program callback, then block on an event until FinishShutdown, RemoveShutdownHandler or
 * the grace time releases them.
 */
#include "platform/terminal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
// Fallback values for console mode flags that older Windows headers may not define.
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#ifndef DISABLE_NEWLINE_AUTO_RETURN
#define DISABLE_NEWLINE_AUTO_RETURN 0x0008
#endif

namespace hv::platform {

namespace {

// The standard handles are looked up on every call rather than cached.
HANDLE In() { return ::GetStdHandle(STD_INPUT_HANDLE); }
HANDLE Out() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }

// Saved by EnterRawMode before it changes anything and put back by LeaveRawMode; a code page of 0
// means none was saved, and it is then skipped.
DWORD g_savedInMode = 0;
DWORD g_savedOutMode = 0;
UINT g_rawInCp = 0;
UINT g_rawOutCp = 0;
std::atomic<bool> g_raw{false};
// A fixed buffer, so EmergencyRestore needs no allocation inside a handler; it holds at most 255
// bytes.
char g_restore[256];
// Set to 0 while g_restore is rewritten and published after the copy, so a handler running
// meanwhile writes nothing rather than half a sequence.
std::atomic<std::size_t> g_restoreLen{0};
std::atomic<bool> g_resized{false};
std::atomic<bool> g_guarded{false};
LPTOP_LEVEL_EXCEPTION_FILTER g_oldFilter = nullptr;
void (*g_oldAbort)(int) = SIG_DFL;

// Console input read but not yet handed out (a read can yield more UTF-8 bytes
// than the caller's buffer holds). Only the input thread touches it.
std::string g_pendingInput;
// A character outside the BMP arrives as two UTF-16 units in separate key records, so the high
// half is kept between calls.
wchar_t g_highSurrogate = 0;
TerminalSize g_lastSize{};

// Reads GetLastError first, before other calls can change it, and strips trailing CR, LF and
// periods so the text reads well after a colon.
std::string LastErrorText() {
  const DWORD code = ::GetLastError();
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

// Used on emergency paths, so it never throws and gives up silently on an error or a write that
// makes no progress, which would otherwise loop forever.
void WriteAll(const char* p, std::size_t n) noexcept {
  HANDLE h = Out();
  while (n > 0) {
    DWORD written = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(n), &written, nullptr) || written == 0) return;
    p += written;
    n -= written;
  }
}

BOOL WINAPI OnConsoleEvent(DWORD) {
  EmergencyRestore();
  return FALSE;  // let the default handler end the process
}

// Termination requests handed to the program (InstallShutdownHandler). The
// system calls the handler on a thread of its own and ends the process when it
// returns (or after its own few seconds), so the handler waits for the program.
std::atomic<bool> g_shutdownInstalled{false};
std::atomic<bool> g_shutdownRequested{false};
HANDLE g_shutdownDone = nullptr;
std::function<void()> g_onShutdown;
DWORD g_shutdownGraceMs = 0;

// Only close, logoff and shutdown are taken; other events return FALSE and go to the next handler.
// The exchange lets only the first event run the callback; later ones just wait on the same
// manual-reset event, up to the grace time.
BOOL WINAPI OnShutdownEvent(DWORD type) {
  if (type != CTRL_CLOSE_EVENT && type != CTRL_LOGOFF_EVENT && type != CTRL_SHUTDOWN_EVENT) return FALSE;
  if (!g_shutdownInstalled.load()) return FALSE;
  if (g_shutdownRequested.exchange(true)) {
    // A second event while the first is handled: wait along with it.
    ::WaitForSingleObject(g_shutdownDone, g_shutdownGraceMs);
    return TRUE;
  }
  if (g_onShutdown) g_onShutdown();
  ::WaitForSingleObject(g_shutdownDone, g_shutdownGraceMs);
  EmergencyRestore();
  return TRUE;
}

LONG WINAPI OnUnhandled(EXCEPTION_POINTERS* info) {
  EmergencyRestore();
  // Chains to the filter that was installed before, so its handling still happens.
  return g_oldFilter ? g_oldFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void OnAbort(int sig) {
  EmergencyRestore();
  // Restores the default action and re-raises, so the abort finishes as it would have without this
  // handler.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Example: U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A lone low surrogate is dropped, and a high surrogate not followed by a low one is discarded.
// Example: D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = U+1F600.
void AppendUnit(std::string& out, wchar_t u) {
  if (u >= 0xD800 && u <= 0xDBFF) {
    g_highSurrogate = u;
    return;
  }
  if (u >= 0xDC00 && u <= 0xDFFF) {
    if (g_highSurrogate) {
      const char32_t r = 0x10000 + ((static_cast<char32_t>(g_highSurrogate) - 0xD800) << 10) + (u - 0xDC00);
      g_highSurrogate = 0;
      AppendUtf8(out, r);
    }
    return;
  }
  g_highSurrogate = 0;
  AppendUtf8(out, static_cast<char32_t>(u));
}

// A console that does not translate keys into terminal sequences (older
// consoles, or virtual-terminal input switched off) reports cursor and function
// keys only by their virtual-key code; they are turned into the xterm
// sequences here so the decoder above sees one kind of input everywhere.
std::string KeySequence(const KEY_EVENT_RECORD& key) {
  const DWORD state = key.dwControlKeyState;
  // mod is the xterm modifier parameter: 1 plus 1 for Shift, 2 for Alt and 4 for Ctrl. For
  // example, Ctrl+Shift+Up gives 6 and "\x1b[1;6A", while a plain Up gives "\x1b[A".
  int mod = 1;
  if (state & SHIFT_PRESSED) mod += 1;
  if (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) mod += 2;
  if (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) mod += 4;
  const std::string m = mod > 1 ? ";" + std::to_string(mod) : std::string();
  auto letter = [&](char c) { return mod > 1 ? "\x1b[1" + m + c : std::string("\x1b[") + c; };
  auto tilde = [&](int n) { return "\x1b[" + std::to_string(n) + m + "~"; };
  // Unmodified F1 to F4 use the SS3 form "\x1bOP"; with modifiers they use CSI "\x1b[1;5P".
  auto ss3 = [&](char c) { return mod > 1 ? "\x1b[1" + m + c : std::string("\x1bO") + c; };
  switch (key.wVirtualKeyCode) {
    case VK_UP:
      return letter('A');
    case VK_DOWN:
      return letter('B');
    case VK_RIGHT:
      return letter('C');
    case VK_LEFT:
      return letter('D');
    case VK_HOME:
      return letter('H');
    case VK_END:
      return letter('F');
    case VK_INSERT:
      return tilde(2);
    case VK_DELETE:
      return tilde(3);
    case VK_PRIOR:
      return tilde(5);
    case VK_NEXT:
      return tilde(6);
    case VK_F1:
      return ss3('P');
    case VK_F2:
      return ss3('Q');
    case VK_F3:
      return ss3('R');
    case VK_F4:
      return ss3('S');
    case VK_F5:
      return tilde(15);
    case VK_F6:
      return tilde(17);
    case VK_F7:
      return tilde(18);
    case VK_F8:
      return tilde(19);
    case VK_F9:
      return tilde(20);
    case VK_F10:
      return tilde(21);
    case VK_F11:
      return tilde(23);
    case VK_F12:
      return tilde(24);
    default:
      // Keys with no mapping, such as a bare Shift press, add no bytes.
      return {};
  }
}

// Copies as much as buf holds and keeps the rest queued; an empty buf returns 0 and leaves the
// queue untouched.
std::size_t TakePending(std::span<char> buf) {
  const std::size_t n = g_pendingInput.size() < buf.size() ? g_pendingInput.size() : buf.size();
  std::memcpy(buf.data(), g_pendingInput.data(), n);
  g_pendingInput.erase(0, n);
  return n;
}

}  // namespace

bool StdinIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode fails when the handle is redirected to a file or pipe.
  return ::GetConsoleMode(In(), &mode) != 0;
}

bool StdoutIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(Out(), &mode) != 0;
}

Result<TerminalSize> GetTerminalSize() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(Out(), &info)) return Fail("cannot get the terminal size: " + LastErrorText());
  // Measures the visible window rather than the screen buffer; its coordinates are inclusive, so
  // Left 0 and Right 119 give a width of 120.
  return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
}

Status EnterRawMode() {
  if (!StdinIsTerminal()) return Fail("standard input is not a terminal");
  if (!StdoutIsTerminal()) return Fail("standard output is not a terminal");
  // A second call succeeds without saving again, so the modes from before the first call stay
  // saved.
  if (g_raw.load()) return {};
  DWORD inMode = 0, outMode = 0;
  ::GetConsoleMode(In(), &inMode);
  ::GetConsoleMode(Out(), &outMode);
  g_savedInMode = inMode;
  g_savedOutMode = outMode;
  g_rawInCp = ::GetConsoleCP();
  g_rawOutCp = ::GetConsoleOutputCP();

  // Keys and mouse reports arrive as VT sequences; no line editing, echo or
  // Ctrl+C processing; quick-edit off so the mouse belongs to the program.
  DWORD rawIn = inMode;
  rawIn &= ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT | ENABLE_QUICK_EDIT_MODE);
  rawIn |= ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS;
  // If the input change fails, nothing has been changed yet; if the output change fails, the input
  // mode is put back first.
  if (!::SetConsoleMode(In(), rawIn)) return Fail("cannot switch the console input to raw mode: " + LastErrorText());
  const DWORD vtOut = outMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN;
  if (!::SetConsoleMode(Out(), vtOut)) {
    std::string why = LastErrorText();
    ::SetConsoleMode(In(), inMode);
    return Fail("this console does not understand terminal sequences: " + why);
  }
  ::SetConsoleCP(CP_UTF8);
  ::SetConsoleOutputCP(CP_UTF8);
  // Sets the baseline that TakeTerminalResized compares against.
  if (auto size = GetTerminalSize()) g_lastSize = *size;
  // Set only after every step has succeeded, so LeaveRawMode restores nothing after a failed
  // entry.
  g_raw.store(true);
  return {};
}

void LeaveRawMode() noexcept {
  // The exchange makes the restore happen once, even when LeaveRawMode and EmergencyRestore race.
  if (!g_raw.exchange(false)) return;
  ::SetConsoleMode(In(), g_savedInMode);
  ::SetConsoleMode(Out(), g_savedOutMode);
  if (g_rawInCp) ::SetConsoleCP(g_rawInCp);
  if (g_rawOutCp) ::SetConsoleOutputCP(g_rawOutCp);
}

void SetEmergencyRestoreSequence(std::string_view bytes) noexcept {
  // A sequence of 256 or more bytes is cut to its first 255.
  const std::size_t n = bytes.size() < sizeof(g_restore) ? bytes.size() : sizeof(g_restore) - 1;
  g_restoreLen.store(0);
  std::memcpy(g_restore, bytes.data(), n);
  g_restoreLen.store(n);
}

void EmergencyRestore() noexcept {
  // Taking the length to 0 means the sequence is written at most once until it is set again.
  const std::size_t n = g_restoreLen.exchange(0);
  if (n > 0) WriteAll(g_restore, n);
  LeaveRawMode();
}

void InstallTerminalGuards() {
  // Installing twice does nothing, so the previous filter and abort handler are saved only once.
  if (g_guarded.exchange(true)) return;
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  g_oldFilter = ::SetUnhandledExceptionFilter(OnUnhandled);
  g_oldAbort = std::signal(SIGABRT, OnAbort);
}

void RemoveTerminalGuards() noexcept {
  if (!g_guarded.exchange(false)) return;
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  ::SetUnhandledExceptionFilter(g_oldFilter);
  // SIG_ERR means the earlier signal call failed and is not a handler, so the default is installed
  // instead.
  std::signal(SIGABRT, g_oldAbort == SIG_ERR ? SIG_DFL : g_oldAbort);
}

void InstallShutdownHandler(std::function<void()> onRequest, std::chrono::milliseconds grace) {
  if (g_shutdownInstalled.load()) return;
  // A manual-reset event, so once it is set every waiting handler wakes. If creation fails,
  // nothing is installed.
  g_shutdownDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_shutdownDone == nullptr) return;
  g_onShutdown = std::move(onRequest);
  g_shutdownGraceMs = static_cast<DWORD>(grace.count());
  g_shutdownRequested.store(false);
  g_shutdownInstalled.store(true);
  ::SetConsoleCtrlHandler(OnShutdownEvent, TRUE);
}

void RemoveShutdownHandler() noexcept {
  if (!g_shutdownInstalled.exchange(false)) return;
  ::SetConsoleCtrlHandler(OnShutdownEvent, FALSE);
  // A handler still waiting may go on now.
  ::SetEvent(g_shutdownDone);
}

// Turns true at the first close, logoff or shutdown event and stays true.
bool ShutdownRequested() noexcept { return g_shutdownRequested.load(); }

// Does nothing unless an event arrived. Guards are removed before the restore, and the waiting
// handler is released before ExitProcess, which does not return.
void FinishShutdown() {
  if (!g_shutdownRequested.load()) return;
  RemoveTerminalGuards();
  EmergencyRestore();
  if (g_shutdownDone != nullptr) ::SetEvent(g_shutdownDone);
  // The status a console process gets when its window is closed.
  ::ExitProcess(static_cast<UINT>(0xC000013AL));
}

// Returns true if a resize event was seen since the last call or the window size differs from the
// last known one, and updates that size.
bool TakeTerminalResized() noexcept {
  bool changed = g_resized.exchange(false);
  // The console does not always report a resize as an input event, so the
  // size is compared as well.
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(Out(), &info)) {
    const TerminalSize now{info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
    if (now.width != g_lastSize.width || now.height != g_lastSize.height) {
      g_lastSize = now;
      changed = true;
    }
  }
  return changed;
}

Result<std::size_t> ReadTerminalInput(std::span<char> buf, std::chrono::milliseconds timeout) {
  // Queued bytes are handed out first, with no wait on the console.
  if (!g_pendingInput.empty()) return TakePending(buf);
  HANDLE h = In();
  const DWORD wait = ::WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
  // A timeout returns 0 bytes. So can a read whose records give no bytes, such as key releases or
  // focus events.
  if (wait == WAIT_TIMEOUT) return std::size_t{0};
  if (wait != WAIT_OBJECT_0) return Fail("cannot wait for input: " + LastErrorText());
  INPUT_RECORD records[128];
  DWORD count = 0;
  if (!::ReadConsoleInputW(h, records, 128, &count)) return Fail("cannot read input: " + LastErrorText());
  for (DWORD i = 0; i < count; ++i) {
    const INPUT_RECORD& rec = records[i];
    if (rec.EventType == WINDOW_BUFFER_SIZE_EVENT) {
      g_resized.store(true);
      continue;
    }
    if (rec.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& key = rec.Event.KeyEvent;
    if (!key.bKeyDown) continue;
    // A held key reports a repeat count, and its bytes are added that many times; a count of 0 is
    // treated as 1.
    const WORD repeat = key.wRepeatCount ? key.wRepeatCount : 1;
    for (WORD r = 0; r < repeat; ++r) {
      if (key.wVirtualKeyCode == VK_BACK && key.uChar.UnicodeChar != 0) {
        // Backspace is DEL and Ctrl+Backspace is BS, as terminals send them;
        // consoles without terminal input report them the other way round.
        g_pendingInput += (key.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) ? '\x08' : '\x7f';
      } else if (key.uChar.UnicodeChar != 0) {
        AppendUnit(g_pendingInput, key.uChar.UnicodeChar);
      } else {
        g_pendingInput += KeySequence(key);
      }
    }
  }
  return TakePending(buf);
}

// Unlike WriteAll, it reports a failed write to the caller instead of stopping silently.
Status WriteTerminalOutput(std::string_view bytes) {
  HANDLE h = Out();
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    DWORD written = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(n), &written, nullptr)) {
      return Fail("cannot write to the terminal: " + LastErrorText());
    }
    p += written;
    n -= written;
  }
  return {};
}

}  // namespace hv::platform
