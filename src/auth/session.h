#pragma once
// The user's session: the OAuth token record, where the storage API lives, and
// the encrypted file that keeps both between runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace hv::auth {

// The OAuth token record as the identity server handed it out.
struct Token {
  std::string AccessToken;
  std::string TokenType;     // e.g. "Bearer"; may be empty
  std::string RefreshToken;  // may be empty
  // When the access token stops working; nullopt means unknown (never refreshed).
  std::optional<std::chrono::system_clock::time_point> Expiry;
  // Offset from UTC of the machine's clock when the token arrived; the expiry
  // is written to the session file in this zone.
  std::chrono::seconds ExpiryUtcOffset{0};
  std::int64_t ExpiresIn = 0;  // lifetime in seconds as given by the server; 0 = none

  // Usable now: an access token that is not within 10 seconds of its expiry.
  bool Valid(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  bool operator==(const Token&) const = default;
};

struct StoredSession {
  // An empty record (no access token) stands for "no token".
  ::hv::auth::Token Token;
  std::string ApiURL;  // API base URL, always ending in "/v4.3"
  std::string WebURL;  // the service's web interface; may be empty
  std::string Username;  // kept for the file layout; the program leaves it empty
  // Identity-server origin that issued the tokens. Empty for files written
  // before it was recorded; those count as issued by the origin in force.
  std::string IdentityOrigin;

  bool HasToken() const { return !Token.AccessToken.empty(); }
  bool operator==(const StoredSession&) const = default;
};

// Session file: <home>/.halvora_session.bin ("halvora_session.bin" in the
// current folder when there is no home folder).
std::filesystem::path getTokenPath();

// Reads and decrypts the session file. No network access, no refresh.
Result<StoredSession> LoadSessionFromDisk();
// Encrypts and writes the session file (owner-only permissions, hidden).
Status SaveSession(const StoredSession& session);
// Deletes the session file; succeeds when there is none.
Status ClearLocalToken();

// A session whose access token is usable now: loaded from disk, refreshed
// silently when expired, or obtained by a browser login when nothing usable is
// stored. Fails only when that login fails.
Result<StoredSession> GetSession();

// Browser login with PKCE through the callback listener on localhost:8080.
// On success the session has been saved; a failed save fails the login.
Result<StoredSession> RunLogin();

// Asks the identity server to revoke the access token. Any HTTP status counts
// as success; only failing to reach the server is an error.
Status RevokeToken(const Token& token);

// Opens a URL in the system browser; prints the manual-open line when no
// browser can be started.
void OpenBrowser(const std::string& url);

// True when the session may be used with the identity server now in force
// (its tokens must never go to a different server).
bool IssuedByCurrentOrigin(const StoredSession& session);

}  // namespace hv::auth
