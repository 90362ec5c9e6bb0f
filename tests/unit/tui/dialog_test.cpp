/*
 * Tests how Dialog answers keys, how input dialogs take and pass on text, the overwrite dialog's
 * fields, word wrapping for error text, the progress bar, and the framed renderings. A Recorder
 * turns confirm and text callbacks into strings, so a key sequence can be compared with what the
 * callback heard. Dialogs are built by hand or by the New*Dialog helpers. Rendering checks set the
 * global colour profile and use Plain to compare layout without escapes, and they search the raw
 * output for colour codes.
 */
#include "tui/dialog.h"

#include <gtest/gtest.h>

#include "helpers.h"

#include "term/style.h"
#include "term/text.h"

namespace hv::tui {
namespace {

using fixtures::Plain;

// Sends one key to the dialog and returns the command that its Update produced.
Cmd Key(Dialog& d, const std::string& k) { return d.Update(Msg(term::KeyMsg{k})); }

// Records every callback answer as text.
struct Recorder {
  std::vector<std::string> answers;
  std::function<Cmd(bool)> Confirm() {
    return [this](bool yes) {
      answers.push_back(yes ? "yes" : "no");
      return Cmd{};
    };
  }
  std::function<Cmd(const std::string&)> Text() {
    return [this](const std::string& s) {
      answers.push_back(s);
      return Cmd{};
    };
  }
};

// A confirm dialog whose selection starts on option 1, "No", so Enter at once answers no.
Dialog Confirm(Recorder& r) {
  Dialog d;
  d.Type = DialogConfirm;
  d.Title = "Delete Files";
  d.Message = "Delete 2 file(s)? This cannot be undone!";
  d.options = {"Yes", "No"};
  d.selectedOption = 1;
  d.confirmCallback = r.Confirm();
  return d;
}

// Arrows and h/l move the selection and stop at the ends. From "No" on the overwrite dialog, one
// "l" reaches "All", and any number of rights stop at "Quit". Letter shortcuts answer at once.
// Error dialogs close on q, Enter or Esc without calling anything, and progress dialogs ignore
// every key.
TEST(DialogKeys, AnswersByKindAndKey) {
  struct Case {
    DialogType type;
    std::vector<std::string> keys;
    std::vector<std::string> answers;  // what the callback heard
    bool closed;
  };
  const Case cases[] = {
      // Both open on "No": Enter at once answers no.
      {DialogConfirm, {"enter"}, {"no"}, true},
      {DialogOverwrite, {"enter"}, {"No"}, true},
      {DialogConfirm, {"left", "enter"}, {"yes"}, true},
      {DialogConfirm, {"h", "h", "enter"}, {"yes"}, true},  // nothing before the first
      {DialogConfirm, {"right", "l", "enter"}, {"no"}, true},  // nothing after the last
      {DialogOverwrite, {"right", "right", "right", "right", "enter"}, {"Quit"}, true},
      {DialogOverwrite, {"l", "enter"}, {"All"}, true},
      {DialogConfirm, {"y"}, {"yes"}, true},
      {DialogConfirm, {"n"}, {"no"}, true},
      {DialogConfirm, {"q"}, {"no"}, true},
      {DialogConfirm, {"esc"}, {"no"}, true},
      {DialogConfirm, {"a", "s", "x", "tab"}, {}, false},
      {DialogOverwrite, {"y"}, {"Yes"}, true},
      {DialogOverwrite, {"n"}, {"No"}, true},
      {DialogOverwrite, {"a"}, {"All"}, true},
      {DialogOverwrite, {"s"}, {"Skip All"}, true},
      {DialogOverwrite, {"q"}, {"Quit"}, true},
      {DialogOverwrite, {"esc"}, {"Quit"}, true},
      {DialogError, {"y", "n", "a", "s", "left", "right"}, {}, false},
      {DialogError, {"q"}, {}, true},
      {DialogError, {"enter"}, {}, true},
      {DialogError, {"esc"}, {}, true},
      {DialogProgress, {"enter", "esc", "q", "y"}, {}, false},
      // A closed dialog ignores everything after.
      {DialogConfirm, {"y", "y", "enter"}, {"yes"}, true},
  };
  for (const auto& c : cases) {
    Recorder r;
    Dialog d;
    switch (c.type) {
      case DialogConfirm:
        d = Confirm(r);
        break;
      case DialogOverwrite:
        d = NewOverwriteDialog("a.txt", r.Text());
        break;
      case DialogError:
        d = NewErrorDialog("boom");
        break;
      default:
        d.Type = c.type;
        d.Title = "Transferring...";
    }
    // The commands are ignored; only the recorded answers and the closed flag are checked.
    for (const auto& k : c.keys) (void)Key(d, k);
    std::string keys;
    for (const auto& k : c.keys) keys += k + " ";
    EXPECT_EQ(r.answers, c.answers) << "type " << c.type << " keys " << keys;
    EXPECT_EQ(d.closed, c.closed) << "type " << c.type << " keys " << keys;
  }
}

// The command returned by the callback comes back out of Update, and RunNow yields its single
// message.
TEST(DialogKeys, CallbackCommandIsReturnedAndMissingCallbackStillCloses) {
  Dialog d;
  d.Type = DialogConfirm;
  d.options = {"Yes", "No"};
  d.confirmCallback = [](bool) { return Cmd([]() -> std::optional<Msg> { return Msg(ErrorMsg{Error("x")}); }); };
  Cmd cmd = Key(d, "y");
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(cmd.RunNow().size(), 1u);

  Dialog bare;
  bare.Type = DialogConfirm;
  bare.options = {"Yes", "No"};
  // Without a callback, Enter still closes the dialog and returns an empty command.
  EXPECT_FALSE(Key(bare, "enter"));
  EXPECT_TRUE(bare.closed);
}

TEST(InputDialog, TypingEnterEscAndLimits) {
  Recorder r;
  Dialog d = NewInputDialog("Rename", "Enter new name:", r.Text());
  EXPECT_EQ(d.Type, DialogInput);
  EXPECT_EQ(d.textInput.placeholder, "Enter text...");
  EXPECT_TRUE(d.textInput.Focused());
  // In an input dialog, letters such as "y" and "q" are typed as text, not taken as shortcuts, and
  // "left" moves the insertion point before "b".
  for (const char* k : {" ", "a", "b", "left", "X", "q", "y"}) EXPECT_FALSE(Key(d, k));
  EXPECT_FALSE(d.closed);
  (void)Key(d, "enter");
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0], " aXqyb");  // exactly as typed, no trimming
  EXPECT_TRUE(d.closed);

