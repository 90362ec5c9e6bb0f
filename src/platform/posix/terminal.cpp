/*
 * Puts a POSIX terminal into raw mode, reads and writes it, and makes sure the terminal is put
 * back however the process ends. Signal handlers touch only the atomics and fixed buffers below;
 * EmergencyRestore writes the stored byte sequence and leaves raw mode. The guards catch fatal
 * signals, restore the terminal, then re-raise the signal with its default action. The shutdown
 * handler instead passes SIGTERM and SIGHUP through a pipe to a watcher thread, which runs a
 * callback and ends the process itself if the program does not finish within the grace time.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace hv::platform {

namespace {

// Shared with signal handlers: plain data and lock-free atomics only.
termios g_saved{};
// True only while the terminal holds the raw settings, so LeaveRawMode restores g_saved at most
// once per EnterRawMode.
std::atomic<bool> g_raw{false};
char g_restore[256];
// Kept at 0 while the buffer is being replaced and after a restore has used it, so neither a
// half-written nor a repeated sequence goes out.
std::atomic<std::size_t> g_restoreLen{0};
std::atomic<bool> g_resized{false};
std::atomic<bool> g_guarded{false};

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_oldFatal[sizeof(kFatalSignals) / sizeof(kFatalSignals[0])];
struct sigaction g_oldWinch;

// Retries on EINTR and gives up silently on any other error; it only calls write, so it may run
// inside a signal handler.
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

// Termination requests handed to a thread of the program (InstallShutdownHandler).
std::atomic<bool> g_shutdownInstalled{false};
std::atomic<int> g_shutdownSignal{0};
// Read end for the watcher, write end for the handler; a byte 1 means a request, and a byte 0
// means the handler is being removed.
int g_shutdownPipe[2] = {-1, -1};
struct sigaction g_oldTerm;
struct sigaction g_oldHup;
struct ShutdownState {
  std::function<void()> onRequest;
  std::chrono::milliseconds grace{0};
  std::thread watcher;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};
ShutdownState& Shutdown() {
  static ShutdownState s;
  return s;
}

bool IsShutdownSignal(int sig) { return sig == SIGTERM || sig == SIGHUP; }

// Signal context: records the first request and wakes the watcher.
void RequestShutdown(int sig) {
  const int saved = errno;
  int none = 0;
  // Only the first signal writes a byte, and later ones neither replace the number nor wake anyone
  // again.
  if (g_shutdownSignal.compare_exchange_strong(none, sig)) {
    const char byte = 1;
    (void)!::write(g_shutdownPipe[1], &byte, 1);
  }
  errno = saved;
}

void OnShutdownSignal(int sig) { RequestShutdown(sig); }

void ShutdownWatcher() {
  ShutdownState& st = Shutdown();
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(g_shutdownPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // n of 0 is the end of the pipe; a byte of 0 is RemoveShutdownHandler's stop, so no callback
    // runs.
    if (n <= 0 || byte == 0) return;  // removed
    break;
  }
  if (st.onRequest) st.onRequest();
  std::unique_lock lock(st.mu);
  // True when finished is set before grace runs out; the grace time starts only after onRequest
  // returns.
  if (st.cv.wait_for(lock, st.grace, [&] { return st.finished; })) return;
  // The program did not finish in time: end without it.
  EmergencyRestore();
  ::_exit(128 + g_shutdownSignal.load());
}

void OnFatal(int sig) {
  // With the shutdown handler installed, SIGTERM and SIGHUP reaching the guards become shutdown
  // requests instead of ending the process.
  if (IsShutdownSignal(sig) && g_shutdownInstalled.load()) {
    RequestShutdown(sig);
    return;
  }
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
  // Standard output is asked first, then standard input, so a redirected output still finds the
  // size; 0 columns or rows counts as unknown.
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
  // When already raw, g_saved keeps the original settings instead of being overwritten by the raw
  // ones.
  if (g_raw.load()) return {};
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return Fail("cannot read the terminal settings: " + ErrnoText());
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // No echo and no line editing; Ctrl+C, Ctrl+Z and Ctrl+V reach the program as bytes instead of
  // raising signals or quoting the next key.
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
  // exchange(0) sends the sequence only once, even if a handler and normal code both restore.
  const std::size_t n = g_restoreLen.exchange(0);
  if (n > 0) WriteAll(STDOUT_FILENO, g_restore, n);
  LeaveRawMode();
}

void InstallTerminalGuards() {
  // Installing twice would save the guards' own handler as the old action.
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

void InstallShutdownHandler(std::function<void()> onRequest, std::chrono::milliseconds grace) {
  if (g_shutdownInstalled.load()) return;
  if (::pipe(g_shutdownPipe) != 0) return;  // requests then keep their default action
  for (int fd : g_shutdownPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ShutdownState& st = Shutdown();
  st.onRequest = std::move(onRequest);
  st.grace = grace;
  st.finished = false;
  g_shutdownSignal.store(0);
  // The watcher starts before the handlers are set, so a request always has a reader.
  st.watcher = std::thread(ShutdownWatcher);
  g_shutdownInstalled.store(true);
  struct sigaction sa{};
  sa.sa_handler = OnShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // With the terminal guards in place, their handler passes requests on.
  struct sigaction current{};
  ::sigaction(SIGTERM, nullptr, &current);
  // In that case g_oldTerm is left unset; RemoveShutdownHandler restores it only when it finds its
  // own handler in place.
  if (current.sa_handler != OnFatal) ::sigaction(SIGTERM, &sa, &g_oldTerm);
  ::sigaction(SIGHUP, nullptr, &current);
  if (current.sa_handler != OnFatal) ::sigaction(SIGHUP, &sa, &g_oldHup);
}

void RemoveShutdownHandler() noexcept {
  if (!g_shutdownInstalled.exchange(false)) return;
  ShutdownState& st = Shutdown();
  struct sigaction current{};
  ::sigaction(SIGTERM, nullptr, &current);
  if (current.sa_handler == OnShutdownSignal) ::sigaction(SIGTERM, &g_oldTerm, nullptr);
  ::sigaction(SIGHUP, nullptr, &current);
  if (current.sa_handler == OnShutdownSignal) ::sigaction(SIGHUP, &g_oldHup, nullptr);
  {
    std::lock_guard lock(st.mu);
    // finished and the byte 0 together stop the watcher, whether it waits on the pipe or on the
    // condition variable.
    st.finished = true;
  }
  st.cv.notify_all();
  const char stop = 0;
  (void)!::write(g_shutdownPipe[1], &stop, 1);
  if (st.watcher.joinable()) st.watcher.join();
  ::close(g_shutdownPipe[0]);
  ::close(g_shutdownPipe[1]);
  g_shutdownPipe[0] = g_shutdownPipe[1] = -1;
  st.onRequest = nullptr;
}

bool ShutdownRequested() noexcept { return g_shutdownSignal.load() != 0; }

void FinishShutdown() {
  // sig is kept for the raise and for the fallback exit status 128 + sig, e.g. 143 for SIGTERM.
  const int sig = g_shutdownSignal.load();
  if (sig == 0) return;
  {
    ShutdownState& st = Shutdown();
    std::lock_guard lock(st.mu);
    st.finished = true;
  }
  RemoveTerminalGuards();
  EmergencyRestore();
  // End by the signal itself, so the parent sees what ended the program.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  // Unblocked so the raised signal is delivered at once, even on a thread that has it blocked;
  // _exit runs only if the signal did not end the process.
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

bool TakeTerminalResized() noexcept { return g_resized.exchange(false); }

Result<std::size_t> ReadTerminalInput(std::span<char> buf, std::chrono::milliseconds timeout) {
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    // A signal during the wait, e.g. SIGWINCH, returns 0 bytes so the caller can check the resize
    // flag.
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
