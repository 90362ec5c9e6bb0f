#pragma once
// A scrollable view of a text: shows `height` lines of it, each cut at `width`
// cells, from a vertical offset.
#include <string>
#include <string_view>
#include <vector>

#include "term/keys.h"
#include "term/style.h"

namespace hv::term {

class Viewport {
 public:
  Viewport() = default;
  Viewport(int width, int height) : width(width), height(height) {}

  int width = 0;
  int height = 0;
  int mouseWheelDelta = 3;
  bool mouseWheelEnabled = true;

  // The content is treated as plain text: tabs are expanded and control
  // characters (ESC included) are shown as U+FFFD, so a file cannot drive the
  // terminal. The offset is kept within range.
  void SetContent(std::string_view text);
  int TotalLines() const { return static_cast<int>(lines_.size()); }

  int YOffset() const { return yOffset_; }
  void SetYOffset(int n);  // clamped to 0..max
  void GotoTop() { SetYOffset(0); }
  void GotoBottom();
  bool AtTop() const { return yOffset_ <= 0; }
  bool AtBottom() const;
  // How far down the view is, 0..1 (1 when the text fits).
  double ScrollPercent() const;

  void LineUp(int n = 1) { SetYOffset(yOffset_ - n); }
  void LineDown(int n = 1) { SetYOffset(yOffset_ + n); }
  void ViewUp() { LineUp(height); }
  void ViewDown() { LineDown(height); }
  void HalfViewUp() { LineUp(height / 2); }
  void HalfViewDown() { LineDown(height / 2); }

  // "up"/"k", "down"/"j": one line; "pgup"/"b", "pgdown"/" "/"f": a page;
  // "u"/"ctrl+u", "d"/"ctrl+d": half a page. Returns true when the key is one
  // of these.
  bool Update(const KeyMsg& key);
  // The wheel scrolls by mouseWheelDelta lines.
  bool Update(const MouseMsg& mouse);

  // Exactly height lines of exactly width cells (when both are set).
  std::string View() const;

 private:
  int MaxYOffset() const;

  std::vector<std::string> lines_;
  int yOffset_ = 0;
};

}  // namespace hv::term
