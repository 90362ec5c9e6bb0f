/*
 * Throttled transfer progress. Advance adds bytes and calls Draw when the data ends or more than
 * 200 ms have passed since the last report. Draw hands the counts to the callback if there is one,
 * otherwise it prints the line built by ProgressLine.
 */
#include "api/progress.h"

#include <cstdio>

#include "util/console.h"
#include "util/utils.h"

namespace hv::api {

ProgressReader::ProgressReader(std::int64_t total, std::int64_t current, ProgressCallback callback)
    : total_(total),
      current_(current),
      lastUpdate_(std::chrono::steady_clock::now()),
      callback_(std::move(callback)) {}

void ProgressReader::Advance(std::int64_t n, bool atEnd) {
  current_ += n;
  const auto now = std::chrono::steady_clock::now();
  if (atEnd || now - lastUpdate_ > std::chrono::milliseconds(200)) {
    Draw();
    lastUpdate_ = now;
  }
}

void ProgressReader::Draw() {
  if (callback_) {
    callback_(current_, total_);
    return;
  }
  // Without a callback, an unknown or zero total prints nothing.
  if (total_ < 1) return;
  console::Out() << ProgressLine(current_, total_) << std::flush;
}

std::string ProgressLine(std::int64_t current, std::int64_t total) {
  double fraction = total > 0 ? static_cast<double>(current) / static_cast<double>(total) : 0.0;
  // Clamped so that a count past the total, or a negative one, cannot stretch the bar beyond its
  // width.
  if (fraction > 1) fraction = 1;
  if (fraction < 0) fraction = 0;
  // The bar is 50 cells wide. At 0.3 of the total it has 15 "=", one ">" and 34 spaces; when full
  // it has 50 "=" and no arrow.
  const int filled = static_cast<int>(50 * fraction);
  std::string bar(static_cast<std::size_t>(filled), '=');
  if (filled < 50) {
    bar += '>';
    bar.append(static_cast<std::size_t>(49 - filled), ' ');
  }
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.1f", 100 * fraction);
  return "\r\u2B07\uFE0F  [" + bar + "] " + percent + "% (" + util::HumanizeBytes(current) + " / " +
         util::HumanizeBytes(total) + ")   ";
}

}  // namespace hv::api
