// The identity server's user-info reply, and the API base URL made from it.
#include "auth/login_internal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto info = hv::auth::ParseUserInfo(FuzzText(data, size));
  if (info) {
    const std::string api = hv::auth::NormalizeApiURL(info->WebUrlApi, "http://127.0.0.1:1");
    HV_FUZZ_CHECK(api.ends_with("/v4.3"));
  }
  return 0;
}
