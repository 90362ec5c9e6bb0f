// Identity endpoints: authorization code with PKCE, tokens, user info, revocation.
#include <fstream>

#include "server.h"

namespace hvemu {
namespace {

// Milliseconds since the epoch of Clock. Every expiry and issue time stored below, in codes and in
// Tokens, is compared on this one scale.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// One pending authorization. The token step must match its redirect URI and PKCE challenge. It
// also carries the granted scope and an absolute expiry in NowMs milliseconds.
struct Code {
  std::string redirectUri;
  std::string challenge;
  std::string scope;
  int64_t expiresMs;
};

// Authorization codes live for five minutes and only in memory.
std::mutex codesMu;
// Keyed by the SHA-256 hex of the code given to the client, so the raw code is not held here.
// Guarded by codesMu. Expired entries are pruned on each new authorization, and an entry is erased
// when it is redeemed.
std::map<std::string, Code> codes;

std::string AppendQuery(const std::string& uri, const std::string& query) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + query;
}

std::string Enc(const std::string& v) { return httplib::detail::encode_query_param(v); }

// Loopback redirect URIs may differ in the port only, as native apps pick their port.
bool RedirectAllowed(const Options& opts, const std::string& uri) {
  // Each registered URI is first compared exactly. Only when that fails are both sides reduced to
  // a port-free form and compared.
  for (auto& allowed : opts.redirectUris) {
    if (uri == allowed) return true;
    auto strip = [](const std::string& u) -> std::optional<std::string> {
      for (std::string prefix : {"http://localhost:", "http://127.0.0.1:"}) {
        if (u.rfind(prefix, 0) != 0) continue;
        size_t i = prefix.size();
        size_t j = i;
        while (j < u.size() && std::isdigit(static_cast<unsigned char>(u[j]))) ++j;
        if (j == i) return std::nullopt;
        return prefix + u.substr(j);
      }
      return std::nullopt;
    };
    auto a = strip(allowed), b = strip(uri);
    // Both sides must have a loopback form and agree on everything but the port.
    if (a && b && *a == *b) return true;
  }
  return false;
}

// The body holds error and error_description, in that order. no-store keeps error replies out of
// caches, as for token replies.
void OAuthError(httplib::Response& res, int status, const std::string& error, const std::string& description) {
  nlohmann::ordered_json j;
  j["error"] = error;
  j["error_description"] = description;
  ReplyJson(res, status, j);
  res.set_header("Cache-Control", "no-store");
}

// Client authentication by HTTP Basic or by form fields. Returns an error text or "".
std::string CheckClient(const Context& ctx, const httplib::Request& req) {
  // A usable Basic header wins, and the form fields are then not read.
  std::string id, secret;
  bool basic = false;
  auto auth = req.get_header_value("Authorization");
  // The header must be longer than the six characters of "basic ", and the scheme name is compared
  // without regard to case. A bare "Basic " falls through to form authentication.
  if (auth.size() > 6 && EqualsFold(auth.substr(0, 6), "basic ")) {
    if (ctx.opts.noBasicAuth) return "basic client authentication is not accepted";
    auto decoded = Base64Decode(auth.substr(6));
    if (!decoded) return "malformed basic credentials";
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return "malformed basic credentials";
    // The split is at the first colon, so a secret may contain colons: "app:s:1" gives id "app"
    // and secret "s:1". Both halves are URL-decoded after the split.
    id = httplib::detail::decode_url(decoded->substr(0, colon), true);
    secret = httplib::detail::decode_url(decoded->substr(colon + 1), true);
    basic = true;
  }
  if (!basic) {
    if (!req.has_param("client_id")) return "client authentication missing";
    id = req.get_param_value("client_id");
    secret = req.get_param_value("client_secret");
  }
  if (id != ctx.opts.clientId) return "unknown client";
  // With no secret configured, any secret, or none, is accepted once the id matches.
  if (!ctx.opts.clientSecret.empty() && secret != ctx.opts.clientSecret) return "wrong client secret";
  return "";
}

// The token endpoint's reply, in the order clients are used to seeing it.
nlohmann::ordered_json TokenReply(const std::string& access, const std::string& refresh, int ttl,
                                  const std::string& scope) {
  // expires_in is the lifetime in seconds as issued, not the time remaining.
  nlohmann::ordered_json j;
  j["access_token"] = access;
  j["token_type"] = "Bearer";
  j["refresh_token"] = refresh;
  j["expires_in"] = ttl;
  j["scope"] = scope;
  return j;
}

}  // namespace

