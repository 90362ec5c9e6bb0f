/*
 * Runs the terminal Program loop, its Cmd commands and the Renderer against an in-memory terminal.
 * TestModel logs each message by kind along with the thread that handled it, and returns whatever
 * its react hook gives, so each test steers a run from inside Update by pushing input, resizing or
 * quitting. Harness wires a 40x10 MemoryTerminal into ProgramOptions with short escape and poll
 * intervals so waits end quickly. Apply and Cells replay renderer bytes onto plain rows to show
 * what a screen would display.
 */
#include "term/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <variant>

#include "term/text.h"

namespace hv::term {
namespace {

// A message only commands produce; n tells which command sent it.
struct Tick {
  int n = 0;
};

struct TestModel {
  using Msg = std::variant<KeyMsg, MouseMsg, WindowSizeMsg, Tick>;
  using C = Cmd<Msg>;

  std::vector<std::string> log;
  // One thread id per Update call, so a test can check that every update ran on one thread.
  std::vector<std::thread::id> threads;
  C init;
  // Optional; when empty, Update returns an empty command.
  std::function<C(const Msg&)> react;
  std::string farewell;

  C Init() { return init; }

  C Update(Msg msg) {
    threads.push_back(std::this_thread::get_id());
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, KeyMsg>) log.push_back("key " + m.key);
          if constexpr (std::is_same_v<T, MouseMsg>) log.push_back("mouse");
          if constexpr (std::is_same_v<T, WindowSizeMsg>)
            log.push_back("size " + std::to_string(m.width) + "x" + std::to_string(m.height));
          if constexpr (std::is_same_v<T, Tick>) log.push_back("tick " + std::to_string(m.n));
        },
        msg);
    return react ? react(msg) : C{};
  }

  // Once farewell is set the view shows it, which lets a test find the last frame in the output.
  std::string View() const { return farewell.empty() ? "messages: " + std::to_string(log.size()) : farewell; }
};

using Msg = TestModel::Msg;
using C = TestModel::C;

bool IsKey(const Msg& m, std::string_view name) {
  const auto* k = std::get_if<KeyMsg>(&m);
  return k && k->key == name;
}

// The returned command, when run, produces Tick{n}.
C Yield(int n) {
  return [n] { return Tick{n}; };
}

struct Harness {
  std::shared_ptr<MemoryTerminal> io = std::make_shared<MemoryTerminal>(40, 10);
  TestModel model;

  Status Run(bool alt = true) {
    ProgramOptions opts;
    opts.io = io;
    opts.altScreen = alt;
    opts.mouseCellMotion = true;
    // A lone Esc becomes a key after 10 ms, and the loop polls every 5 ms.
    opts.escapeTimeout = std::chrono::milliseconds(10);
    opts.pollInterval = std::chrono::milliseconds(5);
    Program<TestModel> program(model, opts);
    // The tests read h.model after Run returns, so they rely on the Program acting on this model
    // object.
    return program.Run();
  }
};

// Empty commands, whether default or null, are dropped: nothing left gives an empty command, and
// one survivor stands alone as a function.
TEST(Cmd, BatchDropsEmptyCommands) {
  EXPECT_FALSE(C::Batch({C{}, nullptr}));
  const C one = C::Batch({C{}, Yield(1)});
  EXPECT_TRUE(one.IsFn());
  // After dropping the empty one, two entries remain; HasQuit finds the Quit inside the nested
  // batch, and RunNow yields only the two Ticks because Quit makes no message.
  const C two = C::Batch({Yield(1), C{}, C::Batch({Yield(2), C::Quit()})});
  ASSERT_TRUE(two.IsBatch());
  EXPECT_EQ(two.batch().size(), 2u);
  EXPECT_TRUE(two.HasQuit());
  const auto msgs = two.RunNow();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<Tick>(msgs[1]).n, 2);
}

// The first message is the initial window size, and the two init ticks may arrive in either order.
TEST(Program, DeliversSizeCommandsAndKeysOnOneThreadThenQuits) {
  Harness h;
  h.model.init = C::Batch({Yield(1), C{}, Yield(2)});
  int ticks = 0;
  h.model.react = [&](const Msg& m) -> C {
    // Input is pushed only after both ticks, so the keys always follow the ticks in the log; the
    // bytes hold a letter, an arrow, an SGR wheel report, shift+f4 and q, which quits.
    if (std::holds_alternative<Tick>(m) && ++ticks == 2) h.io->PushInput("a\x1b[A\x1b[<64;3;4M\x1b[1;2Sq");
    if (IsKey(m, "q")) {
      h.model.farewell = "bye";
      return C::Quit();
    }
    return {};
  };
  ASSERT_TRUE(h.Run());

  const auto& log = h.model.log;
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "size 40x10");
  EXPECT_TRUE(std::is_permutation(log.begin() + 1, log.begin() + 3,
                                  std::vector<std::string>{"tick 1", "tick 2"}.begin()));
  EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()),
            (std::vector<std::string>{"key a", "key up", "mouse", "key shift+f4", "key q"}));
  // Commands may run elsewhere, but every Update must run on the thread that called Run.
  EXPECT_TRUE(std::all_of(h.model.threads.begin(), h.model.threads.end(),
                          [](auto id) { return id == std::this_thread::get_id(); }));

  // One more drawing after quit, then the terminal is put back.
  const std::string out = h.io->Output();
  // rfind finds the final frame drawn after quit; the mouse-off and show-cursor restores must come
  // after it, and the output ends by leaving the alternate screen.
  const auto bye = out.rfind("bye");
  ASSERT_NE(bye, std::string::npos);
  EXPECT_TRUE(out.starts_with(seq::kAltScreenOn));
  EXPECT_NE(out.find(seq::kMouseCellMotionOn), std::string::npos);
  const auto restore = out.find(seq::kMouseOff, bye);
  ASSERT_NE(restore, std::string::npos);
  EXPECT_NE(out.find(seq::kShowCursor, restore), std::string::npos);
  EXPECT_TRUE(out.ends_with(seq::kAltScreenOff));
  EXPECT_EQ(h.io->startCount(), 1);
  EXPECT_EQ(h.io->stopCount(), 1);
}