  Recorder e;
  // Enter on an empty field and Esc on a filled one both answer with an empty string.
  Dialog empty = NewInputDialog("t", "m", e.Text());
  (void)Key(empty, "enter");
  Dialog esc = NewInputDialog("t", "m", e.Text());
  esc.SetInputValue("something");
  (void)Key(esc, "esc");
  EXPECT_EQ(e.answers, (std::vector<std::string>{"", ""}));

  Dialog longText = NewInputDialog("t", "m", nullptr);
  // The field keeps at most 255 characters.
  for (int i = 0; i < 300; ++i) (void)Key(longText, "x");
  EXPECT_EQ(longText.textInput.Value().size(), 255u);
  // The field shows 40 cells of it (prompt and cursor aside).
  std::string shown = term::StripAnsi(longText.textInput.View());
  // The visible width is the prompt plus 40 cells, plus one more when the cursor cell shows after
  // the text.
  EXPECT_LE(term::LineWidth(shown), 2 + 40 + 1);
  EXPECT_GE(term::LineWidth(shown), 2 + 40);
}

TEST(InputDialog, SetInputValueOnlyForInput) {
  Dialog in = NewInputDialog("Copy Files", "Copy to:", nullptr);
  in.SetInputValue("/Docs/a.txt");
  EXPECT_EQ(in.textInput.Value(), "/Docs/a.txt");
  // The cursor goes to the end of the 11 characters; on a confirm dialog SetInputValue changes
  // neither the text nor the selection.
  EXPECT_EQ(in.textInput.Position(), 11);
  Recorder r;
  Dialog c = Confirm(r);
  c.SetInputValue("x");
  EXPECT_EQ(c.textInput.Value(), "");
  EXPECT_EQ(c.selectedOption, 1);
}

