/*
 * Tests the pane layer beneath the model: sort order, a pane's own keys, remote path helpers,
 * local folder listing and framed drawing. PaneModel is built directly with no session and fed
 * KeyMsg values through Update. Returned commands are either checked for presence or run with
 * RunNow to read the messages they would post. Listing tests work in a fresh temporary folder per
 * test. Drawing tests compare escape-stripped text, or search the raw output for colour sequences.
 */
#include "tui/panels.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "term/style.h"
#include "term/text.h"

namespace hv::tui {
namespace {

namespace fs = std::filesystem;
using api::FileItem;

// Id is "id-" plus the name, the same key tests write into selected.
FileItem File(std::string name, std::int64_t size = 0, std::string modified = "") {
  FileItem f;
  f.Id = "id-" + name;
  f.Name = std::move(name);
  f.Size = size;
  f.Modified = std::move(modified);
  return f;
}
FileItem Folder(std::string name, std::int64_t size = 0, std::string modified = "") {
  FileItem f = File(std::move(name), size, std::move(modified));
  f.IsFolder = true;
  return f;
}
// Its Id "/" is where ".." leads; Enter and Backspace on it climb instead.
FileItem Parent() {
  FileItem f;
  f.Id = "/";
  f.Name = "..";
  f.IsFolder = true;
  return f;
}

std::vector<std::string> Names(const std::vector<FileItem>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Name);
  return out;
}

// A local pane at "/tmp" with no session. Height 20 leaves 18 rows for entries, which the
// scrolling numbers below depend on.
PaneModel Pane(std::vector<FileItem> files, int height = 20) {
  PaneModel p("left", nullptr, "/tmp", false);
  p.files = std::move(files);
  p.height = height;
  return p;
}

// Drops the returned command; only the state change matters to callers.
void Press(PaneModel& p, const std::string& key) { (void)p.Update(Msg(term::KeyMsg{key})); }

// Folders come first in every mode, and ties keep arrival order. Size mode sorts large to small,
// folders at 0 by name (alpha, Zeta), then c.txt 99, A.txt and b.txt at 10 by name, then a.txt 1.
// Date mode compares the text from late to early: b.txt and A.txt share a date and stay in arrival
// order.
TEST(Sorting, ModesKeepFoldersFirstAndAreStable) {
  const std::vector<FileItem> arrival = {
      File("b.txt", 10, "2024-01-02T00:00:00Z"), Folder("Zeta", 0, "2023-01-01T00:00:00Z"),
      File("A.txt", 10, "2024-01-02T00:00:00Z"), File("c.txt", 99, "2024-05-01T00:00:00Z"),
      Folder("alpha", 0, "2025-01-01T00:00:00Z"), File("a.txt", 1, "2020-01-01T00:00:00Z"),
  };
  struct Case {
    SortMode mode;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Lower-cased names; "A.txt" and "a.txt" tie and keep arrival order.
      {SortByName, {"alpha", "Zeta", "A.txt", "a.txt", "b.txt", "c.txt"}},
      // Larger first, equal sizes by name.
      {SortBySize, {"alpha", "Zeta", "c.txt", "A.txt", "b.txt", "a.txt"}},
      // Later first, equal texts keep arrival order (no name rule).
      {SortByDate, {"alpha", "Zeta", "c.txt", "b.txt", "A.txt", "a.txt"}},
  };
  for (const auto& c : cases) {
    auto files = arrival;
    SortFiles(files, c.mode);
    EXPECT_EQ(Names(files), c.want) << "mode " << c.mode;
  }
}

// After lowering, "Ä" and "ä" are the same multi-byte sequence, so both names compare by their
// later letters. Lead bytes above ASCII put them after zebra.txt.
TEST(Sorting, NamesAreLoweredByUnicodeRules) {
  std::vector<FileItem> files = {File("Ärger.txt"), File("zebra.txt"), File("äpfel.txt")};
  SortFiles(files, SortByName);
  // Both "ä" names sort together, after the ASCII ones in byte order.
  EXPECT_EQ(Names(files), (std::vector<std::string>{"zebra.txt", "äpfel.txt", "Ärger.txt"}));
}

// Top-level folders share one placeholder date. Date mode keeps their service order through
// stability, while size mode, all sizes being 0, falls back to case-insensitive names.
TEST(Sorting, RootFoldersKeepServiceOrderByDateAndFallBackToNameBySize) {
  std::vector<FileItem> roots = {Folder("Work", 0, "1970-01-01T00:00:00Z"), Folder("Documents", 0, "1970-01-01T00:00:00Z"),
                                 Folder("music", 0, "1970-01-01T00:00:00Z")};
  auto byDate = roots;
  SortFiles(byDate, SortByDate);
  EXPECT_EQ(Names(byDate), (std::vector<std::string>{"Work", "Documents", "music"}));
  auto bySize = roots;
  SortFiles(bySize, SortBySize);
  EXPECT_EQ(Names(bySize), (std::vector<std::string>{"Documents", "music", "Work"}));
}

// Jumps look only at names after "..", case-insensitively. Repeating a letter cycles its matches.
// With no match the cursor goes to the first later name, or to the last entry if none is later.
TEST(PaneKeys, JumpToCharCyclesAndFallsBack) {
  PaneModel p = Pane({Parent(), Folder("Music"), File("notes.txt"), File("Nova.doc")});
  struct Step {
    char c;
    int want;
  };
  // From "..": n, n, n cycles notes -> Nova -> notes; m finds Music; a (no
  // match) lands on the first later name; x (none later) on the last entry.
  const Step steps[] = {{'n', 2}, {'n', 3}, {'n', 2}, {'m', 1}, {'a', 1}, {'x', 3}};
  for (const auto& s : steps) {
    p.jumpToChar(s.c);
    EXPECT_EQ(p.cursor, s.want) << "after " << s.c;
  }
  PaneModel empty = Pane({});
  empty.jumpToChar('a');
  EXPECT_EQ(empty.cursor, 0);
  // No match: the first name after "0" in byte order is "z" ('.' sorts before '0').
  PaneModel dots = Pane({Parent(), File(".hidden"), File("z")});
  dots.jumpToChar('0');
  EXPECT_EQ(dots.cursor, 2);
}

// A page is 20 entries: pgdown lands on 20 with offset 3, so rows 3..20 show. pgup from 99 lands
// on 79 and puts it on the top row. "down" past row 17 scrolls by exactly one.
TEST(PaneKeys, ScrollingWithHundredEntriesAndHeightTwenty) {
  std::vector<FileItem> files;
  for (int i = 0; i < 100; ++i) files.push_back(File("f" + std::to_string(1000 + i)));
  PaneModel p = Pane(files, 20);  // 18 visible rows

  // "down" from the last visible row scrolls by one.
  p.cursor = 17;
  Press(p, "down");
  EXPECT_EQ(p.cursor, 18);
  EXPECT_EQ(p.scrollOffset, 1);

  // "pgdown" from the top: cursor 20, the last of the visible rows.
  p.cursor = 0;
  p.scrollOffset = 0;
  Press(p, "pgdown");
  EXPECT_EQ(p.cursor, 20);
  EXPECT_EQ(p.scrollOffset, 3);

  Press(p, "end");
  EXPECT_EQ(p.cursor, 99);
  EXPECT_EQ(p.scrollOffset, 82);  // entries 82..99 shown

  Press(p, "pgup");
  EXPECT_EQ(p.cursor, 79);
  EXPECT_EQ(p.scrollOffset, 79);

  Press(p, "home");
  EXPECT_EQ(p.cursor, 0);
  EXPECT_EQ(p.scrollOffset, 0);
  Press(p, "up");
  EXPECT_EQ(p.cursor, 0);
  Press(p, "pgup");
  EXPECT_EQ(p.cursor, 0);
}

// Every key keeps cursor and scroll at 0 when there are no entries, and nothing gets selected.
TEST(PaneKeys, NavigationOnAnEmptyListStaysInRange) {
  PaneModel p = Pane({});
  for (const char* k : {"down", "pgdown", "end", "up", "pgup", " ", "enter", "*", "ctrl+a"}) {
    Press(p, k);
    EXPECT_EQ(p.cursor, 0) << k;
    EXPECT_EQ(p.scrollOffset, 0) << k;
  }
  EXPECT_TRUE(p.selected.empty());
}

// ".." can never be selected, by space, "*" or ctrl+a. Space moves on except at the last entry,
// where it only toggles.
TEST(PaneKeys, SpaceStarAndCtrlASelection) {
  PaneModel p = Pane({Parent(), File("a"), File("b"), File("c"), File("d"), File("e")});
  // Space on the parent entry selects nothing and moves on.
  Press(p, " ");
  EXPECT_TRUE(p.selected.empty());
  EXPECT_EQ(p.cursor, 1);
  Press(p, " ");
  Press(p, " ");
  EXPECT_EQ(p.SelectedCount(), 2);  // a, b
  // "*" inverts: the other three selected, the two not, ".." untouched.
  Press(p, "*");
  EXPECT_EQ(p.SelectedCount(), 3);
  EXPECT_FALSE(p.IsSelected(p.files[1]));
  EXPECT_FALSE(p.IsSelected(p.files[2]));
  EXPECT_TRUE(p.IsSelected(p.files[3]));
  EXPECT_FALSE(p.IsSelected(p.files[0]));
  // Space on the last entry toggles it and stays.
  p.cursor = 5;
  Press(p, " ");
  EXPECT_FALSE(p.IsSelected(p.files[5]));
  EXPECT_EQ(p.cursor, 5);
  Press(p, "ctrl+a");
  EXPECT_EQ(p.SelectedCount(), 5);
  EXPECT_FALSE(p.IsSelected(p.files[0]));
}

// Navigation, selection and unbound keys return no command; "+" and "-" each return one
// ShowPatternSelectMsg for this pane, with Select true for "+".
TEST(PaneKeys, CommandsOnlyForEnterBackspaceAndPatternKeys) {
  PaneModel p = Pane({Parent(), Folder("docs"), File("a.txt")});
  for (const char* k : {"up", "down", "home", "end", " ", "*", "ctrl+a", "q", "A", "f11", "esc", "tab"}) {
    EXPECT_FALSE(p.Update(Msg(term::KeyMsg{k}))) << k;
  }
  // "+" and "-" ask the model for the pattern dialog.
  auto plus = p.Update(Msg(term::KeyMsg{"+"})).RunNow();
  ASSERT_EQ(plus.size(), 1u);
  auto* sel = std::get_if<ShowPatternSelectMsg>(&plus[0]);
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->PaneID, "left");
  EXPECT_TRUE(sel->Select);
  auto minus = p.Update(Msg(term::KeyMsg{"-"})).RunNow();
  ASSERT_EQ(minus.size(), 1u);
  EXPECT_FALSE(std::get<ShowPatternSelectMsg>(minus[0]).Select);
  // Capital letters and j/k do not jump.
  p.cursor = 0;
  Press(p, "A");
  EXPECT_EQ(p.cursor, 0);
  // Non-key messages are ignored.
  EXPECT_FALSE(p.Update(Msg(term::WindowSizeMsg{80, 24})));
}

