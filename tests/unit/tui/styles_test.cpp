/*
 * Renders the shared named styles with per-use width, height and padding adjustments, under both
 * the NoColor and TrueColor profiles. The plain output is measured with SplitLines, LineWidth and
 * StripAnsi. The coloured output is checked for its exact escape codes. The error styles are
 * compared field by field with the styles they derive from.
 */
#include "tui/styles.h"

#include <gtest/gtest.h>

#include "term/text.h"

namespace hv::tui {
namespace {

using term::ColorProfile;
using term::LineWidth;
using term::SplitLines;
using term::StripAnsi;

TEST(Styles, TitleAtWidth30IsOneFullLine) {
  // Render is given the profile directly, so this result does not depend on the global colour
  // profile.
  const std::string out = titleStyle.Width(30).Render("Local:/home", ColorProfile::TrueColor);
  const auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LineWidth(lines[0]), 30);
  // One column of left padding, the 11 text columns, then 18 filler columns make exactly 30.
  EXPECT_EQ(StripAnsi(lines[0]), " Local:/home                  ");  // text from column 2
  // Bold white on accent blue, and the filler carries the background.
  EXPECT_TRUE(out.starts_with("\x1b[1;38;2;255;255;255;48;2;95;135;215m")) << out;
  // The only reset is the last four bytes, so text and filler form one styled run.
  EXPECT_EQ(out.find("\x1b[0m"), out.size() - 4);
}

// The border adds a column on each side and a row above and below, so 20x6 becomes 22 columns by 8
// lines.
TEST(Styles, PaneFrameMeasuresWidthPlusTwoByHeightPlusTwo) {
  const int w = 20, h = 6;
  for (const auto* style : {&activePaneStyle, &inactivePaneStyle}) {
    const std::string out = style->Width(w).Height(h).Render("a\nb", ColorProfile::NoColor);
    const auto lines = SplitLines(out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(h + 2));
    for (const auto& l : lines) EXPECT_EQ(LineWidth(l), w + 2) << out;
    // The top edge holds w rules between the corners: the inner width equals the requested width.
    EXPECT_EQ(lines.front(), "╭" + std::string() + [] {
      std::string s;
      for (int i = 0; i < 20; ++i) s += "─";
      return s;
    }() + "╮");
    EXPECT_TRUE(lines[1].starts_with("│ a ")) << lines[1];
  }
  // The active frame is accent blue, the inactive one grey.
  EXPECT_TRUE(activePaneStyle.Render("x", ColorProfile::TrueColor).starts_with("\x1b[38;2;95;135;215m╭"));
  EXPECT_TRUE(inactivePaneStyle.Render("x", ColorProfile::TrueColor).starts_with("\x1b[38;2;108;108;108m╭"));
}

TEST(Styles, TextWiderThanTheWidthWrapsAndOutgrowsTheHeight) {
  // Twelve columns minus a padding column on each side leaves 10, exactly "alpha beta"; "gamma"
  // wraps to a second line despite Height(1).
  const std::string out = titleStyle.Width(12).Height(1).Render("alpha beta gamma", ColorProfile::NoColor);
  EXPECT_EQ(out, " alpha beta \n gamma      ");
}

TEST(Styles, DialogBoxPadsInsideItsBackground) {
  const std::string out = dialogBoxStyle.Render("hi", ColorProfile::NoColor);
  // Two padding columns on each side and one padding row above and below turn "hi" into a 6x3
  // interior.
  EXPECT_EQ(out,
            "╭──────╮\n"
            "│      │\n"
            "│  hi  │\n"
            "│      │\n"
            "╰──────╯");
  // The padding is painted with the dialog background.
  const std::string coloured = dialogBoxStyle.Render("hi", ColorProfile::TrueColor);
  EXPECT_NE(coloured.find("\x1b[48;2;28;28;28m      \x1b[0m"), std::string::npos) << coloured;
}

TEST(Styles, ButtonsHavePaddingInsideAndMarginOutside) {
  // Two spaces of padding inside and one of margin outside on each side give 8 columns; the active
  // button shows the margin outside the colour run.
  EXPECT_EQ(buttonStyle.Render("OK", ColorProfile::NoColor), "   OK   ");
  const std::string active = activeButtonStyle.Render("No", ColorProfile::TrueColor);
  EXPECT_EQ(active, " \x1b[1;38;2;0;0;0;48;2;255;215;0m  No  \x1b[0m ");
}

TEST(Styles, FunctionKeyCellsAreCentredWithAnOddColumnRight) {
  // Width 9 leaves 7 spare columns around "F1" (3 left, 4 right) and 5 around "Help" (2 left, 3
  // right).
  EXPECT_EQ(functionKeyStyle.Width(9).Render("F1\nHelp", ColorProfile::NoColor), "   F1    \n  Help   ");
}

TEST(Styles, DerivedErrorStylesChangeOnlyTheirColour) {
  EXPECT_EQ(errorDialogBoxStyle.borderForeground(), palette::kRed);
  EXPECT_EQ(errorDialogBoxStyle.background(), dialogBoxStyle.background());
  EXPECT_EQ(errorDialogBoxStyle.padding().left, 2);
  EXPECT_EQ(errorTitleStyle.foreground(), palette::kRed);
  EXPECT_EQ(errorTitleStyle.background(), palette::kNearBlack);
  EXPECT_TRUE(errorTitleStyle.bold());
  // Named styles are unchanged by per-use adjustments.
  (void)titleStyle.Width(40).Render("x");
  EXPECT_EQ(titleStyle.width(), 0);
}

TEST(Styles, HelpFrameIsDoubleAndGold) {
  const std::string out = helpFrameStyle().Width(6).Height(1).Render("x", ColorProfile::NoColor);
  EXPECT_EQ(out, "╔══════╗\n║ x    ║\n╚══════╝");
  EXPECT_EQ(helpFrameStyle().borderForeground(), palette::kGold);
}

}  // namespace
}  // namespace hv::tui
