/*
 * Keeps a list of sanitized lines and a vertical offset. Every scroll, key and wheel action ends
 * in SetYOffset, which clamps the offset to 0..MaxYOffset. View then takes height lines from that
 * offset and fits each one to width cells.
 */
#include "term/viewport.h"

#include <algorithm>

#include "term/text.h"

namespace hv::term {

void Viewport::SetContent(std::string_view text) {
  lines_ = SplitLines(SanitizeText(text));
  // New content may be shorter than the old, so the current offset is clamped again.
  SetYOffset(yOffset_);
}

// Example: 10 lines at height 4 give 6, and 3 lines at height 4 give 0.
int Viewport::MaxYOffset() const { return std::max(0, TotalLines() - std::max(height, 0)); }

void Viewport::SetYOffset(int n) { yOffset_ = std::clamp(n, 0, MaxYOffset()); }

void Viewport::GotoBottom() { SetYOffset(MaxYOffset()); }

bool Viewport::AtBottom() const { return yOffset_ >= MaxYOffset(); }

double Viewport::ScrollPercent() const {
  const int max = MaxYOffset();
  // Nothing to scroll: report the view as fully down, and avoid dividing by zero.
  if (max == 0) return 1.0;
  return std::clamp(static_cast<double>(yOffset_) / max, 0.0, 1.0);
}

bool Viewport::Update(const KeyMsg& key) {
  const std::string& k = key.key;
  if (k == "up" || k == "k") {
    LineUp();
  } else if (k == "down" || k == "j") {
    LineDown();
  } else if (k == "pgup" || k == "b") {
    ViewUp();
  } else if (k == "pgdown" || k == " " || k == "f") {
    ViewDown();
  } else if (k == "u" || k == "ctrl+u") {
    HalfViewUp();
  } else if (k == "d" || k == "ctrl+d") {
    HalfViewDown();
  } else {
    return false;
  }
  return true;
}

bool Viewport::Update(const MouseMsg& mouse) {
  if (!mouseWheelEnabled || mouse.action != MouseAction::Press) return false;
  if (mouse.button == MouseButton::WheelUp) {
    LineUp(mouseWheelDelta);
  } else if (mouse.button == MouseButton::WheelDown) {
    LineDown(mouseWheelDelta);
  } else {
    return false;
  }
  return true;
}

std::string Viewport::View() const {
  std::vector<std::string> shown;
  const int first = std::min(yOffset_, TotalLines());
  const int last = height > 0 ? std::min(TotalLines(), first + height) : TotalLines();
  for (int i = first; i < last; ++i) shown.push_back(lines_[static_cast<std::size_t>(i)]);
  // Pads a short text with empty lines so exactly height lines come out.
  if (height > 0) shown.resize(static_cast<std::size_t>(height));
  if (width > 0) {
    for (auto& l : shown) {
      if (LineWidth(l) > width) l = TruncateLine(l, width);
      l.append(static_cast<std::size_t>(width - LineWidth(l)), ' ');
    }
  }
  return JoinLines(shown);
}

}  // namespace hv::term