// Enter on a file asks the model through SelectItemMsg. ctrl+j on a folder descends like enter: it
// joins the remote path and reloads with cursor and selection cleared. At "/", Backspace returns
// no command.
TEST(PaneKeys, EnterOnFileSelectsItAndOnFolderDescendsRemotely) {
  PaneModel p("right", nullptr, "/Docs", true);
  p.files = {Parent(), Folder("Sub"), File("x.txt")};
  p.cursor = 2;
  auto msgs = p.Update(Msg(term::KeyMsg{"enter"})).RunNow();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<SelectItemMsg>(msgs[0]).Item.Name, "x.txt");
  EXPECT_EQ(std::get<SelectItemMsg>(msgs[0]).PaneID, "right");

  p.cursor = 1;
  p.selected["id-x.txt"] = true;
  Cmd cmd = p.Update(Msg(term::KeyMsg{"ctrl+j"}));
  EXPECT_TRUE(cmd);
  EXPECT_EQ(p.currentPath, "/Docs/Sub");
  EXPECT_TRUE(p.loading);
  EXPECT_EQ(p.cursor, 0);
  EXPECT_TRUE(p.selected.empty());

  // Backspace climbs; the top level has nowhere to go.
  EXPECT_TRUE(p.Update(Msg(term::KeyMsg{"backspace"})));
  EXPECT_EQ(p.currentPath, "/Docs");
  EXPECT_TRUE(p.Update(Msg(term::KeyMsg{"backspace"})));
  EXPECT_EQ(p.currentPath, "/");
  EXPECT_FALSE(p.Update(Msg(term::KeyMsg{"backspace"})));
  EXPECT_EQ(p.currentPath, "/");

  // Enter on ".." is Backspace.
  p.currentPath = "/A/B";
  p.files = {Parent(), File("f")};
  p.cursor = 0;
  EXPECT_TRUE(p.Update(Msg(term::KeyMsg{"enter"})));
  EXPECT_EQ(p.currentPath, "/A");
}

