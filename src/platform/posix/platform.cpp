// POSIX (Linux, macOS) implementation of the platform layer.
#include "platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform_common.h"

extern char** environ;

namespace hv::platform {
namespace {

// Strips spaces, tabs, CR and LF from both ends; all-blank input gives an empty string.
std::string Trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Only the first line counts; a missing, unreadable or blank file gives nullopt, so MachineId
// moves on to the next file.
std::optional<std::string> ReadFirstLine(const char* file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  line = Trim(line);
  if (line.empty()) return std::nullopt;
  return line;
}

// Starts argv[0] (looked up in PATH) without a shell and without waiting. The
// child gets its own session, so Ctrl+C in our terminal does not reach it, and
// /dev/null for its standard streams, so it cannot scribble over a full-screen
// program. A small thread reaps it so no zombie is left behind.
Status Launch(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return Fail("no program to start");
  std::vector<char*> argv;
  // posix_spawnp takes char* const*; the strings are only read, and args outlives the spawn.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
#ifdef POSIX_SPAWN_SETSID
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
#endif
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno, hence ErrnoText(rc).
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail("exec: \"" + args[0] + "\": " + ErrnoText(rc));
  // The detached thread waits for exactly this pid, retrying on EINTR, and ends when the child
  // does.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

const char* Opener() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                          static_cast<std::uint64_t>(::getpid())};
  // A decimal number below 10^10, with up to ten digits and no zero padding, so suffix lengths
  // vary.
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

bool IsWindows() { return false; }

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  // argv[0], the program name, is left out; argc of 0 or 1 gives an empty list.
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void InstallInterruptHandler() {}

void InitConsoleEncoding() {}

void SetStdoutBinary(bool) {}

void UseBinaryStdStreams() {}

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void SetEnv(std::string_view name, std::string_view value, bool overwrite) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), overwrite ? 1 : 0);
}

void UnsetEnv(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

Result<std::filesystem::path> HomeDir() {
  // A set but empty HOME falls through to the password entry of the real user id.
  if (auto home = GetEnv("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return Fail("$HOME is not defined");
}

std::filesystem::path LocalStateDir() {
  if (auto v = GetEnv("LOCALAPPDATA"); v && !v->empty()) return std::filesystem::path(*v);
  // XDG_STATE_HOME counts only as an absolute path; a relative value is ignored.
  if (auto v = GetEnv("XDG_STATE_HOME"); v && !v->empty() && v->front() == '/') {
    return std::filesystem::path(*v);
  }
  // Without a home folder the relative path stands in, under the current folder.
  std::filesystem::path home = HomeDir().value_or(std::filesystem::path());
  return home / ".local" / "state";
}

Result<std::string> HostName() {
  char buf[256] = {};
  // One byte is kept back so buf stays null-terminated even when the name fills it and gethostname
  // does not terminate it.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail("hostname: " + ErrnoText(errno));
  return std::string(buf);
}

Result<std::string> MachineId() {
#ifdef __APPLE__
  uuid_t id = {};
  // Waits at most one second for the UUID.
  timespec wait = {1, 0};
  if (::gethostuuid(id, &wait) != 0) return Fail("gethostuuid: " + ErrnoText(errno));
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of 32 upper-case hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  return out;
#else
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    // /etc/machine-id is tried first, and the dbus copy only when that one is missing or blank.
    if (auto id = ReadFirstLine(file)) return *id;
  }
  return Fail("machine id not found");
#endif
}

Status HideFile(const std::filesystem::path&) {
  // A leading dot already hides a file here.
  return {};
}

Status UnhideFile(const std::filesystem::path&) { return {}; }

Status OpenUrl(const std::string& url) {
  if (auto ok = CheckWebUrl(url); !ok) return ok;
  // A set but empty BROWSER falls back to the opener, as if it were unset.
  if (auto browser = GetEnv("BROWSER"); browser && !browser->empty()) {
    return Launch(BrowserCommand(*browser, url));
  }
  // The URL is one argv word, so characters such as ';' or spaces are never read by a shell.
  return Launch({Opener(), url});
}

Status OpenWithDefaultApp(const std::filesystem::path& file) {
  // An absolute path can never be taken for an option of the launcher.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(file, ec);
  // If absolute() fails, the path is used as given.
  if (ec) abs = file;
  return Launch({Opener(), abs.string()});
}

std::filesystem::path TempDir() {
  if (auto v = GetEnv("TMPDIR"); v && !v->empty()) return std::filesystem::path(*v);
  return "/tmp";
}

Result<std::filesystem::path> MakeTempDir(std::string_view pattern,
                                          const std::filesystem::path& dir) {
  const std::filesystem::path base = dir.empty() ? TempDir() : dir;
  // Up to 100 names are tried; only EEXIST moves on to another name, and any other error ends the
  // loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = base / FillPattern(pattern, RandomSuffix());
    // 0700: only the owner may enter the new folder.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Fail("mkdir " + path.string() + ": " + ErrnoText(errno));
  }
  return Fail("mkdir " + (base / std::string(pattern)).string() + ": too many attempts");
}

Result<std::filesystem::path> MakeTempFile(std::string_view pattern,
                                           const std::filesystem::path& dir) {
  const std::filesystem::path base = dir.empty() ? TempDir() : dir;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = base / FillPattern(pattern, RandomSuffix());
    // O_EXCL makes creation fail on any existing entry, a link included, so a name taken between
    // tries is never reused.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return Fail("open " + path.string() + ": " + ErrnoText(errno));
  }
  return Fail("open " + (base / std::string(pattern)).string() + ": too many attempts");
}

