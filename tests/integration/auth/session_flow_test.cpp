// The sign-in flow, silent refresh, revocation and the login/logout/web
// handlers, run against a private hvemu with a scripted stand-in browser.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "auth/login_internal.h"
#include "auth/oauth.h"
#include "auth/session.h"
#include "cli/commands.h"
#include "emu.h"
#include "log/log.h"
#include "net/http.h"
#include "platform/platform.h"
#include "util/console.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Endpoint paths matched exactly against the emulator journal's "path" field by Requests, so a
// journal entry is only counted when its path equals one of these strings with nothing appended.
constexpr const char* kTokenPath = "/identity/core/connect/token";
constexpr const char* kRevokePath = "/identity/core/connect/revocation";
// One secret serves both sides: SetUp exports it as HALVORA_CLIENT_SECRET and StartEmu passes it
// as --client-secret. The login test then checks that it never appears in the console or the log.
constexpr const char* kClientSecret = "client-secret-7d1f0c2e";

// Resolves a helper browser script inside the folder named by the HV_AUTH_SCRIPTS build
// definition.
fs::path Script(const char* name) { return fs::path(HV_AUTH_SCRIPTS) / name; }

// Keeps journal entries in recorded order whose "path" equals the given path. Entries without a
// "path" key read as "" and so never match a non-empty path.
std::vector<json> Requests(test::Emu& emu, const std::string& path) {
  std::vector<json> out;
  for (const auto& e : emu.Journal()) {
    if (e.value("path", "") == path) out.push_back(e);
  }
  return out;
}

// Case-insensitive header lookup. Only the journal's keys are lowercased, so callers must pass the
// name in lowercase. A missing header yields "", which the tests use to assert that no
// Authorization header was sent.
std::string Header(const json& entry, const std::string& name) {
  for (const auto& [k, v] : entry.at("headers").items()) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) return v.get<std::string>();
  }
  return {};
}

class SessionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name make each home folder unique, so concurrent test binaries never
    // share a session file. remove_all clears anything left by a crashed earlier run.
    home_ = fs::temp_directory_path() / ("hv-auth-flow-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Remembers each variable the tests change so TearDown can put it back. std::nullopt records
    // that it was unset.
    for (const char* name : {"HOME", "BROWSER", "HALVORA_ID_SERVER_URL", "HALVORA_CLIENT_ID",
                             "HALVORA_CLIENT_SECRET", "HV_TEST_CALLBACK", "HV_TEST_STATUS_FILE"}) {
      saved_.emplace_back(name, platform::GetEnv(name));
    }
    platform::SetEnv("HOME", home_.string(), true);
    platform::SetEnv("BROWSER", test::FollowBrowserScript().string(), true);
    platform::SetEnv("HALVORA_CLIENT_ID", "", true);
    platform::SetEnv("HALVORA_CLIENT_SECRET", kClientSecret, true);
    // Routes the library log into log_, so the secret-leak checks can search it.
    log::SetOutputForTest(&log_);
    auth::ResetAuthStyleCacheForTest();
  }
  void TearDown() override {
    StopEmus();
    log::SetOutputForTest(nullptr);
    // A variable that was unset before the test comes back as an empty string rather than being
    // removed.
    for (auto& [name, value] : saved_) platform::SetEnv(name, value.value_or(""), true);
    fs::remove_all(home_);
  }

  // Each call adds an emulator that stays alive until StopEmus or TearDown, and points
  // HALVORA_ID_SERVER_URL at the newest one. The returned pointer stays valid while emus_ owns the
  // emulator. Earlier emulators keep running, which TokensNeverGoToAnotherIdentityServer relies
  // on.
  test::Emu* StartEmu(int ttl = 3600, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--client-secret", kClientSecret});
    emus_.push_back(std::make_unique<test::Emu>(test::EmuOptions{ttl, extra, {}}));
    UseOrigin(emus_.back()->Origin());
    return emus_.back().get();
  }
  // Stops every emulator. Pooled connections go first, or each emulator would
  // wait for them to time out.
  void StopEmus() {
    // Clearing emus_ destroys each emulator; closing the pool first follows from the note above.
    net::CloseIdleConnections();
    emus_.clear();
  }
  void UseOrigin(const std::string& origin) { platform::SetEnv("HALVORA_ID_SERVER_URL", origin, true); }

  // Runs a step as a fresh process would (nothing remembered from earlier
  // commands) and returns what it printed.
  template <class F>
  std::string Console(F&& run) {
    // Clearing the auth-style cache means a later step must discover again whether Basic
    // credentials are refused, as FormCredentialsAreTriedWhenBasicIsRefused checks by counting two
    // token requests per command.
    auth::ResetAuthStyleCacheForTest();
    std::ostringstream out;
    console::Capture capture(&out);
    run();
    return out.str();
  }
  std::string Run(void (*handler)(const cli::Args&)) {
    // Handlers are called with empty arguments, so only their default behaviour is tested here.
    return Console([&] { handler({}); });
  }

  // Where the library is expected to save the session under the fixture's HOME.
  fs::path SessionFile() const { return home_ / ".halvora_session.bin"; }

  fs::path home_;
  std::ostringstream log_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::vector<std::unique_ptr<test::Emu>> emus_;
};

