// The session file: decrypted with a fixed key, then read as JSON. The first
// byte chooses whether the rest is sealed first (reaching the JSON reader) or
// taken as the file itself (reaching the decryption).
#include "auth/session_internal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string key(32, 'k');
  const std::string_view rest = FuzzText(data + 1, size - 1);
  std::string file;
  if (data[0] & 1) {
    auto sealed = hv::auth::encrypt(rest, key);
    HV_FUZZ_CHECK(sealed.has_value());
    file = *sealed;
  } else {
    file = std::string(rest);
  }
  auto plain = hv::auth::decrypt(file, key);
  if (data[0] & 1) HV_FUZZ_CHECK(plain && *plain == rest);
  if (!plain) return 0;
  auto session = hv::auth::SessionFromJson(*plain);
  if (session) {
    auto again = hv::auth::SessionFromJson(hv::auth::SessionToJson(*session));
    HV_FUZZ_CHECK(again.has_value());
    HV_FUZZ_CHECK(again->Token.AccessToken == session->Token.AccessToken);
    HV_FUZZ_CHECK(again->ApiURL == session->ApiURL);
  }
  return 0;
}
