#pragma once
// The program's OAuth2 client settings and the small client that uses them:
// authorization URL, code exchange, refresh.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/session.h"
#include "base/error.h"

namespace hv::auth {

struct OauthConfig {
  std::string ClientID;
  std::string ClientSecret;  // never printed, logged or stored
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  std::string AuthURL;
  std::string TokenURL;
  std::string IdServerOrigin;  // base of every identity endpoint
};

using Params = std::vector<std::pair<std::string, std::string>>;

// Settings built afresh from the build-time values and the environment.
OauthConfig GetOauthConfig();
// The same, from given build-time values (empty = not set at build time).
OauthConfig GetOauthConfigFrom(std::string_view buildClientId, std::string_view buildClientSecret);

// Client ID alone, with the same precedence as the settings.
std::string ClientIdFrom(std::string_view buildClientId);
// Identity-server origin in force: HALVORA_ID_SERVER_URL when non-empty, else the default.
std::string IdServerOrigin();
// Two origins name the same server (case of scheme and host and trailing
// slashes aside).
bool SameOrigin(std::string_view a, std::string_view b);

// Authorization endpoint with response_type, client_id, redirect_uri, scope,
// state and the extra parameters, URL-encoded, keys in alphabetical order.
std::string AuthCodeURL(const OauthConfig& config, const std::string& state, const Params& extra);

// Form POSTs to the token endpoint. Client authentication goes in an HTTP
// Basic header first; if that request fails it is tried once more with the
// credentials as form fields, and the style that worked is kept per endpoint.
Result<Token> ExchangeCode(const OauthConfig& config, const std::string& code, const Params& extra);
Result<Token> RefreshToken(const OauthConfig& config, const Token& current);

// The stored token while it is valid (no request), else a refreshed one. A
// refresh reply without a refresh token keeps the old one.
Result<Token> TokenSource(const OauthConfig& config, const Token& stored);

// Parses a token reply body ("application/json" or form-encoded).
Result<Token> ParseTokenReply(std::string_view body, std::string_view contentType,
                              std::chrono::system_clock::time_point now);

// Forgets which client-authentication style worked (tests).
void ResetAuthStyleCacheForTest();

}  // namespace hv::auth
