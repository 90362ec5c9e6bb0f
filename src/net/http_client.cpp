// The HTTP client over libcurl. One easy handle per call; every handle joins one
// process-wide share object, so consecutive calls to the same host reuse the
// connection, the TLS session and the resolved address.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "net/http.h"
#include "net/proxy.h"
#include "net/retry.h"
#include "platform/platform.h"

namespace hv::net {
namespace {

// Seconds of silence after which a transfer with no overall limit is given up.
// HVCLI_STALL_SECONDS shortens it for the tests of silent servers.
long StallSeconds() {
  static const long seconds = [] {
    const char* v = std::getenv("HVCLI_STALL_SECONDS");
    const long n = v ? std::strtol(v, nullptr, 10) : 0;
    return n > 0 ? n : 60L;
  }();
  return seconds;
}

constexpr std::string_view kCancelled = "operation cancelled";

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A local path as UTF-8 for messages; path::string() would go through the
// Windows code page.
std::string PathText(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

// The share object and its locks. Each transfer holds a reference, so closing the
// cache swaps in a fresh one and the old one goes (closing its connections) when
// its last transfer ends.
struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared();
  ~Shared() { curl_share_cleanup(share); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Shared*>(user)->locks[data].unlock();
}

Shared::Shared() {
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

// Never destroyed: no transfer may outlive it during static destruction.
struct SharedSlot {
  std::mutex mu;
  std::shared_ptr<Shared> current;
};

SharedSlot& Slot() {
  static SharedSlot* slot = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    auto* s = new SharedSlot();
    s->current = std::make_shared<Shared>();
    return s;
  }();
  return *slot;
}

std::shared_ptr<Shared> CurrentShare() {
  SharedSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  return slot.current;
}

// The request body, read either from memory or from a section of a file.
struct BodySource {
  const Request* request = nullptr;
  std::filebuf file;
  bool fromFile = false;
  std::int64_t length = 0;
  std::int64_t pos = 0;
  bool fileError = false;
};

std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* src = static_cast<BodySource*>(user);
  const std::int64_t left = src->length - src->pos;
  std::size_t want = std::min<std::int64_t>(static_cast<std::int64_t>(size * count), left);
  if (want == 0) return 0;
  std::size_t got = 0;
  if (src->fromFile) {
    std::streamsize n = 0;
    try {
      n = src->file.sgetn(buffer, static_cast<std::streamsize>(want));
    } catch (const std::exception&) {
      n = 0;  // a read error is thrown by the stream buffer; it must not cross curl's C frames
    }
    got = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (got == 0) {
      // The file shrank or failed under us: abort rather than send short data.
      src->fileError = true;
      return CURL_READFUNC_ABORT;
    }
  } else {
    std::memcpy(buffer, src->request->body.data() + src->pos, want);
    got = want;
  }
  src->pos += static_cast<std::int64_t>(got);
  if (src->request->onUploadProgress) src->request->onUploadProgress(src->pos);
  return got;
}

// A reused connection that turned out dead makes curl send the request again,
// which needs the body from its start.
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<BodySource*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > src->length) return CURL_SEEKFUNC_CANTSEEK;
  if (src->fromFile) {
    const std::int64_t at = src->request->bodyFile->offset + offset;
    if (src->file.pubseekpos(static_cast<std::streamoff>(at), std::ios::in) ==
        std::streampos(std::streamoff(-1)))
      return CURL_SEEKFUNC_FAIL;
  }
  src->pos = offset;
  return CURL_SEEKFUNC_OK;
}

struct Transfer {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  const BodySink* sink = nullptr;
  Response response;
  bool started = false;
  bool sinkRefused = false;
  bool proxied = false;
  bool proxyRefused = false;  // the proxy answered 407 in place of the service
  std::string certificateProblem;  // why our own check refused the server's certificate
};

