/*
 * Builds the OAuth client settings from build-time values and the environment, and from them the
 * authorization URL and the token-endpoint POSTs used for code exchange and refresh. Every
 * parameter list goes through Sorted, so keys are form-encoded in alphabetical order. TokenRequest
 * sends client credentials either in a Basic header or as form fields, and records the style that
 * worked for each token URL in a process-wide map guarded by a mutex. ParseTokenReply turns JSON
 * or form-encoded replies into a Token, with the lifetime clamped. TokenSource returns the stored
 * token while it is valid and otherwise refreshes it.
 */
#include "auth/oauth.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/timestamp.h"
#include "build_config.h"
#include "net/http.h"
#include "platform/platform.h"

namespace hv::auth {
namespace {

// Client ID used when neither the build nor HALVORA_CLIENT_ID supplies one.
constexpr std::string_view kDefaultClientId = "hv_cli";

std::string Env(std::string_view name) { return platform::GetEnv(name).value_or(""); }

// Standard alphabet with '=' padding. Each 3-byte group becomes 4 characters. Example: "ab" gives
// v = 0x616200, and the sextets 24, 22, 8 produce "YWI", padded to "YWI=".
std::string Base64Std(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Returns -1 for a non-hex character, which makes FormUnescape copy the '%' unchanged.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and a complete %XX becomes one byte. A malformed escape such as "%zz" or a
// trailing "%4" is copied verbatim. Example: "a%41+b" gives "aA b".
std::string FormUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Pairs are split on '&' and then on the first '='. A pair with no '=' gets an empty value, an
// empty key is dropped, and the first value of a repeated key wins. Example: "a=1&a=2&=x&b" gives
// {a: "1", b: ""}.
std::map<std::string, std::string> FormDecode(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    const auto eq = pair.find('=');
    auto key = FormUnescape(pair.substr(0, eq));
    if (!key.empty() && !out.contains(key)) {
      out.emplace(std::move(key), eq == std::string_view::npos ? "" : FormUnescape(pair.substr(eq + 1)));
    }
  }
  return out;
}

// The list is taken by value, so the caller's list keeps its order. The stable sort compares keys
// only, so pairs sharing a key keep their relative order.
std::string Sorted(Params params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return net::FormEncode(params);
}

// Unknown means no token request to that URL has succeeded yet in this process.
enum class AuthStyle { Unknown, InHeader, InParams };

std::mutex gStyleMutex;
std::map<std::string, AuthStyle> gStyles;

AuthStyle CachedStyle(const std::string& tokenUrl) {
  std::lock_guard lock(gStyleMutex);
  auto it = gStyles.find(tokenUrl);
  return it == gStyles.end() ? AuthStyle::Unknown : it->second;
}

void RememberStyle(const std::string& tokenUrl, AuthStyle style) {
  std::lock_guard lock(gStyleMutex);
  gStyles[tokenUrl] = style;
}

// Error replies are shown to the user and logged; keep them short.
std::string Excerpt(std::string_view body) {
  // A body shorter than 512 bytes is kept whole. Trailing whitespace is trimmed after the cut.
  std::string s(body.substr(0, 512));
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The form is taken by value, so the client fields added for the params style do not carry into
// another attempt. In the header style, the ID and secret are each query-escaped before being
// joined with ':' and base64-encoded. Field values are added only when non-empty. A missing
// Content-Type becomes empty, which the parser treats as JSON.
Result<Token> TryTokenRequest(const OauthConfig& config, Params form, AuthStyle style) {
  net::Request req;
  req.method = "POST";
  req.url = config.TokenURL;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  if (style == AuthStyle::InHeader) {
    req.headers.push_back({"Authorization", "Basic " + Base64Std(net::QueryEscape(config.ClientID) + ":" +
                                                                 net::QueryEscape(config.ClientSecret))});
  } else {
    if (!config.ClientID.empty()) form.emplace_back("client_id", config.ClientID);
    if (!config.ClientSecret.empty()) form.emplace_back("client_secret", config.ClientSecret);
  }
  req.body = Sorted(std::move(form));
  auto res = net::Perform(req);
  if (!res) return Fail("cannot fetch token", res.error());
  if (res->status < 200 || res->status > 299) {
    return Fail("cannot fetch token: status " + std::to_string(res->status) + ": " + Excerpt(res->body));
  }
  return ParseTokenReply(res->body, res->Header("Content-Type").value_or(""),
                         std::chrono::system_clock::now());
}

// A cached style is used alone. Otherwise any failure of the header attempt, including a network
// error, triggers the params attempt. When both fail, the second error is returned and nothing is
// cached.
Result<Token> TokenRequest(const OauthConfig& config, const Params& form) {
  const AuthStyle known = CachedStyle(config.TokenURL);
  if (known != AuthStyle::Unknown) return TryTokenRequest(config, form, known);
  auto first = TryTokenRequest(config, form, AuthStyle::InHeader);
  if (first) {
    RememberStyle(config.TokenURL, AuthStyle::InHeader);
    return first;
  }
  auto second = TryTokenRequest(config, form, AuthStyle::InParams);
  if (second) RememberStyle(config.TokenURL, AuthStyle::InParams);
  return second;
}

std::string NormalOrigin(std::string_view origin) {
  std::string s(origin);
  while (!s.empty() && s.back() == '/') s.pop_back();
  // Scheme and host are case-insensitive; a path after them is not.
  const auto schemeEnd = s.find("://");
  const auto hostEnd = schemeEnd == std::string::npos ? std::string::npos : s.find('/', schemeEnd + 3);
  const auto end = hostEnd == std::string::npos ? s.size() : hostEnd;
  std::transform(s.begin(), s.begin() + end, s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// An empty environment value counts as unset.
std::string IdServerOrigin() {
  std::string origin = Env("HALVORA_ID_SERVER_URL");
  return origin.empty() ? std::string(build::kDefaultIdServerUrl) : origin;
}

bool SameOrigin(std::string_view a, std::string_view b) { return NormalOrigin(a) == NormalOrigin(b); }

// Precedence: the non-empty build value, then HALVORA_CLIENT_ID, then kDefaultClientId.
std::string ClientIdFrom(std::string_view buildClientId) {
  if (!buildClientId.empty()) return std::string(buildClientId);
  std::string id = Env("HALVORA_CLIENT_ID");
  return id.empty() ? std::string(kDefaultClientId) : id;
}

// The secret comes from the build value, otherwise the environment, with no default. The
// authorization and token endpoints are derived from the origin in force.
OauthConfig GetOauthConfigFrom(std::string_view buildClientId, std::string_view buildClientSecret) {
  OauthConfig c;
  c.ClientSecret = buildClientSecret.empty() ? Env("HALVORA_CLIENT_SECRET") : std::string(buildClientSecret);
  c.IdServerOrigin = IdServerOrigin();
  c.ClientID = ClientIdFrom(buildClientId);
  c.RedirectURL = "http://localhost:8080/callback";
  c.Scopes = {"api4", "openid", "offline_access", "api4.settings"};
  c.AuthURL = c.IdServerOrigin + "/identity/core/connect/authorize";
  c.TokenURL = c.IdServerOrigin + "/identity/core/connect/token";
  return c;
}

OauthConfig GetOauthConfig() { return GetOauthConfigFrom(build::kClientId, build::kClientSecret); }

// Scopes are joined by single spaces, for example "api4 openid". The extras are appended and the
// whole list is sorted. The separator is '&' when AuthURL already holds a query; that existing
// query stays unsorted.
std::string AuthCodeURL(const OauthConfig& config, const std::string& state, const Params& extra) {
  Params p{{"response_type", "code"}, {"client_id", config.ClientID}};
  if (!config.RedirectURL.empty()) p.emplace_back("redirect_uri", config.RedirectURL);
  if (!config.Scopes.empty()) {
    std::string scope;
    for (const auto& s : config.Scopes) scope += (scope.empty() ? "" : " ") + s;
    p.emplace_back("scope", scope);
  }
  if (!state.empty()) p.emplace_back("state", state);
  p.insert(p.end(), extra.begin(), extra.end());
  const char sep = config.AuthURL.find('?') == std::string::npos ? '?' : '&';
  return config.AuthURL + sep + Sorted(std::move(p));
}

// The form decoder is used when the content type mentions form encoding or text/plain. Anything
// else, including empty, is parsed as JSON.
Result<Token> ParseTokenReply(std::string_view body, std::string_view contentType,
                              std::chrono::system_clock::time_point now) {
  Token t;
  std::int64_t expiresIn = 0;
  const bool form = contentType.find("application/x-www-form-urlencoded") != std::string_view::npos ||
                    contentType.find("text/plain") != std::string_view::npos;
  // An empty or unparsable number yields 0, which means no expiry.
  const auto toInt = [](const std::string& s) -> std::int64_t {
    try {
      return s.empty() ? 0 : std::stoll(s);
    } catch (...) {
      return 0;
    }
  };
  if (form) {
    auto v = FormDecode(body);
    // A missing key reads as empty, because map operator[] inserts an empty value.
    t.AccessToken = v["access_token"];
    t.TokenType = v["token_type"];
    t.RefreshToken = v["refresh_token"];
    expiresIn = toInt(v["expires_in"]);
  } else {
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(body);
    } catch (const std::exception&) {
      // The parser's message quotes the text it read, which may hold a token.
      return Fail("cannot parse token reply: invalid JSON");
    }
    if (!j.is_object()) return Fail("cannot parse token reply: not a JSON object");
    // A value that is not a string reads as empty.
    const auto str = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    t.AccessToken = str("access_token");
    t.TokenType = str("token_type");
    t.RefreshToken = str("refresh_token");
    if (auto it = j.find("expires_in"); it != j.end()) {
      // Floats at or above 1e9 are capped, and values at or below zero, or NaN, give 0. Example:
      // 3599.9 gives 3599.
      if (it->is_number_float()) {
        // A float outside the integer range must not reach a conversion.
        const double d = it->get<double>();
        expiresIn = d >= 1e9 ? std::int64_t{1'000'000'000} : d > 0 ? static_cast<std::int64_t>(d) : 0;
      } else if (it->is_number_unsigned()) {
        expiresIn = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1'000'000'000));
      } else if (it->is_number()) {
        // Negative values pass through here and are ignored later by the greater-than-zero check.
        expiresIn = it->get<std::int64_t>();
      }
      else if (it->is_string()) expiresIn = toInt(it->get<std::string>());
    }
  }
  if (t.AccessToken.empty()) return Fail("server response missing access_token");
  // About 31 years at most, so the expiry stays far inside the clock's range.
  expiresIn = std::min<std::int64_t>(expiresIn, 1'000'000'000);
  // A lifetime of zero or less leaves Expiry unset and ExpiresIn at 0. Example: expires_in 3600
  // received at time T gives an Expiry of T+3600s.
  if (expiresIn > 0) {
    t.ExpiresIn = expiresIn;
    t.Expiry = now + std::chrono::seconds{expiresIn};
  }
  // The offset is recorded even when there is no expiry.
  t.ExpiryUtcOffset = LocalUtcOffset(now);
  return t;
}

// The extras, such as code_verifier, follow the grant fields; Sorted reorders them all in
// TokenRequest.
Result<Token> ExchangeCode(const OauthConfig& config, const std::string& code, const Params& extra) {
  Params form{{"grant_type", "authorization_code"}, {"code", code}};
  if (!config.RedirectURL.empty()) form.emplace_back("redirect_uri", config.RedirectURL);
  form.insert(form.end(), extra.begin(), extra.end());
  return TokenRequest(config, form);
}

// Without a refresh token this fails with no request made. A reply without a new refresh token
// keeps the current one.
Result<Token> RefreshToken(const OauthConfig& config, const Token& current) {
  if (current.RefreshToken.empty()) return Fail("token expired and refresh token is not set");
  auto fresh = TokenRequest(config, {{"grant_type", "refresh_token"}, {"refresh_token", current.RefreshToken}});
  if (!fresh) return fresh;
  if (fresh->RefreshToken.empty()) fresh->RefreshToken = current.RefreshToken;
  return fresh;
}

// Validity is judged against the current clock through Valid's default argument.
Result<Token> TokenSource(const OauthConfig& config, const Token& stored) {
  if (stored.Valid()) return stored;
  return RefreshToken(config, stored);
}

// Clears the cache, so the next request to any token URL tries the header style first.
void ResetAuthStyleCacheForTest() {
  std::lock_guard lock(gStyleMutex);
  gStyles.clear();
}

}  // namespace hv::auth
