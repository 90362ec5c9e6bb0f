// Glob patterns typed by the user against any name: the input is split at the
// first NUL into pattern and name.
#include "fuzz_check.h"
#include "tui/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  const auto cut = text.find('\0');
  const std::string_view pattern = text.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  const bool valid = hv::tui::GlobValid(pattern);
  const bool match = hv::tui::GlobMatch(pattern, name);
  if (!valid) HV_FUZZ_CHECK(!match);
  if (valid) HV_FUZZ_CHECK(hv::tui::GlobMatch(pattern, pattern) || pattern.find_first_of("*?[") != std::string_view::npos);
  return 0;
}
