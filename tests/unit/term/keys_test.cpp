#include "term/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::term {
namespace {

// Key names of the events, with mouse events as "mouse".
std::vector<std::string> Names(const std::vector<InputEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) {
    if (const auto* k = std::get_if<KeyMsg>(&e)) {
      out.push_back(k->key);
    } else {
      out.push_back("mouse");
    }
  }
  return out;
}

std::vector<std::string> DecodeAll(std::string_view bytes) {
  KeyDecoder d;
  auto evs = d.Feed(bytes);
  auto rest = d.Flush();
  evs.insert(evs.end(), rest.begin(), rest.end());
  return Names(evs);
}

struct Case {
  const char* terminal;
  std::string bytes;
  std::vector<std::string> keys;
};

TEST(KeyDecoder, SequencesOfCommonTerminals) {
  const std::vector<Case> cases = {
      // Single bytes, the same everywhere.
      {"any", "a", {"a"}},
      {"any", "Q", {"Q"}},
      {"any", " ", {" "}},
      {"any", "\r", {"enter"}},
      {"any", "\n", {"ctrl+j"}},
      {"any", "\t", {"tab"}},
      {"any", "\x7f", {"backspace"}},
      {"any", "\x08", {"ctrl+h"}},
      {"any", "\x03", {"ctrl+c"}},
      {"any", "\x01\x12\x0c\x0e\x05", {"ctrl+a", "ctrl+r", "ctrl+l", "ctrl+n", "ctrl+e"}},
      {"any", "*+-", {"*", "+", "-"}},
      {"any", "é日🙂", {"é", "日", "🙂"}},
      // xterm / VTE / Windows Terminal, normal cursor mode.
      {"xterm", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"xterm", "\x1b[H\x1b[F", {"home", "end"}},
      {"xterm", "\x1b[5~\x1b[6~\x1b[3~\x1b[2~", {"pgup", "pgdown", "delete", "insert"}},
      {"xterm", "\x1bOP\x1bOQ\x1bOR\x1bOS", {"f1", "f2", "f3", "f4"}},
      {"xterm", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
       {"f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"}},
      {"xterm", "\x1b[1;2S\x1b[17;2~", {"shift+f4", "shift+f6"}},
      {"xterm", "\x1b[1;5A\x1b[1;3D\x1b[1;6C", {"ctrl+up", "alt+left", "ctrl+shift+right"}},
      {"xterm", "\x1b[3;5~", {"ctrl+delete"}},
      {"xterm", "\x1b[Z", {"shift+tab"}},
      // xterm application cursor mode (SS3).
      {"xterm app", "\x1bOA\x1bOB\x1bOH\x1bOF", {"up", "down", "home", "end"}},
      {"xterm keypad", "\x1bOM\x1bOk", {"enter", "+"}},
      // tmux / screen: vt220 home and end, numbered function keys.
      {"tmux", "\x1b[1~\x1b[4~", {"home", "end"}},
      {"tmux", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {"f1", "f2", "f3", "f4"}},
      {"tmux", "\x1b[1;2S", {"shift+f4"}},
      // rxvt: home/end numbers, shift function keys by number, $ shift.
      {"rxvt", "\x1b[7~\x1b[8~", {"home", "end"}},
      {"rxvt", "\x1b[26~\x1b[29~", {"shift+f4", "shift+f6"}},
      {"rxvt", "\x1b[3$\x1b[a", {"shift+delete", "shift+up"}},
      // Linux console.
      {"linux", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", {"f1", "f2", "f3", "f4", "f5"}},
      {"linux", "\x1b[26~", {"shift+f4"}},
      // Alt as an ESC prefix.
      {"any", "\x1b" "b", {"alt+b"}},
      {"any", "\x1b\x7f", {"alt+backspace"}},
      {"any", "\x1b\x01", {"ctrl+alt+a"}},
      {"rxvt", "\x1b\x1b[A", {"alt+up"}},
      // Modified keys reported by code point.
      {"kitty", "\x1b[13;2u", {"shift+enter"}},
      {"xterm", "\x1b[27;5;9~", {"ctrl+tab"}},
      // Reports and unknown sequences are dropped whole.
      {"any", "\x1b[?1;2c" "x", {"x"}},
      {"any", "\x1b[I\x1b[O" "y", {"y"}},
      {"any", "\x1b[99~z", {"z"}},
      // Malformed UTF-8 is dropped without losing what follows.
      {"any", "\xff" "a\xc3(", {"a", "("}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeAll(c.bytes), c.keys) << c.terminal << " bytes: " << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, EveryByteSplitGivesTheSameKeys) {
  const std::string input = "a\x1b[1;2S\x1b[A\x1bOP\xe6\x97\xa5\x1b[<64;10;5M\x1b[15~" "b\x1b[[C";
  const std::vector<std::string> want = {"a", "shift+f4", "up", "f1", "日", "mouse", "f5", "b", "f3"};
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    KeyDecoder d;
    auto evs = d.Feed(input.substr(0, cut));
    auto more = d.Feed(input.substr(cut));
    evs.insert(evs.end(), more.begin(), more.end());
    EXPECT_FALSE(d.Pending()) << "cut at " << cut;
    EXPECT_EQ(Names(evs), want) << "cut at " << cut;
  }
  // One byte at a time.
  KeyDecoder d;
  std::vector<InputEvent> evs;
  for (char ch : input) d.Feed(std::string_view(&ch, 1), evs);
  EXPECT_EQ(Names(evs), want);
}

TEST(KeyDecoder, OverlongSequenceIsDroppedAlikeWhateverTheSplit) {
  // Found by fuzzing: a parameter run longer than any real sequence was dropped
  // up to the end of the read, so where the read ended changed the keys.
  const std::string input = "g\x1b[" + std::string(100, '1') + "mx";
  const auto want = DecodeAll(input);
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    KeyDecoder d;
    auto evs = d.Feed(input.substr(0, cut));
    d.Feed(input.substr(cut), evs);
    d.Flush(evs);
    EXPECT_EQ(Names(evs), want) << "cut at " << cut;
  }
  EXPECT_EQ(want.front(), "g");
  EXPECT_EQ(want.back(), "x");
}

