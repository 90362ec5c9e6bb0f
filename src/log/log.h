#pragma once
// The process logger: one per process, shared by every thread. Until Init opens
// the daily file (and for the whole run under --no-log) records are discarded,
// so any code may log at any time.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace hv::log {

using Value = std::variant<std::string, std::int64_t, std::vector<std::string>, Error>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, Error e) : key(std::move(k)), value(std::move(e)) {}
};

using Attrs = std::vector<Attr>;

enum class Level { Info, Warn, Error };

// Opens the daily log file (no-op when noLog). Failures print one warning on
// standard error and leave the logger discarding.
void Init(bool noLog);

void Info(std::string_view msg, Attrs attrs = {});
void Warn(std::string_view msg, Attrs attrs = {});
void Error(std::string_view msg, Attrs attrs = {});

// Tests: send records to a stream (nullptr: back to discarding).
void SetOutputForTest(std::ostream* out);

// The folder of the daily files: the per-user local state folder (LOCALAPPDATA
// first), then hvcli/Logs.
std::filesystem::path LogDir();

// One record as written to the file, line feed included.
std::string FormatRecord(std::chrono::system_clock::time_point when, Level level,
                         std::string_view msg, const Attrs& attrs);

// A key or value as it appears in a record: bare when it is safe, otherwise
// quoted with backslash escapes.
std::string QuoteIfNeeded(std::string_view text);

}  // namespace hv::log
