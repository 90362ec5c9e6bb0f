// Authorization code with PKCE, token grants, user info, revocation and expiry.
#include <thread>

#include "api_client.h"

namespace hvemu_test {
namespace {

// The registered redirect; AuthorizationRefusals also expects another loopback port to be
// accepted.
const std::string kRedirect = "http://localhost:8080/callback";
const std::string kVerifier = "dBjftJeZ4CVP-mJ92K9ooSkp5zP5Ir7eT3Ew7pCpY2e-Yy1sFm";
// Unpadded URL-safe Base64 of SHA-256 over kVerifier.
std::string Challenge() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(kVerifier.data()), kVerifier.size(), md);
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (int i = 0; i < 32; i += 3) {
    unsigned v = md[i] << 16 | (i + 1 < 32 ? md[i + 1] << 8 : 0) | (i + 2 < 32 ? md[i + 2] : 0);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (i + 1 < 32) out += a[v >> 6 & 63];
    if (i + 2 < 32) out += a[v & 63];
  }
  return out;
}

// Percent-encodes one value; the clients here have URL encoding off, so this is the only encoding
// applied.
std::string Enc(const std::string& s) { return httplib::detail::encode_query_param(s); }

// Returns the decoded query parameters of a redirect Location. A Location without '?' gives an
// empty map, and for a repeated key the last value wins.
std::map<std::string, std::string> QueryOf(const std::string& location) {
  std::map<std::string, std::string> out;
  auto q = location.find('?');
  if (q == std::string::npos) return out;
  httplib::Params params;
  httplib::detail::parse_query_text(location.substr(q + 1), params);
  for (auto& [k, v] : params) out[k] = v;
  return out;
}

class Identity : public ::testing::Test {
 protected:
  // The arguments are passed to the emulator as extra options; the derived fixtures use them to
  // start other server modes.
  explicit Identity(std::vector<std::string> args = {}) : emu({.extraArgs = std::move(args)}), cli("127.0.0.1", emu.Port()) {
    cli.set_url_encode(false);
  }

  // Starts from a complete, valid request. Each override replaces one parameter, and the value
  // "<absent>" drops it. Because q is a std::map, the query lists the parameters in key order.
  httplib::Result Authorize(std::map<std::string, std::string> override = {}) {
    std::map<std::string, std::string> q = {{"response_type", "code"},      {"client_id", "hv_cli"},
                                            {"redirect_uri", kRedirect},    {"scope", "api4 openid offline_access api4.settings"},
                                            {"state", "st-123"},            {"access_type", "offline"},
                                            {"code_challenge", Challenge()}, {"code_challenge_method", "S256"},
                                            {"prompt", "login"}};
    for (auto& [k, v] : override) q[k] = v;
    std::string query;
    for (auto& [k, v] : q) {
      if (v == "<absent>") continue;
      query += (query.empty() ? "" : "&") + k + "=" + Enc(v);
    }
    return cli.Get("/identity/core/connect/authorize?" + query);
  }

  std::string Code() {
    auto res = Authorize();
    EXPECT_EQ(res->status, 302);
    // Yields an empty string when the redirect carries no code.
    return QueryOf(res->get_header_value("Location"))["code"];
  }

  // Sends the form as a form POST. With basic the client authenticates by header; otherwise the
  // caller must put client_id, and any secret, into the form.
  httplib::Result Token(const httplib::Params& form, bool basic) {
    httplib::Headers h;
    if (basic) h.emplace("Authorization", "Basic aHZfY2xpOg==");  // hv_cli and an empty secret
    return cli.Post("/identity/core/connect/token", h, form);
  }

  httplib::Result Exchange(const std::string& code, bool basic = true, const std::string& verifier = kVerifier) {
    httplib::Params form = {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", kRedirect},
                            {"code_verifier", verifier}};
    // Without Basic, the client names itself in the form; ExchangeRefusals checks that both ways
    // succeed.
    if (!basic) form.emplace("client_id", "hv_cli");
    return Token(form, basic);
  }

  int ApiStatus(const std::string& token) {
    auto res = cli.Get("/api/v4.3/settings/rootfolders", {{"Authorization", "Bearer " + token}});
    // -1 marks a request that got no reply at all, apart from any HTTP status.
    return res ? res->status : -1;
  }

  // Declared before cli, so the emulator is running and its port is known when cli is built.
  hv::test::Emu emu;
  httplib::Client cli;
};

