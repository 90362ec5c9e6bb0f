#include "term/renderer.h"

#include <algorithm>

#include "term/text.h"

namespace hv::term {

void Renderer::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  full_ = true;
}

void Renderer::Invalidate() { full_ = true; }

std::string Renderer::Frame(std::string_view view) {
  std::vector<std::string> lines = SplitLines(view);
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  if (lines.size() > static_cast<std::size_t>(height_)) {
    lines.erase(lines.begin(), lines.end() - height_);
  }
  for (auto& l : lines) {
    if (LineWidth(l) > width_) l = TruncateLine(l, width_);
  }

  std::string out;
  if (full_) {
    // After a resize the terminal may have reflowed what was there.
    out += "\x1b[2J";
    shown_.clear();
  }
  const std::size_t rows = std::max(lines.size(), shown_.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const bool had = i < shown_.size();
    if (i < lines.size()) {
      if (had && shown_[i] == lines[i]) continue;
      // The row is erased before it is written: terminals disagree on the
      // width of some characters (an emoji with its presentation selector is
      // one column in some, two in others), so a row may end short of where
      // it is counted to end, and nothing of the old row may stay there.
      out += "\x1b[" + std::to_string(i + 1) + ";1H\x1b[2K";
      out += lines[i];
      out += seq::kResetStyle;
    } else {
      out += "\x1b[" + std::to_string(i + 1) + ";1H\x1b[2K";
    }
  }
  const bool changed = full_ || !out.empty();
  full_ = false;
  shown_ = std::move(lines);
  if (!changed) return {};
  return std::string(seq::kSyncBegin) + out + std::string(seq::kSyncEnd);
}

}  // namespace hv::term
