#pragma once
// Styled text blocks: colours, bold, padding, margin, border, width, height and
// alignment, rendered with ANSI SGR sequences; joining and placing blocks.
//
// Rendering a text with a style:
//  1. with a width w set, the text is word-wrapped at w minus the horizontal
//     padding;
//  2. padding is added inside the background;
//  3. with a height h set, blank lines are added at the bottom up to h lines
//     (a taller block keeps its height);
//  4. with a width set, or more than one line, every line is filled with
//     spaces to the block's width following the alignment (an odd spare column
//     goes to the right when centred); the filler carries the background;
//  5. the border goes around the block (width and height do not count it);
//  6. margins are added outside the border, unstyled.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::term {

// How many colours the output understands. Chosen once from the environment:
// no colour (and no bold) when standard output is not a terminal, when NO_COLOR
// is set or TERM is "dumb"; true colour when COLORTERM is "truecolor" or "24bit",
// in Windows Terminal (WT_SESSION), or when TERM is unset (the Windows console,
// which takes 24-bit colours once virtual-terminal mode is on); 256 colours when
// TERM mentions "256color"; 16 colours otherwise. 24-bit colours are reduced to
// the nearest entry of the xterm 256-colour cube/grey ramp, or to the 16 ANSI
// colours by hue and brightness.
enum class ColorProfile : std::uint8_t { NoColor, Ansi16, Ansi256, TrueColor };

struct ColorEnvironment {
  bool terminal = false;  // standard output is a terminal
  bool noColor = false;   // NO_COLOR set and not empty
  bool windowsTerminal = false;
  std::string_view term = {};       // TERM ("" when unset)
  std::string_view colorTerm = {};  // COLORTERM
};
ColorProfile ChooseColorProfile(const ColorEnvironment& env);
ColorProfile DetectColorProfile();  // from this process's environment
// The profile used by Render: detected on first use unless set.
ColorProfile CurrentColorProfile();
void SetColorProfile(ColorProfile profile);  // tests pin a profile

struct Color {
  std::uint8_t r = 0, g = 0, b = 0;
  // "#RRGGBB" (or "RRGGBB"); a malformed text gives black.
  static Color Hex(std::string_view hex);
  bool operator==(const Color&) const = default;
};

// SGR parameters selecting a colour in a profile ("38;2;95;135;215",
// "38;5;68", "94"); empty for NoColor.
std::string ColorSgr(Color c, bool background, ColorProfile profile);

enum class Align : std::uint8_t { Left, Center, Right };
enum class VAlign : std::uint8_t { Top, Middle, Bottom };

struct BorderSet {
  std::string top, bottom, left, right;
  std::string topLeft, topRight, bottomLeft, bottomRight;
};
const BorderSet& RoundedBorder();  // ─ ─ │ │ ╭ ╮ ╰ ╯
const BorderSet& DoubleBorder();   // ═ ═ ║ ║ ╔ ╗ ╚ ╝
const BorderSet& NormalBorder();   // ─ ─ │ │ ┌ ┐ └ ┘

struct Sides {
  int top = 0, right = 0, bottom = 0, left = 0;
};

// A style is a value; every setter returns a changed copy, so named styles can
// be shared and adjusted per use: `titleStyle.Width(30).Render("x")`.
class Style {
 public:
  [[nodiscard]] Style Foreground(Color c) const;
  [[nodiscard]] Style Background(Color c) const;
  [[nodiscard]] Style Bold(bool on = true) const;
  [[nodiscard]] Style Reverse(bool on = true) const;
  [[nodiscard]] Style Padding(int vertical, int horizontal) const;
  [[nodiscard]] Style Padding(int top, int right, int bottom, int left) const;
  [[nodiscard]] Style Margin(int vertical, int horizontal) const;
  [[nodiscard]] Style Margin(int top, int right, int bottom, int left) const;
  [[nodiscard]] Style Border(const BorderSet& set) const;
  [[nodiscard]] Style BorderForeground(Color c) const;
  [[nodiscard]] Style Width(int w) const;    // 0: none
  [[nodiscard]] Style Height(int h) const;   // 0: none
  [[nodiscard]] Style Align(term::Align a) const;
  [[nodiscard]] Style UnsetWidth() const { return Width(0); }

  std::optional<Color> foreground() const { return fg_; }
  std::optional<Color> background() const { return bg_; }
  bool bold() const { return bold_; }
  const Sides& padding() const { return padding_; }
  const Sides& margin() const { return margin_; }
  const std::optional<BorderSet>& border() const { return border_; }
  std::optional<Color> borderForeground() const { return borderFg_; }
  int width() const { return width_; }
  int height() const { return height_; }
  term::Align align() const { return align_; }

  // Renders with the current colour profile.
  std::string Render(std::string_view text) const;
  std::string Render(std::string_view text, ColorProfile profile) const;

 private:
  std::optional<Color> fg_, bg_, borderFg_;
  bool bold_ = false;
  bool reverse_ = false;
  Sides padding_, margin_;
  std::optional<BorderSet> border_;
  int width_ = 0;
  int height_ = 0;
  term::Align align_ = term::Align::Left;
};

// Side by side: every block is filled with blank lines to the tallest (placed
// by pos) and every line with spaces to its block's width.
std::string JoinHorizontal(VAlign pos, const std::vector<std::string>& blocks);
std::string JoinHorizontal(VAlign pos, std::initializer_list<std::string_view> blocks);

// One above the other: every line is filled with spaces to the widest block's
// width: on the right (Left), on the left (Right), or on both sides (Center,
// where an odd spare column goes to the left).
std::string JoinVertical(term::Align pos, const std::vector<std::string>& blocks);
std::string JoinVertical(term::Align pos, std::initializer_list<std::string_view> blocks);

// Places text in a width x height area filled with spaces: centred spare room
// goes odd-column-right and odd-line-below. A text larger than the area keeps
// its size in that direction.
std::string Place(int width, int height, term::Align h, VAlign v, std::string_view text);
std::string PlaceHorizontal(int width, term::Align h, std::string_view text);
std::string PlaceVertical(int height, VAlign v, std::string_view text);

}  // namespace hv::term
