// Service replies into the records. Whatever parses must write back to JSON
// that parses to the same record.
#include "api/records.h"
#include "fuzz_check.h"

#ifndef HV_RECORD
#error HV_RECORD selects the record
#endif

namespace hv::api {
// Equality for the records that have none of their own.
[[maybe_unused]] bool operator==(const AccountStorage& a, const AccountStorage& b) {
  return a.Size == b.Size && a.Available == b.Available && a.Used == b.Used;
}
[[maybe_unused]] bool operator==(const ListResponse& a, const ListResponse& b) { return a.Files == b.Files; }
}  // namespace hv::api

namespace {
using namespace hv::api;

template <class T>
void RoundTrip(const T& first, auto parse) {
  auto again = parse(ToJson(first));
  HV_FUZZ_CHECK(again.has_value());
  HV_FUZZ_CHECK(*again == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
#if HV_RECORD == 1
  if (auto r = ParseFileItem(text)) RoundTrip(*r, ParseFileItem);
#elif HV_RECORD == 2
  if (auto r = ParseListResponse(text)) RoundTrip(*r, ParseListResponse);
#elif HV_RECORD == 3
  if (auto r = ParseRootFolders(text)) {
    std::string json = "[";
    for (std::size_t i = 0; i < r->size(); ++i) json += (i ? "," : "") + ToJson((*r)[i]);
    json += "]";
    auto again = ParseRootFolders(json);
    HV_FUZZ_CHECK(again && *again == *r);
  }
#elif HV_RECORD == 4
  if (auto r = ParseAccountStorage(text)) RoundTrip(*r, ParseAccountStorage);
#elif HV_RECORD == 5
  if (auto r = ParseFileLock(text)) RoundTrip(*r, ParseFileLock);
#endif
  return 0;
}
