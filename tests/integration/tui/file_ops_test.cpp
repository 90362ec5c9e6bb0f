// New folder, new empty file, rename and delete in a local and a remote pane.
#include "copy_harness.h"

namespace hv::tuitest {
namespace {

// Runs each test once per side: with false the pane shows a local folder, with true a remote
// folder of the emulator, and both start with a.txt, b.txt and c.txt in the left pane.
class FileOps : public TuiEmuTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TuiEmuTest::SetUp();
    // root is a filesystem path on either side, so the checks read the files directly; path is
    // what the pane is shown at, "/Work" on the service or the local folder's own string.
    root = GetParam() ? Remote("Work") : local / "work";
    WriteAll(root / "a.txt", "a");
    WriteAll(root / "b.txt", "b");
    WriteAll(root / "c.txt", "c");
    path = GetParam() ? "/Work" : root.string();
    Show(*model.leftPane, GetParam(), path);
  }
  // Answers the open input dialog with text.
  void Answer(const std::string& text) {
    // An ASSERT here returns only from this helper, so the calling test goes on after a failure
    // and its later checks report too.
    ASSERT_TRUE(model.dialog);
    ASSERT_EQ(model.dialog->Type, tui::DialogInput);
    model.dialog->SetInputValue(text);
    loop->Key("enter");
    // Asserting on Settle makes a loop that never comes to rest fail here, not at a later file
    // check that would then look unrelated.
    ASSERT_TRUE(loop->Settle());
  }
  fs::path root;
  std::string path;
};

TEST_P(FileOps, MkdirTouchRename) {
  PaneModel& pane = *model.leftPane;
  loop->Key("f7");
  EXPECT_EQ(model.dialog->Title, "Create Directory");
  // The cursor is moved off the top so that a cursor of 0 afterwards shows the pane was loaded
  // again rather than left as it was.
  Cursor("b.txt");
  Answer("newdir");
  EXPECT_TRUE(fs::is_directory(root / "newdir"));
  EXPECT_EQ(pane.cursor, 0);  // reloaded

  loop->Key("ctrl+n");
  EXPECT_EQ(model.dialog->Title, "Create Empty File");
  Answer("empty.txt");
  ASSERT_TRUE(fs::exists(root / "empty.txt"));
  EXPECT_EQ(fs::file_size(root / "empty.txt"), 0u);

  Cursor("a.txt");
  // a.txt is marked selected so the check below can show that a successful rename clears the
  // selection.
  pane.selected[pane.files[pane.cursor].Id] = true;
  loop->Key("ctrl+e");
  EXPECT_EQ(model.dialog->Title, "Rename");
  EXPECT_EQ(model.dialog->textInput.Value(), "a.txt");
  Answer("z.txt");
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_EQ(ReadAll(root / "z.txt"), "a");
  EXPECT_TRUE(pane.selected.empty());

  // Unchanged or emptied: nothing is asked of anyone.
  emu->ClearJournal();
  // Giving back the same name or an empty one closes the dialog without any change: z.txt stays,
  // and on the remote side the journal cleared above stays empty.
  for (const char* text : {"z.txt", ""}) {
    Cursor("z.txt");
    loop->Key("ctrl+e");
    Answer(text);
    EXPECT_TRUE(fs::exists(root / "z.txt"));
  }
  if (GetParam()) {
    EXPECT_TRUE(emu->Journal().empty()) << emu->Journal().dump();
  }
  EXPECT_EQ(model.lastError, "");
}

