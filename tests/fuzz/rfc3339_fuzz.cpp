// RFC 3339 times from the service: a parsed time written back in UTC with
// milliseconds parses to the same instant (to the millisecond).
#include <chrono>

#include "api/timefmt.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto t = hv::api::ParseRfc3339(FuzzText(data, size));
  if (!t) return 0;
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(t->instant);
  const auto y = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(millis)).year();
  if (y < std::chrono::year(1) || y > std::chrono::year(9999)) return 0;  // not writable in four digits
  auto again = hv::api::ParseRfc3339(hv::api::FormatUtcMillis(millis));
  HV_FUZZ_CHECK(again.has_value());
  HV_FUZZ_CHECK(again->instant == millis);
  HV_FUZZ_CHECK(again->offsetSeconds == 0);
  return 0;
}