TEST_F(Identity, CodeFlowGivesWorkingTokensAndUserInfo) {
  auto res = Authorize();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 302);
  auto location = res->get_header_value("Location");
  // rfind at position 0 can only match at the start, so this checks that the Location begins with
  // the redirect URI and a '?'.
  EXPECT_EQ(location.rfind(kRedirect + "?", 0), 0u) << location;
  auto q = QueryOf(location);
  EXPECT_EQ(q["state"], "st-123");
  ASSERT_FALSE(q["code"].empty());

  auto tok = Exchange(q["code"]);
  ASSERT_EQ(tok->status, 200) << tok->body;
  auto reply = json::parse(tok->body);
  for (auto key : {"access_token", "token_type", "refresh_token", "expires_in"}) EXPECT_TRUE(reply.contains(key)) << key;
  EXPECT_EQ(reply["token_type"], "Bearer");
  EXPECT_EQ(ApiStatus(reply["access_token"]), 200);

  // The same code is exchanged a second time, and that exchange is refused.
  EXPECT_EQ(Exchange(q["code"])->status, 400) << "a code is single-use";

  auto info = cli.Get("/identity/core/connect/userinfo",
                      {{"Authorization", "Bearer " + reply["access_token"].get<std::string>()}, {"Accept", "application/json"}});
  ASSERT_EQ(info->status, 200);
  auto user = json::parse(info->body);
  EXPECT_FALSE(user["sub"].get<std::string>().empty());
  // The web_url fields are built from the emulator's origin.
  EXPECT_EQ(user["web_url_api"], emu.Origin() + "/api");
  EXPECT_EQ(user["web_url_web"], emu.Origin() + "/web");
  EXPECT_EQ(cli.Get("/identity/core/connect/userinfo", {{"Authorization", "Bearer nope"}})->status, 401);
  auto web = cli.Get("/web");
  EXPECT_EQ(web->status, 200);

  // The refresh uses Basic client auth. It must give a new access token, while the first one stays
  // valid until it is revoked below.
  auto refreshed = Token({{"grant_type", "refresh_token"}, {"refresh_token", reply["refresh_token"]}}, true);
  ASSERT_EQ(refreshed->status, 200);
  auto second = json::parse(refreshed->body);
  EXPECT_NE(second["access_token"], reply["access_token"]);
  EXPECT_EQ(ApiStatus(second["access_token"]), 200);
  // An unknown refresh token is a 400 grant error, not a 401.
  EXPECT_EQ(Token({{"grant_type", "refresh_token"}, {"refresh_token", "rt_unknown"}}, true)->status, 400);

  // Revocation ends the access token, not the other one.
  auto revoked = cli.Post("/identity/core/connect/revocation",
                          httplib::Params{{"client_id", "hv_cli"}, {"token", reply["access_token"]},
                                          {"token_type_hint", "access_token"}});
  // The revocation names the client in the form and sends no Basic header.
  EXPECT_EQ(revoked->status, 200);
  EXPECT_EQ(ApiStatus(reply["access_token"]), 401);
  EXPECT_EQ(ApiStatus(second["access_token"]), 200);
}