TEST_P(FileOps, DeleteAsksThenDeletes) {
  Select({"a.txt", "b.txt"});
  loop->Key("f8");
  ASSERT_TRUE(model.dialog);
  EXPECT_EQ(model.dialog->Title, "Delete Files");
  EXPECT_EQ(model.dialog->Message, "Delete 2 file(s)? This cannot be undone!");
  // The confirmation opens with "No" highlighted, so a plain Enter cancels and both files must
  // still be there.
  loop->Key("enter");  // "No" is highlighted
  ASSERT_TRUE(loop->Settle());
  EXPECT_TRUE(fs::exists(root / "a.txt"));
  EXPECT_TRUE(fs::exists(root / "b.txt"));

  // The Delete key opens the same confirmation as F8, and y answers yes whichever button is
  // highlighted.
  loop->Key("delete");
  loop->Key("y");
  ASSERT_TRUE(loop->Settle());
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_FALSE(fs::exists(root / "b.txt"));
  EXPECT_TRUE(fs::exists(root / "c.txt"));
  EXPECT_TRUE(model.leftPane->selected.empty());
}

TEST_P(FileOps, RefusalsOnTheParentEntry) {
  // Entry 0 is the parent entry: rename refuses it with an error and no dialog, and F8 with
  // nothing selected reports that instead of asking.
  model.leftPane->cursor = 0;  // ".."
  ASSERT_EQ(model.leftPane->files[0].Name, "..");
  loop->Key("ctrl+e");
  EXPECT_EQ(model.lastError, "Cannot rename this item");
  EXPECT_FALSE(model.dialog);
  loop->Key("f8");
  EXPECT_EQ(model.lastError, "No files selected");
  EXPECT_FALSE(model.dialog);
}

TEST_P(FileOps, RenameOntoAnExistingNameAsksFirst) {
  // sub is made after the pane was shown, so the directory is loaded again for it to be listed
  // before the renames.
  fs::create_directories(root / "sub");
  ASSERT_TRUE(loop->Settle());
  loop->Exec(model.leftPane->LoadDirectory());
  ASSERT_TRUE(loop->Settle());
  auto rename = [&](const std::string& from, const std::string& to) {
    Cursor(from);
    loop->Key("ctrl+e");
    Answer(to);
  };
  rename("a.txt", "b.txt");
  ASSERT_TRUE(model.dialog);
  EXPECT_EQ(model.dialog->Type, tui::DialogConfirm);
  EXPECT_EQ(model.dialog->Message, "File 'b.txt' already exists.\nOverwrite?");
  loop->Key("enter");  // "No" is highlighted
  ASSERT_TRUE(loop->Settle());
  EXPECT_EQ(ReadAll(root / "a.txt"), "a");
  EXPECT_EQ(ReadAll(root / "b.txt"), "b");

  rename("a.txt", "b.txt");
  loop->Key("y");
  ASSERT_TRUE(loop->Settle());
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_EQ(ReadAll(root / "b.txt"), "a");
  EXPECT_EQ(model.lastError, "");

  // A folder in the way is no file to replace.
  rename("b.txt", "sub");
  // A folder with the target name gives an error dialog rather than the overwrite question, and
  // neither item is touched.
  ASSERT_TRUE(model.dialog);
  EXPECT_EQ(model.dialog->Type, tui::DialogError);
  EXPECT_EQ(model.lastError, "an item named sub already exists");
  EXPECT_EQ(ReadAll(root / "b.txt"), "a");
  EXPECT_TRUE(fs::is_directory(root / "sub"));
}

