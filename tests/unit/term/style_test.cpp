#include "term/style.h"

#include <gtest/gtest.h>

#include "term/text.h"

namespace hv::term {
namespace {

// Renders without colour so the layout can be compared as plain text.
std::string Plain(const Style& s, std::string_view text) { return s.Render(text, ColorProfile::NoColor); }

TEST(Text, DisplayWidthCountsCellsNotBytes) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本", 4},                                  // East Asian wide
      {"e\xCC\x81", 1},                             // e + combining acute
      {"💾 x", 4},                                  // emoji is wide
      {"\x1b[1;38;2;1;2;3mab\x1b[0m", 2},           // escapes take no room
      {"ab\n日本語\nc", 6},                          // widest line
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},  // OSC hyperlink
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

TEST(Text, TruncateAndCutKeepStylesOnTheirSides) {
  EXPECT_EQ(StripAnsi(TruncateLine("日本語", 3)), "日");  // no half characters
  EXPECT_EQ(TruncateLine("\x1b[31mabcdef\x1b[0m", 3), "\x1b[31mabc\x1b[0m");

  const std::string line = "\x1b[31mab\x1b[32mcdef\x1b[0mgh";
  const LineCut cut = CutLine(line, 2, 3);
  EXPECT_EQ(cut.left, "\x1b[31mab");
  EXPECT_EQ(cut.right, "f\x1b[0mgh");

  // A wide character starting just before the cut goes whole to the left.
  const LineCut wide = CutLine("a日bcd", 2, 2);
  EXPECT_EQ(wide.left, "a日");
  EXPECT_EQ(wide.right, "cd");
}

TEST(Text, WrapBreaksAtSpacesAndSplitsLongWords) {
  EXPECT_EQ(WrapText("the quick brown fox", 10), "the quick\nbrown fox");
  EXPECT_EQ(WrapText("abcdefghij", 4), "abcd\nefgh\nij");
  EXPECT_EQ(WrapText("日本語テキスト", 5), "日本\n語テ\nキス\nト");
  EXPECT_EQ(WrapText("one\ntwo three", 5), "one\ntwo\nthree");
  EXPECT_EQ(StripAnsi(WrapText("\x1b[1mbold words here\x1b[0m", 10)), "bold words\nhere");
}

TEST(Text, SanitizeNeutralisesControlCharacters) {
  EXPECT_EQ(SanitizeText("a\tb\r\n\x1b[2Jc\x07"), "a   b\n\xEF\xBF\xBD[2Jc\xEF\xBF\xBD");
  EXPECT_EQ(SanitizeText("\xff"), "\xEF\xBF\xBD");
}

TEST(Style, LayoutRules) {
  const Style base;
  // Width wraps at width minus padding and fills every line.
  EXPECT_EQ(Plain(base.Width(8).Padding(0, 1), "aaa bbb ccc"), " aaa    \n bbb    \n ccc    ");
  // Height fills at the bottom; a taller block keeps its height.
  EXPECT_EQ(Plain(base.Width(3).Height(3), "x"), "x  \n   \n   ");
  EXPECT_EQ(Plain(base.Width(3).Height(1), "a b c"), "a b\nc  ");
  // Alignment; an odd spare column goes to the right when centred.
  EXPECT_EQ(Plain(base.Width(6).Align(Align::Center), "ab\nabc"), "  ab  \n abc  ");
  EXPECT_EQ(Plain(base.Width(5).Align(Align::Right), "ab"), "   ab");
  // Lines of a multi-line text without width are filled to the widest.
  EXPECT_EQ(Plain(base, "a\nbbb"), "a  \nbbb");
  // Border outside the width and height, margin outside the border.
  EXPECT_EQ(Plain(base.Border(NormalBorder()).Width(4).Height(2).Margin(1, 2), "ab"),
            "          \n"
            "  ┌────┐  \n"
            "  │ab  │  \n"
            "  │    │  \n"
            "  └────┘  \n"
            "          ");
}

TEST(Style, MarginLinesSpanTheWholeBlock) {
  const std::string out = Plain(Style().Border(NormalBorder()).Margin(1, 2), "ab");
  for (const auto& line : SplitLines(out)) EXPECT_EQ(LineWidth(line), 8) << out;
}

TEST(Style, ColoursFollowTheProfile) {
  const Style s = Style().Foreground(Color::Hex("#5F87D7")).Background(Color::Hex("#FFD700")).Bold();
  EXPECT_EQ(s.Render("x", ColorProfile::TrueColor), "\x1b[1;38;2;95;135;215;48;2;255;215;0mx\x1b[0m");
  EXPECT_EQ(s.Render("x", ColorProfile::Ansi256), "\x1b[1;38;5;68;48;5;220mx\x1b[0m");
  EXPECT_EQ(s.Render("x", ColorProfile::Ansi16), "\x1b[1;94;103mx\x1b[0m");
  EXPECT_EQ(s.Render("x", ColorProfile::NoColor), "x");
}

TEST(Style, ColourProfileFromTheEnvironment) {
  struct Case {
    ColorEnvironment env;
    ColorProfile want;
  } cases[] = {
      {{.terminal = false, .term = "xterm-256color", .colorTerm = "truecolor"}, ColorProfile::NoColor},
      {{.terminal = true, .noColor = true, .term = "xterm-256color"}, ColorProfile::NoColor},
      {{.terminal = true, .term = "dumb"}, ColorProfile::NoColor},
      {{.terminal = true, .term = "xterm-256color", .colorTerm = "truecolor"}, ColorProfile::TrueColor},
      {{.terminal = true, .term = "tmux-256color", .colorTerm = "24bit"}, ColorProfile::TrueColor},
      {{.terminal = true, .windowsTerminal = true, .term = "xterm"}, ColorProfile::TrueColor},
      {{.terminal = true}, ColorProfile::TrueColor},  // Windows console: no TERM
      {{.terminal = true, .term = "screen-256color"}, ColorProfile::Ansi256},
      {{.terminal = true, .term = "linux"}, ColorProfile::Ansi16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseColorProfile(c.env), c.want) << c.env.term << "/" << c.env.colorTerm;
  }
}

TEST(Style, SixteenColourReductionKeepsTheHue) {
  struct Case {
    const char* hex;
    const char* fg;
  } cases[] = {
      {"#D75F5F", "91"},  // soft red stays red
      {"#87D7FF", "96"},  // light blue becomes bright cyan
      {"#6C6C6C", "90"},  // mid grey
      {"#D0D0D0", "37"},  // light grey
      {"#1C1C1C", "30"},  // near black
      {"#FFFFFF", "97"},
      {"#008000", "32"},  // dark green stays normal intensity
  };
  for (const auto& c : cases) EXPECT_EQ(ColorSgr(Color::Hex(c.hex), false, ColorProfile::Ansi16), c.fg) << c.hex;
  // Greys use the 256-colour grey ramp.
  EXPECT_EQ(ColorSgr(Color::Hex("#1C1C1C"), true, ColorProfile::Ansi256), "48;5;234");
}

TEST(Style, InnerResetDoesNotEndTheOuterBackground) {
  const Style inner = Style().Foreground(Color::Hex("#FF0000"));
  const Style outer = Style().Background(Color::Hex("#000080")).Width(6);
  const std::string out = outer.Render(inner.Render("ab", ColorProfile::TrueColor), ColorProfile::TrueColor);
  // The filler after the inner text is painted with the outer background again.
  EXPECT_NE(out.find("\x1b[0m\x1b[48;2;0;0;128m    "), std::string::npos) << testing::PrintToString(out);
}

TEST(Join, HorizontalFillsToTheTallestAndWidest) {
  EXPECT_EQ(JoinHorizontal(VAlign::Top, {"a\nbb", "日本\nx\ny"}), "a 日本\nbbx   \n  y   ");
  EXPECT_EQ(JoinHorizontal(VAlign::Middle, {"a", "1\n2\n3"}), " 1\na2\n 3");
}

TEST(Join, VerticalPadsToTheWidest) {
  EXPECT_EQ(JoinVertical(Align::Left, {"ab", "日本語"}), "ab    \n日本語");
  EXPECT_EQ(JoinVertical(Align::Right, {"ab", "abcd"}), "  ab\nabcd");
  // Centred: an odd spare column goes to the left.
  EXPECT_EQ(JoinVertical(Align::Center, {"F10", "Quit"}), " F10\nQuit");
  EXPECT_EQ(JoinVertical(Align::Center, {"F1", "Help"}), " F1 \nHelp");
}

TEST(Place, CentresEachLineAndTheBlock) {
  EXPECT_EQ(Place(6, 4, Align::Center, VAlign::Middle, "ab\nabc"), "      \n  ab  \n abc  \n      ");
  EXPECT_EQ(PlaceHorizontal(5, Align::Right, "ab"), "   ab");
  // A text larger than the area keeps its size.
  EXPECT_EQ(Place(2, 1, Align::Center, VAlign::Middle, "abcd\nx"), "abcd\n x  ");
}

}  // namespace
}  // namespace hv::term