// A missing or unreadable file starts empty. A file that fails to parse, or lacks any expected
// field, empties both maps rather than leaving them partly loaded. The keys in the file are token
// hashes.
Tokens::Tokens(std::filesystem::path file, int defaultTtl) : file_(std::move(file)), defaultTtl_(defaultTtl) {
  std::ifstream in(file_);
  if (!in) return;
  try {
    auto j = nlohmann::json::parse(in);
    for (auto& [k, v] : j.at("access").items()) access_[k] = {v.at("expires").get<int64_t>(), v.at("revoked").get<bool>()};
    for (auto& [k, v] : j.at("refresh").items()) refresh_[k] = {v.at("scope").get<std::string>(), v.at("revoked").get<bool>()};
  } catch (const std::exception&) {
    access_.clear();
    refresh_.clear();
  }
}

// Every caller shown holds mu_. Access entries that expired more than a day ago are erased from
// memory as well as left out of the file. Refresh entries are kept. The data is written to a
// temporary file, which is then renamed over the real one, so the real file holds either the whole
// old state or the whole new one.
void Tokens::Save() {
  nlohmann::json j = {{"access", nlohmann::json::object()}, {"refresh", nlohmann::json::object()}};
  // For example, now minus 86,400,000 ms.
  int64_t cutoff = NowMs() - 24LL * 3600 * 1000;
  for (auto it = access_.begin(); it != access_.end();) {
    if (it->second.expiresMs < cutoff) {
      it = access_.erase(it);
      continue;
    }
    j["access"][it->first] = {{"expires", it->second.expiresMs}, {"revoked", it->second.revoked}};
    ++it;
  }
  for (auto& [k, v] : refresh_) j["refresh"][k] = {{"scope", v.scope}, {"revoked", v.revoked}};
  // For example, "tokens.json" becomes "tokens.json.tmp".
  auto tmp = file_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump();
  }
  std::error_code ec;
  // Owner read and write only. Failures of this call and of the rename land in ec and are not
  // acted on.
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  std::filesystem::rename(tmp, file_, ec);
}

nlohmann::ordered_json Tokens::Issue(int ttl, const std::string& scope) {
  // A ttl of zero or less falls back to the default. A ttl of 3600 gives an expiry of now plus
  // 3,600,000 ms.
  if (ttl <= 0) ttl = defaultTtl_;
  // Only the client gets the raw tokens. The maps and the file store their SHA-256 hex.
  std::string access = "at_" + RandomHex(24);
  std::string refresh = "rt_" + RandomHex(24);
  {
    std::lock_guard lock(mu_);
    // The third field is the issue time that AgeMs measures from.
    access_[Sha256Hex(access)] = {NowMs() + ttl * 1000LL, false, NowMs()};
    refresh_[Sha256Hex(refresh)] = {scope, false};
    Save();
  }
  return TokenReply(access, refresh, ttl, scope);
}

// The new access token gets the refresh token's stored scope and the default TTL, not the TTL used
// at issue. An unknown or revoked refresh token gives nullopt, which the token endpoint turns into
// invalid_grant.
std::optional<nlohmann::ordered_json> Tokens::Refresh(const std::string& refreshToken) {
  std::string access = "at_" + RandomHex(24);
  std::string scope;
  {
    std::lock_guard lock(mu_);
    auto it = refresh_.find(Sha256Hex(refreshToken));
    if (it == refresh_.end() || it->second.revoked) return std::nullopt;
    scope = it->second.scope;
    access_[Sha256Hex(access)] = {NowMs() + defaultTtl_ * 1000LL, false, NowMs()};
    Save();
  }
  // The refresh token stays valid and is handed back unchanged.
  return TokenReply(access, refreshToken, defaultTtl_, scope);
}

bool Tokens::Valid(const std::string& accessToken) {
  std::lock_guard lock(mu_);
  auto it = access_.find(Sha256Hex(accessToken));
  // Valid needs a known token that is not revoked and whose expiry is strictly in the future.
  return it != access_.end() && !it->second.revoked && it->second.expiresMs > NowMs();
}

void Tokens::Revoke(const std::string& token) {
  std::lock_guard lock(mu_);
  // One hash is looked up in both maps, so callers need not say which kind of token it is. An
  // unknown token changes nothing, but the file is still rewritten.
  auto h = Sha256Hex(token);
  if (auto it = access_.find(h); it != access_.end()) it->second.revoked = true;
  if (auto it = refresh_.find(h); it != refresh_.end()) it->second.revoked = true;
  Save();
}