// Remote always opens at "/". Local opens at the home folder from HOME or USERPROFILE, with the
// trailing separator cut. The old value is restored afterwards, as an empty string if it was
// unset.
TEST(PaneKeys, ToggleLocation) {
  PaneModel p("left", nullptr, "/some/local", false);
  p.ToggleLocation();
  EXPECT_TRUE(p.isRemote);
  EXPECT_EQ(p.currentPath, "/");
  const bool win = platform::IsWindows();
  const char* homeVar = win ? "USERPROFILE" : "HOME";
  auto saved = platform::GetEnv(homeVar);
  platform::SetEnv(homeVar, win ? "C:\\some\\home\\" : "/tmp/some/home/", true);
  p.ToggleLocation();
  EXPECT_FALSE(p.isRemote);
  // No trailing separator to confuse the parent entry.
  EXPECT_EQ(p.currentPath, win ? "C:\\some\\home" : "/tmp/some/home");
  platform::SetEnv(homeVar, saved.value_or(""), true);
}

// RemoteParent ignores one trailing slash and keeps "/" at the top; RemoteJoin adds no second
// slash after the root.
TEST(RemotePaths, ParentAndJoin) {
  EXPECT_EQ(RemoteParent("/a"), "/");
  EXPECT_EQ(RemoteParent("/a/b"), "/a");
  EXPECT_EQ(RemoteParent("/a/b/"), "/a");
  EXPECT_EQ(RemoteParent("/"), "/");
  EXPECT_EQ(RemoteJoin("/", "x"), "/x");
  EXPECT_EQ(RemoteJoin("/a", "x"), "/a/x");
}

