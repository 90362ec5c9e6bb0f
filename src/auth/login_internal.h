#pragma once
// Pieces of the browser login that tests drive directly.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/loopback_server.h"

namespace hv::auth {

struct Pkce {
  std::string verifier;   // 43 characters
  std::string challenge;  // base64url(SHA-256(verifier))
};
Result<Pkce> generatePKCE();

struct UserInfoResponse {
  std::string Sub;
  std::string WebUrlApi;
  std::string WebUrlWeb;
};
// Decodes a 200 user-info reply body.
Result<UserInfoResponse> ParseUserInfo(std::string_view body);
Result<UserInfoResponse> fetchUserInfo(const std::string& origin, const std::string& accessToken);

// API base URL from the user-info reply's "web_url_api" (or the identity
// origin when that is empty), always ending in "/v4.3".
std::string NormalizeApiURL(const std::string& webUrlApi, const std::string& origin);

// Hands the first code or error to the waiting flow; later ones are dropped
// without blocking.
class LoginHandOver {
 public:
  void Offer(Result<std::string> result);
  Result<std::string> Wait();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<std::string>> result_;
};

// Answers one request on the callback path and offers its outcome.
net::LoopbackReply HandleCallback(const net::LoopbackRequest& request, const std::string& expectedState,
                                  LoginHandOver& handOver);

inline constexpr const char* kSuccessPage = "<h1>✅ Login successful!</h1>You can close this window now.";

}  // namespace hv::auth
