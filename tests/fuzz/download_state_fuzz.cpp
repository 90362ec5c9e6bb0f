// libFuzzer entry for the partial-download record and the Content-Range parser:
// both read bytes that come from disk or from the network. Pure code, so it
// builds with clang alone, outside the CMake tree:
//   clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -Isrc \
//     tests/fuzz/download_state_fuzz.cpp src/api/download_state.cpp -o download_state_fuzz
//   ./download_state_fuzz -max_total_time=60 corpus/
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/download_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto record = hv::api::ParsePartialRecord(text)) {
    // What parses must survive a round trip unchanged.
    if (hv::api::ParsePartialRecord(hv::api::FormatPartialRecord(*record)) != record) __builtin_trap();
  }
  if (const auto range = hv::api::ParseContentRange(text)) {
    if (range->first > range->last || range->last >= range->total) __builtin_trap();
  }
  return 0;
}
