#pragma once
// Property checks inside fuzz targets: a broken property stops the run like a
// crash, so libFuzzer keeps the input that shows it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define HV_FUZZ_CHECK(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

inline std::string_view FuzzText(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
