// Slash-path cleaning: idempotent, never climbs above the top of an absolute
// path, and splits into a parent and a name that clean back to the path.
#include "api/paths.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  const std::string clean = hv::api::CleanPath(text);
  HV_FUZZ_CHECK(!clean.empty());
  HV_FUZZ_CHECK(hv::api::CleanPath(clean) == clean);
  HV_FUZZ_CHECK(clean.find("//") == std::string::npos);
  const std::string remote = hv::api::NormalizeRemotePath(text);
  HV_FUZZ_CHECK(remote.front() == '/');
  // "../x" stays "/../x" here on purpose (resolution walks it from the top);
  // cleaned once more it never climbs above the top.
  const std::string top = hv::api::CleanPath(remote);
  HV_FUZZ_CHECK(top.find("/../") == std::string::npos && !top.ends_with("/.."));
  HV_FUZZ_CHECK(remote.find('\\') == std::string::npos);
  if (remote != "/") {
    const std::string parent = hv::api::ParentPath(remote);
    const std::string name = hv::api::BaseName(remote);
    HV_FUZZ_CHECK(!name.empty() && name.find('/') == std::string::npos);
    HV_FUZZ_CHECK(hv::api::CleanPath(parent + "/" + name) == top);
  }
  (void)hv::api::EqualFold(text, clean);
  return 0;
}