void Tokens::Expire(const std::string& accessToken) {
  std::lock_guard lock(mu_);
  if (auto it = access_.find(Sha256Hex(accessToken)); it != access_.end())
    it->second.expiresMs = std::min(it->second.expiresMs, NowMs() - 1);
  Save();
}

int64_t Tokens::AgeMs(const std::string& accessToken) {
  std::lock_guard lock(mu_);
  auto it = access_.find(Sha256Hex(accessToken));
  // Gives -1 for an unknown token or one with no recorded issue time.
  if (it == access_.end() || it->second.issuedMs == 0) return -1;
  return NowMs() - it->second.issuedMs;
}

void Tokens::ExpireAll() {
  std::lock_guard lock(mu_);
  int64_t now = NowMs() - 1;
  // Refresh tokens are untouched, so clients can still get new access tokens.
  for (auto& [k, v] : access_) v.expiresMs = std::min(v.expiresMs, now);
  Save();
}

std::optional<std::string> BearerOf(const httplib::Request& req) {
  auto auth = req.get_header_value("Authorization");
  // The scheme is compared without regard to case and must be followed by at least one character.
  // The rest is returned as is: "Bearer at_ab" gives "at_ab".
  if (auth.size() <= 7 || !EqualsFold(auth.substr(0, 7), "bearer ")) return std::nullopt;
  return auth.substr(7);
}

// An injected status answers instead of the endpoint.
static httplib::Server::Handler Faultable(httplib::Server::Handler fn) {
  // The check runs on each request, against the state Current() holds for it. A fault status of
  // zero lets the wrapped handler run.
  return [fn](const httplib::Request& req, httplib::Response& res) {
    auto& fault = Current().fault;
    if (fault && fault->status != 0) return Reply(res, fault->status, fault->body, fault->contentType);
    fn(req, res);
  };
}