// The lone Esc turns into an esc key after the escape timeout; react then resizes to 100x30, and
// the resulting size message quits the run.
TEST(Program, LoneEscAfterTheWaitAndResize) {
  Harness h;
  h.io->PushInput("\x1b");
  h.model.react = [&](const Msg& m) -> C {
    if (IsKey(m, "esc")) h.io->Resize(100, 30);
    if (const auto* ws = std::get_if<WindowSizeMsg>(&m); ws && ws->width == 100) return C::Quit();
    return {};
  };
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(h.model.log, (std::vector<std::string>{"size 40x10", "key esc", "size 100x30"}));
}

TEST(Program, SendFromAnotherThread) {
  auto io = std::make_shared<MemoryTerminal>();
  TestModel model;
  model.react = [](const Msg& m) -> C { return std::holds_alternative<Tick>(m) ? C::Quit() : C{}; };
  ProgramOptions opts;
  opts.io = io;
  Program<TestModel> program(model, opts);
  // The send may happen before Run starts or while it runs; the test needs the Tick delivered
  // either way.
  std::thread sender([&] { program.Send(Tick{7}); });
  ASSERT_TRUE(program.Run());
  sender.join();
  EXPECT_EQ(model.log.back(), "tick 7");
}

// Whether a command or Update throws, Run returns the error (a command's error gains a "command
// failed: " prefix), and the terminal is stopped exactly once and left with the alternate screen
// off.
TEST(Program, FailuresStillRestoreTheTerminal) {
  struct Case {
    const char* name;
    std::function<C(const Msg&)> react;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"command throws",
       [](const Msg& m) -> C {
         if (!IsKey(m, "x")) return {};
         // A lambda returning an optional message converts to a command that the program runs.
         return [] () -> std::optional<Msg> { throw std::runtime_error("disk on fire"); };
       },
       "command failed: disk on fire"},
      {"update throws",
       [](const Msg& m) -> C {
         if (IsKey(m, "x")) throw std::runtime_error("bad state");
         return {};
       },
       "bad state"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.model.react = c.react;
    h.io->PushInput("x");
    const Status st = h.Run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(h.io->stopCount(), 1) << c.name;
    EXPECT_FALSE(h.io->started()) << c.name;
    EXPECT_TRUE(h.io->Output().ends_with(seq::kAltScreenOff)) << c.name;
  }
}

// Closing input after "z" lets the z key through, then ends Run successfully and stops the
// terminal once; alt is false here.
TEST(Program, EndOfInputEndsTheRun) {
  Harness h;
  h.io->PushInput("z");
  h.io->CloseInput();
  ASSERT_TRUE(h.Run(false));
  EXPECT_EQ(h.model.log.back(), "key z");
  EXPECT_EQ(h.io->stopCount(), 1);
}

// What the screen shows after applying renderer output, as plain rows.
std::vector<std::string> Apply(std::vector<std::string> screen, std::string_view bytes) {
  // Understands only what the renderer writes: cursor moves, erases, text.
  std::size_t row = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\x1b') {
      // EscapeLength gives the byte count of the escape sequence starting at i.
      const std::size_t n = EscapeLength(bytes, i);
      const std::string_view e = bytes.substr(i, n);
      if (e == "\x1b[2J") {
        for (auto& l : screen) l.clear();
      } else if (e.ends_with('H')) {
        // For a move such as "\x1b[3;1H", stoul reads 3 and stops at the semicolon, so row becomes
        // 2; the column is ignored because each text run is taken as the whole row.
        row = std::stoul(std::string(e.substr(2))) - 1;
      } else if (e == "\x1b[2K") {
        screen[row].clear();
      }
      i += n;
      continue;
    }
    // Text runs up to the next escape or the end: find returns npos when none is left, and min
    // turns that into the end.
    const std::size_t end = std::min(bytes.find('\x1b', i), bytes.size());
    screen[row] = std::string(bytes.substr(i, end - i));
    i = end;
  }
  return screen;
}

