// The upload start reply (identifier), the probe's Range header and where an
// identifier sends the chunks.
#include "api/upload_state.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  const std::string id = hv::api::ParseUploadId(text);
  if (!id.empty()) {
    HV_FUZZ_CHECK(id.front() != ' ' && id.back() != ' ');
    const std::string url = hv::api::UploadUrl("http://127.0.0.1:1/api/v4.3", id);
    HV_FUZZ_CHECK(!url.empty());
    (void)hv::api::SameOrigin(url, "http://127.0.0.1:1/api/v4.3");
  }
  if (auto offset = hv::api::ResumeOffsetFromRange(text)) HV_FUZZ_CHECK(*offset >= 1);
  return 0;
}
