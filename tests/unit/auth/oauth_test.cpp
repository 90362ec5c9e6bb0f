/*
 * Tests the OAuth settings and client: client credentials from build values or the environment,
 * endpoints derived from an identity origin read at each call, and origin comparison. It also
 * covers the authorisation URL, token replies in JSON or form encoding, the validity margin, and
 * whether TokenSource needs the network. EnvGuard limits environment changes to one block.
 */
#include "auth/oauth.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "platform/platform.h"

namespace hv::auth {
namespace {

using namespace std::chrono;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // A null value sets the variable to empty. On exit each saved value is written back, and one
  // that was unset comes back as empty rather than removed.
  explicit EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      saved_.emplace_back(name, platform::GetEnv(name));
      platform::SetEnv(name, value ? value : "", true);
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) platform::SetEnv(name, value.value_or(""), true);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(OauthConfig, ClientCredentialsFollowBuildThenEnvironment) {
  struct Case {
    const char* buildId;
    const char* buildSecret;
    const char* envId;
    const char* envSecret;
    const char* wantId;
    const char* wantSecret;
  } cases[] = {
      {"", "", "", "", "hv_cli", ""},
      {"", "", "env-id", "env-secret", "env-id", "env-secret"},
      {"built-id", "built-secret", "env-id", "env-secret", "built-id", "built-secret"},
      {"built-id", "", "env-id", "env-secret", "built-id", "env-secret"},
  };
  // Each field chooses separately: a non-empty build value wins, else the environment. With both
  // empty, the id is hv_cli and the secret stays empty.
  for (const auto& c : cases) {
    EnvGuard env{{"HALVORA_CLIENT_ID", c.envId}, {"HALVORA_CLIENT_SECRET", c.envSecret}};
    const auto config = GetOauthConfigFrom(c.buildId, c.buildSecret);
    EXPECT_EQ(config.ClientID, c.wantId) << c.buildId << "/" << c.envId;
    EXPECT_EQ(config.ClientSecret, c.wantSecret) << c.buildSecret << "/" << c.envSecret;
    EXPECT_EQ(ClientIdFrom(c.buildId), c.wantId);
  }
}

TEST(OauthConfig, EndpointsJoinOriginReadAtEachCall) {
  {
    EnvGuard env{{"HALVORA_ID_SERVER_URL", "http://127.0.0.1:9/"}};
    const auto config = GetOauthConfig();
    // The origin's trailing slash is kept, so the path joins with a double slash.
    EXPECT_EQ(config.AuthURL, "http://127.0.0.1:9//identity/core/connect/authorize");
    EXPECT_EQ(config.TokenURL, "http://127.0.0.1:9//identity/core/connect/token");
    EXPECT_EQ(config.RedirectURL, "http://localhost:8080/callback");
    EXPECT_EQ(config.Scopes, (std::vector<std::string>{"api4", "openid", "offline_access", "api4.settings"}));
  }
  EnvGuard env{{"HALVORA_ID_SERVER_URL", ""}};
  // An empty variable counts as unset and yields the build default.
  EXPECT_EQ(GetOauthConfig().IdServerOrigin, build::kDefaultIdServerUrl);
}

TEST(OauthConfig, SameOriginIgnoresCaseOfHostAndTrailingSlash) {
  // Host case and a trailing slash do not matter; scheme and path case do.
  EXPECT_TRUE(SameOrigin("https://ID.example.test/", "https://id.example.test"));
  EXPECT_FALSE(SameOrigin("https://id.example.test", "https://evil.example.test"));
  EXPECT_FALSE(SameOrigin("https://id.example.test", "http://id.example.test"));
  EXPECT_FALSE(SameOrigin("https://id.example.test/A", "https://id.example.test/a"));
}

TEST(OauthClient, AuthorizationUrlHasSortedEncodedParameters) {
  OauthConfig config = GetOauthConfigFrom("cid", "");
  config.AuthURL = "https://id.test/authorize";
  // Keys are sorted, with client_id, redirect_uri, response_type, scope and state added. Values
  // are percent-encoded, and scope words are joined with '+'.
  EXPECT_EQ(AuthCodeURL(config, "st", {{"prompt", "login"}, {"access_type", "offline"},
                                       {"code_challenge", "ch"}, {"code_challenge_method", "S256"}}),
            "https://id.test/authorize?access_type=offline&client_id=cid&code_challenge=ch&"
            "code_challenge_method=S256&prompt=login&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback&"
            "response_type=code&scope=api4+openid+offline_access+api4.settings&state=st");
}

TEST(OauthClient, TokenRepliesParseJsonAndForm) {
  const auto now = sys_days{year{2026} / 1 / 1} + hours{0};
  auto j = ParseTokenReply(R"({"access_token":"a","token_type":"Bearer","refresh_token":"r","expires_in":60})",
                           "application/json", now);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->AccessToken, "a");
  EXPECT_EQ(j->TokenType, "Bearer");
  EXPECT_EQ(j->RefreshToken, "r");
  EXPECT_EQ(j->ExpiresIn, 60);
  // Expiry is the given now plus expires_in.
  EXPECT_EQ(j->Expiry, now + seconds{60});

