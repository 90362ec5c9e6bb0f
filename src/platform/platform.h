#pragma once
// Operating-system facts and launchers. Nothing above this layer knows which
// system it runs on; each system has its own implementation file.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hv::platform {

// True in the Windows build.
bool IsWindows();

// The command-line words after the program name, in UTF-8 (Windows reads the
// wide command line; elsewhere argv is taken as it is).
std::vector<std::string> ProcessArgs(int argc, char** argv);

// Sets the console up for UTF-8 output and input (Windows code pages; nothing
// to do elsewhere).
void InitConsoleEncoding();

// Ctrl+C, Ctrl+Break and closing the console window (Windows) ask the running
// command to stop instead of ending the process in the middle of a write: a
// command that took InterruptToken() sees the stop, its transfer aborts with
// the partial file and resume state left for a later run, and it ends the
// normal way. Before any command took the token, and on a second Ctrl+C, the
// system's default (ending the process) applies. Elsewhere the default signal
// actions stay: the kernel ends the process without running any of our code.
void InstallInterruptHandler();
// The stop token of those requests; taking it tells the handler that the
// command watches it.
std::stop_token InterruptToken();

// Switches standard output to binary (bytes pass unchanged) or back to text
// mode. Only Windows translates line ends in text mode; elsewhere nothing to do.
// Once UseBinaryStdStreams() ran, "back" means binary again.
void SetStdoutBinary(bool binary);

// Standard output and standard error pass bytes unchanged for the whole run:
// a line ends in "\n" alone on every system, as the program writes it, so
// pipes, completion scripts and scripts comparing output see the same bytes
// everywhere (Windows' C runtime would otherwise put a CR before each LF; its
// console starts a new line on LF alone). Call once, first thing in main.
void UseBinaryStdStreams();

// Environment variable, or nullopt when unset.
std::optional<std::string> GetEnv(std::string_view name);
// Sets a variable for this process (overwrite decides whether an existing value is replaced).
void SetEnv(std::string_view name, std::string_view value, bool overwrite);
// Removes a variable from this process's environment.
void UnsetEnv(std::string_view name);

// The user's home folder: USERPROFILE on Windows, HOME elsewhere.
Result<std::filesystem::path> HomeDir();

// Per-user folder for local application state. LOCALAPPDATA when set and
// non-empty; otherwise the platform's usual place (Windows: home\AppData\Local;
// elsewhere $XDG_STATE_HOME or ~/.local/state).
std::filesystem::path LocalStateDir();

Result<std::string> HostName();

// A stable identifier of this machine (Windows: MachineGuid of the 64-bit
// registry view; Linux: /etc/machine-id, then /var/lib/dbus/machine-id;
// macOS: the platform UUID).
Result<std::string> MachineId();

// Marks a file hidden where the system has such a mark (best effort).
Status HideFile(const std::filesystem::path& file);
// Takes that mark off again, e.g. before a hidden file is renamed into view.
Status UnhideFile(const std::filesystem::path& file);

// Opens an http or https URL in the user's browser without waiting for it
// (Windows: the shell's open verb; elsewhere $BROWSER when set, else the
// desktop's opener). Other schemes are refused: the URL may come from a server,
// and a file path or custom scheme could start a program.
Status OpenUrl(const std::string& url);

// Opens a local file with the application the system associates with it,
// without waiting. The path reaches the launcher as one literal argument.
Status OpenWithDefaultApp(const std::filesystem::path& file);

// The system's temporary folder.
std::filesystem::path TempDir();

// Creates a new folder in dir (TempDir() when empty) whose name is pattern with
// its last '*' replaced by a random string (appended when there is no '*').
Result<std::filesystem::path> MakeTempDir(std::string_view pattern,
                                          const std::filesystem::path& dir = {});

// Creates a new empty file the same way and returns its path.
Result<std::filesystem::path> MakeTempFile(std::string_view pattern,
                                           const std::filesystem::path& dir = {});

// Creates path as a new empty file that only its owner may read or write, so
// that no other user can ever open it (an open handle outlives a later chmod).
// Fails when the file exists.
Status CreateOwnerOnlyFile(const std::filesystem::path& path);

// An exclusive lock held on a lock file until the object goes (or the process
// ends: the system lets go then, so a crash never leaves it taken).
class LockedFile {
 public:
  LockedFile() = default;
  explicit LockedFile(std::intptr_t handle) : handle_(handle) {}
  LockedFile(LockedFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  LockedFile& operator=(LockedFile&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() { Release(); }

 private:
  void Release();
  std::intptr_t handle_ = -1;
};
// Takes the lock on path, creating the file (owner-only) when missing and
// never through a link; waits while another process holds it.
Result<LockedFile> LockFileExclusive(const std::filesystem::path& path);

// Broken-down local time of a moment and the zone's offset from UTC then.
struct LocalTime {
  std::tm tm{};
  int offsetSeconds = 0;
};
LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

// The modification time of a file or folder (links followed) to the precision
// the file system keeps: nanoseconds where it has them, 100 ns on Windows.
Result<std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>> FileModTime(
    const std::filesystem::path& file);

// Sets both the access and the modification time of a file; a link gets them
// itself, what it points at is left alone.
Status SetFileTimes(const std::filesystem::path& file, std::chrono::system_clock::time_point t);

// The size the file system reports for an entry, following links; for a folder
// that is what the system says about the folder itself (0 on Windows).
Result<std::int64_t> ReportedSize(const std::filesystem::path& entry);

// The system's own proxy setting for a request to url, where the system has one
// (Windows: the current user's Internet settings read through WinHTTP: a fixed
// proxy list with its bypass list, or the answer of a PAC script or of
// auto-detection for this URL). proxies holds WinHTTP's list form
// ("host:port" or "http=host:port;https=host:port"), empty for a direct
// connection; bypass its bypass list. nullopt when the system names no proxy
// at all, and always on other systems, whose proxies come from the
// environment alone. A process asks the system once per scheme and host.
struct SystemProxy {
  std::string proxies;
  std::string bypass;
};
std::optional<SystemProxy> SystemProxyFor(const std::string& url);

// Checks the certificate that a TLS connection to host presented: its chain
// must end in a root of the system's store and its names must cover host. On
// Windows session is the Schannel context (a CtxtHandle*) and the check is the
// system's own SSL policy, made by us as well as by Schannel, because not
// every Schannel makes it (Wine's accepts any certificate). Elsewhere the TLS
// library has checked already against the bundle in use; nothing to do.
Status VerifyServerCertificate(const void* session, const std::string& host);

}  // namespace hv::platform