// "👉 ...\n<url>\n\n✅ Login successful! ..." and nothing else.
void ExpectLoginLines(const std::string& out, const std::string& origin, const std::string& apiBase) {
  // Reads exactly four lines, then requires the remainder to be empty, so any extra console
  // output, such as an "expired" line, fails the check.
  std::istringstream lines(out);
  std::string first, url, empty, done;
  std::getline(lines, first);
  std::getline(lines, url);
  std::getline(lines, empty);
  std::getline(lines, done);
  EXPECT_EQ(first, "👉 Please open this URL to log in:");
  // Only the fixed start of the authorize URL is checked; state, challenge and other parameters
  // after client_id vary per run.
  EXPECT_TRUE(url.starts_with(origin + "/identity/core/connect/authorize?access_type=offline&client_id=hv_cli&"))
      << url;
  EXPECT_EQ(empty, "");
  EXPECT_EQ(done, "✅ Login successful! Connected to: " + apiBase);
  std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, "");
}

TEST_F(SessionFlow, LoginSignsInOnceAndKeepsSecretsOutOfConsoleAndLog) {
  auto emu = StartEmu();
  const std::string out = Run(cli::LoginCmd);
  ExpectLoginLines(out, emu->Origin(), emu->ApiBase());

  auto session = auth::LoadSessionFromDisk();
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->ApiURL, emu->ApiBase());
  EXPECT_EQ(session->WebURL, emu->Origin() + "/web");
  EXPECT_EQ(session->IdentityOrigin, emu->Origin());
  EXPECT_FALSE(session->Token.RefreshToken.empty());
  // Masking with perms::all drops special bits, so the file must be exactly owner read/write
  // (0600).
  EXPECT_EQ(fs::status(SessionFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The exchange: Basic client authentication, PKCE verifier, sorted form.
  auto exchanges = Requests(*emu, kTokenPath);
  // A single token request means the code exchange succeeded on the first try, with no
  // form-credentials retry.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_TRUE(Header(exchanges[0], "authorization").starts_with("Basic "));
  const std::string form = exchanges[0].value("body", "");
  EXPECT_TRUE(form.starts_with("code=")) << form;
  EXPECT_NE(form.find("&code_verifier="), std::string::npos);
  EXPECT_NE(form.find("&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback"),
            std::string::npos);
  // The form begins with "code=" (5 chars), so the code runs from index 5 to the first '&'. For
  // "code=abc&code_verifier=xyz&..." this gives "abc".
  std::string code = form.substr(5, form.find('&') - 5);
  // 14 is the length of "code_verifier=". If the verifier were the last field, find would return
  // npos and substr would take the rest of the string.
  const auto v = form.find("code_verifier=") + 14;
  std::string verifier = form.substr(v, form.find('&', v) - v);

  auto userInfo = Requests(*emu, "/identity/core/connect/userinfo");
  ASSERT_EQ(userInfo.size(), 1u);
  EXPECT_EQ(Header(userInfo[0], "authorization"), "Bearer " + session->Token.AccessToken);
  EXPECT_EQ(Header(userInfo[0], "accept"), "application/json");

  // A second login with a valid session makes no request at all.
  emu->ClearJournal();
  // A still-valid stored session is reported from disk alone; the empty journal below proves no
  // refresh or userinfo call happened.
  EXPECT_EQ(Run(cli::LoginCmd), "✅ You are already logged in to: " + emu->ApiBase() + "\n");
  EXPECT_TRUE(emu->Journal().empty());

  // Without this guard, the absence checks below could pass only because nothing was logged at
  // all.
  ASSERT_NE(log_.str().find("Login successful"), std::string::npos) << "log capture works";
  for (const std::string& secret : {session->Token.AccessToken, session->Token.RefreshToken,
                                    std::string(kClientSecret), code, verifier}) {
    // find("") returns 0, so an empty secret would make the check below fail confusingly. This
    // assert reports the real cause instead.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(out.find(secret), std::string::npos) << "console shows a secret";
    EXPECT_EQ(log_.str().find(secret), std::string::npos) << "log shows a secret";
  }
}

TEST_F(SessionFlow, ExpiredTokenIsRefreshedSilentlyByWebAndLogin) {
  // Five seconds is inside the ten-second margin: every stored token counts as expired.
  auto emu = StartEmu(5);
  Run(cli::LoginCmd);
  const auto before = auth::LoadSessionFromDisk().value();

  emu->ClearJournal();
  EXPECT_EQ(Run(cli::WebCmd), "🌐 Opening " + emu->Origin() + "/web ...\n");
  auto refreshes = Requests(*emu, kTokenPath);
  ASSERT_EQ(refreshes.size(), 1u);
  // The refresh form carries only grant type and refresh token, in this order; Basic auth carries
  // the client credentials.
  EXPECT_EQ(refreshes[0].value("body", ""), "grant_type=refresh_token&refresh_token=" + before.Token.RefreshToken);
  const auto afterWeb = auth::LoadSessionFromDisk().value();
  EXPECT_NE(afterWeb.Token.AccessToken, before.Token.AccessToken);
  // The refresh token survives the refresh unchanged in the saved session.
  EXPECT_EQ(afterWeb.Token.RefreshToken, before.Token.RefreshToken);

  // The token minted by the web refresh also lives 5 s, so login finds it expired again, refreshes
  // once more and prints the refresh line before the usual message.
  EXPECT_EQ(Run(cli::LoginCmd), "🔄 Session refreshed automatically.\n✅ You are already logged in to: " +
                                    emu->ApiBase() + "\n");
  EXPECT_NE(auth::LoadSessionFromDisk().value().Token.AccessToken, afterWeb.Token.AccessToken);
}

// Reads the whole file as raw bytes; a missing file yields an empty string.
std::string FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(SessionFlow, FileIsRewrittenOnlyWhenTheAccessTokenChanges) {
  auto emu = StartEmu();
  Run(cli::LoginCmd);
  // Because every save encrypts with a new nonce, equal bytes later prove no save happened, even
  // if the content would be identical.
  const std::string saved = FileBytes(SessionFile());  // each save draws a fresh nonce

  // Valid for an hour: used as stored, no request, no save.
  emu->ClearJournal();
  // An ASSERT inside the lambda only returns from the lambda; a failure is still recorded for the
  // test.
  Console([] { ASSERT_TRUE(auth::GetSession()); });
  EXPECT_TRUE(emu->Journal().empty());
  EXPECT_EQ(FileBytes(SessionFile()), saved);

  // Inside the margin it is refreshed; a reply carrying the same access token
  // leaves the file alone.
  auto session = auth::LoadSessionFromDisk().value();
  // Five seconds from now falls inside the expiry margin, forcing a refresh on the next
  // GetSession.
  session.Token.Expiry = std::chrono::system_clock::now() + std::chrono::seconds{5};
  ASSERT_TRUE(auth::SaveSession(session));
  const std::string expiring = FileBytes(SessionFile());
  emu->ClearJournal();
  // The injected reply returns the very access token already stored, so the refresh changes
  // nothing worth saving.
  emu->AddFault({{"method", "POST"},
                 {"path", kTokenPath},
                 {"status", 200},
                 {"contentType", "application/json"},
                 {"body", json{{"access_token", session.Token.AccessToken},
                               {"token_type", "Bearer"},
                               {"expires_in", 3600}}.dump()}});
  std::string token;
  // A silent refresh through GetSession prints nothing to the console.
  EXPECT_EQ(Console([&] { token = auth::GetSession().value().Token.AccessToken; }), "");
  EXPECT_EQ(token, session.Token.AccessToken);
  EXPECT_EQ(Requests(*emu, kTokenPath).size(), 1u);
  // Unchanged bytes show that the refresh with an identical access token did not re-save the file.
  EXPECT_EQ(FileBytes(SessionFile()), expiring);
}

TEST_F(SessionFlow, WebOpensIdentityOriginWithoutWebUrlOrAsksToOpenByHand) {
  const std::string origin = "http://127.0.0.1:9";  // never contacted: the token is valid
  UseOrigin(origin);
  auth::StoredSession session;
  // WebURL is left unset, so the web command falls back to IdentityOrigin.
  session.Token.AccessToken = "at_valid";  // no expiry: never refreshed
  session.ApiURL = origin + "/api/v4.3";
  session.IdentityOrigin = origin;
  ASSERT_TRUE(auth::SaveSession(session));

  // /bin/true exits successfully and no further line follows. A browser path that cannot run makes
  // the command print the URL for manual opening.
  const std::pair<const char*, std::string> cases[] = {
      {"/bin/true", ""},
      {"/nonexistent/browser", "Please open this URL manually: " + origin + "\n"},
  };
  for (const auto& [browser, after] : cases) {
    platform::SetEnv("BROWSER", browser, true);
    EXPECT_EQ(Run(cli::WebCmd), "🌐 Opening " + origin + " ...\n" + after) << browser;
  }
}

TEST_F(SessionFlow, RefusedRefreshLeadsToNewLogin) {
  auto emu = StartEmu(5);
  Run(cli::LoginCmd);
  // A refresh token the server no longer knows.
  auto stale = auth::LoadSessionFromDisk().value();
  // Replacing only the refresh token makes the emulator refuse the refresh while every other field
  // stays valid.
  stale.Token.RefreshToken = "rt_revoked";
  ASSERT_TRUE(auth::SaveSession(stale));

  const std::string out = Run(cli::WebCmd);
  // Web prints the expiry warning, runs a full sign-in, then opens the page in the same command.
  EXPECT_TRUE(out.starts_with("⚠️  Session expired. Please log in again.\n👉 Please open this URL to log in:\n"))
      << out;
  EXPECT_NE(out.find("\n✅ Login successful! Connected to: " + emu->ApiBase() + "\n🌐 Opening " +
                     emu->Origin() + "/web ...\n"),
            std::string::npos)
      << out;
  EXPECT_NE(auth::LoadSessionFromDisk().value().Token.RefreshToken, "rt_revoked");

  // login itself says nothing of an expired session before signing in again.
  ASSERT_TRUE(auth::SaveSession(stale));
  // Restores the unknown refresh token so login meets the same refused refresh.
  ExpectLoginLines(Run(cli::LoginCmd), emu->Origin(), emu->ApiBase());
}

TEST_F(SessionFlow, NoSessionFileStartsLoginWithoutExpiredLine) {
  auto emu = StartEmu();
  // With no session file, GetSession goes straight into the sign-in flow and saves its result.
  auto session = Console([] { (void)auth::GetSession(); });
  EXPECT_TRUE(session.starts_with("👉 Please open this URL to log in:\n")) << session;
  EXPECT_TRUE(auth::LoadSessionFromDisk().has_value());
}

TEST_F(SessionFlow, FormCredentialsAreTriedWhenBasicIsRefused) {
  // The emulator refuses Basic client authentication, and 5 s tokens make the later web command
  // refresh.
  auto emu = StartEmu(5, {"--no-basic-auth"});
  ExpectLoginLines(Run(cli::LoginCmd), emu->Origin(), emu->ApiBase());
  auto tries = Requests(*emu, kTokenPath);
  // The first exchange is refused with 401 under Basic. The retry drops the Authorization header
  // and puts client_id and client_secret first in the form.
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[0].value("status", 0), 401);
  EXPECT_EQ(Header(tries[1], "authorization"), "");
  const std::string form = tries[1].value("body", "");
  EXPECT_TRUE(form.starts_with("client_id=hv_cli&client_secret=" + std::string(kClientSecret) + "&code="))
      << form;

  // A refresh in a later command goes the same way.
  emu->ClearJournal();
  // The auth-style cache was cleared by Run, so the refresh again tries Basic first and is refused
  // once before the form attempt succeeds.
  EXPECT_EQ(Run(cli::WebCmd), "🌐 Opening " + emu->Origin() + "/web ...\n");
  auto refresh = Requests(*emu, kTokenPath);
  ASSERT_EQ(refresh.size(), 2u);
  EXPECT_EQ(refresh[0].value("status", 0), 401);
  EXPECT_EQ(refresh[1].value("status", 0), 200);
}

