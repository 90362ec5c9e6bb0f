// --exclude/--include patterns against any path: the input is split at the
// first NUL into pattern and path. An anchored pattern never matches where the
// same pattern unanchored does not, and an unanchored match still holds one
// folder deeper.
#include <string>

#include "fuzz_check.h"
#include "ops/path_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  const auto cut = text.find('\0');
  std::string_view pattern = text.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  while (pattern.starts_with('/')) pattern.remove_prefix(1);
  for (const bool folder : {false, true}) {
    const bool loose = hv::ops::PatternMatches(pattern, path, folder);
    if (hv::ops::PatternMatches("/" + std::string(pattern), path, folder)) HV_FUZZ_CHECK(loose);
    if (loose && !path.empty()) HV_FUZZ_CHECK(hv::ops::PatternMatches(pattern, "z/" + std::string(path), folder));
  }
  return 0;
}
