// Windows implementation of the platform layer. Text crosses the API in UTF-16;
// everything we hand out is UTF-8.
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <winhttp.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#ifndef DISABLE_NEWLINE_AUTO_RETURN
#define DISABLE_NEWLINE_AUTO_RETURN 0x0008
#endif

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "platform/platform_common.h"

namespace hv::platform {
namespace {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

std::string ErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = Narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf) LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

namespace {

// The shell's "open" verb on a file or URL: the target is one literal string,
// no command interpreter parses it.
Status ShellOpen(const std::wstring& target) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return Fail("open " + Narrow(target) + ": " + ErrorText(GetLastError()));
  return {};
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                          static_cast<std::uint64_t>(GetCurrentProcessId())};
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

bool IsWindows() { return true; }

std::vector<std::string> ProcessArgs(int, char**) {
  // argv holds the ANSI code page's rendering, which loses characters.
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (!wargv) return args;
  for (int i = 1; i < n; ++i) args.push_back(Narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

namespace {

// The console belongs to the shell that started us: what we change is put back
// when the process ends.
UINT g_savedOutCp = 0;
UINT g_savedInCp = 0;
DWORD g_savedModes[2] = {0, 0};
bool g_modeSaved[2] = {false, false};

void RestoreConsole() {
  const DWORD handles[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 2; ++i) {
    if (g_modeSaved[i]) SetConsoleMode(GetStdHandle(handles[i]), g_savedModes[i]);
  }
  if (g_savedOutCp) SetConsoleOutputCP(g_savedOutCp);
  if (g_savedInCp) SetConsoleCP(g_savedInCp);
}

// How long closing the console window waits for the command to wind down; the
// system ends the process after about five seconds anyway.
constexpr DWORD kCloseGraceMs = 4000;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnInterrupt(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TakeInterrupt(Interrupt::Break) ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns; a command that finishes first ends
      // it earlier (ExitProcess stops this thread too).
      if (TakeInterrupt(Interrupt::Close)) Sleep(kCloseGraceMs);
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void InstallInterruptHandler() { SetConsoleCtrlHandler(OnInterrupt, TRUE); }

void InitConsoleEncoding() {
  // UTF-8 both ways whatever the console's code page; the manifest already makes
  // it the process code page, this covers the console's own conversion.
  g_savedOutCp = GetConsoleOutputCP();
  g_savedInCp = GetConsoleCP();
  if (g_savedOutCp && g_savedOutCp != CP_UTF8) SetConsoleOutputCP(CP_UTF8);
  if (g_savedInCp && g_savedInCp != CP_UTF8) SetConsoleCP(CP_UTF8);
  // Virtual-terminal processing for colours and the "\r" progress line. Lines
  // end in LF alone, so the console must return to the first column on LF:
  // processed output on and DISABLE_NEWLINE_AUTO_RETURN off, even where the
  // program that ran before us left it on.
  const DWORD handles[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 2; ++i) {
    HANDLE h = GetStdHandle(handles[i]);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) continue;
    g_savedModes[i] = mode;
    g_modeSaved[i] = true;
    const DWORD lines = (mode | ENABLE_PROCESSED_OUTPUT) & ~static_cast<DWORD>(DISABLE_NEWLINE_AUTO_RETURN);
    // A console without VT processing (before Windows 10) still gets the line ends right.
    if (!SetConsoleMode(h, lines | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) SetConsoleMode(h, lines);
  }
  std::atexit(RestoreConsole);
}

namespace {
bool g_stdBinary = false;
}  // namespace

void SetStdoutBinary(bool binary) {
  std::fflush(stdout);
  _setmode(_fileno(stdout), binary || g_stdBinary ? _O_BINARY : _O_TEXT);
}

void UseBinaryStdStreams() {
  // The console needs no CR: with processed output and without
  // DISABLE_NEWLINE_AUTO_RETURN (InitConsoleEncoding makes sure of both; the
  // file manager sets the latter for its own drawing and restores the mode) a
  // line feed returns the cursor to the first column as well.
  g_stdBinary = true;
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring wname = Widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

void SetEnv(std::string_view name, std::string_view value, bool overwrite) {
  if (!overwrite && GetEnv(name)) return;
  // Through the C runtime so that getenv() sees it as well as the API. The
  // runtime takes an empty value for "remove"; the API keeps it as set and empty.
  _wputenv_s(Widen(name).c_str(), Widen(value).c_str());
  if (value.empty()) SetEnvironmentVariableW(Widen(name).c_str(), L"");
}

void UnsetEnv(std::string_view name) {
  // An empty value removes the variable from the C runtime's copy and the API's.
  _wputenv_s(Widen(name).c_str(), L"");
  SetEnvironmentVariableW(Widen(name).c_str(), nullptr);
}

Result<std::filesystem::path> HomeDir() {
  if (auto home = GetEnv("USERPROFILE"); home && !home->empty()) {
    return std::filesystem::path(Widen(*home));
  }
  return Fail("%userprofile% is not defined");
}

std::filesystem::path LocalStateDir() {
  if (auto v = GetEnv("LOCALAPPDATA"); v && !v->empty()) return std::filesystem::path(Widen(*v));
  // Without a home folder the relative path stands in, under the current folder.
  std::filesystem::path home = HomeDir().value_or(std::filesystem::path());
  return home / L"AppData" / L"Local";
}

Result<std::string> HostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  std::wstring name(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) {
    return Fail("hostname: " + ErrorText(GetLastError()));
  }
  name.resize(n);
  return Narrow(name);
}

Result<std::string> MachineId() {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                          KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS) return Fail("open registry key: " + ErrorText(static_cast<DWORD>(rc)));
  DWORD type = 0;
  DWORD size = 0;
  rc = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, nullptr, &size);
  std::wstring value;
  if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    value.resize(size / sizeof(wchar_t) + 1);
    rc = RegQueryValueExW(key, L"MachineGuid", nullptr, &type,
                          reinterpret_cast<BYTE*>(value.data()), &size);
  } else if (rc == ERROR_SUCCESS) {
    rc = ERROR_INVALID_DATA;
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Fail("read MachineGuid: " + ErrorText(static_cast<DWORD>(rc)));
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  if (value.empty()) return Fail("read MachineGuid: empty value");
  return Narrow(value);
}

Status HideFile(const std::filesystem::path& file) {
  const DWORD attrs = GetFileAttributesW(file.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return Fail("attributes of " + Narrow(file.wstring()) + ": " + ErrorText(GetLastError()));
  }
  if (!SetFileAttributesW(file.c_str(), attrs | FILE_ATTRIBUTE_HIDDEN)) {
    return Fail("hide " + Narrow(file.wstring()) + ": " + ErrorText(GetLastError()));
  }
  return {};
}

Status UnhideFile(const std::filesystem::path& file) {
  const DWORD attrs = GetFileAttributesW(file.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return Fail("attributes of " + Narrow(file.wstring()) + ": " + ErrorText(GetLastError()));
  }
  if ((attrs & FILE_ATTRIBUTE_HIDDEN) && !SetFileAttributesW(file.c_str(), attrs & ~FILE_ATTRIBUTE_HIDDEN)) {
    return Fail("unhide " + Narrow(file.wstring()) + ": " + ErrorText(GetLastError()));
  }
  return {};
}

Status OpenUrl(const std::string& url) {
  if (auto ok = CheckWebUrl(url); !ok) return ok;
  return ShellOpen(Widen(url));
}

Status OpenWithDefaultApp(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(file, ec);
  if (ec) abs = file;
  return ShellOpen(abs.wstring());
}

std::filesystem::path TempDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::filesystem::path(L"C:\\Windows\\Temp");
  return dir;
}

Result<std::filesystem::path> MakeTempDir(std::string_view pattern,
                                          const std::filesystem::path& dir) {
  const std::filesystem::path base = dir.empty() ? TempDir() : dir;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = base / Widen(FillPattern(pattern, RandomSuffix()));
    if (CreateDirectoryW(path.c_str(), nullptr)) return path;
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return Fail("mkdir " + Narrow(path.wstring()) + ": " + ErrorText(err));
  }
  return Fail("mkdir " + Narrow(base.wstring()) + ": too many attempts");
}

Result<std::filesystem::path> MakeTempFile(std::string_view pattern,
                                           const std::filesystem::path& dir) {
  const std::filesystem::path base = dir.empty() ? TempDir() : dir;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = base / Widen(FillPattern(pattern, RandomSuffix()));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return path;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      return Fail("open " + Narrow(path.wstring()) + ": " + ErrorText(err));
    }
  }
  return Fail("open " + Narrow(base.wstring()) + ": too many attempts");
}