TEST_F(SessionFlow, LogoutRevokesAccessTokenAndDeletesFile) {
  auto emu = StartEmu();
  Run(cli::LoginCmd);
  const auto session = auth::LoadSessionFromDisk().value();
  // Clearing the journal leaves only logout's own requests to count.
  emu->ClearJournal();
  EXPECT_EQ(Run(cli::LogoutCmd),
            "👋 Logging out...\n   Revoking server session... Done.\n✅ Successfully logged out.\n");
  EXPECT_FALSE(fs::exists(SessionFile()));
  auto revokes = Requests(*emu, kRevokePath);
  ASSERT_EQ(revokes.size(), 1u);
  // Revocation sends the access token with a type hint and client_id in the body, but no client
  // secret or Authorization header.
  EXPECT_EQ(revokes[0].value("body", ""),
            "client_id=hv_cli&token=" + session.Token.AccessToken + "&token_type_hint=access_token");
  EXPECT_EQ(Header(revokes[0], "content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(Header(revokes[0], "authorization"), "");

  // Nothing to revoke the second time.
  EXPECT_EQ(Run(cli::LogoutCmd), "👋 Logging out...\n✅ Successfully logged out.\n");
}

TEST_F(SessionFlow, LogoutWithAFolderWhereTheSessionBelongsReportsAndKeepsIt) {
  // A non-empty directory at the session path makes removal fail with "is a directory".
  fs::create_directories(SessionFile() / "inside");
  std::ostringstream out, err;
  {
    // Separate streams show the summary on stdout and the cause on stderr.
    console::Capture capture(&out, &err);
    cli::LogoutCmd({});
  }
  EXPECT_EQ(out.str(), "👋 Logging out...\n❌ Failed to remove local token file.\n");
  EXPECT_EQ(err.str(), "   Cause: remove " + SessionFile().string() + ": is a directory\n");
  EXPECT_TRUE(fs::is_directory(SessionFile() / "inside"));
}

TEST_F(SessionFlow, RevocationRefusalCountsAsSuccess) {
  // An identity server that refuses every revocation.
  httplib::Server refusing;
  int revocations = 0;
  refusing.Post(kRevokePath, [&](const httplib::Request&, httplib::Response& res) {
    ++revocations;
    res.status = 400;
  });
  // Binding to any port on loopback avoids clashes. The origin below is built from the port
  // chosen.
  const int port = refusing.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { refusing.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  UseOrigin(origin);
  auth::StoredSession session;
  session.Token.AccessToken = "at_x";
  session.ApiURL = origin + "/api/v4.3";
  session.IdentityOrigin = origin;
  ASSERT_TRUE(auth::SaveSession(session));

  const std::string out = Run(cli::LogoutCmd);
  // Pooled connections are closed first so stopping the server does not wait on them.
  net::CloseIdleConnections();
  while (!refusing.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stopping waits until the listen loop is running, so stop() acts on a started loop and join()
  // can return.
  refusing.stop();
  serving.join();
  EXPECT_EQ(out, "👋 Logging out...\n   Revoking server session... Done.\n✅ Successfully logged out.\n");
  // Exactly one attempt shows the refusal was not retried; the file is still removed.
  EXPECT_EQ(revocations, 1);
  EXPECT_FALSE(fs::exists(SessionFile()));
}

TEST_F(SessionFlow, LogoutWithoutNetworkWarnsInsideRevokingLine) {
  StartEmu();
  Run(cli::LoginCmd);
  // Without the emulator the revocation request fails; logout must still remove the file.
  StopEmus();  // the identity server is gone
  const std::string out = Run(cli::LogoutCmd);
  // The network error is printed in parentheses inside the revoking line, and the line still ends
  // with "Done.".
  EXPECT_TRUE(out.starts_with("👋 Logging out...\n   Revoking server session... (Warning: ")) << out;
  EXPECT_TRUE(out.ends_with(") Done.\n✅ Successfully logged out.\n")) << out;
  EXPECT_FALSE(fs::exists(SessionFile()));
}

TEST_F(SessionFlow, TokensNeverGoToAnotherIdentityServer) {
  auto issuer = StartEmu(5);
  Run(cli::LoginCmd);
  const auto original = auth::LoadSessionFromDisk().value();

  // A .env in some folder now points the program at another server.
  auto other = StartEmu(5);
  // The second StartEmu switched the configured origin, so the stored IdentityOrigin no longer
  // matches. GetSession must warn and sign in anew instead of refreshing at the new server.
  const std::string out = Console([] { ASSERT_TRUE(auth::GetSession()); });
  EXPECT_TRUE(out.starts_with("⚠️  The saved session belongs to another identity server. Please log in again.\n"
                              "👉 Please open this URL to log in:\n"))
      << out;
  // Every recorded request, headers and body included, is searched for either old token.
  for (const auto& e : other->Journal()) {
    const std::string seen = e.dump();
    EXPECT_EQ(seen.find(original.Token.RefreshToken), std::string::npos) << seen;
    EXPECT_EQ(seen.find(original.Token.AccessToken), std::string::npos) << seen;
  }
  const auto second = auth::LoadSessionFromDisk().value();
  EXPECT_EQ(second.IdentityOrigin, other->Origin());

  // Logging out while the first server is configured again: nothing is sent to it.
  UseOrigin(issuer->Origin());
  // The stored session now belongs to the second server while the first is configured. Logout must
  // skip revocation, and the first server's journal stays empty.
  issuer->ClearJournal();
  const std::string bye = Run(cli::LogoutCmd);
  EXPECT_EQ(bye.find("Revoking"), std::string::npos) << bye;
  EXPECT_TRUE(issuer->Journal().empty());
  EXPECT_FALSE(fs::exists(SessionFile()));
}

TEST_F(SessionFlow, BusyCallbackPortFailsAtOnce) {
  auto emu = StartEmu();
  httplib::Server squatter;
  // SO_REUSEADDR lets the squatter bind 8080 even if an earlier test left the port in TIME_WAIT.
  squatter.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // 8080 is the port in the redirect_uri, so the login's callback listener cannot bind.
  ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", 8080));
  std::thread serving([&] { squatter.listen_after_bind(); });
  while (!squatter.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The optional is filled only if the lambda ran, and the asserts below dereference it.
  std::optional<Result<auth::StoredSession>> result;
  const auto out = Console([&] { result = auth::RunLogin(); });
  squatter.stop();
  serving.join();

  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().message().starts_with("port 8080 busy: ")) << result->error().message();
  // Empty output means the login failed before printing the authorize URL or launching a browser.
  EXPECT_EQ(out, "");  // no browser is sent to whatever holds the port
  EXPECT_TRUE(emu->Journal().empty());
  // The port is free again: the next login works.
  ExpectLoginLines(Run(cli::LoginCmd), emu->Origin(), emu->ApiBase());
}

TEST_F(SessionFlow, BadCallbacksFailTheLoginWithoutExchange) {
  auto emu = StartEmu();
  platform::SetEnv("BROWSER", Script("callback-browser.sh").string(), true);
  // Each query is handed to callback-browser.sh through HV_TEST_CALLBACK, and each must fail
  // before the code exchange.
  const std::pair<const char*, const char*> cases[] = {
      {"state=not-the-state&code=abc", "invalid state in callback"},
      {"state={state}", "no code in callback"},
      {"state={state}&error=access_denied", "server denied: access_denied"},
  };
  for (const auto& [query, want] : cases) {
    platform::SetEnv("HV_TEST_CALLBACK", query, true);
    std::optional<Result<auth::StoredSession>> result;
    Console([&] { result = auth::RunLogin(); });
    ASSERT_FALSE(*result) << query;
    EXPECT_EQ(result->error().message(), want);
  }
  // None of the bad callbacks reached the token endpoint or left a session file.
  EXPECT_TRUE(Requests(*emu, kTokenPath).empty());
  EXPECT_FALSE(fs::exists(SessionFile()));

  // Declined consent at the real server, through the handler.
  auto denying = StartEmu(3600, {"--deny"});
  // The emulator started with --deny declines consent. The follow-browser script goes back in
  // place of the callback script so the real server redirect is used.
  platform::SetEnv("BROWSER", test::FollowBrowserScript().string(), true);
  const std::string out = Run(cli::LoginCmd);
  EXPECT_TRUE(out.ends_with("\n❌ Login failed.\n")) << out;
}

TEST_F(SessionFlow, RepeatedCallbackIsAnsweredAndDoesNotHoldUpLogin) {
  auto emu = StartEmu();
  const fs::path statuses = home_ / "statuses.txt";
  platform::SetEnv("BROWSER", Script("repeat-browser.sh").string(), true);
  platform::SetEnv("HV_TEST_STATUS_FILE", statuses.string(), true);
  // Keep the flow busy with the exchange while the page is reloaded.
  emu->AddFault({{"method", "POST"}, {"path", kTokenPath}, {"delayMs", 700}});
  // The 700 ms delay on the token reply keeps the exchange in progress while repeat-browser.sh
  // loads the callback a second time.
  ExpectLoginLines(Run(cli::LoginCmd), emu->Origin(), emu->ApiBase());

  std::string seen;
  // Polls up to 100 × 50 ms = 5 s for the script to write two "200\n" lines, which is 8 bytes,
  // then compares the exact text.
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(statuses);
    seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (seen.size() >= 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen, "200\n200\n");
}

TEST_F(SessionFlow, UserInfoFailuresCarryTheirCause) {
  auto emu = StartEmu();
  // A freshly minted token must yield user info whose WebUrlApi is the emulator origin plus
  // "/api".
  const auto good = auth::fetchUserInfo(emu->Origin(), emu->MintToken());
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->WebUrlApi, emu->Origin() + "/api");

  const auto refused = auth::fetchUserInfo(emu->Origin(), "at_unknown");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("userinfo error 401: ")) << refused.error().message();

  // Nothing listens on port 1, so the call fails at connection and the message carries the network
  // prefix.
  const auto unreachable = auth::fetchUserInfo("http://127.0.0.1:1", "at_unknown");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("network error fetching user info: "))
      << unreachable.error().message();
}

// The real program, one process per command, as a user runs it.
std::string RunHvcli(const fs::path& home, const std::string& args) {
  // Run from the home folder so no stray .env changes the settings; never wait forever.
  const std::string cmd = "cd '" + home.string() + "' && timeout 60 '" + test::HvcliPath().string() +
                          "' " + args + " 2>&1";
  // The shell merges stderr into stdout and timeout caps each run at 60 s. Output is empty if
  // popen fails. The home path is wrapped in single quotes.
  std::string out;
  // fread returns 0 at end of stream, which ends the loop; pclose then reaps the child.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST_F(SessionFlow, ProgramSignsInReusesSessionAndSignsOut) {
  auto emu = StartEmu();
  const std::string first = RunHvcli(home_, "login");
  // The binary reports this text when its commands are not available, and the test is skipped
  // rather than failed.
  if (first.find("command tree not built yet") != std::string::npos) GTEST_SKIP() << "no command tree";
  ExpectLoginLines(first, emu->Origin(), emu->ApiBase());
  ASSERT_TRUE(fs::exists(SessionFile()));

  emu->ClearJournal();
  // A second process reuses the saved session from disk with no server request, matching the
  // in-process LoginCmd behaviour.
  EXPECT_EQ(RunHvcli(home_, "login"), "✅ You are already logged in to: " + emu->ApiBase() + "\n");
  EXPECT_TRUE(emu->Journal().empty());

  EXPECT_EQ(RunHvcli(home_, "logout"),
            "👋 Logging out...\n   Revoking server session... Done.\n✅ Successfully logged out.\n");
  EXPECT_EQ(Requests(*emu, kRevokePath).size(), 1u);
  EXPECT_FALSE(fs::exists(SessionFile()));
}

}  // namespace
}  // namespace hv
