// Log values come from remote names, paths and error texts: a value must stay
// one token of one record (no raw line break or control character).
#include "fuzz_check.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  const std::string q = hv::log::QuoteIfNeeded(text);
  for (unsigned char c : q) HV_FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  if (q != text) {
    HV_FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  } else {
    HV_FUZZ_CHECK(q.find(' ') == std::string::npos && q.find('=') == std::string::npos);
    HV_FUZZ_CHECK(q.find('"') == std::string::npos);
  }
  return 0;
}
