// .env files: every pair has a usable variable name.
#include "cli/dotenv.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  for (const auto& [key, value] : hv::cli::ParseDotEnv(FuzzText(data, size))) {
    HV_FUZZ_CHECK(!key.empty());
    HV_FUZZ_CHECK(key.find('=') == std::string::npos);
    HV_FUZZ_CHECK(key.find('\n') == std::string::npos);
    HV_FUZZ_CHECK(key.find('\0') == std::string::npos);
  }
  return 0;
}
