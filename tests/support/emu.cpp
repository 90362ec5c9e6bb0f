/*
 * Starts hvemu as a child process and drives its admin HTTP endpoints, plus two small file helpers
 * for tests. The constructor picks or creates the root folder, then Start forks and execs hvemu
 * with its standard output on a pipe and reads the first line it prints to learn the port. Stop
 * ends the child, first with SIGTERM and then with SIGKILL, and the destructor runs it before
 * removing a root it created. Every public admin method goes through Admin, which opens a new
 * loopback HTTP client on port_ for each call. Admin calls therefore need a running child, and a
 * Restart can move them to another port.
 */
#include "emu.h"

#include <httplib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hv::test {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder is created first so a test can write deep paths into an empty tree; binary mode keeps
// the bytes exactly as given.
void WriteAll(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}
namespace {

// Every failure carries the "hvemu: " prefix, so an emulator problem is easy to tell apart in test
// output.
std::runtime_error Failure(const std::string& what) { return std::runtime_error("hvemu: " + what); }

// Reads the first line that the child prints, waiting at most `timeout`.
std::string ReadFirstLine(int fd, std::chrono::milliseconds timeout) {
  // One byte is read at a time so nothing past the newline is consumed, and the deadline is fixed
  // once so the whole line, not each byte, must arrive within `timeout`.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw Failure("no origin line within " + std::to_string(timeout.count()) + " ms");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes means the write end is closed, which normally means the child exited;
    // the partial line goes into the error to help diagnose it.
    if (n <= 0) throw Failure("exited before printing its origin (read so far: '" + line + "')");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::filesystem::path HvemuPath() { return HV_HVEMU_PATH; }
std::filesystem::path HvcliPath() { return HV_HVCLI_PATH; }
std::filesystem::path FollowBrowserScript() { return HV_FOLLOW_BROWSER; }

Emu::Emu(EmuOptions options) : options_(std::move(options)) {
  // An empty root gets a fresh folder that this object owns and deletes; a given root is only
  // created if missing and is never removed.
  if (options_.root.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hvemu-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed and then used as the root.
    if (!::mkdtemp(tmpl.data())) throw Failure("cannot create a temp folder");
    root_ = tmpl;
    ownRoot_ = true;
  } else {
    root_ = options_.root;
    std::filesystem::create_directories(root_);
  }
  try {
    Start(0);
  } catch (...) {
    // A throwing constructor never runs the destructor, so the folder just created has to be
    // removed here.
    if (ownRoot_) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
    throw;
  }
}

Emu::~Emu() {
  Stop();
  if (ownRoot_) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::string Emu::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Emu::ApiBase() const { return Origin() + "/api/v4.3"; }

void Emu::Start(int port) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program; dup2 gives the child a stdout copy
  // without that flag, so the pipe reaches hvemu only as its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe failed");
  std::vector<std::string> args = {HvemuPath().string(), "--root", root_.string(), "--port", std::to_string(port),
                                   "--token-ttl", std::to_string(options_.tokenTtlSeconds)};
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw Failure("fork failed");
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the atexit handlers and stdio flushing copied
    // from the parent.
    _exit(127);
  }
  ::close(fds[1]);
  // The parent closes its write end above so that the read sees end of file once the child exits,
  // instead of waiting out the full timeout.
  pid_ = pid;
  std::string line;
  try {
    line = ReadFirstLine(fds[0], std::chrono::seconds(10));
  } catch (...) {
    ::close(fds[0]);
    Stop();
    throw;
  }
  ::close(fds[0]);  // hvemu writes nothing more on standard output
  auto colon = line.rfind(':');
  if (line.rfind("http", 0) != 0 || colon == std::string::npos) {
    Stop();
    throw Failure("unexpected first line: " + line);
  }
  port_ = std::atoi(line.c_str() + colon + 1);
}

void Emu::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Polls for up to 500 × 10 ms, about five seconds, before falling back to SIGKILL and a blocking
  // wait.
  for (int i = 0; i < 500; ++i) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // An error from waitpid also clears pid_, so Stop does not keep signalling a process it cannot
    // reap.
    if (r == pid_ || r < 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void Emu::Restart() {
  int old = port_;
  Stop();
  try {
    // Trying the old port first keeps Origin and ApiBase valid for clients already set up; any
    // start failure falls back to a free port.
    Start(old);
  } catch (const std::runtime_error&) {
    Start(0);  // the old port was taken meanwhile
  }
}

nlohmann::json Emu::Admin(const std::string& method, const std::string& path, const nlohmann::json& body) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(30);
  // The client's calls return a Result; this one starts as an empty error and is reassigned by one
  // of the three branches.
  httplib::Result res{nullptr, httplib::Error::Unknown};
  std::string text = body.is_null() ? std::string() : body.dump();
  if (method == "GET") res = cli.Get(path);
  else if (method == "POST") res = cli.Post(path, text, "application/json");
  else if (method == "DELETE") res = cli.Delete(path);
  else throw Failure("unsupported admin method " + method);
  if (!res) throw Failure(method + " " + path + ": " + httplib::to_string(res.error()));
  if (res->status < 200 || res->status > 299)
    throw Failure(method + " " + path + ": status " + std::to_string(res->status) + ": " + res->body);
  // Endpoints that return no body give a JSON null, which the void wrappers below ignore.
  if (res->body.empty()) return nullptr;
  return nlohmann::json::parse(res->body);
}

nlohmann::json Emu::MintTokens(int ttlSeconds) { return Admin("POST", "/_emu/token", {{"ttl", ttlSeconds}}); }
// at throws if the reply lacks "access_token", so a changed reply fails loudly instead of yielding
// an empty token.
std::string Emu::MintToken(int ttlSeconds) { return MintTokens(ttlSeconds).at("access_token").get<std::string>(); }
void Emu::ExpireTokens() { Admin("POST", "/_emu/expire-tokens"); }
nlohmann::json Emu::Journal() { return Admin("GET", "/_emu/journal"); }
void Emu::ClearJournal() { Admin("DELETE", "/_emu/journal"); }
void Emu::AddFault(const nlohmann::json& fault) { Admin("POST", "/_emu/faults", fault); }
void Emu::ClearFaults() { Admin("DELETE", "/_emu/faults"); }

nlohmann::json Emu::Inject(const std::string& parentPath, const std::string& name, const std::string& content,
                           bool isFolder, const std::string& parentId) {
  nlohmann::json body = {{"parent", parentPath}, {"name", name}, {"isFolder", isFolder}};
  // The parent id is sent only when given, so by default the server places the entry by path.
  if (!parentId.empty()) body["parentId"] = parentId;
  // Base64 carries any bytes, also those that are not UTF-8.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Each group of three bytes becomes four alphabet characters, with '=' for missing bytes: "a"
  // becomes "YQ==" and "ab" becomes "YWI=".
  for (std::size_t i = 0; i < content.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(content[i]) << 16;
    if (i + 1 < content.size()) v |= static_cast<unsigned char>(content[i + 1]) << 8;
    if (i + 2 < content.size()) v |= static_cast<unsigned char>(content[i + 2]);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += i + 1 < content.size() ? kAlphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < content.size() ? kAlphabet[v & 63] : '=';
  }
  body["contentBase64"] = b64;
  return Admin("POST", "/_emu/inject", body);
}

std::string Emu::IdOf(const std::string& path) {
  // The path is query-encoded so slashes, spaces and other reserved characters reach the server
  // intact.
  return Admin("GET", "/_emu/id?path=" + httplib::detail::encode_query_param(path)).at("id").get<std::string>();
}

}  // namespace hv::test
