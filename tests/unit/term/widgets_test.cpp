/*
 * Drives the text-input and viewport widgets with key and mouse messages, then checks their value,
 * cursor position, scroll offset and rendered view. The shared fixture switches the global colour
 * profile to no colour before each test, so views compare as plain text. It restores the detected
 * profile afterwards, which also undoes tests that turn colours on partway through.
 */
#include <gtest/gtest.h>

#include "term/text.h"
#include "term/textinput.h"
#include "term/viewport.h"

namespace hv::term {
namespace {

class WidgetsTest : public testing::Test {
 protected:
  void SetUp() override { SetColorProfile(ColorProfile::NoColor); }
  void TearDown() override { SetColorProfile(DetectColorProfile()); }
};

// Sends each key name to the input as a KeyMsg, in order, and ignores what Update returns, so it
// only changes the widget's state.
void Type(TextInput& in, std::initializer_list<const char*> keys) {
  for (const char* k : keys) in.Update(KeyMsg{k});
}

using TextInputTest = WidgetsTest;

TEST_F(TextInputTest, EditingKeys) {
  TextInput in;
  in.Focus();
  Type(in, {"h", "e", "l", "l", "o", " ", "w", "ö", "r", "l", "d"});
  EXPECT_EQ(in.Value(), "hello wörld");
  // The cursor moves by characters, not bytes: from the end of the 11 characters, two lefts leave
  // it before "l", and backspace removes the "r" in front of it.
  Type(in, {"left", "left", "backspace"});
  EXPECT_EQ(in.Value(), "hello wöld");
  // Home, then delete removes "h" and "H" goes in at the start, which leaves the cursor at
  // character 1.
  Type(in, {"home", "delete", "H"});
  EXPECT_EQ(in.Value(), "Hello wöld");
  EXPECT_EQ(in.Position(), 1);
  // Ctrl+W at the end removes the word "wöld" back to the space and keeps the space itself.
  Type(in, {"end", "ctrl+w"});
  EXPECT_EQ(in.Value(), "Hello ");
  // Ctrl+A goes to the start and right moves to 1, so ctrl+k removes everything after "H"; ctrl+u
  // then removes what is before the cursor.
  Type(in, {"ctrl+a", "right", "ctrl+k"});
  EXPECT_EQ(in.Value(), "H");
  Type(in, {"ctrl+u"});
  EXPECT_EQ(in.Value(), "");
  // Named keys are not typed as text.
  Type(in, {"enter", "tab", "f5", "ctrl+x"});
  EXPECT_EQ(in.Value(), "");
}

TEST_F(TextInputTest, BlurredInputIgnoresKeys) {
  TextInput in;
  // An input that was never focused reports the key as unhandled and keeps its value.
  EXPECT_FALSE(in.Update(KeyMsg{"a"}));
  EXPECT_EQ(in.Value(), "");
}

TEST_F(TextInputTest, CharacterLimitCountsCharactersNotBytes) {
  TextInput in;
  in.Focus();
  // The limit counts characters: "é" and "日" are several bytes each but one character, so the
  // fourth key "b" is dropped.
  in.charLimit = 3;
  Type(in, {"é", "日", "a", "b"});
  EXPECT_EQ(in.Value(), "é日a");
  // SetValue cuts the text to the limit as well and puts the cursor at the end.
  in.SetValue("abcdef");
  EXPECT_EQ(in.Value(), "abc");
  EXPECT_EQ(in.Position(), 3);
}

TEST_F(TextInputTest, ViewShowsPromptPlaceholderAndCursor) {
  TextInput in;
  in.placeholder = "Enter text...";
  in.Focus();
  // While the value is empty the placeholder follows the prompt with no cursor cell after it.
  EXPECT_EQ(in.View(), "> Enter text...");
  in.SetValue("abc");
  EXPECT_EQ(in.View(), "> abc ");  // the cursor cell after the text
  // The cursor is drawn in reverse video when colours are on.
  SetColorProfile(ColorProfile::TrueColor);
  EXPECT_NE(in.View().find("\x1b[7m \x1b[0m"), std::string::npos);
}

TEST_F(TextInputTest, VisibleWidthFollowsTheCursor) {
  TextInput in;
  in.Focus();
  // With width 5 and the cursor at the end, only the last five characters show, plus the cursor
  // cell; at the start the window shows "abcde" and the cursor sits on "a".
  in.width = 5;
  in.SetValue("abcdefghij");
  EXPECT_EQ(StripAnsi(in.View()), "> fghij ");
  in.CursorStart();
  EXPECT_EQ(StripAnsi(in.View()), "> abcde");
  // Three backspaces at the end leave "abcdefg", and the window still ends at the cursor: "cdefg"
  // plus the cursor cell.
  Type(in, {"end", "backspace", "backspace", "backspace"});
  EXPECT_EQ(StripAnsi(in.View()), "> cdefg ");
  in.width = 4;
  in.SetValue("日本語");
  // Wide characters count two cells each: prompt 2 + two wide characters in 4 cells + cursor 1.
  EXPECT_EQ(LineWidth(in.View()), 2 + 4 + 1);
}

using ViewportTest = WidgetsTest;

// Builds "line0" to "line<n-1>" joined by newlines; pop_back drops the last newline, so the
// content has exactly n lines.
std::string Numbered(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line" + std::to_string(i) + "\n";
  s.pop_back();
  return s;
}

// With 20 lines and a height of 4 the largest offset is 16. Single steps move 1, page keys move 4,
// half-page keys move 2, and the offset is clamped at 0 and at 16, as the repeated "k" and "f"
// steps show.
TEST_F(ViewportTest, ScrollKeys) {
  Viewport vp(10, 4);
  vp.SetContent(Numbered(20));
  struct Step {
    const char* key;
    int offset;
  } steps[] = {
      {"down", 1}, {"j", 2}, {"up", 1}, {"k", 0}, {"k", 0},  {"pgdown", 4}, {" ", 8}, {"f", 12},
      {"f", 16},   {"f", 16}, {"b", 12}, {"pgup", 8}, {"u", 6}, {"ctrl+u", 4}, {"d", 6}, {"ctrl+d", 8},
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(vp.Update(KeyMsg{s.key}));
    EXPECT_EQ(vp.YOffset(), s.offset) << s.key;
  }
  // An unbound key is reported as unhandled.
  EXPECT_FALSE(vp.Update(KeyMsg{"x"}));
  vp.GotoBottom();
  EXPECT_TRUE(vp.AtBottom());
  EXPECT_DOUBLE_EQ(vp.ScrollPercent(), 1.0);
}

// Each wheel press moves three lines, and wheel up from 3 returns to 0; a left click is not
// handled.
TEST_F(ViewportTest, MouseWheelScrollsThreeLines) {
  Viewport vp(10, 4);
  vp.SetContent(Numbered(20));
  vp.Update(MouseMsg{0, 0, MouseButton::WheelDown, MouseAction::Press});
  EXPECT_EQ(vp.YOffset(), 3);
  vp.Update(MouseMsg{0, 0, MouseButton::WheelUp, MouseAction::Press});
  EXPECT_EQ(vp.YOffset(), 0);
  EXPECT_FALSE(vp.Update(MouseMsg{0, 0, MouseButton::Left, MouseAction::Press}));
}

TEST_F(ViewportTest, ViewIsExactlyWidthByHeight) {
  Viewport vp(6, 3);
  // Every row is padded or cut to 6 cells: the wide text keeps three characters, the tab reaches
  // column 4, and missing rows are filled with blanks.
  vp.SetContent("ab\n日本語テキスト\n\tx");
  EXPECT_EQ(vp.View(), "ab    \n日本語\n    x ");
  vp.SetContent("one");
  EXPECT_EQ(vp.View(), "one   \n      \n      ");
  // Shorter content pulls the offset back into range.
  vp.SetContent(Numbered(10));
  // At the bottom of 10 lines the offset is 7; SetContent with two lines clamps it back to 0.
  vp.GotoBottom();
  vp.SetContent("a\nb");
  EXPECT_EQ(vp.YOffset(), 0);
}

TEST_F(ViewportTest, ContentCannotSendEscapeSequences) {
  Viewport vp(20, 1);
  vp.SetContent("\x1b]52;c;ZXZpbA==\x07x");
  // The view must contain no ESC byte at all, so the escape sequence in the content is neutralised
  // before display.
  EXPECT_EQ(vp.View().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace hv::term
