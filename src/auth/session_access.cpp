// Session access for commands: load, refresh silently, or sign in again.
#include <ostream>

#include "auth/oauth.h"
#include "auth/session.h"
#include "build_config.h"
#include "net/http.h"
#include "util/console.h"

namespace hv::auth {

bool IssuedByCurrentOrigin(const StoredSession& session) {
  // Files written before the origin was recorded belong to the origin in force.
  return session.IdentityOrigin.empty() || SameOrigin(session.IdentityOrigin, IdServerOrigin());
}

Result<StoredSession> GetSession() {
  if (auto loaded = LoadSessionFromDisk()) {
    StoredSession session = std::move(*loaded);
    if (!IssuedByCurrentOrigin(session)) {
      // The stored tokens must not travel to another identity server.
      console::Out() << "⚠️  The saved session belongs to another identity server. Please log in again.\n";
    } else {
      const OauthConfig config = GetOauthConfig();
      auto token = TokenSource(config, session.Token);
      if (token) {
        if (token->AccessToken != session.Token.AccessToken) {
          session.Token = std::move(*token);
          if (session.IdentityOrigin.empty()) session.IdentityOrigin = config.IdServerOrigin;
          (void)SaveSession(session);  // the next command refreshes again if this fails
        }
        return session;
      }
      console::Out() << "⚠️  Session expired. Please log in again.\n";
    }
  }
  return RunLogin();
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