// The seed and test name keep each test's folder apart. The tree holds folders sub and .config,
// and files b.txt (5 bytes), A.txt (1 byte) and an empty .hidden.
class LocalListing : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hv_tui_list_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub" / "deeper");
    fs::create_directories(dir_ / ".config");
    std::ofstream(dir_ / "b.txt") << "12345";
    std::ofstream(dir_ / "A.txt") << "1";
    std::ofstream(dir_ / ".hidden") << "";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Dot names are left out unless asked for. ".." carries the parent path as its Id and folders
// carry full paths. Modified is checked for a date-time shape ending in Z or a ±hh:mm offset. With
// hidden files and size order, the folders tie at 0 and sort by name, '.' before 's', then 5, 1
// and 0 bytes.
TEST_F(LocalListing, EntriesParentAndHiddenFiles) {
  auto files = ListLocalFolder(dir_.string(), false, SortByName);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(Names(*files), (std::vector<std::string>{"..", "sub", "A.txt", "b.txt"}));
  EXPECT_EQ((*files)[0].Id, dir_.parent_path().string());
  EXPECT_TRUE((*files)[1].IsFolder);
  EXPECT_EQ((*files)[1].Id, (dir_ / "sub").string());
  EXPECT_EQ((*files)[3].Size, 5);
  // Local time with whole seconds and an offset or Z.
  const std::string& mod = (*files)[3].Modified;
  ASSERT_GE(mod.size(), 20u) << mod;
  EXPECT_EQ(mod[4], '-');
  EXPECT_EQ(mod[10], 'T');
  EXPECT_TRUE(mod.back() == 'Z' || mod[mod.size() - 6] == '+' || mod[mod.size() - 6] == '-') << mod;

  auto all = ListLocalFolder(dir_.string(), true, SortBySize);
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"..", ".config", "sub", "b.txt", "A.txt", ".hidden"}));
}

