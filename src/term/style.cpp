/*
 * Turns colours and box styles into terminal text. The colour profile is chosen from the
 * environment (TERM, COLORTERM, NO_COLOR, WT_SESSION and whether stdout is a terminal) on first
 * use and kept in an atomic unless it is set explicitly; ColorSgr maps an RGB colour to true
 * colour, the nearest 256-colour entry or one of 16 ANSI colours picked by hue. Style works as a
 * builder whose setters return changed copies, and Render wraps, aligns, pads, paints, frames and
 * adds margins, in that order. The join and place functions lay out finished blocks side by side,
 * stacked or within an area, padding lines with spaces to equal width.
 */
#include "term/style.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/terminal.h"
#include "term/text.h"

namespace hv::term {

// ---- colour profile ----

ColorProfile ChooseColorProfile(const ColorEnvironment& env) {
  // These checks come first, so they win over a COLORTERM that asks for true colour.
  if (!env.terminal || env.noColor || env.term == "dumb") return ColorProfile::NoColor;
  // An empty TERM is taken as true colour, in the same way as COLORTERM "truecolor" or "24bit" or
  // a Windows Terminal session.
  if (env.colorTerm == "truecolor" || env.colorTerm == "24bit" || env.windowsTerminal || env.term.empty()) {
    return ColorProfile::TrueColor;
  }
  // Any TERM containing "256color", such as "xterm-256color", gets the 256 table; every other name
  // falls to 16 colours.
  if (env.term.find("256color") != std::string_view::npos) return ColorProfile::Ansi256;
  return ColorProfile::Ansi16;
}

ColorProfile DetectColorProfile() {
  const std::string term = platform::GetEnv("TERM").value_or("");
  const std::string colorTerm = platform::GetEnv("COLORTERM").value_or("");
  ColorEnvironment env;
  env.terminal = platform::StdoutIsTerminal();
  // NO_COLOR counts only with a non-empty value, while WT_SESSION only has to exist.
  env.noColor = !platform::GetEnv("NO_COLOR").value_or("").empty();
  env.windowsTerminal = platform::GetEnv("WT_SESSION").has_value();
  env.term = term;
  env.colorTerm = colorTerm;
  return ChooseColorProfile(env);
}

namespace {
// -1: not yet detected.
std::atomic<int> g_profile{-1};
}  // namespace

ColorProfile CurrentColorProfile() {
  int p = g_profile.load(std::memory_order_acquire);
  if (p < 0) {
    p = static_cast<int>(DetectColorProfile());
    int expected = -1;
    // Two threads may both detect; only the first store wins, and on failure expected holds the
    // stored value, so every caller gets the same profile.
    if (!g_profile.compare_exchange_strong(expected, p)) p = expected;
  }
  return static_cast<ColorProfile>(p);
}

// A store before the first CurrentColorProfile call means detection never runs; a later store
// replaces the detected value.
void SetColorProfile(ColorProfile profile) { g_profile.store(static_cast<int>(profile), std::memory_order_release); }

// Takes an optional '#' and then exactly six hex digits in either case; anything else gives a
// default-constructed Color. Example: "#ff8000" builds v = 0xff8000, so r = 255, g = 128, b = 0.
Color Color::Hex(std::string_view hex) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  if (hex.size() != 6) return {};
  unsigned v = 0;
  for (char ch : hex) {
    v <<= 4;
    if (ch >= '0' && ch <= '9') {
      v |= static_cast<unsigned>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      v |= static_cast<unsigned>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      v |= static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return {};
    }
  }
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

namespace {

int Sq(int v) { return v * v; }

// Nearest entry of the xterm 256-colour table among the 6x6x6 cube (16..231)
// and the grey ramp (232..255).
int To256(Color c) {
  // level picks the cube index: below 48 gives 0, below 115 gives 1, else (v - 35) / 40, so 128
  // gives 2 (level 135) and 255 gives 5.
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  const int ri = level(c.r), gi = level(c.g), bi = level(c.b);
  const int cubeDist = Sq(kLevels[ri] - c.r) + Sq(kLevels[gi] - c.g) + Sq(kLevels[bi] - c.b);
  const int avg = (c.r + c.g + c.b) / 3;
  // The grey ramp runs 8, 18, ..., 238, and the index is rounded from the channel average. Example
  // (128,128,128): the cube gives 135 per channel at distance 147, the ramp gives index 12, grey
  // 128 at distance 0, so entry 244 is chosen.
  const int gi2 = std::clamp((avg - 8 + 5) / 10, 0, 23);
  const int grey = 8 + 10 * gi2;
  const int greyDist = Sq(grey - c.r) + Sq(grey - c.g) + Sq(grey - c.b);
  if (greyDist < cubeDist) return 232 + gi2;
  // Cube entries sit at 16 + 36r + 6g + b.
  return 16 + 36 * ri + 6 * gi + bi;
}

// One of the 16 ANSI colours (0..15) by hue, saturation and brightness: a
// plain distance to the 16-colour table sends muted colours (such as a soft
// red) to grey, which loses what the colour was meant to say.
int To16(Color c) {
  const int mx = std::max({c.r, c.g, c.b});
  const int mn = std::min({c.r, c.g, c.b});
  const double value = mx / 255.0;
  const double sat = mx == 0 ? 0.0 : static_cast<double>(mx - mn) / mx;
  // Greyish or dark colours go to the grey scale by brightness alone; a saturated colour with
  // value below 0.2 ends as black.
  if (sat < 0.25 || value < 0.2) {
    if (value < 0.25) return 0;   // black
    if (value < 0.6) return 8;    // bright black (grey)
    if (value < 0.9) return 7;    // white (light grey)
    return 15;                    // bright white
  }
  double hue;
  // sat is at least 0.25 here, so mx > mn and d is never zero.
  const double d = mx - mn;
  if (mx == c.r) {
    hue = 60.0 * ((c.g - c.b) / d);
  } else if (mx == c.g) {
    hue = 60.0 * ((c.b - c.r) / d + 2.0);
  } else {
    hue = 60.0 * ((c.r - c.g) / d + 4.0);
  }
  if (hue < 0) hue += 360.0;
  // ANSI order: 1 red, 3 yellow, 2 green, 6 cyan, 4 blue, 5 magenta.
  static constexpr int kByHue[6] = {1, 3, 2, 6, 4, 5};
  // The +30 centres each 60-degree sector on its hue and the % 6 wraps the top back to red: hue
  // 350 gives 380 / 60 = 6, which wraps to 0 (red), and hue 100 gives sector 2 (green).
  const int sector = static_cast<int>((hue + 30.0) / 60.0) % 6;
  const int base = kByHue[sector];
  // Example: a soft red (200,100,100) has value 0.78, sat 0.5 and hue 0, so red 1 becomes bright
  // red 9.
  return value > 0.6 ? base + 8 : base;
}

}  // namespace

std::string ColorSgr(Color c, bool background, ColorProfile profile) {
  switch (profile) {
    case ColorProfile::NoColor:
      return {};
    case ColorProfile::TrueColor:
      return std::string(background ? "48;2;" : "38;2;") + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
             std::to_string(c.b);
    case ColorProfile::Ansi256:
      return std::string(background ? "48;5;" : "38;5;") + std::to_string(To256(c));
    case ColorProfile::Ansi16: {
      const int i = To16(c);
      // Indices 0..7 map to 30..37 and 8..15 to 90..97; a background adds 10, so index 9 gives 91,
      // or 101 as background.
      const int code = (i < 8 ? 30 + i : 90 + i - 8) + (background ? 10 : 0);
      return std::to_string(code);
    }
  }
  // Reached only by a profile value outside the listed cases.
  return {};
}

// ---- borders ----

const BorderSet& RoundedBorder() {
  static const BorderSet set{"─", "─", "│", "│", "╭", "╮", "╰", "╯"};
  return set;
}
const BorderSet& DoubleBorder() {
  static const BorderSet set{"═", "═", "║", "║", "╔", "╗", "╚", "╝"};
  return set;
}
const BorderSet& NormalBorder() {
  static const BorderSet set{"─", "─", "│", "│", "┌", "┐", "└", "┘"};
  return set;
}

// ---- style ----

Style Style::Foreground(Color c) const {
  // Every setter copies *this and changes one field, so one Style can be the base of several
  // others without being changed itself.
  Style s = *this;
  s.fg_ = c;
  return s;
}
Style Style::Background(Color c) const {
  Style s = *this;
  s.bg_ = c;
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::Reverse(bool on) const {
  Style s = *this;
  s.reverse_ = on;
  return s;
}
Style Style::Padding(int vertical, int horizontal) const { return Padding(vertical, horizontal, vertical, horizontal); }
Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  // Negative sizes become zero; the two-argument form uses vertical for top and bottom and
  // horizontal for right and left.
  s.padding_ = {std::max(0, top), std::max(0, right), std::max(0, bottom), std::max(0, left)};
  return s;
}
Style Style::Margin(int vertical, int horizontal) const { return Margin(vertical, horizontal, vertical, horizontal); }
Style Style::Margin(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.margin_ = {std::max(0, top), std::max(0, right), std::max(0, bottom), std::max(0, left)};
  return s;
}
Style Style::Border(const BorderSet& set) const {
  Style s = *this;
  s.border_ = set;
  return s;
}
Style Style::BorderForeground(Color c) const {
  Style s = *this;
  s.borderFg_ = c;
  return s;
}
Style Style::Width(int w) const {
  Style s = *this;
  s.width_ = std::max(0, w);
  return s;
}
Style Style::Height(int h) const {
  Style s = *this;
  s.height_ = std::max(0, h);
  return s;
}
Style Style::Align(term::Align a) const {
  Style s = *this;
  s.align_ = a;
  return s;
}

namespace {

std::string Sgr(std::optional<Color> fg, std::optional<Color> bg, bool bold, bool reverse, ColorProfile profile) {
  // Under NoColor, bold and reverse are dropped as well. Parameters are joined with ';', so bold
  // with a true-colour red foreground gives ESC[1;38;2;255;0;0m.
  if (profile == ColorProfile::NoColor) return {};
  std::string params;
  auto add = [&](const std::string& p) {
    if (p.empty()) return;
    if (!params.empty()) params += ';';
    params += p;
  };
  if (bold) add("1");
  if (reverse) add("7");
  if (fg) add(ColorSgr(*fg, false, profile));
  if (bg) add(ColorSgr(*bg, true, profile));
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

// Wraps a line in the style's sequence. Resets inside the line (from text that
// was styled before) would end our colours early, so the style is set again
// after each of them.
std::string Paint(std::string_view line, const std::string& sgr) {
  // With no sequence the line stays as it is, with no reset added.
  if (sgr.empty()) return std::string(line);
  std::string out = sgr;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      // Escape sequences are copied whole, so a reset is compared as one unit and never split.
      const std::size_t n = EscapeLength(line, i);
      const std::string_view esc = line.substr(i, n);
      out.append(esc);
      if (esc == "\x1b[0m" || esc == "\x1b[m") out += sgr;
      i += n;
    } else {
      out += line[i++];
    }
  }
  // The closing reset stops the style at the end of the line, before a border or margin is added.
  out += "\x1b[0m";
  return out;
}

std::string Spaces(int n) { return std::string(static_cast<std::size_t>(std::max(0, n)), ' '); }

std::string AlignLine(const std::string& line, int lineWidth, int width, Align align) {
  const int spare = width - lineWidth;
  if (spare <= 0) return line;
  switch (align) {
    case Align::Left:
      return line + Spaces(spare);
    case Align::Right:
      return Spaces(spare) + line;
    case Align::Center:
      // The odd column goes to the right: spare 5 gives 2 spaces before and 3 after.
      return Spaces(spare / 2) + line + Spaces(spare - spare / 2);
  }
  return line;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string Style::Render(std::string_view text) const { return Render(text, CurrentColorProfile()); }

std::string Style::Render(std::string_view text, ColorProfile profile) const {
  const int padH = padding_.left + padding_.right;
  // Wraps only when a width is set and leaves room after the horizontal padding: Width(20) with
  // padding 2 on each side wraps at 16.
  std::string content = width_ > 0 && width_ - padH > 0 ? WrapText(text, width_ - padH) : std::string(text);
  std::vector<std::string> lines = SplitLines(content);

  std::vector<int> widths;
  widths.reserve(lines.size());
  int contentWidth = 0;
  for (const auto& l : lines) {
    widths.push_back(LineWidth(l));
    contentWidth = std::max(contentWidth, widths.back());
  }
  // The larger of the widest line and the set width, so a line wider than the target widens the
  // block rather than being cut here.
  const int inner = std::max(contentWidth, width_ > 0 ? width_ - padH : 0);
  if (width_ > 0 || lines.size() > 1) {
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = AlignLine(lines[i], widths[i], inner, align_);
  }

  // Height counts the vertical padding; filler lines go below the text.
  const int padV = padding_.top + padding_.bottom;
  while (height_ > 0 && static_cast<int>(lines.size()) + padV < height_) lines.push_back(Spaces(inner));

  const int blockWidth = inner + padH;
  const std::string sgr = Sgr(fg_, bg_, bold_, reverse_, profile);
  std::vector<std::string> block;
  block.reserve(lines.size() + static_cast<std::size_t>(padV));
  // Each line is painted on its own, so the style starts again on every terminal line and is reset
  // before a border is put around it.
  for (int i = 0; i < padding_.top; ++i) block.push_back(Paint(Spaces(blockWidth), sgr));
  for (const auto& l : lines) block.push_back(Paint(Spaces(padding_.left) + l + Spaces(padding_.right), sgr));
  for (int i = 0; i < padding_.bottom; ++i) block.push_back(Paint(Spaces(blockWidth), sgr));

  int totalWidth = blockWidth;
  if (border_) {
    const std::string bsgr = Sgr(borderFg_, std::nullopt, false, false, profile);
    auto paint = [&](const std::string& s) { return Paint(s, bsgr); };
    std::vector<std::string> framed;
    framed.reserve(block.size() + 2);
    framed.push_back(paint(border_->topLeft + Repeat(border_->top, blockWidth) + border_->topRight));
    const std::string left = paint(border_->left);
    const std::string right = paint(border_->right);
    for (auto& l : block) framed.push_back(left + l + right);
    framed.push_back(paint(border_->bottomLeft + Repeat(border_->bottom, blockWidth) + border_->bottomRight));
    block = std::move(framed);
    // Two columns are added for the left and right edge pieces.
    totalWidth += 2;
  }

  if (margin_.left || margin_.right) {
    for (auto& l : block) l = Spaces(margin_.left) + l + Spaces(margin_.right);
  }
  // Margins are added after painting and framing, so they carry no colours.
  totalWidth += margin_.left + margin_.right;
  if (margin_.top || margin_.bottom) {
    std::vector<std::string> out;
    for (int i = 0; i < margin_.top; ++i) out.push_back(Spaces(totalWidth));
    for (auto& l : block) out.push_back(std::move(l));
    for (int i = 0; i < margin_.bottom; ++i) out.push_back(Spaces(totalWidth));
    block = std::move(out);
  }
  return JoinLines(block);
}

// ---- joining and placing ----

std::string JoinHorizontal(VAlign pos, const std::vector<std::string>& blocks) {
  // Each block's width comes from DisplayWidth of the whole block, and shorter blocks get empty
  // lines above according to pos; with Middle, a one-line block next to a three-line one gets one
  // line above and one below.
  if (blocks.empty()) return {};
  std::vector<std::vector<std::string>> split;
  std::vector<int> widths;
  std::size_t tallest = 0;
  for (const auto& b : blocks) {
    split.push_back(SplitLines(b));
    widths.push_back(DisplayWidth(b));
    tallest = std::max(tallest, split.back().size());
  }
  for (std::size_t k = 0; k < split.size(); ++k) {
    auto& lines = split[k];
    const std::size_t spare = tallest - lines.size();
    std::size_t above = 0;
    if (pos == VAlign::Middle) above = spare / 2;
    if (pos == VAlign::Bottom) above = spare;
    lines.insert(lines.begin(), above, std::string());
    // Inserting above and then resizing fills the rest below with empty lines.
    lines.resize(tallest);
  }
  std::vector<std::string> out(tallest);
  for (std::size_t row = 0; row < tallest; ++row) {
    for (std::size_t k = 0; k < split.size(); ++k) {
      const std::string& l = split[k][row];
      out[row] += l;
      // Every row of a block is padded to that block's width, so the next block starts at the same
      // column on each row.
      out[row] += Spaces(widths[k] - LineWidth(l));
    }
  }
  return JoinLines(out);
}

std::string JoinHorizontal(VAlign pos, std::initializer_list<std::string_view> blocks) {
  return JoinHorizontal(pos, std::vector<std::string>(blocks.begin(), blocks.end()));
}

std::string JoinVertical(term::Align pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return {};
  std::vector<std::string> lines;
  int widest = 0;
  for (const auto& b : blocks) {
    for (auto& l : SplitLines(b)) lines.push_back(std::move(l));
    widest = std::max(widest, DisplayWidth(b));
  }
  for (auto& l : lines) {
    const int spare = widest - LineWidth(l);
    if (spare <= 0) continue;
    switch (pos) {
      case term::Align::Left:
        l += Spaces(spare);
        break;
      case term::Align::Right:
        l = Spaces(spare) + l;
        break;
      case term::Align::Center:
        // Here the odd column goes to the left: spare 5 gives 3 spaces before and 2 after.
        l = Spaces(spare - spare / 2) + l + Spaces(spare / 2);
        break;
    }
  }
  return JoinLines(lines);
}

std::string JoinVertical(term::Align pos, std::initializer_list<std::string_view> blocks) {
  return JoinVertical(pos, std::vector<std::string>(blocks.begin(), blocks.end()));
}

std::string PlaceHorizontal(int width, term::Align h, std::string_view text) {
  std::vector<std::string> lines = SplitLines(text);
  // The target is never less than the text's own width, so no line is cut.
  const int target = std::max(width, DisplayWidth(text));
  for (auto& l : lines) l = AlignLine(l, LineWidth(l), target, h);
  return JoinLines(lines);
}

std::string PlaceVertical(int height, VAlign v, std::string_view text) {
  std::vector<std::string> lines = SplitLines(text);
  const int spare = height - static_cast<int>(lines.size());
  // Text that is already as tall as height or taller is returned unchanged.
  if (spare <= 0) return std::string(text);
  const std::string blank = Spaces(DisplayWidth(text));
  int above = 0;
  if (v == VAlign::Middle) above = spare / 2;
  if (v == VAlign::Bottom) above = spare;
  std::vector<std::string> out(static_cast<std::size_t>(above), blank);
  for (auto& l : lines) out.push_back(std::move(l));
  // Blank lines as wide as the text go above the text, and the resize fills below it up to height.
  out.resize(static_cast<std::size_t>(height), blank);
  return JoinLines(out);
}

std::string Place(int width, int height, term::Align h, VAlign v, std::string_view text) {
  // Placed horizontally first, so the blank lines added vertically take the widened width.
  return PlaceVertical(height, v, PlaceHorizontal(width, h, text));
}

}  // namespace hv::term
