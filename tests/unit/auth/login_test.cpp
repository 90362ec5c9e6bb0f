/*
 * Covers the browser login's local parts. HandleCallback turns a callback query into a page and
 * hands a single result to the waiting side through LoginHandOver. The tests also check the PKCE
 * pair and the API URL normalising. The loopback server that takes the redirect is checked over
 * real HTTP and through the kernel's socket tables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "auth/crypto.h"
#include "auth/login_internal.h"
#include "net/http.h"
#include "net/loopback_server.h"

namespace hv::auth {
namespace {

// Builds a request for /callback with the query pairs in the given order.
net::LoopbackRequest Callback(std::vector<std::pair<std::string, std::string>> query) {
  return {"/callback", std::move(query)};
}

TEST(Login, PkcePairIsS256OfVerifier) {
  auto a = generatePKCE();
  auto b = generatePKCE();
  ASSERT_TRUE(a && b);
  // Both are 43 characters, and the challenge is the unpadded base64url SHA-256 of the verifier
  // text.
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge.size(), 43u);
  EXPECT_EQ(a->challenge, crypto::Base64Url(crypto::Sha256(a->verifier)));
  EXPECT_NE(a->verifier, b->verifier);
}

// State is checked first, then an error parameter, then the code. An empty error is ignored, while
// an empty code counts as none.
TEST(Login, CallbackRepliesAndResultsFollowTheTableInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    bool successPage;
    std::string result;  // code, or "error: <text>"
  } cases[] = {
      {{{"state", "S"}, {"code", "C"}}, true, "C"},
      // A wrong state fails even with a code, and the code is not handed on.
      {{{"state", "other"}, {"code", "C"}}, false, "error: invalid state in callback"},
      {{{"code", "C"}}, false, "error: invalid state in callback"},
      {{{"state", "S"}, {"error", "access_denied"}, {"code", "C"}}, false, "error: server denied: access_denied"},
      {{{"state", "S"}}, false, "error: no code in callback"},
      {{{"state", "S"}, {"code", ""}, {"error", ""}}, false, "error: no code in callback"},
  };
  // Every case answers 200, and only the success page has a body. Wait returns at once because the
  // result is already handed over.
  for (const auto& c : cases) {
    LoginHandOver handOver;
    const auto reply = HandleCallback(Callback(c.query), "S", handOver);
    EXPECT_EQ(reply.status, 200);
    if (c.successPage) {
      EXPECT_EQ(reply.body, "<h1>✅ Login successful!</h1>You can close this window now.");
      EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(reply.body, "");
    }
    auto r = handOver.Wait();
    EXPECT_EQ(r ? *r : "error: " + r.error().message(), c.result);
  }
}

TEST(Login, FirstResultWinsAndLaterOnesDoNotBlock) {
  LoginHandOver handOver;
  HandleCallback(Callback({{"state", "S"}, {"code", "first"}}), "S", handOver);
  for (int i = 0; i < 3; ++i) {
    // Repeat callbacks still get a reply and must not wait on the handover, which already holds
    // the first code.
    const auto reply = HandleCallback(Callback({{"state", "S"}, {"code", "again"}}), "S", handOver);
    EXPECT_EQ(reply.status, 200);
  }
  EXPECT_EQ(handOver.Wait().value(), "first");
}

TEST(Login, ApiBaseUrlIsNormalised) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "https://id.test/api/v4.3"},
      {"https://api.test/v4.3/", "https://api.test/v4.3"},
      {"https://api.test/api", "https://api.test/api/v4.3"},
      {"https://api.test/api/", "https://api.test/api/v4.3"},
      {"https://api.test/v4.3", "https://api.test/v4.3"},
      {"https://api.test//", "https://api.test//v4.3"},
  };
  // One trailing slash is trimmed, then /v4.3 is added unless it is already last: /api/ gains it,
  // and // keeps one slash and becomes //v4.3. An empty URL gives the identity origin plus
  // /api/v4.3.
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeApiURL(in, "https://id.test"), out) << in;
}

TEST(LoopbackServer, ServesOnePathOnLoopbackAndStopsGracefully) {
  std::atomic<int> calls{0};
  net::LoopbackServer server;
  // Port 0 lets the system choose, and Port() then reports the real one.
  ASSERT_TRUE(server.Start(0, "/callback", [&](const net::LoopbackRequest& req) {
    ++calls;
    return net::LoopbackReply{200, "text/plain", "got " + req.Param("code")};
  }));
  ASSERT_GT(server.Port(), 0);

  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  auto get = [](const std::string& url) {
    net::Request req;
    req.url = url;
    req.timeout = std::chrono::seconds{5};
    return net::Perform(req);
  };
  // The query is percent-decoded and the first of repeated keys wins. Other paths get 404 without
  // reaching the handler, hence one call.
  auto ok = get(base + "/callback?code=a%20b&code=second");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "got a b");
  auto other = get(base + "/other?code=x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(calls, 1);

  // A port already taken on loopback makes a second listener fail at once.
  net::LoopbackServer second;
  auto busy = second.Start(server.Port(), "/callback", [](const net::LoopbackRequest&) {
    return net::LoopbackReply{};
  });
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find(std::to_string(server.Port())), std::string::npos);

  server.Stop();
  EXPECT_FALSE(get(base + "/callback"));
}

// Listening sockets of this process's port as the kernel lists them: every
// local address must be a loopback one.
std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> out;
  char portHex[8];
  // The tables write ports as four uppercase hex digits, so 8080 is 1F90.
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.find(':');
      // State 0A is listening; the address part before ':' is kept.
      if (state == "0A" && local.substr(colon + 1) == portHex) out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

TEST(LoopbackServer, ListensOnLoopbackInterfacesOnly) {
  net::LoopbackServer server;
  ASSERT_TRUE(server.Start(0, "/callback", [](const net::LoopbackRequest&) { return net::LoopbackReply{}; }));
  const auto addresses = ListeningAddresses(server.Port());
  if (addresses.empty()) GTEST_SKIP() << "no /proc/net/tcp on this system";
  for (const auto& a : addresses) {
    // These are the IPv4 and IPv6 loopback addresses as these tables write them.
    EXPECT_TRUE(a == "0100007F" || a == "00000000000000000000000001000000") << a;
  }
}

}  // namespace
}  // namespace hv::auth