Status CreateOwnerOnlyFile(const std::filesystem::path& path) {
  // A new file in the user's profile inherits the profile's owner-only access.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("open " + Narrow(path.wstring()) + ": " + ErrorText(GetLastError()));
  CloseHandle(h);
  return {};
}

Result<LockedFile> LockFileExclusive(const std::filesystem::path& path) {
  // A reparse point (a link) is opened as itself, never followed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("open " + Narrow(path.wstring()) + ": " + ErrorText(GetLastError()));
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return Fail("lock " + Narrow(path.wstring()) + ": " + ErrorText(err));
  }
  return LockedFile(reinterpret_cast<std::intptr_t>(h));
}

void LockedFile::Release() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
  handle_ = -1;
}

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  LocalTime out;
  localtime_s(&out.tm, &secs);
  std::tm copy = out.tm;
  out.offsetSeconds = static_cast<int>(_mkgmtime(&copy) - secs);
  return out;
}

// FILETIME counts 100-nanosecond steps from 1601-01-01.
constexpr long long kEpochDiff = 116444736000000000LL;

Result<std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>> FileModTime(
    const std::filesystem::path& file) {
  // The C runtime's stat (and so std::filesystem here) keeps whole seconds
  // only; the handle's FILETIME has all of it. Backup semantics open folders too.
  HANDLE h = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("stat " + Narrow(file.wstring()) + ": " + ErrorText(GetLastError()));
  FILETIME written{};
  const BOOL ok = GetFileTime(h, nullptr, nullptr, &written);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return Fail("stat " + Narrow(file.wstring()) + ": " + ErrorText(err));
  const long long ticks =
      static_cast<long long>((static_cast<unsigned long long>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
  using namespace std::chrono;
  return time_point<system_clock, nanoseconds>(nanoseconds((ticks - kEpochDiff) * 100));
}

Status SetFileTimes(const std::filesystem::path& file, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const long long ticks = duration_cast<duration<long long, std::ratio<1, 10'000'000>>>(t.time_since_epoch()).count() + kEpochDiff;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
  // A reparse point (link, junction) gets the times itself, never what it points at.
  HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("set times of " + Narrow(file.wstring()) + ": " + ErrorText(GetLastError()));
  const BOOL ok = SetFileTime(h, nullptr, &ft, &ft);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return Fail("set times of " + Narrow(file.wstring()) + ": " + ErrorText(err));
  return {};
}

}  // namespace hv::platform

namespace hv::platform {
Result<std::int64_t> ReportedSize(const std::filesystem::path& entry) {
  std::error_code ec;
  if (std::filesystem::is_directory(entry, ec)) return std::int64_t{0};
  const auto size = std::filesystem::file_size(entry, ec);
  if (ec) return Fail("stat " + Narrow(entry.wstring()) + ": " + ec.message());
  return static_cast<std::int64_t>(size);
}
}  // namespace hv::platform

namespace hv::platform {
namespace {

// WinHTTP hands out strings that the caller frees with GlobalFree.
struct GlobalText {
  LPWSTR text = nullptr;
  ~GlobalText() {
    if (text) GlobalFree(text);
  }
  std::string Utf8() const { return text ? Narrow(text) : std::string(); }
};

// "scheme://host[:port]" of url: what the answer may depend on, as the cache key.
std::string OriginOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end);
}

std::optional<SystemProxy> AskSystem(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return std::nullopt;
  GlobalText autoUrl{ie.lpszAutoConfigUrl}, fixed{ie.lpszProxy}, fixedBypass{ie.lpszProxyBypass};
  // A PAC script or auto-detection comes first, as in the system's own
  // browser; when it yields nothing the fixed setting applies.
  if (ie.fAutoDetect || autoUrl.text) {
    HINTERNET session =
        WinHttpOpen(L"hvcli", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session) {
      WINHTTP_AUTOPROXY_OPTIONS options{};
      if (ie.fAutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      if (autoUrl.text) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = autoUrl.text;
      }
      options.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      const std::wstring wurl = Widen(url);
      const BOOL found = WinHttpGetProxyForUrl(session, wurl.c_str(), &options, &info);
      WinHttpCloseHandle(session);
      if (found) {
        GlobalText proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy.text)
          return SystemProxy{proxy.Utf8(), bypass.Utf8()};
        return SystemProxy{};  // the script said DIRECT
      }
    }
  }
  if (fixed.text && *fixed.text) return SystemProxy{fixed.Utf8(), fixedBypass.Utf8()};
  return std::nullopt;
}

}  // namespace