// A filesystem root lists no ".." entry; a missing folder fails with its path in the message.
TEST_F(LocalListing, RootHasNoParentAndMissingFolderFails) {
  auto root = ListLocalFolder(dir_.root_path().string(), false, SortByName);
  ASSERT_TRUE(root);
  for (const auto& f : *root) EXPECT_NE(f.Name, "..");
  auto missing = ListLocalFolder((dir_ / "nope").string(), false, SortByName);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);
}

// LoadDirectory resets cursor, scroll and selection and sets loading before any listing is read.
// The command keeps the path it had when made, so later edits to currentPath do not change what it
// lists. The 4 entries are "..", sub, A.txt and b.txt.
TEST_F(LocalListing, LoadDirectoryResetsAndDeliversItsPane) {
  PaneModel p("left", nullptr, dir_.string(), false);
  p.cursor = 3;
  p.scrollOffset = 2;
  p.selected["x"] = true;
  Cmd cmd = p.LoadDirectory();
  EXPECT_TRUE(p.loading);
  EXPECT_EQ(p.cursor, 0);
  EXPECT_EQ(p.scrollOffset, 0);
  EXPECT_TRUE(p.selected.empty());
  // The command took its values when it was made.
  p.currentPath = "/elsewhere";
  auto msgs = cmd.RunNow();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& loaded = std::get<DirectoryLoadedMsg>(msgs[0]);
  EXPECT_EQ(loaded.PaneID, "left");
  EXPECT_FALSE(loaded.Error);
  EXPECT_EQ(loaded.Files.size(), 4u);

  // Even a failed listing returns ".." pointing at the parent, so the user can leave.
  p.currentPath = (dir_ / "gone").string();
  auto failed = std::get<DirectoryLoadedMsg>(p.LoadDirectory().RunNow().at(0));
  EXPECT_TRUE(failed.Error);
  // Only the way out: the parent entry.
  ASSERT_EQ(failed.Files.size(), 1u);
  EXPECT_EQ(failed.Files[0].Name, "..");
  EXPECT_EQ(failed.Files[0].Id, dir_.string());
}

// --- Drawing ---------------------------------------------------------------

std::vector<std::string> PlainLines(const std::string& s) { return term::SplitLines(term::StripAnsi(s)); }