Status CreateOwnerOnlyFile(const std::filesystem::path& path) {
  // O_EXCL fails on any existing entry, and 0600 allows the owner read and write only from the
  // moment the file exists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail("open " + path.string() + ": " + ErrnoText(errno));
  ::close(fd);
  return {};
}

Result<LockedFile> LockFileExclusive(const std::filesystem::path& path) {
  // No O_EXCL here: an existing lock file is reused, and only a link at the path is refused.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail("open " + path.string() + ": " + ErrnoText(errno));
  // flock blocks until the lock is free; an interrupted wait is restarted.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return Fail("lock " + path.string() + ": " + ErrnoText(err));
  }
  // The descriptor is returned open: the lock lasts as long as the descriptor does.
  return LockedFile(fd);
}

void LockedFile::Release() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_));  // closing lets go of the lock
  handle_ = -1;
}

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  // to_time_t gives whole seconds; anything finer than a second plays no part in the result.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  LocalTime out;
  ::localtime_r(&secs, &out.tm);
  // tm_gmtoff is the zone's offset east of UTC in seconds, daylight saving included, e.g. 3600 for
  // UTC+1.
  out.offsetSeconds = static_cast<int>(out.tm.tm_gmtoff);
  return out;
}

Result<std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>> FileModTime(
    const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Fail("stat " + file.string() + ": " + ErrnoText(errno));
#ifdef __APPLE__
  const timespec& m = st.st_mtimespec;
#else
  const timespec& m = st.st_mtim;
#endif
  using namespace std::chrono;
  return time_point<system_clock, nanoseconds>(seconds(m.tv_sec) + nanoseconds(m.tv_nsec));
}

std::optional<SystemProxy> SystemProxyFor(const std::string&) { return std::nullopt; }

Status VerifyServerCertificate(const void*, const std::string&) { return {}; }

Status SetFileTimes(const std::filesystem::path& file, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Whole nanoseconds since the epoch, split below into seconds and the remainder.
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Before the epoch, % gives a negative remainder: -1.5 s is -1500000000 ns, which gives tv_sec
  // -1 and tv_nsec -500000000, corrected here to -2 and 500000000.
  if (times[0].tv_nsec < 0) {
    times[0].tv_nsec += 1'000'000'000;
    times[0].tv_sec -= 1;
  }
  // Access time (index 0) and modification time (index 1) are set to the same moment.
  times[1] = times[0];
  // A link gets the times itself: what it points at is never touched.
  if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail("set times of " + file.string() + ": " + ErrnoText(errno));
  return {};
}

}  // namespace hv::platform

namespace hv::platform {
Result<std::int64_t> ReportedSize(const std::filesystem::path& entry) {
  struct stat st {};
  // stat follows links, so a link reports the size of its target.
  if (::stat(entry.c_str(), &st) != 0) return Fail("stat " + entry.string() + ": " + ErrnoText(errno));
  return static_cast<std::int64_t>(st.st_size);
}
}  // namespace hv::platform