std::optional<SystemProxy> SystemProxyFor(const std::string& url) {
  // Auto-detection may take a while (DHCP, DNS): one answer per origin and run.
  static std::mutex mu;
  static std::map<std::string, std::optional<SystemProxy>> answers;
  const std::string key = OriginOf(url);
  {
    std::lock_guard lock(mu);
    if (auto it = answers.find(key); it != answers.end()) return it->second;
  }
  auto answer = AskSystem(url);
  std::lock_guard lock(mu);
  answers.emplace(key, answer);
  return answer;
}

namespace {

// The policy's verdict in words that say what is wrong with the certificate.
std::string CertificateProblem(DWORD code) {
  switch (code) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      return "the certificate's issuer is not trusted (its chain ends in a root the system does not trust)";
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "the certificate's chain does not reach a trusted root";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "the certificate was issued for another host name";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "the certificate has expired or is not valid yet";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "the certificate is not meant for a server";
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return "the certificate has been revoked";
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return "the certificate's chain is not validly signed";
    default: {
      std::string text = ErrorText(code);
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
      return "the certificate was refused (" + (text.empty() ? std::string(hex) : text + ", " + hex) + ")";
    }
  }
}

}  // namespace

Status VerifyServerCertificate(const void* session, const std::string& host) {
  if (session == nullptr) return Fail("no TLS session to check the certificate of");
  PCCERT_CONTEXT cert = nullptr;
  auto* context = const_cast<CtxtHandle*>(static_cast<const CtxtHandle*>(session));
  if (QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || cert == nullptr) {
    return Fail("the server presented no certificate");
  }
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The intermediates the server sent are in the certificate's own store.
  const BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain);
  const DWORD buildError = GetLastError();
  CertFreeCertificateContext(cert);
  if (!built || chain == nullptr) return Fail("cannot build the certificate's chain: " + ErrorText(buildError));
  // The chain's own verdict first: not every SSL policy check looks at it (Wine's lets an unknown root pass).
  const DWORD trust = chain->TrustStatus.dwErrorStatus;
  const std::pair<DWORD, DWORD> verdicts[] = {
      {CERT_TRUST_IS_REVOKED, static_cast<DWORD>(CRYPT_E_REVOKED)},
      {CERT_TRUST_IS_NOT_TIME_VALID, static_cast<DWORD>(CERT_E_EXPIRED)},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, static_cast<DWORD>(CERT_E_WRONG_USAGE)},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, static_cast<DWORD>(CERT_E_UNTRUSTEDROOT)},
      {CERT_TRUST_IS_PARTIAL_CHAIN, static_cast<DWORD>(CERT_E_CHAINING)},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC | CERT_TRUST_INVALID_EXTENSION |
           CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_INVALID_NAME_CONSTRAINTS,
       static_cast<DWORD>(TRUST_E_CERT_SIGNATURE)},
  };
  for (const auto& [flags, code] : verdicts) {
    if (trust & flags) {
      CertFreeCertificateChain(chain);
      return Fail(CertificateProblem(code));
    }
  }

  std::wstring name = Widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
  const DWORD checkError = GetLastError();
  CertFreeCertificateChain(chain);
  if (!checked) return Fail("cannot check the certificate's chain: " + ErrorText(checkError));
  if (status.dwError != 0) return Fail(CertificateProblem(status.dwError));
  return {};
}

}  // namespace hv::platform