TEST_F(Identity, AuthorizationRefusals) {
  // Each case changes one authorize parameter. Status 400 is used when the client or redirect
  // itself is rejected, and 302 when the error goes back to the redirect.
  struct Case {
    const char* what;
    std::map<std::string, std::string> query;
    int status;
    std::string error;  // for redirects: the error parameter
  };
  std::vector<Case> cases = {
      {"unknown client", {{"client_id", "other"}}, 400, ""},
      {"unregistered redirect", {{"redirect_uri", "http://evil.example/cb"}}, 400, ""},
      {"no challenge", {{"code_challenge", "<absent>"}}, 302, "invalid_request"},
      {"plain method", {{"code_challenge_method", "plain"}}, 302, "invalid_request"},
      {"token response", {{"response_type", "token"}}, 302, "unsupported_response_type"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = Authorize(c.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A redirected error must echo state and carry no code.
    if (c.status == 302) {
      auto q = QueryOf(res->get_header_value("Location"));
      EXPECT_EQ(q["error"], c.error);
      EXPECT_EQ(q["state"], "st-123");
      EXPECT_EQ(q.count("code"), 0u);
    }
  }
  // Another loopback port is accepted for a loopback redirect URI.
  EXPECT_EQ(Authorize({{"redirect_uri", "http://localhost:9999/callback"}})->status, 302);
}

TEST_F(Identity, ExchangeRefusals) {
  // This verifier is not the one whose challenge was sent, so the PKCE check fails.
  EXPECT_EQ(Exchange(Code(), true, "wrong-verifier-wrong-verifier-wrong-verifier")->status, 400);
  auto code = Code();
  httplib::Params form = {{"grant_type", "authorization_code"}, {"code", code},
                          {"redirect_uri", "http://localhost:8080/other"}, {"code_verifier", kVerifier}};
  // The redirect_uri differs from the one given at authorize time.
  EXPECT_EQ(Token(form, true)->status, 400);
  // There is neither a Basic header nor a client_id in the form, so no client can be
  // authenticated.
  EXPECT_EQ(Token({{"grant_type", "authorization_code"}, {"code", Code()}}, false)->status, 401) << "no client";
  // An unsupported grant type is a 400.
  EXPECT_EQ(Token({{"grant_type", "password"}, {"client_id", "hv_cli"}}, false)->status, 400);
  // Form-field client authentication works as well as Basic.
  EXPECT_EQ(Exchange(Code(), false)->status, 200);

  // An injected failure of the token endpoint does not use the code up.
  emu.AddFault({{"path", "/identity/core/connect/token"}, {"status", 500}});
  // A fresh code. The first exchange gets the injected 500; the second succeeds, so the fault
  // fired once and the code was not spent.
  auto kept = Code();
  EXPECT_EQ(Exchange(kept)->status, 500);
  EXPECT_EQ(Exchange(kept)->status, 200);
}

class IdentityNoBasic : public Identity {
 protected:
  // The emulator runs with Basic client auth disabled and a client secret set, so the secret must
  // come in the form.
  IdentityNoBasic() : Identity({"--no-basic-auth", "--client-secret", "s3cret"}) {}
};

TEST_F(IdentityNoBasic, BasicIsRefusedAndTheCodeSurvivesForTheSecondTry) {
  auto code = Code();
  // Basic with the empty secret is refused, and the code must remain usable afterwards.
  auto first = Exchange(code, true);
  EXPECT_EQ(first->status, 401);
  httplib::Params form = {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", kRedirect},
                          {"code_verifier", kVerifier}, {"client_id", "hv_cli"}, {"client_secret", "wrong"}};
  EXPECT_EQ(Token(form, false)->status, 401);
  // Params is a multimap, so the wrong secret is erased first; emplacing alone would send both
  // values.
  form.erase("client_secret");
  form.emplace("client_secret", "s3cret");
  auto second = Token(form, false);
  EXPECT_EQ(second->status, 200) << second->body;
}

class IdentityDeny : public Identity {
 protected:
  // The emulator is started so that the user declines consent.
  IdentityDeny() : Identity({"--deny"}) {}
};

TEST_F(IdentityDeny, ConsentDeclined) {
  auto res = Authorize();
  ASSERT_EQ(res->status, 302);
  auto q = QueryOf(res->get_header_value("Location"));
  EXPECT_EQ(q["error"], "access_denied");
  EXPECT_EQ(q["state"], "st-123");
}

TEST(IdentityExpiry, TokensExpireByTimeAndOnDemand) {
  // Tokens minted here live one second.
  hv::test::Emu emu({.tokenTtlSeconds = 1});
  httplib::Client cli("127.0.0.1", emu.Port());
  // MintTokens returns an object holding access_token and refresh_token.
  auto tokens = emu.MintTokens(1);
  auto status = [&](const std::string& t) {
    return cli.Get("/api/v4.3/account/storage", {{"Authorization", "Bearer " + t}})->status;
  };
  EXPECT_EQ(status(tokens["access_token"]), 200);
  // Sleeps 100 ms past the lifetime as a margin.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(status(tokens["access_token"]), 401);

  // This token has its own 3600-second lifetime, so within the test only ExpireTokens can end it.
  auto longLived = emu.MintToken(3600);
  EXPECT_EQ(status(longLived), 200);
  emu.ExpireTokens();
  EXPECT_EQ(status(longLived), 401);
  EXPECT_EQ(cli.Get("/api/v4.3/account/storage")->status, 401) << "no token at all";

  // The earlier refresh token is still accepted after its access token lapsed and ExpireTokens
  // ran; the client is named in the form.
  auto refreshed = cli.Post("/identity/core/connect/token",
                            httplib::Params{{"grant_type", "refresh_token"}, {"refresh_token", tokens["refresh_token"]},
                                            {"client_id", "hv_cli"}});
  ASSERT_EQ(refreshed->status, 200);
  EXPECT_EQ(status(json::parse(refreshed->body)["access_token"]), 200);
}

}  // namespace
}  // namespace hvemu_test
