// Session access for commands: load, refresh silently, or sign in again.
#include <mutex>
#include <optional>
#include <ostream>
#include <set>

#include "auth/oauth.h"
#include "auth/session.h"
#include "build_config.h"
#include "net/http.h"
#include "net/retry.h"
#include "platform/platform.h"
#include "util/console.h"

namespace hv::auth {

bool IssuedByCurrentOrigin(const StoredSession& session) {
  // Files written before the origin was recorded belong to the origin in force.
  return session.IdentityOrigin.empty() || SameOrigin(session.IdentityOrigin, IdServerOrigin());
}

namespace {

// The lock file beside the session file: held around read, refresh and save,
// so two processes never refresh the same session at once (the loser would
// save tokens the winner's refresh may already have replaced).
std::filesystem::path LockPath() {
  std::filesystem::path p = getTokenPath();
  p += ".lock";
  return p;
}

// Best effort: without a lock (a read-only home, say) the refresh goes on as before.
std::optional<platform::LockedFile> LockSession() {
  auto lock = platform::LockFileExclusive(LockPath());
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

bool ExpiresWithin(const Token& token, std::chrono::seconds window) {
  return token.Expiry && *token.Expiry - window <= std::chrono::system_clock::now();
}

// How long before its end a token is renewed ahead of a transfer: five
// minutes, or half the lifetime of a shorter-lived token (else every fresh
// token would count as running out).
std::chrono::seconds AheadWindow(const Token& token) {
  const auto window = net::Policy().refreshAhead;
  if (token.ExpiresIn > 0 && std::chrono::seconds(token.ExpiresIn / 2) < window)
    return std::chrono::seconds(token.ExpiresIn / 2);
  return window;
}

// Under the lock: the session as the file holds it now, refreshed unless its
// token is usable (another process may have refreshed it meanwhile). `refused`
// is a token the service turned down, which never counts as usable.
Result<StoredSession> RefreshUnderLock(StoredSession session, const std::string& refused,
                                       std::chrono::seconds ahead) {
  const auto lock = LockSession();
  if (auto reread = LoadSessionFromDisk();
      reread && reread->HasToken() && reread->ApiURL == session.ApiURL &&
      reread->IdentityOrigin == session.IdentityOrigin) {
    session.Token = reread->Token;
    if (session.Token.AccessToken != refused && session.Token.Valid() && !ExpiresWithin(session.Token, ahead))
      return session;
  }
  const OauthConfig config = GetOauthConfig();
  auto token = RefreshToken(config, session.Token);
  if (!token) return Fail(token.error());
  if (token->AccessToken != session.Token.AccessToken) {
    session.Token = std::move(*token);
    if (session.IdentityOrigin.empty()) session.IdentityOrigin = config.IdServerOrigin;
    (void)SaveSession(session);  // the next command refreshes again if this fails
  }
  return session;
}

// The session of this command, for the storage requests that renew its token
// while they run.
struct Keeper {
  std::mutex mu;
  StoredSession session;
  std::set<std::string> tokens;  // every access token this session had in this run

  std::string Current(const std::string& token, bool ahead) {
    std::lock_guard lock(mu);
    if (!tokens.contains(token)) return token;
    if (ahead && ExpiresWithin(session.Token, AheadWindow(session.Token)) && !session.Token.RefreshToken.empty()) {
      if (auto fresh = RefreshUnderLock(session, {}, AheadWindow(session.Token))) Adopt(std::move(*fresh));
    }
    return session.Token.AccessToken;
  }

  std::optional<std::string> Renew(const std::string& stale) {
    std::lock_guard lock(mu);
    if (!tokens.contains(stale)) return std::nullopt;
    // Another request of this run renewed it already.
    if (session.Token.AccessToken != stale) return session.Token.AccessToken;
    auto fresh = RefreshUnderLock(session, stale, std::chrono::seconds(0));
    if (!fresh || fresh->Token.AccessToken == stale) return std::nullopt;
    Adopt(std::move(*fresh));
    return session.Token.AccessToken;
  }

  void Adopt(StoredSession fresh) {
    session = std::move(fresh);
    tokens.insert(session.Token.AccessToken);
  }
};

// Lets the requests of this command renew the session's token (only while
// retries are on: without them nothing is ever repeated).
void KeepFresh(const StoredSession& session) {
  if (net::Retries() == 0) return;
  static Keeper keeper;
  {
    std::lock_guard lock(keeper.mu);
    keeper.session = session;
    keeper.tokens = {session.Token.AccessToken};
  }
  net::SetBearerRenewal({[](const std::string& token, bool ahead) { return keeper.Current(token, ahead); },
                         [](const std::string& stale) { return keeper.Renew(stale); }});
}

}  // namespace

Result<StoredSession> GetSession() {
  if (auto loaded = LoadSessionFromDisk()) {
    StoredSession session = std::move(*loaded);
    if (!IssuedByCurrentOrigin(session)) {
      // The stored tokens must not travel to another identity server.
      console::Out() << "⚠️  The saved session belongs to another identity server. Please log in again.\n";
    } else {
      if (session.Token.Valid()) {
        KeepFresh(session);
        return session;
      }
      const OauthConfig config = GetOauthConfig();
      const auto lock = LockSession();
      // Another process may have refreshed it while this one waited for the lock.
      if (auto reread = LoadSessionFromDisk(); reread && IssuedByCurrentOrigin(*reread)) session = std::move(*reread);
      auto token = TokenSource(config, session.Token);
      if (token) {
        if (token->AccessToken != session.Token.AccessToken) {
          session.Token = std::move(*token);
          if (session.IdentityOrigin.empty()) session.IdentityOrigin = config.IdServerOrigin;
          (void)SaveSession(session);  // the next command refreshes again if this fails
        }
        KeepFresh(session);
        return session;
      }
      console::Out() << "⚠️  Session expired. Please log in again.\n";
    }
  }
  auto fresh = RunLogin();
  if (fresh) KeepFresh(*fresh);
  return fresh;
}

Status RevokeToken(const Token& token) {
  net::Request req;
  req.method = "POST";
  req.url = IdServerOrigin() + "/identity/core/connect/revocation";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = net::FormEncode({{"client_id", ClientIdFrom(build::kClientId)},
                              {"token", token.AccessToken},
                              {"token_type_hint", "access_token"}});
  req.timeout = std::chrono::seconds{10};
  auto res = net::Perform(req);
  if (!res) return Fail(res.error());
  return {};
}

}  // namespace hv::auth