TEST(OverwriteDialog, Fields) {
  Dialog d = NewOverwriteDialog("report.pdf", nullptr);
  EXPECT_EQ(d.Title, "Conflict Detected");
  EXPECT_EQ(d.Message, "File 'report.pdf' already exists.\nOverwrite?");
  EXPECT_EQ(d.options, (std::vector<std::string>{"Yes", "No", "All", "Skip All", "Quit"}));
  EXPECT_EQ(d.selectedOption, 1);
}

// Words split on any white space and are joined greedily into lines of at most 48 bytes. word0 to
// word7 take 8 × 5 + 7 = 47 bytes, and adding " word8" would reach 53, so it starts the next line.
TEST(ErrorWrap, GreedyByBytes) {
  EXPECT_EQ(WrapWords(""), "");
  EXPECT_EQ(WrapWords("  \n "), "");
  std::string words;
  for (int i = 0; i < 20; ++i) words += "word" + std::to_string(i) + " ";
  std::string wrapped = WrapWords(words);
  for (const auto& line : term::SplitLines(wrapped)) EXPECT_LE(line.size(), 48u) << line;
  EXPECT_EQ(term::SplitLines(wrapped)[0], "word0 word1 word2 word3 word4 word5 word6 word7");
  // A 60-byte word stands alone, uncut, between its neighbours.
  std::string big(60, 'x');
  // A word longer than the limit gets a line to itself and is never cut.
  EXPECT_EQ(WrapWords("short " + big + " tail"), "short\n" + big + "\ntail");
  EXPECT_EQ(WrapWords(big), big);
  // Line breaks are white space too.
  EXPECT_EQ(WrapWords("a\nb\tc"), "a b c");
}

TEST(ProgressBar, WidthsAndFractions) {
  term::SetColorProfile(term::ColorProfile::NoColor);
  // Builds the expected bar of filled and empty cells for the given counts.
  auto bar = [](int full, int empty) {
    std::string s;
    for (int i = 0; i < full; ++i) s += "█";
    for (int i = 0; i < empty; ++i) s += "░";
    return s;
  };
  EXPECT_EQ(RenderProgressBar(40, 0), bar(0, 40) + " 0.0%");
  EXPECT_EQ(RenderProgressBar(40, 0.5), bar(20, 20) + " 50.0%");
  EXPECT_EQ(RenderProgressBar(40, 1), bar(40, 0) + " 100.0%");
  // A fraction over 1 fills the bar but the label still shows the true percentage.
  EXPECT_EQ(RenderProgressBar(40, 1.5), bar(40, 0) + " 150.0%");
  // A width of 4 still yields 10 cells, half filled.
  EXPECT_EQ(RenderProgressBar(4, 0.5), bar(5, 5) + " 50.0%");
  // 0.999 of 40 is 39.96 cells, shown as 39 filled, and the label rounds to one decimal, 99.9%.
  EXPECT_EQ(RenderProgressBar(40, 0.999), bar(39, 1) + " 99.9%");
  term::SetColorProfile(term::ColorProfile::TrueColor);
  EXPECT_NE(RenderProgressBar(10, 0.5).find("38;2;95;135;215"), std::string::npos);
}