// Before each request over TLS, on a new connection or a reused one: the
// server's certificate checked by the system's own policy as well as by the
// TLS layer (see platform::VerifyServerCertificate). Windows only.
int CheckCertificate(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_SCHANNEL) {
    t->certificateProblem = "no TLS session to check the certificate of";
    return CURL_PREREQFUNC_ABORT;
  }
  if (auto ok = platform::VerifyServerCertificate(info->internals, UrlHost(t->request->url)); !ok) {
    t->certificateProblem = ok.error().message();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say): forget what came before.
    t->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.push_back(
      {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  return n;
}

bool StartBody(Transfer& t) {
  if (t.started) return true;
  t.started = true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  // Only a proxy answers 407 (RFC 9110): the request never reached the
  // service, so no receiver is handed that reply.
  if (t.proxied && status == 407) {
    t.proxyRefused = true;
    return false;
  }
  if (t.sink && t.sink->onStart && !t.sink->onStart(t.response)) {
    t.sinkRefused = true;
    return false;
  }
  return true;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!StartBody(*t)) return 0;
  if (t->sink) {
    if (t->sink->onData && !t->sink->onData(data, n)) {
      t->sinkRefused = true;
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stop.stop_requested() ? 1 : 0;
}

bool MethodSendsBody(const Request& r) {
  return r.bodyFile.has_value() || !r.body.empty() || r.method == "POST" || r.method == "PUT" ||
         r.method == "PATCH";
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// Why a failed perform failed, for the retry policy.
FailureKind KindOf(CURLcode rc, CURL* e) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return FailureKind::NoConnection;
    case CURLE_OPERATION_TIMEDOUT: {
      // Timed out before the connection stood: the request never left.
      curl_off_t connected = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0 ? FailureKind::NoConnection : FailureKind::TimedOut;
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return FailureKind::Cut;
    default:
      return FailureKind::Other;
  }
}

// The proxy and certificate set-up of a handle. Returns the proxy chosen for
// the request (empty: direct), which the error texts name.
std::string ConfigureRoute(CURL* e, const std::string& url) {
  const std::string proxy = ChooseProxy(url, platform::GetEnv, platform::SystemProxyFor);
  // Set even when empty: an empty proxy keeps libcurl from reading the
  // variables itself by its own rules.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Certificates and host names are always checked; there is no way to turn
  // that off. Windows (Schannel) trusts the system store; elsewhere the
  // system's bundle, or the one the usual variables name (libcurl itself,
  // unlike the curl tool, reads neither).
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (platform::IsWindows()) {
    // A revocation server that cannot be reached (common behind company
    // proxies) does not fail the call; a certificate known to be revoked does.
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  } else {
    for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
      if (auto file = platform::GetEnv(name); file && !file->empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, file->c_str());
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, file->c_str());
        break;
      }
    }
    if (auto dir = platform::GetEnv("SSL_CERT_DIR"); dir && !dir->empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, dir->c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, dir->c_str());
    }
  }
  return proxy;
}

// The CA bundle in use, for the message when it cannot be read.
std::string CaBundleName() {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"})
    if (auto file = platform::GetEnv(name); file && !file->empty()) return std::string(name) + "=" + *file;
  return "the system's store";
}

// A transport failure in words that name what went wrong for the user: the
// proxy or a certificate rather than the bare transport text. A proxy's user
// name and password never appear.
std::string FailureText(CURL* e, CURLcode rc, const std::string& proxy, const Request& request,
                        const std::string& detail) {
  long connectCode = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  // A tunnel's answer comes from the proxy alone, whatever its status.
  if (!proxy.empty() && (connectCode == 407 || connectCode == 401)) return ProxyRefusal(proxy, connectCode);
  if (rc == CURLE_COULDNT_RESOLVE_PROXY || (!proxy.empty() && rc == CURLE_COULDNT_CONNECT))
    return "cannot reach the proxy at " + ProxyDisplay(proxy) + ": " + detail;
  if (rc == CURLE_PEER_FAILED_VERIFICATION)
    return "cannot verify the certificate of " + UrlHost(request.url) + ": " + detail;
  if (rc == CURLE_SSL_CACERT_BADFILE)
    return "cannot use the CA certificates of " + CaBundleName() + ": " + detail;
  return request.method + " " + request.url + ": " + detail;
}