TEST(KeyDecoder, LoneEscWaitsThenBecomesEsc) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Names(d.Flush()), std::vector<std::string>{"esc"});
  EXPECT_FALSE(d.Pending());

  // An arrow whose bytes arrive late is still an arrow.
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(Names(d.Feed("[B")), std::vector<std::string>{"down"});

  // Two Escs pressed quickly are two keys, not Alt+Esc.
  EXPECT_TRUE(d.Feed("\x1b\x1b").empty());
  EXPECT_EQ(Names(d.Flush()), (std::vector<std::string>{"esc", "esc"}));

  // A sequence cut off by the wait is dropped rather than typed as letters.
  EXPECT_TRUE(d.Feed("\x1b[1;").empty());
  EXPECT_TRUE(d.Flush().empty());
  EXPECT_EQ(Names(d.Feed("x")), std::vector<std::string>{"x"});
}

TEST(KeyDecoder, SgrMouseReports) {
  KeyDecoder d;
  auto evs = d.Feed("\x1b[<0;5;3M\x1b[<0;5;3m\x1b[<64;1;1M\x1b[<65;80;24M\x1b[<32;7;2M\x1b[<18;2;2M");
  ASSERT_EQ(evs.size(), 6u);
  auto m = [&](std::size_t i) { return std::get<MouseMsg>(evs[i]); };
  EXPECT_EQ(m(0), (MouseMsg{4, 2, MouseButton::Left, MouseAction::Press}));
  EXPECT_EQ(m(1), (MouseMsg{4, 2, MouseButton::Left, MouseAction::Release}));
  EXPECT_EQ(m(2).button, MouseButton::WheelUp);
  EXPECT_TRUE(m(2).IsWheel());
  EXPECT_EQ(m(3), (MouseMsg{79, 23, MouseButton::WheelDown, MouseAction::Press}));
  EXPECT_EQ(m(4).action, MouseAction::Motion);
  EXPECT_EQ(m(4).button, MouseButton::Left);
  EXPECT_EQ(m(5).button, MouseButton::Right);
  EXPECT_TRUE(m(5).ctrl);
}

TEST(KeyDecoder, X10MouseReport) {
  KeyDecoder d;
  // Button 0 at column 10, line 5 (1-based, offset by 32), then a release.
  auto evs = d.Feed(std::string("\x1b[M") + char(32) + char(32 + 10) + char(32 + 5) + "\x1b[M" + char(32 + 3) +
                    char(33) + char(33));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(std::get<MouseMsg>(evs[0]), (MouseMsg{9, 4, MouseButton::Left, MouseAction::Press}));
  EXPECT_EQ(std::get<MouseMsg>(evs[1]).action, MouseAction::Release);
}

}  // namespace
}  // namespace hv::term
