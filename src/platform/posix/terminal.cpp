#include "platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace hv::platform {

namespace {

// Shared with signal handlers: plain data and lock-free atomics only.
termios g_saved{};
std::atomic<bool> g_raw{false};
char g_restore[256];
std::atomic<std::size_t> g_restoreLen{0};
std::atomic<bool> g_resized{false};
std::atomic<bool> g_guarded{false};

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_oldFatal[sizeof(kFatalSignals) / sizeof(kFatalSignals[0])];
struct sigaction g_oldWinch;

void WriteAll(int fd, const char* p, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void OnFatal(int sig) {
  const int saved = errno;
  EmergencyRestore();
  // Take the default action (end, or a core dump for a crash) with the
  // terminal already back to normal.
  ::signal(sig, SIG_DFL);
  errno = saved;
  ::raise(sig);
}

void OnWinch(int) { g_resized.store(true); }

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

Result<TerminalSize> GetTerminalSize() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return TerminalSize{ws.ws_col, ws.ws_row};
  }
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return TerminalSize{ws.ws_col, ws.ws_row};
  }
  return Fail("cannot get the terminal size: " + ErrnoText());
}

Status EnterRawMode() {
  if (!StdinIsTerminal()) return Fail("standard input is not a terminal");
  if (!StdoutIsTerminal()) return Fail("standard output is not a terminal");
  if (g_raw.load()) return {};
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return Fail("cannot read the terminal settings: " + ErrnoText());
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_saved = saved;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return Fail("cannot switch the terminal to raw mode: " + ErrnoText());
  g_raw.store(true);
  return {};
}

void LeaveRawMode() noexcept {
  if (g_raw.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

void SetEmergencyRestoreSequence(std::string_view bytes) noexcept {
  const std::size_t n = bytes.size() < sizeof(g_restore) ? bytes.size() : sizeof(g_restore) - 1;
  g_restoreLen.store(0);
  std::memcpy(g_restore, bytes.data(), n);
  g_restoreLen.store(n);
}

void EmergencyRestore() noexcept {
  const std::size_t n = g_restoreLen.exchange(0);
  if (n > 0) WriteAll(STDOUT_FILENO, g_restore, n);
  LeaveRawMode();
}

void InstallTerminalGuards() {
  if (g_guarded.exchange(true)) return;
  struct sigaction sa{};
  sa.sa_handler = OnFatal;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); ++i) {
    ::sigaction(kFatalSignals[i], &sa, &g_oldFatal[i]);
  }
  struct sigaction winch{};
  winch.sa_handler = OnWinch;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &winch, &g_oldWinch);
}

void RemoveTerminalGuards() noexcept {
  if (!g_guarded.exchange(false)) return;
  for (std::size_t i = 0; i < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); ++i) {
    ::sigaction(kFatalSignals[i], &g_oldFatal[i], nullptr);
  }
  ::sigaction(SIGWINCH, &g_oldWinch, nullptr);
}

bool TakeTerminalResized() noexcept { return g_resized.exchange(false); }

Result<std::size_t> ReadTerminalInput(std::span<char> buf, std::chrono::milliseconds timeout) {
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return std::size_t{0};
    return Fail("cannot wait for input: " + ErrnoText());
  }
  if (ready == 0) return std::size_t{0};
  const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
  if (n == 0) return Fail("end of input");
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return std::size_t{0};
    return Fail("cannot read input: " + ErrnoText());
  }
  return static_cast<std::size_t>(n);
}

Status WriteTerminalOutput(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail("cannot write to the terminal: " + ErrnoText());
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace hv::platform
