/*
 * Exercises Model::View for the main screen, the too-small message, dialog overlays, the help
 * screen and the viewer. Screen builds one fixed model, so the tests can compare exact lines.
 * Plain lines are used for layout checks, and raw lines for colour codes. overlayDialog and
 * cutANSI are also tested on their own, and these show how a dialog is spliced into already-styled
 * lines by display column.
 */
#include <gtest/gtest.h>

#include "helpers.h"

#include "term/style.h"
#include "term/text.h"
#include "tui/model.h"

namespace hv::tui {
namespace {

using fixtures::Item;
using fixtures::Plain;

using api::FileItem;

// Left pane at /home/me with "..", a folder and two files, the cursor on notes.txt (index 2);
// right pane with two folders. Several tests depend on exactly these entries.
Model Screen(int w, int h) {
  auto s = std::make_shared<auth::StoredSession>();
  s->ApiURL = "http://127.0.0.1:8/api/v4.3";
  Model m = NewModel(s);
  m.width = w;
  m.height = h;
  m.leftPane->currentPath = "/home/me";
  FileItem up = Item("..", true);
  up.Id = "/home";
  // 2048 bytes shows as "2.0 KB" and 5*1024*1024 as "5.0 MB" in the 80x24 screen.
  m.leftPane->files = {up, Item("Music", true), Item("notes.txt", false, 2048), Item("photo.jpg", false, 5 * 1024 * 1024)};
  m.leftPane->cursor = 2;
  m.rightPane->files = {Item("Documents", true), Item("Photos", true)};
  return m;
}

// Box characters take several bytes, so std::string(n, c) cannot repeat them.
std::string Repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class ViewTest : public ::testing::Test {
 protected:
  // View uses the global colour profile, so each test fixes it before looking for 24-bit codes.
  void SetUp() override { term::SetColorProfile(term::ColorProfile::TrueColor); }
};

TEST_F(ViewTest, MainScreenFillsTheWindowExactly) {
  // The sizes include the 50x15 minimum, one above it, an odd width and a large window.
  for (auto [w, h] : {std::pair{80, 24}, {50, 15}, {83, 30}, {200, 60}, {51, 16}}) {
    Model m = Screen(w, h);
    auto lines = Plain(m.View());
    ASSERT_EQ(static_cast<int>(lines.size()), h) << w << "x" << h;
    for (const auto& l : lines) EXPECT_EQ(term::LineWidth(l), w) << w << "x" << h << ": " << l;
    // All four blocks are visible; a narrow window wraps the header.
    const int header = w >= 72 ? 1 : 2;
    EXPECT_EQ(lines[0].rfind("  hvTUI │ user@example.com │ Connected to:", 0), 0u) << lines[0];
    EXPECT_NE(lines[header - 1].find("http://127.0.0.1:8/api/v4.3"), std::string::npos);
    EXPECT_EQ(lines[header].rfind("╭", 0), 0u);
    // The status bar and the two key-bar rows take the last three lines, so the panes' bottom
    // border sits on h-4.
    EXPECT_NE(lines[h - 4].find("╰"), std::string::npos);
    EXPECT_EQ(lines[h - 3].rfind("  Local:/home/me: 4 items (Sort: Name)", 0), 0u);
    EXPECT_NE(lines[h - 2].find("F1"), std::string::npos);
    EXPECT_NE(lines[h - 1].find("Quit"), std::string::npos);
  }
}

TEST_F(ViewTest, At80x24) {
  Model m = Screen(80, 24);
  auto lines = Plain(m.View());
  ASSERT_EQ(lines.size(), 24u);
  const std::string edge = Repeat("─", 37);
  // Each pane is 37 inner columns plus its border: 39 + 1 + 39 + 1 trailing column = 80.
  EXPECT_EQ(lines[1], "╭" + edge + "╮│╭" + edge + "╮ ");
  EXPECT_EQ(lines[0], "  hvTUI │ user@example.com │ Connected to: http://127.0.0.1:8/api/v4.3" + std::string(10, ' '));
  EXPECT_EQ(lines[2], "│  💾 Local:/home/me                  │ │  ☁️ Remote:/                        │ ");
  // ".." shows <UP>, folders show <DIR>, and files show their humanised size.
  EXPECT_EQ(lines[3], "│ [ ] 📁 ..                    <UP>   │ │ [ ] 📁 Documents            <DIR>   │ ");
  EXPECT_EQ(lines[4], "│ [ ] 📁 Music                <DIR>   │ │ [ ] 📁 Photos               <DIR>   │ ");
  EXPECT_EQ(lines[5], "│ [ ] 📄 notes.txt           2.0 KB   │ │                                     │ ");
  EXPECT_EQ(lines[6], "│ [ ] 📄 photo.jpg           5.0 MB   │ │                                     │ ");
  EXPECT_EQ(lines[19], "│" + std::string(37, ' ') + "│ │" + std::string(37, ' ') + "│ ");
  EXPECT_EQ(lines[20], "╰" + edge + "╯ ╰" + edge + "╯ ");
  // The status bar shows the left pane's summary, the cursor's entry name in the middle and the
  // right pane's summary.
  EXPECT_EQ(lines[21], "  Local:/home/me: 4 items (Sort: Name)       notes.txt       Remote:/: 2 items  ");
  // Ten key cells of 8 columns fill the 80 columns.
  EXPECT_EQ(lines[22], "   F1      F2      F3      F4      F5      F6      F7      F8      F9      F10  ");
  EXPECT_EQ(lines[23], "  Help    Sort    View    Edit    Copy   Mv/Ren  MkDir    Del     Mark    Quit  ");
  // Colours: accent-blue header and key bar, cursor row light blue, grey status bar.
  auto raw = term::SplitLines(m.View());
  EXPECT_NE(raw[0].find("48;2;95;135;215"), std::string::npos);
  EXPECT_NE(raw[5].find("48;2;135;215;255"), std::string::npos);
  EXPECT_NE(raw[21].find("48;2;108;108;108"), std::string::npos);
  EXPECT_NE(raw[22].find("48;2;95;135;215"), std::string::npos);
}

TEST_F(ViewTest, At50x15TheSmallestMainScreen) {
  Model m = Screen(50, 15);
  auto lines = Plain(m.View());
  ASSERT_EQ(lines.size(), 15u);
  // The header wraps; the panes give up the line.
  EXPECT_EQ(lines[0], "  hvTUI │ user@example.com │ Connected to:        ");
  EXPECT_EQ(lines[1], " http://127.0.0.1:8/api/v4.3" + std::string(22, ' '));
  EXPECT_EQ(lines[2].rfind("╭", 0), 0u);
  EXPECT_EQ(lines[11].rfind("╰", 0), 0u);
  // Cells of 5: too narrow for the padding, "Mv/Ren" is cut.
  EXPECT_EQ(lines[13], " F1   F2   F3   F4   F5    F6   F7   F8  F9   F10 ");
  EXPECT_EQ(lines[14], "Help Sort View Edit Copy Mv/ReMkDir Del Mark Quit ");
}

TEST_F(ViewTest, TooSmallWindows) {
  const std::string a = "Window too small.";
  const std::string b = "Please resize to at least 50x15.";
  struct Case {
    int w, h;
    std::vector<std::string> text;  // the lines shown, centred
  };
  // A narrow window gets the message wrapped at words, never cut.
  for (const Case& c : {Case{49, 30, {a, b}}, Case{80, 14, {a, b}}, Case{30, 8, {a, "Please resize to at least", "50x15."}},
                        Case{20, 5, {a, "Please resize to at", "least 50x15."}}}) {
    const int w = c.w, h = c.h;
    Model m = Screen(w, h);
    std::string out = m.View();
    auto lines = Plain(out);
    ASSERT_EQ(static_cast<int>(lines.size()), h) << w << "x" << h;
    const int n = static_cast<int>(c.text.size());
    // Vertical centring: for 20x5 with three message lines, top = (5 - 3) / 2 = 1.
    int top = (h - n) / 2;
    auto centred = [w](const std::string& s) {
      // size() serves as a column count because the message is ASCII; the odd spare column goes
      // right. For w=20 and the 17-column first line: 1 left, 2 right.
      int spare = w - static_cast<int>(s.size());
      return std::string(spare / 2, ' ') + s + std::string(spare - spare / 2, ' ');
    };
    for (int i = 0; i < h; ++i) {
      if (i >= top && i < top + n) {
        EXPECT_EQ(lines[i], centred(c.text[i - top])) << w << "x" << h;
      } else {
        EXPECT_EQ(term::StripAnsi(lines[i]).find_first_not_of(' '), std::string::npos);
      }
    }
    m.quitting = true;
    // Even while quitting, a too-small window still shows the resize message.
    EXPECT_EQ(m.View(), out);  // too small wins over the farewell
  }
  Model ok = Screen(50, 15);
  ok.quitting = true;
  // At an allowed size, quitting shows only the farewell line.
  EXPECT_EQ(ok.View(), "Thanks for using hvTUI!\n");
}

TEST_F(ViewTest, At83x30KeyCellsAndStatusBar) {
  Model m = Screen(83, 30);
  m.activeSide = SideRight;
  m.rightPane->sortMode = SortBySize;
  auto lines = Plain(m.View());
  ASSERT_EQ(lines.size(), 30u);
  // F1..F3 are 9 columns, the rest 8.
  EXPECT_EQ(lines[28], "   F1       F2       F3       F4      F5      F6      F7      F8      F9      F10  ");
  EXPECT_EQ(lines[29], "  Help     Sort     View     Edit    Copy   Mv/Ren  MkDir    Del     Mark    Quit  ");
  // The left part names the left pane with the active pane's sort.
  EXPECT_EQ(lines[27].rfind("  Local:/home/me: 4 items (Sort: Size)", 0), 0u);
  // The middle shows the active right pane's cursor entry; its cursor is 0, so that is Documents.
  EXPECT_NE(lines[27].find("Documents"), std::string::npos);
}

// Middle of the status bar: the selection count, else the cursor's entry name; lastError appears
// only once the pane has no entry.
TEST_F(ViewTest, StatusBarMiddle) {
  Model m = Screen(80, 24);
  m.lastError = "server error 500: down";
  m.leftPane->selected = {{"id-notes.txt", true}, {"id-photo.jpg", true}};
  EXPECT_NE(Plain(m.View())[21].find("Selected: 2"), std::string::npos);
  m.leftPane->selected.clear();
  EXPECT_NE(Plain(m.View())[21].find("notes.txt"), std::string::npos);
  EXPECT_EQ(Plain(m.View())[21].find("❌"), std::string::npos);
  m.leftPane->files.clear();
  EXPECT_NE(Plain(m.View())[21].find("❌ server error 500: down"), std::string::npos);
  // A notice just given wins over the selection and the cursor's entry.
  m = Screen(80, 24);
  m.leftPane->selected = {{"id-notes.txt", true}};
  (void)m.notify("No files selected");
  EXPECT_NE(Plain(m.View())[21].find("❌ No files selected"), std::string::npos);
  (void)m.Update(Msg(NoticeExpiredMsg{m.noticeSeq - 1}));  // an older notice's time
  EXPECT_NE(Plain(m.View())[21].find("❌ No files selected"), std::string::npos);
  (void)m.Update(Msg(NoticeExpiredMsg{m.noticeSeq}));
  EXPECT_NE(Plain(m.View())[21].find("Selected: 1"), std::string::npos);
}

TEST_F(ViewTest, DialogOverlayIsCentredAndFilled) {
  Model m = Screen(80, 24);
  // An input dialog with a null callback is enough for drawing.
  m.dialog = std::make_shared<Dialog>(NewInputDialog("Mark by Pattern", "Enter glob pattern (e.g. *.zip):", nullptr));
  auto lines = Plain(m.View());
  ASSERT_EQ(lines.size(), 24u);
  for (const auto& l : lines) EXPECT_EQ(term::LineWidth(l), 80) << l;
  // 11 dialog lines over 24: from line 6; 56 columns wide: from column 12.
  EXPECT_EQ(term::CutLine(lines[6], 12, 56).left, "│ [ ] 📄 pho");
  EXPECT_NE(lines[6].find("╭" + Repeat("─", 54) + "╮"), std::string::npos);
  EXPECT_NE(lines[8].find("Mark by Pattern"), std::string::npos);
  EXPECT_NE(lines[16].find("╰" + Repeat("─", 54) + "╯"), std::string::npos);
  // Lines above the dialog match the screen without a dialog.
  EXPECT_EQ(lines[5], Plain(Screen(80, 24).View())[5]);  // untouched above
}

TEST(Overlay, PlacementFillerAndColoursKept) {
  term::SetColorProfile(term::ColorProfile::TrueColor);
  std::vector<std::string> base(40, std::string(60, '.'));
  base[14] = "\x1b[31mred text here\x1b[0m" + std::string(47, '.');
  std::vector<std::string> dlg = {"DIALOG-WIDE-LINE", "short"};
  for (int i = 2; i < 12; ++i) dlg.push_back("0123456789abcdef");
  std::string out = overlayDialog(term::JoinLines(base), term::JoinLines(dlg), 60);
  auto lines = term::SplitLines(out);
  ASSERT_EQ(lines.size(), 40u);
  // 12 lines over 40 start on line 14; 16 wide in 60 start at column 22.
  EXPECT_EQ(term::StripAnsi(lines[13]), std::string(60, '.'));
  // 13 text columns + 9 dots = 22 columns, then the 16-column dialog, then 22 dots = 60.
  EXPECT_EQ(term::StripAnsi(lines[14]), "red text here" + std::string(9, '.') + "DIALOG-WIDE-LINE" + std::string(22, '.'));
  EXPECT_EQ(lines[14].rfind("\x1b[31mred text here", 0), 0u);  // colour to the left kept
  // The short line is filled to the dialog's width on the dark background.
  EXPECT_EQ(term::StripAnsi(lines[15]), std::string(22, '.') + "short" + std::string(11, ' ') + std::string(22, '.'));
  EXPECT_NE(lines[15].find("48;2;28;28;28"), std::string::npos);
  EXPECT_EQ(term::StripAnsi(lines[25]).substr(22, 16), "0123456789abcdef");
  EXPECT_EQ(term::StripAnsi(lines[26]), std::string(60, '.'));
}

// cutANSI(line, start, width) splits by display column into the part before start and the part
// after start+width; escape sequences follow the rules noted on each case.
TEST(CutAnsi, ColouredLinesAndWideCharacters) {
  struct Case {
    std::string line;
    int start, width;
    std::string left, right;
  };
  // The plain case: columns 2..4 ("cde") are removed.
  const Case cases[] = {
      {"abcdefgh", 2, 3, "ab", "fgh"},
      {"\x1b[1mab\x1b[0mcdef", 1, 2, "\x1b[1ma", "def"},          // the reset inside the cut is dropped
      {"ab\x1b[31mcd\x1b[32mef", 1, 3, "a", "\x1b[32mef"},       // sequences after the cut stay right
      {"日本語テキスト", 2, 4, "日", "テキスト"},                    // columns 2..5 are 本語
      {"a日本", 2, 2, "a日", ""},                                   // 日 starts before 2: whole to the left
      {"ab日c", 2, 1, "ab", "c"},                                   // a wide char in the cut is dropped
      {"\x1b[38;2;1;2;3m🎉x", 0, 2, "", "x"},                     // at column 0 the opener is dropped
      {"xy", 5, 3, "xy", ""},
      {"e\xcc\x81tude", 1, 2, "e\xcc\x81", "de"},                  // a combining mark takes no column
  };
  for (const auto& c : cases) {
    auto [left, right] = cutANSI(c.line, c.start, c.width);
    EXPECT_EQ(left, c.left) << c.line;
    EXPECT_EQ(right, c.right) << c.line;
  }
}

TEST_F(ViewTest, HelpScreenFrameAndText) {
  Model m = Screen(80, 24);
  // F1 opens the help screen.
  m.Update(Msg(term::KeyMsg{"f1"}));
  auto lines = Plain(m.View());
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "╔" + Repeat("═", 78) + "╗");
  EXPECT_EQ(lines[23], "╚" + Repeat("═", 78) + "╝");
  EXPECT_EQ(lines[1], "║" + std::string(78, ' ') + "║");
  // 2 + 19 + 57 = 78 inner columns.
  EXPECT_EQ(lines[2], "║  hvTUI - Help Screen" + std::string(57, ' ') + "║");
  EXPECT_EQ(lines[3], "║  " + Repeat("═", 19) + std::string(57, ' ') + "║");
  EXPECT_EQ(lines[6], "║  ↑/↓         Move cursor up/down" + std::string(45, ' ') + "║");
  EXPECT_NE(term::SplitLines(m.View())[0].find("38;2;255;215;0"), std::string::npos);  // gold frame
  // Resizing keeps the frame at the window size, the text area as it was.
  m.Update(Msg(term::WindowSizeMsg{100, 30}));
  lines = Plain(m.View());
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "╔" + Repeat("═", 98) + "╗");
  EXPECT_EQ(m.helpViewport.width, 76);
  EXPECT_EQ(m.helpViewport.height, 20);
  // A shrink to 60x15 still yields lines exactly the window's size.
  m.Update(Msg(term::WindowSizeMsg{60, 15}));
  lines = Plain(m.View());
  ASSERT_EQ(lines.size(), 15u);
  for (const auto& l : lines) EXPECT_EQ(term::LineWidth(l), 60) << l;
}

