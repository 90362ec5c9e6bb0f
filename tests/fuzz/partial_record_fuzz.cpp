// The record beside a partial download and the Content-Range of a ranged
// reply: what parses is written back to the same record, and a range is
// well ordered.
#include "api/download_state.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  if (auto record = hv::api::ParsePartialRecord(text)) {
    auto again = hv::api::ParsePartialRecord(hv::api::FormatPartialRecord(*record));
    HV_FUZZ_CHECK(again.has_value() && again->size == record->size);
  }
  if (auto range = hv::api::ParseContentRange(text)) {
    HV_FUZZ_CHECK(range->first >= 0 && range->first <= range->last && range->last < range->total);
  }
  return 0;
}
