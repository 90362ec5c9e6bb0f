#pragma once
// Progress of a transfer: either a callback (the file manager) or the console
// progress line (command-line use). Uploads and downloads share it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace hv::api {

// (bytes done, bytes total); total is -1 when unknown.
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total)>;

// Counts the bytes of a transfer as they pass and reports them, at most once per
// 200 ms plus whenever the caller asks (the end of a chunk, of the data).
class ProgressReader {
 public:
  ProgressReader(std::int64_t total, std::int64_t current, ProgressCallback callback);

  // n more bytes passed; atEnd marks the end of the data or a failed read,
  // which always reports.
  void Advance(std::int64_t n, bool atEnd = false);
  // Reports once, unthrottled.
  void Draw();

  void SetCurrent(std::int64_t current) { current_ = current; }
  std::int64_t Current() const { return current_; }
  std::int64_t Total() const { return total_; }

 private:
  std::int64_t total_;
  std::int64_t current_;
  std::chrono::steady_clock::time_point lastUpdate_;
  ProgressCallback callback_;
};

// The console progress line for current of total: starts with "\r", no line end.
std::string ProgressLine(std::int64_t current, std::int64_t total);

}  // namespace hv::api
