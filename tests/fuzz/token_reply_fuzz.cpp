// Token replies, JSON or form-encoded (the first byte picks the content type).
#include <chrono>

#include "auth/oauth.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const char* type = (data[0] & 1) ? "application/x-www-form-urlencoded" : "application/json; charset=utf-8";
  const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56);
  auto token = hv::auth::ParseTokenReply(FuzzText(data + 1, size - 1), type, now);
  if (token) {
    HV_FUZZ_CHECK(!token->AccessToken.empty());
    HV_FUZZ_CHECK(token->ExpiresIn >= 0);
  }
  return 0;
}