// Handlers capture ctx by reference, so ctx must outlive the server.
void SetUpIdentity(httplib::Server& svr, Context& ctx) {
  svr.Get("/identity/core/connect/authorize", Faultable([&ctx](const httplib::Request& req, httplib::Response& res) {
    auto redirect = req.get_param_value("redirect_uri");
    // Nothing is sent to a redirect URI that is not registered for this client.
    if (req.get_param_value("client_id") != ctx.opts.clientId)
      return Reply(res, 400, "unknown client_id\n");
    if (!RedirectAllowed(ctx.opts, redirect)) return Reply(res, 400, "redirect_uri not registered for this client\n");
    auto state = req.get_param_value("state");
    // Once the redirect URI has passed the checks, errors go back to it as query parameters with a
    // 302.
    auto fail = [&](const std::string& error) {
      std::string q = "error=" + Enc(error);
      // state is echoed whenever the parameter is present, even when it is empty.
      if (req.has_param("state")) q += "&state=" + Enc(state);
      res.set_redirect(AppendQuery(redirect, q), 302);
    };
    if (req.get_param_value("response_type") != "code") return fail("unsupported_response_type");
    auto challenge = req.get_param_value("code_challenge");
    // The challenge must be 43 to 128 characters long, and the method must be S256; "plain" is
    // refused.
    if (challenge.size() < 43 || challenge.size() > 128 || req.get_param_value("code_challenge_method") != "S256")
      return fail("invalid_request");
    // With the deny option set, every request that is otherwise valid ends in access_denied.
    if (ctx.opts.deny) return fail("access_denied");
    // Only the hash of this code is stored, with an expiry of now plus 300,000 ms.
    std::string code = RandomHex(20);
    {
      std::lock_guard lock(codesMu);
      int64_t now = NowMs();
      std::erase_if(codes, [now](auto& kv) { return kv.second.expiresMs < now; });
      codes[Sha256Hex(code)] = {redirect, challenge, req.get_param_value("scope"), now + 5 * 60 * 1000};
    }
    std::string q = "code=" + Enc(code);
    if (req.has_param("state")) q += "&state=" + Enc(state);
    res.set_redirect(AppendQuery(redirect, q), 302);
  }));

  svr.Post("/identity/core/connect/token", Faultable([&ctx](const httplib::Request& req, httplib::Response& res) {
    // Client authentication comes before the grant type is looked at. A failure gets a 401 with a
    // Basic challenge.
    if (auto err = CheckClient(ctx, req); !err.empty()) {
      OAuthError(res, 401, "invalid_client", err);
      res.set_header("WWW-Authenticate", "Basic realm=\"hvemu\"");
      return;
    }
    auto grant = req.get_param_value("grant_type");
    if (grant == "authorization_code") {
      std::optional<Code> code;
      {
        std::lock_guard lock(codesMu);
        auto it = codes.find(Sha256Hex(req.get_param_value("code")));
        if (it != codes.end()) {
          code = it->second;
          codes.erase(it);  // single use, whatever the outcome
        }
      }
      // The expiry is checked after the erase, so an expired code is consumed too.
      if (!code || code->expiresMs < NowMs()) return OAuthError(res, 400, "invalid_grant", "unknown or used code");
      // Must equal the authorize-time URI exactly, port included, even though authorize accepted
      // any loopback port.
      if (req.get_param_value("redirect_uri") != code->redirectUri)
        return OAuthError(res, 400, "invalid_grant", "redirect_uri differs from the authorization request");
      // The verifier's base64url SHA-256 must equal the stored challenge.
      if (Base64UrlSha256(req.get_param_value("code_verifier")) != code->challenge)
        return OAuthError(res, 400, "invalid_grant", "code_verifier does not match the challenge");
      ReplyJson(res, 200, ctx.tokens.Issue(ctx.opts.tokenTtl, code->scope));
      res.set_header("Cache-Control", "no-store");
      return;
    }
    if (grant == "refresh_token") {
      auto reply = ctx.tokens.Refresh(req.get_param_value("refresh_token"));
      if (!reply) return OAuthError(res, 400, "invalid_grant", "unknown or revoked refresh token");
      ReplyJson(res, 200, *reply);
      res.set_header("Cache-Control", "no-store");
      return;
    }
    OAuthError(res, 400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
  }));

  svr.Get("/identity/core/connect/userinfo", Faultable([&ctx](const httplib::Request& req, httplib::Response& res) {
    auto token = BearerOf(req);
    // A missing, malformed, unknown, revoked or expired token gets the same 401 and Bearer
    // challenge.
    if (!token || !ctx.tokens.Valid(*token)) {
      res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      return Reply(res, 401, "invalid or expired token\n");
    }
    nlohmann::ordered_json j;
    j["sub"] = "hvemu-user";
    j["name"] = "hvemu user";
    // origin is set in main after binding, so these URLs carry the real port.
    j["web_url_api"] = ctx.origin + "/api";
    j["web_url_web"] = ctx.origin + "/web";
    ReplyJson(res, 200, j);
  }));

  svr.Post("/identity/core/connect/revocation", Faultable([&ctx](const httplib::Request& req, httplib::Response& res) {
    // A public client names itself by client_id alone; full client authentication works too.
    bool named = !req.has_header("Authorization") && req.get_param_value("client_id") == ctx.opts.clientId;
    // A request that has an Authorization header, or names another client_id, must pass full
    // client authentication.
    if (!named && !CheckClient(ctx, req).empty()) return OAuthError(res, 401, "invalid_client", "unknown client");
    // A missing or unknown token still gets a 200 with an empty body.
    if (req.has_param("token")) ctx.tokens.Revoke(req.get_param_value("token"));
    Reply(res, 200, "");
  }));

  // A plain page standing in for the service's web interface.
  svr.Get("/web", Faultable([&ctx](const httplib::Request&, httplib::Response& res) {
    std::string html = "<!doctype html><meta charset=\"utf-8\"><title>hvemu</title><h1>hvemu</h1><ul>";
    // Lists the root's direct children, keeping only folders, sorted by LessByName. An empty
    // optional from List leaves the list empty.
    auto root = ctx.store.RootItem();
    if (auto list = ctx.store.List(root.id)) {
      std::sort(list->begin(), list->end(), [](auto& a, auto& b) { return LessByName(a.name, b.name); });
      for (auto& item : *list) {
        if (!item.folder) continue;
        std::string name;
        // The four HTML-special characters are escaped, so a folder name cannot add markup.
        for (char c : item.name) {
          if (c == '<') name += "&lt;";
          else if (c == '>') name += "&gt;";
          else if (c == '&') name += "&amp;";
          else if (c == '"') name += "&quot;";
          else name += c;
        }
        html += "<li>" + name + "</li>";
      }
    }
    html += "</ul>\n";
    Reply(res, 200, html, "text/html; charset=utf-8");
  }));
}

}  // namespace hvemu