Result<Response> Run(const Request& request, const BodySink* sink, FailureKind& kind) {
  kind = FailureKind::Other;
  if (request.stop.stop_requested()) {
    kind = FailureKind::Cancelled;
    return Fail(std::string(kCancelled));
  }

  // Declared before the handle, so the handle is cleaned up first.
  const std::shared_ptr<Shared> shared = CurrentShare();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail("could not start an HTTP transfer");
  CURL* e = easy.get();

  Transfer t;
  t.easy = e;
  t.request = &request;
  t.sink = sink;

  BodySource body;
  body.request = &request;
  const bool sendsBody = MethodSendsBody(request);
  if (request.bodyFile) {
    body.fromFile = true;
    if (!body.file.open(request.bodyFile->path, std::ios::in | std::ios::binary))
      return Fail("cannot open " + PathText(request.bodyFile->path));
    if (body.file.pubseekpos(static_cast<std::streamoff>(request.bodyFile->offset), std::ios::in) ==
        std::streampos(std::streamoff(-1)))
      return Fail("cannot seek in " + PathText(request.bodyFile->path));
    body.length = request.bodyFile->length;
  } else {
    body.length = static_cast<std::int64_t>(request.body.size());
  }

  // Exactly the caller's headers. Content-Length is framing, which curl derives
  // from the body; the empty forms switch off what curl would add by itself.
  curl_slist* list = nullptr;
  bool hasAccept = false, hasContentType = false;
  for (const auto& h : request.headers) {
    // A line break in a header would let outside text add headers of its own.
    if (h.name.find_first_of("\r\n:") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos) {
      curl_slist_free_all(list);
      return Fail("invalid header " + h.name);
    }
    if (IEquals(h.name, "Content-Length")) continue;
    if (IEquals(h.name, "Accept")) hasAccept = true;
    if (IEquals(h.name, "Content-Type")) hasContentType = true;
    const std::string line =
        h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!hasAccept) list = curl_slist_append(list, "Accept:");
  if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_SHARE, shared->share);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Callers running at once (a folder transfer's workers and its walk, up to
  // 17) each keep their connection alive in the shared cache between calls;
  // libcurl's default of 5 would close the others after every request.
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 24L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  if (request.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  } else {
    // A transfer without an overall limit still ends when the peer goes
    // silent: no byte either way for the stall limit.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, StallSeconds());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  const std::string proxy = ConfigureRoute(e, request.url);
  t.proxied = !proxy.empty();
  if (platform::IsWindows() && request.url.starts_with("https://")) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, CheckCertificate);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.length));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(e, CURLOPT_READDATA, &body);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &body);
    if (request.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) {
    // An empty body never reached the write callback: the sink still sees the head.
    if (StartBody(t)) {
      kind = FailureKind::None;
      return std::move(t.response);
    }
  }
  if (t.proxyRefused) return Fail(ProxyRefusal(proxy, 407));
  if (!t.certificateProblem.empty())
    return Fail("cannot verify the certificate of " + UrlHost(request.url) + ": " + t.certificateProblem);
  if (rc == CURLE_OK) return Fail("reply refused by the receiver");
  if (rc == CURLE_ABORTED_BY_CALLBACK || request.stop.stop_requested()) {
    kind = FailureKind::Cancelled;
    return Fail(std::string(kCancelled));
  }
  if (t.sinkRefused) return Fail("reply refused by the receiver");
  if (body.fileError) return Fail("cannot read " + PathText(request.bodyFile->path));
  kind = KindOf(rc, e);
  const std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return Fail(FailureText(e, rc, proxy, request,
                          rc == CURLE_OPERATION_TIMEDOUT ? "the service did not answer in time (" + text + ")" : text));
}

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (IEquals(h.name, name)) return h.value;
  return std::nullopt;
}

Result<Response> Perform(const Request& request) {
  FailureKind kind;
  return Run(request, nullptr, kind);
}

Result<Response> PerformClassified(const Request& request, const BodySink* sink, FailureKind& kind) {
  return Run(request, sink, kind);
}

void CloseIdleConnections() {
  auto fresh = std::make_shared<Shared>();
  SharedSlot& slot = Slot();
  std::shared_ptr<Shared> old;
  {
    std::lock_guard lock(slot.mu);
    old = std::exchange(slot.current, std::move(fresh));
  }
}

Result<Response> Perform(const Request& request, const BodySink& sink) {
  FailureKind kind;
  return Run(request, &sink, kind);
}

bool IsCancelled(const Error& error) {
  const std::string& m = error.message();
  return m == kCancelled || (m.size() > kCancelled.size() + 2 && m.ends_with(kCancelled) &&
                             m.compare(m.size() - kCancelled.size() - 2, 2, ": ") == 0);
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace hv::net
