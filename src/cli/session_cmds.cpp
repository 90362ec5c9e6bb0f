// login, logout and web.
#include <ostream>

#include "auth/oauth.h"
#include "auth/session.h"
#include "cli/commands.h"
#include "log/log.h"
#include "util/console.h"
#include "util/errors.h"

namespace hv::cli {

namespace {
constexpr const char* kOtherServerLine =
    "⚠️  The saved session belongs to another identity server. Please log in again.\n";
}

// A saved session from the configured identity server whose token source still yields a token is
// kept, and no login runs; it is saved again only when the access token changed. A session from
// another server, a failed refresh or no session at all falls through to a full interactive login.
void LoginCmd(const Args&) {
  if (auto loaded = auth::LoadSessionFromDisk()) {
    auth::StoredSession session = std::move(*loaded);
    if (!auth::IssuedByCurrentOrigin(session)) {
      // Its refresh token must not be sent to the server now configured.
      console::Out() << kOtherServerLine;
    } else if (auto token = auth::TokenSource(auth::GetOauthConfig(), session.Token)) {
      if (token->AccessToken != session.Token.AccessToken) {
        session.Token = std::move(*token);
        if (session.IdentityOrigin.empty()) session.IdentityOrigin = auth::IdServerOrigin();
        (void)auth::SaveSession(session);
        console::Out() << "🔄 Session refreshed automatically.\n";
        log::Info("Session refreshed automatically");
      }
      console::Out() << "✅ You are already logged in to: " << session.ApiURL << "\n";
      return;
    }
  }
  if (auto session = auth::RunLogin(); !session) {
    util::HandleError("Login failed.", "login failed", session.error());
  }
}

// Revocation is best effort: its failure only prints and logs a warning. The local token is
// cleared in every case, and only a failure to clear it makes the command fail.
void LogoutCmd(const Args&) {
  console::Out() << "👋 Logging out...\n";
  if (auto session = auth::LoadSessionFromDisk(); session && session->HasToken()) {
    if (!auth::IssuedByCurrentOrigin(*session)) {
      // Revoking would hand the token to a server that never issued it.
      console::Out() << "   Skipping server revocation: the session belongs to another identity server.\n";
      log::Warn("Token not revoked: session issued by another identity server");
    } else {
      console::Out() << "   Revoking server session... ";
      console::Out().flush();
      if (auto revoked = auth::RevokeToken(session->Token); !revoked) {
        console::Out() << "(Warning: " << revoked.error().message() << ") ";
        log::Warn("Failed to revoke token on server", {{"error", revoked.error()}});
      }
      console::Out() << "Done.\n";
    }
  }
  if (auto cleared = auth::ClearLocalToken(); !cleared) {
    util::HandleError("Failed to remove local token file.", "logout failed", cleared.error());
    return;
  }
  log::Info("User logged out successfully");
  console::Out() << "✅ Successfully logged out.\n";
}

void WebCmd(const Args&) {
  auto session = auth::GetSession();
  if (!session) {
    util::HandleError("No active session. Please login first.", "web failed", session.error());
    return;
  }
  // A session with an empty web URL opens the identity server's origin instead.
  const std::string url = session->WebURL.empty() ? auth::IdServerOrigin() : session->WebURL;
  console::Out() << "🌐 Opening " << url << " ...\n";
  console::Out().flush();
  auth::OpenBrowser(url);
}

}  // namespace hv::cli