  // %2B decodes to '+', and expires_in 0 leaves no expiry.
  auto f = ParseTokenReply("access_token=a%2Bb&expires_in=0", "application/x-www-form-urlencoded", now);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->AccessToken, "a+b");
  EXPECT_FALSE(f->Expiry);  // no lifetime: never refreshed

  // A reply without an access token fails.
  EXPECT_FALSE(ParseTokenReply(R"({"token_type":"Bearer"})", "application/json", now));
  // Found by fuzzing: lifetimes beyond any integer or clock range are capped.
  for (const char* big : {"7.22222e+20", "18446744073709551615", "9223372036854775807"}) {
    auto t = ParseTokenReply(std::string(R"({"access_token":"a","expires_in":)") + big + "}", "application/json", now);
    ASSERT_TRUE(t) << big;
    EXPECT_EQ(t->ExpiresIn, 1'000'000'000) << big;
  }
  auto garbled = ParseTokenReply(R"({"access_token":"sekrit)", "application/json", now);
  ASSERT_FALSE(garbled);
  // The error must not echo token text from the reply.
  EXPECT_EQ(garbled.error().message().find("sekrit"), std::string::npos);
}

TEST(OauthClient, ValidityUsesTenSecondMarginAndZeroExpiry) {
  const auto now = system_clock::now();
  Token t;
  EXPECT_FALSE(t.Valid(now));  // no access token
  t.AccessToken = "a";
  EXPECT_TRUE(t.Valid(now));  // zero expiry
  // Valid needs more than ten seconds left: 11 passes, while 10 and less fail.
  for (auto [in, valid] : {std::pair{seconds{60}, true}, {seconds{11}, true}, {seconds{10}, false},
                           {seconds{5}, false}, {seconds{-60}, false}}) {
    t.Expiry = now + in;
    EXPECT_EQ(t.Valid(now), valid) << in.count();
  }
}

TEST(OauthClient, ValidTokenNeedsNoRequestAndMissingRefreshTokenFailsWithoutOne) {
  OauthConfig config = GetOauthConfigFrom("cid", "");
  config.TokenURL = "http://127.0.0.1:1/unreachable";
  Token t;
  t.AccessToken = "a";
  t.Expiry = system_clock::now() + minutes{1};
  // An unexpired token comes back as it is. The unreachable token URL would fail any request, and
  // the expired case fails on the missing refresh token before making one.
  EXPECT_EQ(TokenSource(config, t).value(), t);
  t.Expiry = system_clock::now() - minutes{1};
  auto refreshed = TokenSource(config, t);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "token expired and refresh token is not set");
}

}  // namespace
}  // namespace hv::auth