// The frame adds 2 to both sizes: 40x10 draws 12 lines of 42 columns, with the title on the first
// inner line. A 1536-byte size shows as "1.5 KB", long names end in "…", and rows past the last
// entry are blank.
TEST(PaneView, FrameSizeRowsAndCuts) {
  term::SetColorProfile(term::ColorProfile::TrueColor);
  PaneModel p = Pane({Parent(), Folder("docs"), File("a-very-long-file-name-that-will-not-fit.txt", 1536),
                      File("日本語のファイル名がとても長い.txt", 10)});
  std::string out = p.View(40, 10, true);
  EXPECT_EQ(p.width, 40);
  EXPECT_EQ(p.height, 10);
  auto lines = PlainLines(out);
  ASSERT_EQ(lines.size(), 12u);  // height + frame
  for (const auto& l : lines) EXPECT_EQ(term::LineWidth(l), 42) << l;
  std::string edge;
  for (int i = 0; i < 40; ++i) edge += "─";
  EXPECT_EQ(lines[0], "╭" + edge + "╮");
  EXPECT_NE(lines[1].find("💾 Local:/tmp"), std::string::npos);
  // Rows are width - 4 wide, inside the padding, with two spare columns after.
  // Row width 36: room for the left text is 36 - (right text) - 1.
  EXPECT_EQ(lines[2], "│ [ ] 📁 ..                       <UP>   │");
  EXPECT_EQ(lines[3], "│ [ ] 📁 docs                    <DIR>   │");
  EXPECT_EQ(lines[4], "│ [ ] 📄 a-very-long-file-name… 1.5 KB   │");
  // A wide character never straddles the cut; the row keeps its width.
  EXPECT_EQ(term::LineWidth(lines[5]), 42);
  EXPECT_NE(lines[5].find("…"), std::string::npos);
  EXPECT_NE(lines[5].find("10 B"), std::string::npos);
  EXPECT_EQ(lines[10], "│" + std::string(40, ' ') + "│");
}

// The cursor highlight is drawn only when the pane is active, the selection background in both
// states. The frame foreground differs between active and inactive.
TEST(PaneView, CursorOnlyInActivePaneSelectionAlwaysGold) {
  term::SetColorProfile(term::ColorProfile::TrueColor);
  PaneModel p = Pane({Parent(), File("a"), File("b")});
  p.cursor = 1;
  p.selected["id-b"] = true;
  auto active = term::SplitLines(p.View(30, 8, true));
  auto inactive = term::SplitLines(p.View(30, 8, false));
  const std::string lightBlueBg = "48;2;135;215;255";
  const std::string goldBg = "48;2;255;215;0";
  EXPECT_NE(active[3].find(lightBlueBg), std::string::npos);
  EXPECT_EQ(inactive[3].find(lightBlueBg), std::string::npos);
  EXPECT_NE(inactive[4].find(goldBg), std::string::npos);
  EXPECT_NE(term::StripAnsi(inactive[4]).find("[✓] 📄 b"), std::string::npos);
  // The frame colour tells active from inactive.
  EXPECT_NE(active[0].find("38;2;95;135;215"), std::string::npos);
  EXPECT_NE(inactive[0].find("38;2;108;108;108"), std::string::npos);
}

// A title too long for the width keeps "..." and the path's tail, so it fits on one 32-column
// line. With no entries, the first row says loading or empty.
TEST(PaneView, LoadingEmptyAndLongTitle) {
  PaneModel p("right", nullptr, "/a/rather/long/remote/path/that/does/not/fit/at/all", true);
  p.loading = true;
  auto lines = PlainLines(p.View(30, 6, false));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[2].find("Loading..."), std::string::npos);
  // "..." and the path's tail, on one line.
  EXPECT_NE(lines[1].find("☁️ ..."), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("/at/all"), std::string::npos) << lines[1];
  EXPECT_EQ(term::LineWidth(lines[1]), 32);
  p.loading = false;
  lines = PlainLines(p.View(30, 6, false));
  EXPECT_NE(lines[2].find("(empty directory)"), std::string::npos);
}

// A name holding an escape sequence and a newline comes out with neither, so the view keeps its 8
// lines (6 plus the frame).
TEST(PaneView, NamesCannotDriveTheTerminal) {
  PaneModel p = Pane({File("evil\x1b]0;title\x07\nname")});
  std::string out = p.View(40, 6, true);
  EXPECT_EQ(out.find("\x1b]0"), std::string::npos);
  EXPECT_EQ(PlainLines(out).size(), 8u);
}

}  // namespace
}  // namespace hv::tui