// The screen is five columns by three rows; a frame is wrapped in synchronized-update markers and
// "aaaaaaa" is cut to its first five characters.
TEST(Renderer, WritesOnlyChangedLinesAndKeepsTheBottom) {
  Renderer r;
  r.Resize(5, 3);
  std::vector<std::string> screen(3);
  std::string out = r.Frame("aaaaaaa\nbbb\nccc\n");
  EXPECT_TRUE(out.starts_with(seq::kSyncBegin));
  EXPECT_TRUE(out.ends_with(seq::kSyncEnd));
  screen = Apply(screen, out);
  EXPECT_EQ(screen, (std::vector<std::string>{"aaaaa", "bbb", "ccc"}));

  EXPECT_EQ(r.Frame("aaaaaaa\nbbb\nccc"), "");  // nothing changed, nothing written

  // Only the changed middle row is written; the unchanged rows do not appear in the output.
  out = r.Frame("aaaaaaa\nBBB\nccc");
  EXPECT_EQ(out.find("aaaaa"), std::string::npos);
  EXPECT_EQ(out.find("ccc"), std::string::npos);
  screen = Apply(screen, out);
  EXPECT_EQ(screen[1], "BBB");

  // Taller than the screen: the last lines are shown.
  screen = Apply(screen, r.Frame("1\n2\n3\n4"));
  // Four lines on three rows: the first line is dropped and the last three are shown.
  EXPECT_EQ(screen, (std::vector<std::string>{"2", "3", "4"}));
  // Fewer lines: the rest is cleared.
  screen = Apply(screen, r.Frame("x"));
  EXPECT_EQ(screen, (std::vector<std::string>{"x", "", ""}));
  // After a resize everything is drawn again.
  r.Resize(6, 3);
  out = r.Frame("x");
  // After a resize the frame begins with a full clear and redraws even the unchanged text.
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(out.find('x'), std::string::npos);
}

// A terminal that overwrites cells in place and, like some do, takes an
// emoji's presentation selector as no column: "☁️" is one cell there, while
// the renderer counts two.
std::vector<std::string> Cells(std::vector<std::string> rows, int width, std::string_view bytes) {
  // A grid of single-cell strings per row, seeded from the old rows one byte per cell and padded
  // with spaces.
  std::vector<std::vector<std::string>> cells(rows.size(), std::vector<std::string>(width, " "));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (int c = 0; c < width && c < static_cast<int>(rows[r].size()); ++c) cells[r][c] = rows[r].substr(c, 1);
  }
  std::size_t row = 0;
  int col = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\x1b') {
      const std::size_t n = EscapeLength(bytes, i);
      const std::string_view e = bytes.substr(i, n);
      if (e == "\x1b[2J") {
        for (auto& r : cells) std::fill(r.begin(), r.end(), " ");
      } else if (e.ends_with('H')) {
        // A cursor move goes to column 0 of the given row, since the renderer writes rows from
        // their start.
        row = std::stoul(std::string(e.substr(2))) - 1;
        col = 0;
      } else if (e == "\x1b[2K") {
        std::fill(cells[row].begin(), cells[row].end(), " ");
      } else if (e == "\x1b[K") {
        std::fill(cells[row].begin() + col, cells[row].end(), " ");
      }
      i += n;
      continue;
    }
    std::size_t len = 0;
    const char32_t ch = DecodeRune(bytes, i, len);
    // The presentation selector joins the previous cell and takes no column of its own.
    if (ch == 0xFE0F) {
      if (col > 0) cells[row][col - 1] += std::string(bytes.substr(i, len));
    } else if (col < width) {
      // Characters past the width are dropped rather than wrapped.
      cells[row][col++] = std::string(bytes.substr(i, len));
    }
    i += len;
  }
  std::vector<std::string> out;
  for (const auto& r : cells) {
    std::string line;
    for (const auto& c : r) line += c;
    out.push_back(line);
  }
  return out;
}

// On a 4x2 screen, a row whose text is one column short on this terminal keeps its old last cell
// unless the row is erased before writing.
TEST(Renderer, EveryRowIsErasedBeforeItIsWritten) {
  Renderer r;
  r.Resize(4, 2);
  std::vector<std::string> screen = Cells({"", ""}, 4, r.Frame("wxyz\nabcd"));
  ASSERT_EQ(screen, (std::vector<std::string>{"wxyz", "abcd"}));
  // Full width as the renderer counts, a column short on this terminal: the
  // old last cell must not stay.
  screen = Cells(screen, 4, r.Frame("☁️ab\nab"));
  // "☁️ab" fills three cells here, so the fourth is blank instead of the old "z"; "ab" over "abcd"
  // leaves two blanks.
  EXPECT_EQ(screen, (std::vector<std::string>{"☁️ab ", "ab  "}));
  // A line cut at the width keeps its styling on its own side.
  const std::string out = r.Frame("\x1b[31mabcdef\x1b[0m\nab");
  // Cut at width 4, the red start stays with "abcd", and "ef" is never written.
  EXPECT_NE(out.find("\x1b[31mabcd"), std::string::npos);
  EXPECT_EQ(out.find("ef"), std::string::npos);
}

}  // namespace
}  // namespace hv::term