TEST(HelpText, ExactText) {
  const std::string& t = HelpText();
  EXPECT_EQ(t.front(), '\n');
  EXPECT_EQ(t.back(), '\n');
  EXPECT_NE(t.find("\n hvTUI - Help Screen\n " + Repeat("═", 19) + "\n\n NAVIGATION\n"), std::string::npos);
  EXPECT_NE(t.find("\n F12         Toggle Local/Remote View\n\n FILE OPERATIONS\n"), std::string::npos);
  EXPECT_NE(t.find("\n Shift+F4 /\n Ctrl+N      Create new empty file (Touch)\n"), std::string::npos);
  EXPECT_NE(t.find("\n F10/Ctrl+C  Quit application\n\n (Use Arrow Keys or Mouse to scroll this help)\n"),
            std::string::npos);
  EXPECT_TRUE(t.ends_with("(Use Arrow Keys or Mouse to scroll this help)\n"));
  int lines = 0;
  for (char c : t) lines += c == '\n';
  // The number of newline characters, summed group by group, is 39.
  EXPECT_EQ(lines, 2 + 1 + 4 * 2 + 7 + 13 + 4 + 2 + 2);
}

TEST_F(ViewTest, ViewerScreen) {
  Model m = Screen(60, 20);
  m.mode = ModeViewer;
  // One line shorter than the window, which leaves room for the title line.
  m.viewport = term::Viewport(60, 19);
  m.viewport.SetContent("line one\nline two");
  auto lines = Plain(m.View());
  // A 30-column title padded to the 60-column width.
  EXPECT_EQ(lines[0], "  File Preview (ESC/Q to exit)" + std::string(30, ' '));
  EXPECT_EQ(lines[1].rfind("line one", 0), 0u);

  // A dialog that opens meanwhile (a copy's question) takes the keys, so it is
  // drawn over the preview, and over the help screen too.
  m.dialog = std::make_shared<Dialog>(NewErrorDialog("disk full"));
  // Joins the plain lines with newlines so the dialog text can be found wherever it is placed.
  auto joined = [](const std::vector<std::string>& ls) {
    std::string all;
    for (const auto& l : ls) all += l + "\n";
    return all;
  };
  EXPECT_NE(joined(Plain(m.View())).find("disk full"), std::string::npos);
  m.mode = ModeNormal;
  m.showHelp = true;
  // A dialog is also drawn over the help screen.
  EXPECT_NE(joined(Plain(m.View())).find("disk full"), std::string::npos);
}

}  // namespace
}  // namespace hv::tui
