// Browser sign-in: authorization code with PKCE, redirected to a listener on
// the loopback interface.
#include <nlohmann/json.hpp>
#include <ostream>

#include "auth/crypto.h"
#include "auth/login_internal.h"
#include "auth/oauth.h"
#include "auth/session.h"
#include "log/log.h"
#include "net/http.h"
#include "platform/platform.h"
#include "util/console.h"

namespace hv::auth {
namespace {

// Port the loopback listener binds. The redirect URL in the OAuth settings names the same port and
// path, so the two must change together.
constexpr int kCallbackPort = 8080;

// Avoids stopping at the first differing byte: the XOR of every byte pair is ORed into diff, so
// the running time depends only on the length. A length mismatch returns at once. For example,
// "ab" against "ac" leaves diff = 'b' ^ 'c' = 1, so the result is false.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// The verifier is the base64url text of 32 fresh random bytes. The challenge is the base64url of
// the raw SHA-256 digest of that text, which is what the "S256" method sent by RunLogin requires.
// A random-source failure is passed on.
Result<Pkce> generatePKCE() {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  Pkce p;
  p.verifier = crypto::Base64Url(*bytes);
  p.challenge = crypto::Base64Url(crypto::Sha256(p.verifier));
  return p;
}

// Only the first offer is kept, whether it is a code or an error, so an early failure beats a
// later code. The presence check and the store happen under the lock. Waiters are woken after the
// lock is released.
void LoginHandOver::Offer(Result<std::string> result) {
  {
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_ = std::move(result);
  }
  ready_.notify_all();
}

// The predicate form copes with spurious wakeups and with an offer made before Wait is called. The
// stored result is returned by copy, so every caller sees the same outcome.
Result<std::string> LoginHandOver::Wait() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

// The state check comes first, so an error or a code is never believed from a request that lacks
// the expected state. Every path offers an outcome, which ends the flow's wait. Only a code gets
// the success page; every other case gets an empty plain-text 200.
net::LoopbackReply HandleCallback(const net::LoopbackRequest& request, const std::string& expectedState,
                                  LoginHandOver& handOver) {
  net::LoopbackReply empty{200, "text/plain", ""};
  if (!ConstantTimeEqual(request.Param("state"), expectedState)) {
    handOver.Offer(Fail("invalid state in callback"));
    return empty;
  }
  if (auto error = request.Param("error"); !error.empty()) {
    handOver.Offer(Fail("server denied: " + error));
    return empty;
  }
  if (auto code = request.Param("code"); !code.empty()) {
    handOver.Offer(std::move(code));
    return {200, "text/html; charset=utf-8", kSuccessPage};
  }
  handOver.Offer(Fail("no code in callback"));
  return empty;
}

// Sends the access token as a Bearer header to the identity origin's userinfo endpoint with a
// 10-second timeout. A network failure and a non-200 status, with its body, become errors before
// any parsing.
Result<UserInfoResponse> fetchUserInfo(const std::string& origin, const std::string& accessToken) {
  net::Request req;
  req.url = origin + "/identity/core/connect/userinfo";
  req.headers = {{"Authorization", "Bearer " + accessToken}, {"Accept", "application/json"}};
  req.timeout = std::chrono::seconds{10};
  auto res = net::Perform(req);
  if (!res) return Fail("network error fetching user info", res.error());
  if (res->status != 200) {
    return Fail("userinfo error " + std::to_string(res->status) + ": " + res->body);
  }
  return ParseUserInfo(res->body);
}

// A missing or null key leaves its field empty. A value of the wrong type, such as {"sub": 5},
// throws inside get, and the catch turns it into a decode failure, as it does for invalid JSON.
Result<UserInfoResponse> ParseUserInfo(std::string_view body) {
  try {
    const auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return Fail("failed to decode userinfo: not a JSON object");
    UserInfoResponse info;
    const auto str = [&](const char* key, std::string& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return;
      out = it->get<std::string>();  // throws on a wrong type
    };
    str("sub", info.Sub);
    str("web_url_api", info.WebUrlApi);
    str("web_url_web", info.WebUrlWeb);
    return info;
  } catch (const std::exception& e) {
    return Fail("failed to decode userinfo: " + std::string(e.what()));
  }
}

std::string NormalizeApiURL(const std::string& webUrlApi, const std::string& origin) {
  if (webUrlApi.empty()) return origin + "/api/v4.3";
  std::string url = webUrlApi;
  if (url.back() == '/') url.pop_back();
  if (!url.ends_with("/v4.3")) url += "/v4.3";
  return url;
}

void OpenBrowser(const std::string& url) {
  if (!platform::OpenUrl(url)) {
    console::Out() << "Please open this URL manually: " << url << "\n";
  }
}

// The order is fixed: PKCE and state, then the listener, then the browser, then the wait, the code
// exchange, userinfo and the save. The listener is stopped on every return after it was created.
Result<StoredSession> RunLogin() {
  log::Info("Starting login flow");
  const OauthConfig config = GetOauthConfig();

  auto pkce = generatePKCE();
  if (!pkce) return Fail("failed to generate PKCE", pkce.error());
  auto stateBytes = crypto::RandomBytes(32);
  if (!stateBytes) return Fail("failed to generate PKCE", stateBytes.error());
  const std::string state = crypto::Base64Url(*stateBytes);

  const std::string url = AuthCodeURL(config, state,
                                      {{"access_type", "offline"},
                                       {"code_challenge", pkce->challenge},
                                       {"code_challenge_method", "S256"},
                                       {"prompt", "login"}});

  LoginHandOver handOver;
  net::LoopbackServer listener;
  auto started = listener.Start(
      kCallbackPort, "/callback",
      [&](const net::LoopbackRequest& req) { return HandleCallback(req, state, handOver); },
      [&](const Error& e) { handOver.Offer(Fail("port 8080 busy", e)); });
  // A synchronous start failure is offered here, so Wait returns the error instead of blocking
  // with no offer ever coming.
  if (!started) handOver.Offer(Fail("port 8080 busy", started.error()));

  if (started) {
    console::Out() << "👉 Please open this URL to log in:\n" << url << "\n";
    console::Out().flush();
    OpenBrowser(url);
  }

  // No timeout applies; this returns only once the callback or the listener's error handler has
  // offered something.
  auto code = handOver.Wait();
  if (!code) {
    log::Error("Login failed", {{"error", code.error()}});
    listener.Stop();
    return Fail(code.error());
  }

  // The verifier lets the token endpoint match this exchange to the challenge sent in the
  // authorization URL.
  auto token = ExchangeCode(config, *code, {{"code_verifier", pkce->verifier}});
  if (!token) {
    listener.Stop();
    return Fail("failed to exchange code", token.error());
  }

  auto info = fetchUserInfo(config.IdServerOrigin, token->AccessToken);
  if (!info) {
    listener.Stop();
    return Fail(info.error());
  }

  StoredSession session;
  session.Token = std::move(*token);
  session.ApiURL = NormalizeApiURL(info->WebUrlApi, config.IdServerOrigin);
  session.WebURL = info->WebUrlWeb;
  session.IdentityOrigin = config.IdServerOrigin;

  if (auto saved = SaveSession(session); !saved) {
    listener.Stop();
    return Fail("failed to save session", saved.error());
  }
  log::Info("Login successful", {{"apiUrl", session.ApiURL}});
  console::Out() << "\n✅ Login successful! Connected to: " << session.ApiURL << "\n";
  listener.Stop();
  return session;
}

}  // namespace hv::auth