TEST(DialogView, RenderingsAreFramedFiftyWide) {
  term::SetColorProfile(term::ColorProfile::TrueColor);
  Recorder r;
  Dialog confirm = Confirm(r);
  auto lines = Plain(confirm.View());
  // 7 lines + padding 1/1 + border; 50 + padding 2/2 + border.
  ASSERT_EQ(lines.size(), 11u);
  for (const auto& l : lines) EXPECT_EQ(term::LineWidth(l), 56) << l;
  // Row 0 is the border and row 1 padding, so the title is row 2, the message row 4, the buttons
  // row 6 and the help row 8.
  EXPECT_NE(lines[2].find("Delete Files"), std::string::npos);
  EXPECT_NE(lines[4].find("Delete 2 file(s)? This cannot be undone!"), std::string::npos);
  EXPECT_NE(lines[6].find("Yes"), std::string::npos);
  EXPECT_NE(lines[8].find("← → to select, Enter to confirm, ESC to cancel"), std::string::npos);
  // "No" is highlighted in gold, the frame is accent blue on the dark background.
  std::string raw = confirm.View();
  EXPECT_NE(raw.find("48;2;255;215;0"), std::string::npos);
  EXPECT_NE(raw.find("48;2;28;28;28"), std::string::npos);

  Dialog over = NewOverwriteDialog("a.txt", nullptr);
  lines = Plain(over.View());
  ASSERT_EQ(lines.size(), 12u);  // the message has two lines
  EXPECT_NE(lines[4].find("File 'a.txt' already exists."), std::string::npos);
  EXPECT_NE(lines[5].find("Overwrite?"), std::string::npos);
  EXPECT_NE(lines[9].find("Shortcuts: [y]es, [n]o, [a]ll, [s]kip all, [q]uit"), std::string::npos);

  Dialog input = NewInputDialog("Mark by Pattern", "Enter glob pattern (e.g. *.zip):", nullptr);
  lines = Plain(input.View());
  ASSERT_EQ(lines.size(), 11u);
  // "│" takes 3 bytes, then come 2 padding columns and the 32-byte message.
  EXPECT_EQ(lines[4].substr(0, 3 + 2 + 32), "│  Enter glob pattern (e.g. *.zip):");
  EXPECT_NE(lines[6].find("> "), std::string::npos);
  // The placeholder's first letter sits under the cursor, so only the rest is searched.
  EXPECT_NE(lines[6].find("nter text..."), std::string::npos);  // placeholder behind the cursor
  EXPECT_NE(lines[8].find("Enter to confirm, ESC to cancel"), std::string::npos);

  // The 70-character word is longer than a line and so gets a line of its own after "status 500:".
  Dialog err = NewErrorDialog(std::string("status 500: ") + std::string(70, 'z'));
  raw = err.View();
  lines = Plain(raw);
  EXPECT_NE(lines[2].find("❌ Error"), std::string::npos);
  EXPECT_NE(lines[4].find("status 500:"), std::string::npos);
  EXPECT_NE(raw.find("38;2;215;95;95"), std::string::npos);  // red frame
  bool hasOk = false;
  for (const auto& l : lines) hasOk = hasOk || l.find("  OK  ") != std::string::npos;
  EXPECT_TRUE(hasOk);
  // The help line is third from the end, above the bottom padding and border.
  EXPECT_NE(lines[lines.size() - 3].find("Press Enter or ESC to close"), std::string::npos);

  Dialog prog;
  prog.Type = DialogProgress;
  prog.Title = "Transferring: big.iso";
  prog.Message = "big.iso";
  prog.progress = 0.25;
  prog.progressCurrent = 1536;
  prog.progressTotal = 6144;
  lines = Plain(prog.View());
  // The progress view has 10 lines; the bar is row 6, and row 7 shows the byte counts divided by
  // 1024 with one decimal: 1536 as 1.5 KB and 6144 as 6.0 KB.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_NE(lines[6].find(" 25.0%"), std::string::npos);
  EXPECT_NE(lines[7].find("1.5 KB / 6.0 KB"), std::string::npos);
}

}  // namespace
}  // namespace hv::tui
