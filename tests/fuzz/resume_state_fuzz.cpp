// Resume-state files as another program (or an older version) may have left
// them. What parses must be written back to the same state.
#include "api/upload_state.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto state = hv::api::ParseResumeState(FuzzText(data, size));
  if (!state || state->uploadId.empty()) return 0;
  auto again = hv::api::ParseResumeState(hv::api::FormatResumeState(*state));
  HV_FUZZ_CHECK(again.has_value());
  HV_FUZZ_CHECK(again->uploadId == state->uploadId);
  HV_FUZZ_CHECK(again->folderId == state->folderId);
  HV_FUZZ_CHECK(again->remoteName == state->remoteName);
  HV_FUZZ_CHECK(again->sourceSize == state->sourceSize);
  HV_FUZZ_CHECK(again->sourceModified == state->sourceModified);
  return 0;
}