INSTANTIATE_TEST_SUITE_P(Sides, FileOps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

TEST_F(TuiEmuTest, DeleteStopsAtTheFirstFailure) {
  WriteAll(Remote("Work/a.txt"), "a");
  WriteAll(Remote("Work/b.txt"), "b");
  WriteAll(Remote("Work/c.txt"), "c");
  Show(*model.leftPane, true, "/Work");
  Select({"a.txt", "b.txt", "c.txt"});
  // With nth 2 only the second DELETE fails: a.txt goes, b.txt fails, and c.txt is never tried.
  // The cursor is set to 2 so that an unchanged cursor shows no reload followed.
  const int cursor = model.leftPane->cursor = 2;
  emu->AddFault({{"method", "DELETE"}, {"path", "/api/v4.3/files/*"}, {"nth", 2}, {"status", 500}});
  loop->Key("f8");
  loop->Key("y");
  // Until waits for the error dialog, since the deletes run one after another and the failure
  // arrives only after the first one.
  ASSERT_TRUE(loop->Until([&] { return model.dialog && model.dialog->Type == tui::DialogError; }));
  EXPECT_TRUE(model.lastError.starts_with("error deleting b.txt: ")) << model.lastError;
  EXPECT_FALSE(fs::exists(Remote("Work/a.txt")));
  EXPECT_TRUE(fs::exists(Remote("Work/b.txt")));
  EXPECT_TRUE(fs::exists(Remote("Work/c.txt")));
  EXPECT_EQ(model.leftPane->cursor, cursor);  // no reload after a failure
  // The selection still counts 3, a.txt included, because nothing is reloaded after the failure.
  EXPECT_EQ(model.leftPane->SelectedCount(), 3);
}

TEST_F(TuiEmuTest, RemoteNamesThatDifferOnlyInCaseAreRefused) {
  fs::create_directories(Remote("Work/Docs"));
  WriteAll(Remote("Work/Notes.txt"), "n");
  WriteAll(Remote("Work/a.txt"), "a");
  Show(*model.leftPane, true, "/Work");
  struct Case {
    const char* key;
    const char* from;  // the entry under the cursor
    const char* name;
    const char* error;
  };
  // On the remote side, folder creation, rename and new file all refuse a name that matches an
  // existing entry apart from case, and the error quotes the existing entry's spelling.
  for (const Case& c : {Case{"f7", "a.txt", "docs", "an item named Docs already exists"},
                        Case{"f7", "a.txt", "NOTES.TXT", "an item named Notes.txt already exists"},
                        Case{"ctrl+e", "a.txt", "notes.txt", "an item named Notes.txt already exists"},
                        Case{"shift+f4", "a.txt", "notes.TXT", "an item named Notes.txt already exists"}}) {
    Cursor(c.from);
    loop->Key(c.key);
    model.dialog->SetInputValue(c.name);
    loop->Key("enter");
    ASSERT_TRUE(loop->Settle());
    EXPECT_EQ(model.lastError, c.error) << c.name;
    ASSERT_TRUE(model.dialog) << c.name;
    EXPECT_EQ(model.dialog->Type, tui::DialogError);
    // Enter closes the error dialog so that the next case starts with no dialog open.
    loop->Key("enter");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Remote("Work"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "Notes.txt", "a.txt"}));
  // The folder's own name again is no clash.
  loop->Key("f7");
  model.dialog->SetInputValue("Docs");
  loop->Key("enter");
  ASSERT_TRUE(loop->Settle());
  // No dialog left open means no error was raised for the existing folder's exact name.
  EXPECT_FALSE(model.dialog);
}

// Locally, F7 on an existing folder and on a nested path both succeed, and Shift+F4 on an existing
// file empties it to zero bytes.
TEST_F(TuiEmuTest, LocalMkdirAndTouchOverWhatExists) {
  WriteAll(local / "full.txt", "content");
  fs::create_directories(local / "there");
  Show(*model.leftPane, false, local.string());
  for (auto [key, text] : {std::pair{"f7", "there"}, std::pair{"f7", "x/y/z"}, std::pair{"shift+f4", "full.txt"}}) {
    loop->Key(key);
    model.dialog->SetInputValue(text);
    loop->Key("enter");
    ASSERT_TRUE(loop->Settle());
    EXPECT_EQ(model.lastError, "") << text;
    EXPECT_FALSE(model.dialog) << text;
  }
  EXPECT_TRUE(fs::is_directory(local / "x" / "y" / "z"));
  EXPECT_EQ(fs::file_size(local / "full.txt"), 0u);
}

}  // namespace
}  // namespace hv::tuitest
