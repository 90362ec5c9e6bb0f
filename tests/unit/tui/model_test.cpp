/*
 * Drives the two-pane file manager Model through Update with synthetic key and mouse messages,
 * then checks the state it leaves and the Cmd it returns. The fixture builds a model with
 * NewModel, then fills the left pane with a parent entry and six items and the right pane with two
 * folders. Returned commands are mostly only inspected. Where a pane's command carries a request
 * to the model, the test runs it with RunNow and feeds its messages back into Update. The last
 * test runs Cleanup against real temporary files.
 */
#include "tui/model.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "helpers.h"

#include "term/text.h"

namespace hv::tui {
namespace {

using fixtures::Item;

namespace fs = std::filesystem;
using api::FileItem;

// The ".." entry's Id is the folder it leads to, which listings place first.
FileItem Up(std::string id = "/") {
  FileItem f;
  f.Id = std::move(id);
  f.Name = "..";
  f.IsFolder = true;
  return f;
}

// Only the API address and access token are filled in; NewModel shares this one pointer with both
// panes, as NewModelAndInit checks.
std::shared_ptr<const auth::StoredSession> TestSession() {
  auto s = std::make_shared<auth::StoredSession>();
  s->ApiURL = "http://127.0.0.1:9/api/v4.3";
  s->Token.AccessToken = "t";
  return s;
}

class ModelTest : public ::testing::Test {
 protected:
  // Later index assertions rely on this order: 0 is "..", 5 is quux.md and 6 is über.md.
  // PatternMarking calls SetUp again to reset state between cases.
  void SetUp() override {
    m_ = NewModel(TestSession());
    m_.leftPane->currentPath = "/home/me";
    m_.leftPane->files = {Up("/home"), Item("docs", true), Item("a.zip"), Item("B.Zip"), Item("c.txt"),
                          Item("quux.md"), Item("über.md")};
    m_.leftPane->height = 20;
    m_.rightPane->files = {Item("Documents", true), Item("Photos", true)};
    m_.rightPane->height = 20;
  }
  // Returns the Cmd from Update, so a test can check both the state change and whether any command
  // came back.
  Cmd Key(const std::string& k) { return m_.Update(Msg(term::KeyMsg{k})); }
  // One key per character, as the terminal reports them.
  void Type(const std::string& text) {
    // A UTF-8 lead byte and its continuation bytes (byte & 0xC0 == 0x80) make one key, so "ü" is
    // sent as a single two-byte key rather than two broken ones.
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = 1;
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
      (void)Key(text.substr(i, len));
      i += len;
    }
  }
  Model m_;
};

// Defaults are checked before Init: left is local at the home folder, right is remote at "/", and
// the screen is 80x24. Init returns a batch of two commands, one listing per pane, and marks both
// panes loading at once.
TEST_F(ModelTest, NewModelAndInit) {
  Model m = NewModel(TestSession());
  EXPECT_EQ(m.leftPane->id, "left");
  EXPECT_FALSE(m.leftPane->isRemote);
  EXPECT_EQ(m.leftPane->currentPath, HomeOrRoot());
  EXPECT_EQ(m.rightPane->id, "right");
  EXPECT_TRUE(m.rightPane->isRemote);
  EXPECT_EQ(m.rightPane->currentPath, "/");
  EXPECT_EQ(m.activeSide, SideLeft);
  EXPECT_EQ(m.width, 80);
  EXPECT_EQ(m.height, 24);
  EXPECT_EQ(m.mode, ModeNormal);
  EXPECT_FALSE(m.dialog);
  EXPECT_EQ(m.leftPane->session, m.session);
  Cmd init = m.Init();
  EXPECT_TRUE(init.IsBatch());
  EXPECT_EQ(init.batch().size(), 2u);
  EXPECT_TRUE(m.leftPane->loading);
  EXPECT_TRUE(m.rightPane->loading);
}

// With a cancel function set, ctrl+c calls it once and sets the status text instead of quitting,
// even over an open confirm dialog. After cancelFunc is cleared, the next ctrl+c quits. The dialog
// callback is never answered either way.
TEST_F(ModelTest, CtrlCQuitsOrCancelsARun) {
  m_.dialog = std::make_shared<Dialog>(NewErrorDialog("x"));
  bool answered = false;
  m_.dialog->Type = DialogConfirm;
  m_.dialog->options = {"Yes", "No"};
  m_.dialog->confirmCallback = [&](bool) {
    answered = true;
    return Cmd{};
  };
  int cancels = 0;
  m_.cancelFunc = [&] { ++cancels; };
  Cmd c = Key("ctrl+c");
  EXPECT_FALSE(c.HasQuit());
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(m_.lastError, "Operation cancelled");
  EXPECT_FALSE(m_.quitting);

  m_.cancelFunc = nullptr;
  c = Key("ctrl+c");
  EXPECT_TRUE(c.HasQuit());
  EXPECT_TRUE(m_.quitting);
  EXPECT_FALSE(answered);
}

TEST_F(ModelTest, QAndEscDoNotQuitOnTheMainScreen) {
  // "q" is not a quit key here. It reaches the pane as a jump to the first name starting with q,
  // which is quux.md at index 5. Only f10 quits.
  EXPECT_FALSE(Key("q"));
  EXPECT_EQ(m_.leftPane->cursor, 5);  // quux.md
  EXPECT_FALSE(Key("esc"));
  EXPECT_FALSE(m_.quitting);
  EXPECT_TRUE(Key("f10").HasQuit());
  EXPECT_TRUE(m_.quitting);
}

// Space selects the entry under the cursor and moves down, so down then space leaves the cursor at
// 2. Each pane keeps its own cursor and selection across tab, and switching starts no reload.
TEST_F(ModelTest, TabSwitchesPanesKeepingCursorAndSelection) {
  (void)Key("down");
  (void)Key(" ");
  (void)Key("tab");
  EXPECT_EQ(m_.activeSide, SideRight);
  (void)Key("down");
  EXPECT_EQ(m_.rightPane->cursor, 1);
  (void)Key("tab");
  EXPECT_EQ(m_.activeSide, SideLeft);
  EXPECT_EQ(m_.leftPane->cursor, 2);
  EXPECT_EQ(m_.leftPane->SelectedCount(), 1);
  EXPECT_FALSE(m_.leftPane->loading);
}

// Each f2 moves the active pane to the next sort mode: name, then size, then date, then back to
// name. It clears cursor and selection and starts a reload. The right pane's mode stays put.
TEST_F(ModelTest, F2CyclesSortAndReloads) {
  const SortMode want[] = {SortBySize, SortByDate, SortByName};
  for (SortMode mode : want) {
    m_.leftPane->cursor = 3;
    m_.leftPane->selected["id-c.txt"] = true;
    m_.leftPane->loading = false;
    EXPECT_TRUE(Key("f2"));
    EXPECT_EQ(m_.leftPane->sortMode, mode);
    EXPECT_TRUE(m_.leftPane->loading);
    EXPECT_EQ(m_.leftPane->cursor, 0);
    EXPECT_TRUE(m_.leftPane->selected.empty());
  }
  EXPECT_EQ(m_.rightPane->sortMode, SortByName);
}

// ctrl+h toggles hidden files and reloads the active pane, ctrl+r reloads only the active pane,
// and ctrl+l reloads both as a batch. f12 switches the active pane from local to the remote root.
TEST_F(ModelTest, ReloadKeys) {
  EXPECT_TRUE(Key("ctrl+h"));
  EXPECT_TRUE(m_.leftPane->showHidden);
  EXPECT_TRUE(m_.leftPane->loading);
  m_.leftPane->loading = false;
  EXPECT_TRUE(Key("ctrl+r"));
  EXPECT_TRUE(m_.leftPane->loading);
  EXPECT_FALSE(m_.rightPane->loading);
  Cmd both = Key("ctrl+l");
  EXPECT_TRUE(both.IsBatch());
  EXPECT_TRUE(m_.rightPane->loading);
  EXPECT_TRUE(Key("f12"));
  EXPECT_TRUE(m_.leftPane->isRemote);
  EXPECT_EQ(m_.leftPane->currentPath, "/");
}

// f9 folds case by Unicode rules, so "*.ZIP" and "Ü*" match. "+" and "-" compare as typed. An
// empty or malformed pattern changes nothing, marking only adds, and "*" skips "..".
TEST_F(ModelTest, PatternMarking) {
  struct Case {
    std::string opener;  // "f9", "+", "-"
    std::string pattern;
    std::vector<std::string> preselected;
    std::vector<std::string> want;  // selected ids afterwards
  };
  // Expected ids are in the selected map's byte order, so "id-B.Zip" comes before "id-a.zip" and
  // "id-über.md" sorts last.
  const Case cases[] = {
      {"f9", "*.ZIP", {}, {"id-B.Zip", "id-a.zip"}},
      {"+", "*.ZIP", {}, {}},
      {"-", "*.zip", {"id-a.zip", "id-B.Zip"}, {"id-B.Zip"}},
      {"f9", "", {"id-c.txt"}, {"id-c.txt"}},
      {"f9", "[", {"id-c.txt"}, {"id-c.txt"}},
      {"f9", "*.md", {"id-c.txt"}, {"id-c.txt", "id-quux.md", "id-über.md"}},  // never deselects
      {"f9", "*", {}, {"id-B.Zip", "id-a.zip", "id-c.txt", "id-docs", "id-quux.md", "id-über.md"}},  // ".." untouched
      {"+", "?.txt", {}, {"id-c.txt"}},
      {"f9", "Ü*", {}, {"id-über.md"}},  // lower case by Unicode rules
  };
  for (const auto& c : cases) {
    SetUp();
    for (const auto& id : c.preselected) m_.leftPane->selected[id] = true;
    Cmd open = Key(c.opener);
    // "+" and "-" return a command carrying ShowPatternSelectMsg; only after Update receives that
    // message does the model open the dialog.
    if (c.opener != "f9") {
      // The pane asks the model through a message.
      for (auto& msg : open.RunNow()) (void)m_.Update(msg);
    }
    ASSERT_TRUE(m_.dialog) << c.opener;
    EXPECT_EQ(m_.dialog->Type, DialogInput);
    EXPECT_EQ(m_.dialog->Title, c.opener == "f9" ? "Mark by Pattern"
                                : c.opener == "+" ? "Select by Pattern"
                                                  : "Deselect by Pattern");
    Type(c.pattern);
    (void)Key("enter");
    EXPECT_FALSE(m_.dialog);
    std::vector<std::string> got;
    for (const auto& [id, on] : m_.leftPane->selected) {
      if (on) got.push_back(id);
    }
    EXPECT_EQ(got, c.want) << c.opener << " " << c.pattern;
  }
}

// The pattern goes to whichever pane is active when enter is pressed, not when the dialog opened.
// "photos" matches "Photos" because f9 folds case.
TEST_F(ModelTest, PatternAppliesToThePaneActiveWhenAnswered) {
  (void)Key("f9");
  m_.activeSide = SideRight;  // e.g. changed by a message while the dialog was open
  Type("photos");
  (void)Key("enter");
  EXPECT_EQ(m_.rightPane->SelectedCount(), 1);
  EXPECT_EQ(m_.leftPane->SelectedCount(), 0);
}

// The help viewport is the screen minus 4 columns and 4 rows (60x15 gives 56x11). While help
// shows, pane and global keys are swallowed with no command. down and j scroll one line each to 2,
// pgdown adds 11 to reach 13, and wheel-up goes back 3 to 10.
TEST_F(ModelTest, HelpScreenTakesKeysAndScrolls) {
  m_.width = 60;
  m_.height = 15;
  (void)Key("f1");
  ASSERT_TRUE(m_.showHelp);
  EXPECT_EQ(m_.helpViewport.width, 56);
  EXPECT_EQ(m_.helpViewport.height, 11);
  for (const char* k : {"tab", "f5", "f2", "f10", "ctrl+h"}) EXPECT_FALSE(Key(k)) << k;
  EXPECT_EQ(m_.activeSide, SideLeft);
  EXPECT_FALSE(m_.dialog);
  EXPECT_FALSE(m_.quitting);
  (void)Key("down");
  (void)Key("j");
  EXPECT_EQ(m_.helpViewport.YOffset(), 2);
  (void)Key("pgdown");
  EXPECT_EQ(m_.helpViewport.YOffset(), 13);
  (void)m_.Update(Msg(term::MouseMsg{5, 5, term::MouseButton::WheelUp}));
  EXPECT_EQ(m_.helpViewport.YOffset(), 10);
  for (const char* close : {"esc", "q", "f1"}) {
    m_.showHelp = true;
    (void)Key(close);
    EXPECT_FALSE(m_.showHelp) << close;
  }
}

// An error during help sets lastError and opens a one-button error dialog. The help screen is
// still what View draws, yet esc goes to the dialog first and closes it, leaving help open.
TEST_F(ModelTest, ErrorWhileHelpIsShownGetsKeysFirst) {
  (void)Key("f1");
  (void)m_.Update(Msg(ErrorMsg{Error("upload failed: status 500")}));
  EXPECT_EQ(m_.lastError, "upload failed: status 500");
  ASSERT_TRUE(m_.dialog);
  EXPECT_EQ(m_.dialog->Type, DialogError);
  EXPECT_EQ(m_.dialog->Title, "Error");
  EXPECT_EQ(m_.dialog->options, std::vector<std::string>{"OK"});
  // The help is drawn, not the dialog.
  EXPECT_NE(term::StripAnsi(m_.View()).find("hvTUI - Help Screen"), std::string::npos);
  (void)Key("esc");
  EXPECT_FALSE(m_.dialog);
  EXPECT_TRUE(m_.showHelp);
}

// A listing that answers the pane's latest request.
Msg Loaded(const PaneModel& p, std::vector<FileItem> files, std::optional<Error> err = std::nullopt) {
  // Copies the pane's id, path, remote flag and loadSeq, so the message matches the request the
  // pane last made.
  return Msg(DirectoryLoadedMsg{p.id, std::move(files), std::move(err), p.currentPath, p.isRemote, p.loadSeq});
}

// A failed listing only sets lastError; a later success neither clears it nor moves an in-range
// cursor.
TEST_F(ModelTest, ListingResults) {
  // A failed listing sets the status message only.
  (void)m_.Update(Loaded(*m_.rightPane, {}, Error("server error 500: oops")));
  EXPECT_EQ(m_.lastError, "server error 500: oops");
  EXPECT_TRUE(m_.rightPane->files.empty());
  EXPECT_FALSE(m_.rightPane->loading);
  EXPECT_FALSE(m_.dialog);
  // A later success leaves it.
  m_.leftPane->loading = true;
  m_.leftPane->cursor = 2;
  (void)m_.Update(Loaded(*m_.leftPane, {Item("x"), Item("y"), Item("z")}));
  EXPECT_EQ(m_.lastError, "server error 500: oops");
  EXPECT_EQ(m_.leftPane->files.size(), 3u);
  EXPECT_FALSE(m_.leftPane->loading);
  EXPECT_EQ(m_.leftPane->cursor, 2);  // not touched here
  // "end" pressed on a long old listing while the new, shorter one loads: the
  // cursor comes back onto the entries and the rows are drawn.
  m_.leftPane->files.assign(100, Item("old"));
  m_.leftPane->loading = true;
  (void)Key("end");
  // 100 entries at height 20 show 18 rows, so end puts the cursor on 99 with scrollOffset 82 (100
  // - 18).
  ASSERT_EQ(m_.leftPane->scrollOffset, 82);
  (void)m_.Update(Loaded(*m_.leftPane, {Item("x")}));
  // The new one-entry listing pulls cursor and scroll back to 0.
  EXPECT_EQ(m_.leftPane->cursor, 0);
  EXPECT_EQ(m_.leftPane->scrollOffset, 0);
  EXPECT_NE(term::StripAnsi(m_.leftPane->View(40, 20, true)).find("[ ] 📄 x"), std::string::npos);
  // Space on an old entry while the next folder loads: that entry is not
  // carried into the new listing's selection, entries still shown are.
  m_.leftPane->files = {Item("gone"), Item("x")};
  m_.leftPane->loading = true;
  (void)Key(" ");
  (void)Key(" ");
  // Two spaces select "gone" and then "x", since space moves down. After the load, only ids still
  // listed stay selected.
  ASSERT_EQ(m_.leftPane->SelectedCount(), 2);
  (void)m_.Update(Loaded(*m_.leftPane, {Item("x")}));
  EXPECT_EQ(m_.leftPane->SelectedCount(), 1);
  EXPECT_TRUE(m_.leftPane->IsSelected(Item("x")));
  // An unknown pane changes nothing.
  (void)m_.Update(Msg(DirectoryLoadedMsg{"middle", {Item("y")}, Error("e"), "/home/me", false, m_.leftPane->loadSeq}));
  EXPECT_EQ(m_.leftPane->files.size(), 1u);
  EXPECT_EQ(m_.rightPane->files.size(), 0u);
  EXPECT_EQ(m_.lastError, "server error 500: oops");
  // A listing the pane has moved on from: an older request, another folder,
  // the other side.
  (void)m_.leftPane->LoadDirectory();
  Msg newer = Loaded(*m_.leftPane, {Item("new")});
  for (Msg stale : {Msg(DirectoryLoadedMsg{"left", {Item("old")}, std::nullopt, "/home/me", false, m_.leftPane->loadSeq - 1}),
                    Msg(DirectoryLoadedMsg{"left", {Item("old")}, std::nullopt, "/home", false, m_.leftPane->loadSeq}),
                    Msg(DirectoryLoadedMsg{"left", {Item("old")}, std::nullopt, "/home/me", true, m_.leftPane->loadSeq})}) {
    (void)m_.Update(stale);
    EXPECT_TRUE(m_.leftPane->loading);
  }
  (void)m_.Update(newer);
  EXPECT_FALSE(m_.leftPane->loading);
  ASSERT_EQ(m_.leftPane->files.size(), 1u);
  EXPECT_EQ(m_.leftPane->files[0].Name, "new");
}

TEST_F(ModelTest, UnmappedKeysReachThePane) {
  // f11 reaches the pane, which ignores it.
  m_.dialog.reset();
  // f11 has no model binding; the pane also ignores it, so no command and no dialog result.
  EXPECT_FALSE(Key("f11"));
  EXPECT_FALSE(m_.dialog);
}

// In viewer mode, keys and the wheel scroll the viewport instead of a pane. down moves one line,
// tab does not switch sides, wheel-down adds 3 (1 to 4), and q returns to normal mode.
TEST_F(ModelTest, ViewerModeKeys) {
  m_.mode = ModeViewer;
  m_.viewport = term::Viewport(40, 5);
  m_.viewport.SetContent("1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  (void)Key("down");
  EXPECT_EQ(m_.viewport.YOffset(), 1);
  (void)Key("tab");
  EXPECT_EQ(m_.activeSide, SideLeft);
  (void)m_.Update(Msg(term::MouseMsg{1, 1, term::MouseButton::WheelDown}));
  EXPECT_EQ(m_.viewport.YOffset(), 4);
  (void)Key("q");
  EXPECT_EQ(m_.mode, ModeNormal);
}

TEST_F(ModelTest, WheelScrollsThePaneUnderThePointer) {
  m_.width = 80;
  m_.height = 24;
  std::vector<FileItem> many;
  for (int i = 0; i < 60; ++i) many.push_back(Item("f" + std::to_string(100 + i)));
  m_.leftPane->files = many;
  m_.rightPane->files = many;
  (void)m_.View();  // the panes learn their height
  // Drawing once gives each pane its height from the 80x24 screen, which VisibleRows needs.
  const int rows = m_.leftPane->VisibleRows();
  ASSERT_GT(rows, 0);
  (void)m_.Update(Msg(term::MouseMsg{60, 5, term::MouseButton::WheelDown}));
  EXPECT_EQ(m_.rightPane->scrollOffset, 3);
  EXPECT_EQ(m_.rightPane->cursor, 3);  // taken along to stay visible
  EXPECT_EQ(m_.leftPane->scrollOffset, 0);
  (void)m_.Update(Msg(term::MouseMsg{5, 5, term::MouseButton::WheelDown}));
  (void)m_.Update(Msg(term::MouseMsg{5, 5, term::MouseButton::WheelUp}));
  (void)m_.Update(Msg(term::MouseMsg{5, 5, term::MouseButton::WheelUp}));
  EXPECT_EQ(m_.leftPane->scrollOffset, 0);
  // Clicks and the rows outside the panes do nothing.
  (void)m_.Update(Msg(term::MouseMsg{5, 5, term::MouseButton::Left}));
  (void)m_.Update(Msg(term::MouseMsg{5, 0, term::MouseButton::WheelDown}));
  EXPECT_EQ(m_.leftPane->scrollOffset, 0);
}

// Cleanup deletes each edit session's local file and then its folder once empty. "one" goes, "two"
// stays because keep.txt remains, and a session whose folder never existed does not stop the
// others.
TEST(Cleanup, RemovesLocalCopiesAndTheirFolders) {
  fs::path dir = fs::temp_directory_path() / "hv_tui_cleanup_test";
  fs::remove_all(dir);
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  std::ofstream(dir / "one" / "a.txt") << "a";
  std::ofstream(dir / "two" / "b.txt") << "b";
  std::ofstream(dir / "two" / "keep.txt") << "k";
  Model m = NewModel(TestSession());
  auto e1 = std::make_shared<EditSession>();
  e1->LocalPath = (dir / "one" / "a.txt").string();
  auto e2 = std::make_shared<EditSession>();
  e2->LocalPath = (dir / "two" / "b.txt").string();
  auto gone = std::make_shared<EditSession>();
  gone->LocalPath = (dir / "missing" / "c.txt").string();
  m.activeEdits = {{e1->LocalPath, e1}, {e2->LocalPath, e2}, {gone->LocalPath, gone}};
  Cleanup(m);
  EXPECT_FALSE(fs::exists(dir / "one"));
  EXPECT_FALSE(fs::exists(dir / "two" / "b.txt"));
  EXPECT_TRUE(fs::exists(dir / "two" / "keep.txt"));  // a folder with other files stays
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hv::tui
