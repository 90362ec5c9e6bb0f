#pragma once
// Puts frames on the screen: only the lines that changed since the last frame
// are written, inside a synchronised-output bracket, so nothing flickers.
#include <string>
#include <string_view>
#include <vector>

namespace hv::term {

class Renderer {
 public:
  // Sets the screen size; the next frame repaints everything.
  void Resize(int width, int height);
  // The next frame repaints everything (after the screen was cleared).
  void Invalidate();

  // Bytes that turn the screen into `view`: its last `height` lines, each cut
  // at `width` cells. Empty when nothing changed. A single trailing line feed
  // does not make an extra line.
  std::string Frame(std::string_view view);

  // Number of lines of the last frame.
  int LinesShown() const { return static_cast<int>(shown_.size()); }

 private:
  int width_ = 80;
  int height_ = 24;
  bool full_ = true;
  std::vector<std::string> shown_;
};

// Control sequences used by the program loop.
namespace seq {
inline constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
inline constexpr std::string_view kAltScreenOff = "\x1b[?1049l";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kMouseCellMotionOn = "\x1b[?1002h\x1b[?1006h";
inline constexpr std::string_view kMouseOff = "\x1b[?1002l\x1b[?1006l";
inline constexpr std::string_view kAutoWrapOff = "\x1b[?7l";
inline constexpr std::string_view kAutoWrapOn = "\x1b[?7h";
inline constexpr std::string_view kClearScreen = "\x1b[2J\x1b[H";
inline constexpr std::string_view kResetStyle = "\x1b[0m";
inline constexpr std::string_view kSyncBegin = "\x1b[?2026h";
inline constexpr std::string_view kSyncEnd = "\x1b[?2026l";
}  // namespace seq

}  // namespace hv::term
