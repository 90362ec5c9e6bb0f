// F5 and F6 between every pair of pane kinds, conflict answers, cancelling,
// and the names the service sends, against a private hvemu.
#include "copy_harness.h"

#include "api/upload_state.h"

namespace hv::tuitest {
namespace {

struct Cell {
  bool srcRemote;
  bool dstRemote;
};
std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
  return std::string(info.param.srcRemote ? "Remote" : "Local") + "To" + (info.param.dstRemote ? "Remote" : "Local");
}

// a.txt, e.txt, f.txt and dir/{b.txt, sub/c.txt} on the source side; an empty
// destination folder on the other.
class Matrix : public TuiEmuTest, public ::testing::WithParamInterface<Cell> {
 protected:
  void SetUp() override {
    TuiEmuTest::SetUp();
    const Cell c = GetParam();
    srcRoot = c.srcRemote ? Remote("Src") : local / "src";
    dstRoot = c.dstRemote ? Remote("Dst") : local / "dst";
    WriteAll(srcRoot / "a.txt", "alpha");
    WriteAll(srcRoot / "e.txt", "echo");
    WriteAll(srcRoot / "f.txt", "foxtrot");
    WriteAll(srcRoot / "dir" / "b.txt", "bravo");
    WriteAll(srcRoot / "dir" / "sub" / "c.txt", "charlie");
    fs::create_directories(dstRoot);
    srcPath = c.srcRemote ? "/Src" : srcRoot.string();
    dstPath = c.dstRemote ? "/Dst" : dstRoot.string();
    Show(*model.leftPane, c.srcRemote, srcPath);
    Show(*model.rightPane, c.dstRemote, dstPath);
  }
  bool CrossSide() const { return GetParam().srcRemote != GetParam().dstRemote; }
  void ExpectCleanEnd() {
    EXPECT_EQ(model.lastError, "");
    EXPECT_FALSE(model.dialog);
    EXPECT_EQ(loop->completes, 1);
    loop->completes = 0;
  }

  fs::path srcRoot, dstRoot;
  std::string srcPath, dstPath;
};

TEST_P(Matrix, CopyFileFolderAndSeveral) {
  // One file under a new name.
  Cursor("a.txt");
  Start("f5", dstPath + "/renamed.txt");
  ASSERT_TRUE(loop->Finish());
  ExpectCleanEnd();
  EXPECT_EQ(ReadAll(dstRoot / "renamed.txt"), "alpha");
  EXPECT_TRUE(fs::exists(srcRoot / "a.txt"));
  EXPECT_EQ(model.rightPane->cursor, 0);  // both panes reloaded

  // A folder under its own name (the proposed destination), with its tree.
  loop->progressTitles.clear();
  Cursor("dir");
  Start("f5");
  ASSERT_TRUE(loop->Finish());
  ExpectCleanEnd();
  EXPECT_EQ(ReadAll(dstRoot / "dir" / "b.txt"), "bravo");
  EXPECT_EQ(ReadAll(dstRoot / "dir" / "sub" / "c.txt"), "charlie");
  if (CrossSide()) {
    ASSERT_FALSE(loop->progressTitles.empty());
    for (const auto& t : loop->progressTitles) EXPECT_EQ(t, "Transferring: dir");  // also for files deep inside
  } else {
    EXPECT_TRUE(loop->progressTitles.empty());
  }

  // Several operands keep their names; the folder merges into the copy made
  // above, and "All" at its first clash answers the second.
  Select({"e.txt", "dir"});
  WriteAll(srcRoot / "dir" / "b.txt", "bravo 2");
  WriteAll(srcRoot / "dir" / "sub" / "c.txt", "charlie 2");
  Start("f5");
  ASSERT_TRUE(loop->Finish({"All"}));
  ExpectCleanEnd();
  EXPECT_EQ(loop->asked, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(ReadAll(dstRoot / "e.txt"), "echo");
  EXPECT_EQ(ReadAll(dstRoot / "dir" / "b.txt"), "bravo 2");
  EXPECT_EQ(ReadAll(dstRoot / "dir" / "sub" / "c.txt"), "charlie 2");
  EXPECT_TRUE(model.leftPane->selected.empty());
}

TEST_P(Matrix, MoveFileFolderAndSeveral) {
  Cursor("a.txt");
  Start("f6", dstPath + "/moved.txt");
  ASSERT_TRUE(loop->Finish());
  ExpectCleanEnd();
  EXPECT_EQ(ReadAll(dstRoot / "moved.txt"), "alpha");
  EXPECT_FALSE(fs::exists(srcRoot / "a.txt"));

  Cursor("dir");
  Start("f6");
  ASSERT_TRUE(loop->Finish());
  ExpectCleanEnd();
  EXPECT_EQ(ReadAll(dstRoot / "dir" / "sub" / "c.txt"), "charlie");
  EXPECT_EQ(ReadAll(dstRoot / "dir" / "b.txt"), "bravo");
  EXPECT_FALSE(fs::exists(srcRoot / "dir"));

  Select({"e.txt", "f.txt"});
  Start("f6");
  ASSERT_TRUE(loop->Finish());
  ExpectCleanEnd();
  EXPECT_EQ(ReadAll(dstRoot / "e.txt"), "echo");
  EXPECT_EQ(ReadAll(dstRoot / "f.txt"), "foxtrot");
  EXPECT_FALSE(fs::exists(srcRoot / "e.txt"));
  EXPECT_FALSE(fs::exists(srcRoot / "f.txt"));
  EXPECT_TRUE(loop->progressTitles.empty());  // moves show no progress
}

INSTANTIATE_TEST_SUITE_P(Cells, Matrix,
                         ::testing::Values(Cell{true, true}, Cell{true, false}, Cell{false, true},
                                           Cell{false, false}),
                         CellName);

// A folder moved between the sides with a file skipped at its question keeps
// that file (and its folder) at the source; what moved is gone from there.
class CrossMove : public Matrix {};
TEST_P(CrossMove, SkippedFileStaysAtTheSource) {
  WriteAll(dstRoot / "dir" / "b.txt", "old bravo");
  Cursor("dir");
  Start("f6");
  ASSERT_TRUE(loop->Finish({"No"}));
  ExpectCleanEnd();
  EXPECT_EQ(ReadAll(dstRoot / "dir" / "b.txt"), "old bravo");
  EXPECT_EQ(ReadAll(dstRoot / "dir" / "sub" / "c.txt"), "charlie");
  EXPECT_EQ(ReadAll(srcRoot / "dir" / "b.txt"), "bravo");
  EXPECT_FALSE(fs::exists(srcRoot / "dir" / "sub"));
}
INSTANTIATE_TEST_SUITE_P(Cells, CrossMove, ::testing::Values(Cell{true, false}, Cell{false, true}), CellName);

// Uploads from a local pane into /Dst, which already holds older copies.
class Conflicts : public TuiEmuTest {
 protected:
  void SetUp() override {
    TuiEmuTest::SetUp();
    WriteAll(local / "a.txt", "new a");
    WriteAll(local / "e.txt", "new e");
    WriteAll(local / "dir" / "b.txt", "new b");
    WriteAll(local / "dir" / "sub" / "c.txt", "new c");
    Show(*model.leftPane, false, local.string());
  }
  void Old() {
    fs::remove_all(Remote("Dst"));
    WriteAll(Remote("Dst/a.txt"), "old a");
    WriteAll(Remote("Dst/e.txt"), "old e");
    WriteAll(Remote("Dst/dir/b.txt"), "old b");
    WriteAll(Remote("Dst/dir/sub/c.txt"), "old c");
    Show(*model.rightPane, true, "/Dst");
    loop->asked.clear();
    loop->completes = 0;
  }
};

TEST_F(Conflicts, AnswersAtTheTopLevel) {
  struct Case {
    std::vector<std::string> select;
    std::deque<std::string> answers;
    std::vector<std::string> asked;
    std::string a, e;
  };
  const std::vector<Case> cases = {
      {{"a.txt"}, {"Yes"}, {"a.txt"}, "new a", "old e"},
      {{"a.txt"}, {"No"}, {"a.txt"}, "old a", "old e"},
      {{"a.txt", "e.txt"}, {"All"}, {"a.txt"}, "new a", "new e"},
      {{"a.txt", "e.txt"}, {"Skip All"}, {"a.txt"}, "old a", "old e"},
      // Quit at a top-level file ends the run quietly, as a success.
      {{"a.txt", "e.txt"}, {"Quit"}, {"a.txt"}, "old a", "old e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.front());
    Old();
    Select(c.select);
    Start("f5");
    ASSERT_TRUE(loop->Finish(c.answers));
    EXPECT_EQ(loop->asked, c.asked);
    EXPECT_EQ(ReadAll(Remote("Dst/a.txt")), c.a);
    EXPECT_EQ(ReadAll(Remote("Dst/e.txt")), c.e);
    EXPECT_EQ(model.lastError, "");
    EXPECT_FALSE(model.dialog);
    EXPECT_EQ(loop->completes, 1);
  }
}

// An error of some other command (an edit upload, say) arriving while the
// run waits for an answer must not take the question away.
TEST_F(Conflicts, ErrorWhileAskedKeepsTheQuestion) {
  Old();
  Cursor("a.txt");
  Start("f6");
  ASSERT_TRUE(loop->Until([&] { return model.dialog && model.dialog->Type == tui::DialogOverwrite; }));
  loop->Update(Msg(tui::ErrorMsg{Error("upload failed: boom")}));
  ASSERT_TRUE(model.dialog);
  EXPECT_EQ(model.dialog->Type, tui::DialogOverwrite);
  EXPECT_EQ(model.lastError, "upload failed: boom");
  ASSERT_TRUE(loop->Finish({"Yes"}));
  EXPECT_FALSE(fs::exists(local / "a.txt"));
  EXPECT_EQ(ReadAll(Remote("Dst/a.txt")), "new a");
  EXPECT_EQ(loop->completes, 1);
}

TEST_F(Conflicts, MoveAnsweredNoTouchesNeitherSide) {
  Old();
  Cursor("a.txt");
  Start("f6");
  ASSERT_TRUE(loop->Finish({"No"}));
  EXPECT_EQ(ReadAll(local / "a.txt"), "new a");
  EXPECT_EQ(ReadAll(Remote("Dst/a.txt")), "old a");
  EXPECT_EQ(model.lastError, "");
}

TEST_F(Conflicts, AnswersInsideAFolder) {
  Old();
  Cursor("dir");
  Start("f5");
  ASSERT_TRUE(loop->Finish({"Yes", "No"}));
  EXPECT_EQ((loop->asked), (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_EQ(ReadAll(Remote("Dst/dir/b.txt")), "new b");
  EXPECT_EQ(ReadAll(Remote("Dst/dir/sub/c.txt")), "old c");
  EXPECT_EQ(model.lastError, "");

  // Quit inside a folder fails the run, naming the operand.
  Old();
  Cursor("dir");
  Start("f5");
  ASSERT_TRUE(loop->Finish({"Quit"}));
  EXPECT_EQ(model.lastError, "Error copying dir: operation cancelled by user");
  ASSERT_TRUE(model.dialog);
  EXPECT_EQ(model.dialog->Type, tui::DialogError);
  EXPECT_EQ(ReadAll(Remote("Dst/dir/sub/c.txt")), "old c");

  // Skip All inside the folder skips every later clash without asking.
  loop->Key("enter");
  Old();
  Cursor("dir");
  Start("f5");
  ASSERT_TRUE(loop->Finish({"Skip All"}));
  EXPECT_EQ(loop->asked, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(ReadAll(Remote("Dst/dir/b.txt")), "old b");
  EXPECT_EQ(ReadAll(Remote("Dst/dir/sub/c.txt")), "old c");
}

TEST_F(TuiEmuTest, DownloadOverAnExistingFileReplacesItWholeOrNotAtAll) {
  std::string fresh;
  for (int i = 0; fresh.size() < 4000; ++i) fresh += std::to_string(i) + ",";
  WriteAll(Remote("Src/big.txt"), fresh);
  WriteAll(Remote("Src/small.txt"), "new");
  WriteAll(local / "big.txt", "old big");
  WriteAll(local / "small.txt", "a much longer old content");
  Show(*model.leftPane, true, "/Src");
  Show(*model.rightPane, false, local.string());

  // A download cut off half-way leaves the old file as it was.
  emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/download/*"}, {"cutResponseAfter", 1000}, {"times", 10}});
  Cursor("big.txt");
  Start("f5");
  ASSERT_TRUE(loop->Finish({"Yes"}));
  EXPECT_TRUE(model.lastError.starts_with("Error copying big.txt: ")) << model.lastError;
  EXPECT_TRUE(ReadAll(local / "big.txt") == "old big");
  loop->Key("enter");

  // Complete downloads replace old files whole, longer or shorter.
  emu->ClearFaults();
  Select({"big.txt", "small.txt"});
  Start("f5");
  ASSERT_TRUE(loop->Finish({"All"}));
  EXPECT_EQ(model.lastError, "");
  EXPECT_TRUE(ReadAll(local / "big.txt") == fresh);
  EXPECT_EQ(ReadAll(local / "small.txt"), "new");
}

TEST_F(TuiEmuTest, RemoteNamesThatAreNotOnePathElementWriteNothing) {
  WriteAll(Remote("Src/evil/a\\b.txt"), "x");
  WriteAll(Remote("Src/evil/ok.txt"), "ok");
  Show(*model.leftPane, true, "/Src");
  Show(*model.rightPane, false, local.string());
  Cursor("evil");
  Start("f5");
  ASSERT_TRUE(loop->Finish());
  EXPECT_TRUE(model.lastError.starts_with("Error copying evil: refusing unsafe file name")) << model.lastError;
  EXPECT_FALSE(fs::exists(local / "evil" / "a\\b.txt"));
  EXPECT_FALSE(fs::exists(local / "evil" / "a"));
}

// F5 of a three-chunk file into /Dst whose second chunk takes its time, so
// what the test does next lands in the middle of the run.
class SlowUpload : public TuiEmuTest {
 protected:
  std::string StartSlowUpload(int delayMs, const std::string& key = "f5") {
    std::string big(12 * 1024 * 1024, 'z');
    WriteAll(local / "big.bin", big);
    fs::create_directories(Remote("Dst"));
    Show(*model.leftPane, false, local.string());
    Show(*model.rightPane, true, "/Dst");
    emu->AddFault({{"method", "PUT"}, {"path", "/api/v4.3/upload/resumable*"}, {"nth", 2}, {"delayMs", delayMs}});
    Cursor("big.bin");
    Start(key);
    // A move shows no progress.
    if (key == "f5") {
      EXPECT_TRUE(loop->Until([&] { return model.dialog && model.dialog->Type == tui::DialogProgress; }));
    }
    return big;
  }
};

TEST_F(SlowUpload, CtrlCDuringAnUploadLeavesItResumable) {
  const std::string big = StartSlowUpload(3000);
  ASSERT_TRUE(model.cancelFunc);
  loop->Key("ctrl+c");
  EXPECT_EQ(model.lastError, "Operation cancelled");
  ASSERT_TRUE(loop->Settle());
  EXPECT_EQ(model.lastError, "Cancelled");
  EXPECT_FALSE(model.dialog);
  EXPECT_EQ(loop->completes, 1);
  EXPECT_FALSE(fs::exists(Remote("Dst/big.bin")));
  EXPECT_TRUE(fs::exists(api::ResumeStatePath(local / "big.bin")));

  // The next F5 completes it.
  emu->ClearFaults();
  Cursor("big.bin");
  Start("f5");
  ASSERT_TRUE(loop->Finish());
  EXPECT_EQ(model.lastError, "");
  EXPECT_EQ(loop->completes, 2);
  EXPECT_TRUE(ReadAll(Remote("Dst/big.bin")) == big);
  EXPECT_FALSE(fs::exists(api::ResumeStatePath(local / "big.bin")));
}

TEST_F(SlowUpload, ProgramEndDuringAnUploadStopsTheRunFirst) {
  StartSlowUpload(5000);
  ASSERT_TRUE(model.runEnded.valid());
  // The loop ends under the run (a closed terminal, a kill signal; F10 goes to
  // the progress dialog and waits for the run). The worker is stopped and has
  // returned before the clean-up does, well before the slow chunk is in.
  const auto before = std::chrono::steady_clock::now();
  tui::Cleanup(model);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_EQ(model.runEnded.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(fs::exists(Remote("Dst/big.bin")));
  EXPECT_TRUE(fs::exists(api::ResumeStatePath(local / "big.bin")));
}

TEST_F(TuiEmuTest, CopiesOntoOrIntoThemselvesAreRefused) {
  WriteAll(local / "a.txt", "keep me");
  WriteAll(local / "dir" / "b.txt", "b");
  Show(*model.leftPane, false, local.string());
  Show(*model.rightPane, false, local.string());
  Cursor("a.txt");
  Start("f5");  // both panes on one folder: the proposal is the file itself
  ASSERT_TRUE(loop->Finish());
  EXPECT_EQ(model.lastError, "Cannot copy a.txt onto itself");
  EXPECT_EQ(ReadAll(local / "a.txt"), "keep me");
  loop->Key("enter");

  for (const char* key : {"f5", "f6"}) {
    Cursor("dir");
    Start(key, (local / "dir" / "inner").string());
    ASSERT_TRUE(loop->Finish());
    EXPECT_EQ(model.lastError, std::string("Cannot ") + (key == std::string("f5") ? "copy" : "move") + " dir into itself");
    EXPECT_FALSE(fs::exists(local / "dir" / "inner"));
    loop->Key("enter");
  }

  // The same on the service.
  WriteAll(Remote("Top/dir/b.txt"), "b");
  Show(*model.leftPane, true, "/Top");
  Show(*model.rightPane, true, "/Top");
  Cursor("dir");
  Start("f5", "/Top/dir/inner");
  ASSERT_TRUE(loop->Finish());
  EXPECT_EQ(model.lastError, "Cannot copy dir into itself");
  EXPECT_FALSE(fs::exists(Remote("Top/dir/inner")));
}

// A link inside a folder that leads back up to it would be copied without end.
TEST_F(TuiEmuTest, LinkLoopInsideALocalFolderFailsTheRun) {
  WriteAll(local / "src" / "dir" / "b.txt", "b");
  fs::create_directory_symlink("..", local / "src" / "dir" / "up");
  WriteAll(local / "src" / "ok" / "real" / "c.txt", "c");
  fs::create_directory_symlink("real", local / "src" / "ok" / "alias");  // a plain link still copies
  Show(*model.leftPane, false, (local / "src").string());
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "upload" : "local copy");
    if (remote) {
      Show(*model.rightPane, true, "/");
    } else {
      fs::create_directories(local / "dst");
      Show(*model.rightPane, false, (local / "dst").string());
    }
    const fs::path out = remote ? Remote("") : local / "dst";
    Cursor("ok");
    Start("f5");
    ASSERT_TRUE(loop->Finish());
    EXPECT_EQ(model.lastError, "");
    EXPECT_EQ(ReadAll(out / "ok" / "alias" / "c.txt"), "c");
    Cursor("dir");
    Start("f5");
    ASSERT_TRUE(loop->Finish());
    EXPECT_TRUE(model.lastError.starts_with("Error copying dir: link loop: ")) << model.lastError;
    EXPECT_FALSE(fs::exists(out / "dir" / "up" / "dir"));
    loop->Key("enter");
  }
}

// Only content this program wrote makes a file its bookkeeping; a user's file
// that merely carries such a name is copied like any other.
TEST_F(TuiEmuTest, FilesThatOnlyLookLikeBookkeepingAreCopied) {
  WriteAll(local / "src" / "dir" / "b.txt", "b");
  WriteAll(local / "src" / "dir" / ".b.txt.hvupload", "my notes, not a state");
  WriteAll(local / "src" / "dir" / ".c.txt.hvdownload", "my own bytes");
  Show(*model.leftPane, false, (local / "src").string());
  Show(*model.rightPane, true, "/");
  Cursor("dir");
  Start("f5");
  ASSERT_TRUE(loop->Finish());
  EXPECT_EQ(model.lastError, "");
  EXPECT_EQ(ReadAll(Remote("dir/.b.txt.hvupload")), "my notes, not a state");
  EXPECT_EQ(ReadAll(Remote("dir/.c.txt.hvdownload")), "my own bytes");
  EXPECT_EQ(ReadAll(local / "src" / "dir" / ".b.txt.hvupload"), "my notes, not a state");
}

TEST_F(TuiEmuTest, MissingRemoteDestinationEndsTheRun) {
  WriteAll(local / "a.txt", "a");
  Show(*model.leftPane, false, local.string());
  Show(*model.rightPane, true, "/");
  Cursor("a.txt");
  Start("f5", "/Nowhere/a.txt");
  ASSERT_TRUE(loop->Finish());
  EXPECT_TRUE(model.lastError.starts_with("Error resolving destination path: ")) << model.lastError;
  ASSERT_TRUE(model.dialog);
  EXPECT_EQ(model.dialog->Title, "Error");
}

}  // namespace
}  // namespace hv::tuitest

namespace hv::tuitest {
namespace {

TEST_F(SlowUpload, WhatARunUsesIsLeftAloneMeanwhile) {
  WriteAll(local / "other.txt", "o");
  // F6 shows no dialog, so the keys reach the pane while the move goes on.
  const std::string big = StartSlowUpload(2000, "f6");
  ASSERT_TRUE(model.cancelFunc);
  ASSERT_FALSE(model.dialog);
  // The source: F8, rename and edit are refused, no question is asked.
  for (const char* key : {"f8", "ctrl+e", "f4"}) {
    Cursor("big.bin");
    loop->Key(key);
    EXPECT_EQ(model.lastError, "big.bin is in use by the running copy or move") << key;
    EXPECT_FALSE(model.dialog) << key;
  }
  // Nor may another entry take the source's name: answered yes, the
  // overwrite would destroy what the move is still sending.
  Cursor("other.txt");
  loop->Key("ctrl+e");
  model.dialog->SetInputValue("big.bin");
  loop->Key("enter");
  EXPECT_EQ(model.lastError, "big.bin is in use by the running copy or move");
  EXPECT_FALSE(model.dialog);
  // Nor when the question was already on its way as the run began.
  loop->Update(Msg(tui::RenameConflictMsg{model.leftPane->id, local.string(), false,
                                          model.leftPane->files[model.leftPane->cursor], "big.bin"}));
  EXPECT_FALSE(model.dialog);
  EXPECT_EQ(model.lastError, "big.bin is in use by the running copy or move");
  // Other entries and names are not held up.
  loop->Key("ctrl+e");
  ASSERT_TRUE(model.dialog);
  EXPECT_EQ(model.dialog->Title, "Rename");
  loop->Key("esc");
  // On the other side, the folder that holds the target.
  loop->Key("tab");
  loop->Key("backspace");
  ASSERT_TRUE(loop->Until([&] { return !model.rightPane->loading; }));
  Cursor("Dst");
  loop->Key("f8");
  EXPECT_EQ(model.lastError, "Dst is in use by the running copy or move");
  EXPECT_FALSE(model.dialog);
  ASSERT_TRUE(model.cancelFunc);  // all of it while the move was still going
  ASSERT_TRUE(loop->Finish());
  EXPECT_EQ(model.lastError, "");
  EXPECT_TRUE(ReadAll(Remote("Dst/big.bin")) == big);
  EXPECT_FALSE(fs::exists(local / "big.bin"));
  EXPECT_FALSE(fs::exists(api::ResumeStatePath(local / "big.bin")));
  EXPECT_EQ(ReadAll(local / "other.txt"), "o");
}

// The same with the source on the service: a move down to the local side.
TEST_F(TuiEmuTest, WhatARemoteRunUsesIsLeftAloneMeanwhile) {
  WriteAll(Remote("Src/r.txt"), "remote");
  WriteAll(local / "x.txt", "mine");
  Show(*model.leftPane, true, "/Src");
  Show(*model.rightPane, false, local.string());
  emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/download/*"}, {"delayMs", 2000}});
  Cursor("r.txt");
  Start("f6");
  ASSERT_TRUE(model.cancelFunc);
  for (const char* key : {"f8", "f4"}) {
    Cursor("r.txt");
    loop->Key(key);
    EXPECT_EQ(model.lastError, "r.txt is in use by the running copy or move") << key;
    EXPECT_FALSE(model.dialog) << key;
  }
  // A local file renamed to the name the download is about to write would be
  // replaced by it.
  loop->Key("tab");
  Cursor("x.txt");
  loop->Key("ctrl+e");
  model.dialog->SetInputValue("r.txt");
  loop->Key("enter");
  EXPECT_EQ(model.lastError, "r.txt is in use by the running copy or move");
  EXPECT_FALSE(model.dialog);
  ASSERT_TRUE(model.cancelFunc);
  ASSERT_TRUE(loop->Finish());
  EXPECT_EQ(model.lastError, "");
  EXPECT_EQ(ReadAll(local / "r.txt"), "remote");
  EXPECT_EQ(ReadAll(local / "x.txt"), "mine");
  EXPECT_FALSE(fs::exists(Remote("Src/r.txt")));
}

TEST_F(TuiEmuTest, ADownloadOntoAFolderFailsBeforeItStarts) {
  WriteAll(Remote("Src/a.txt"), "alpha");
  fs::create_directories(local / "a.txt");
  Show(*model.leftPane, true, "/Src");
  Show(*model.rightPane, false, local.string());
  for (const char* key : {"f5", "f6"}) {
    Cursor("a.txt");
    Start(key);
    ASSERT_TRUE(loop->Finish());  // no question asked
    EXPECT_EQ(model.lastError, std::string("Error ") + (key == std::string("f5") ? "copying" : "moving") + " a.txt: " +
                                   (local / "a.txt").string() + " is a folder");
    loop->Key("enter");
    EXPECT_TRUE(fs::is_directory(local / "a.txt"));
    EXPECT_TRUE(fs::is_empty(local / "a.txt"));
    EXPECT_TRUE(fs::exists(Remote("Src/a.txt")));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(local)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});  // no partial download, no record
  }
}

TEST_F(TuiEmuTest, CtrlCJustAfterARunEndsIsNoQuit) {
  WriteAll(local / "a.txt", "alpha");
  fs::create_directories(Remote("Dst"));
  Show(*model.leftPane, false, local.string());
  Show(*model.rightPane, true, "/Dst");
  Cursor("a.txt");
  Start("f5");
  ASSERT_TRUE(loop->Until([&] { return loop->completes == 1; }));
  loop->Key("ctrl+c");
  EXPECT_FALSE(model.quitting);
  ASSERT_TRUE(loop->Settle());
  // A second later it quits again.
  model.runEndedAt -= std::chrono::seconds(2);
  loop->Key("ctrl+c");
  EXPECT_TRUE(model.quitting);
}

// Ctrl+C after the worker has finished but before its report is handled: the
// run succeeded, and says so, not "Operation cancelled".
TEST_F(TuiEmuTest, CtrlCAfterTheWorkerFinishedLeavesNoCancelNotice) {
  WriteAll(local / "src" / "a.txt", "alpha");
  fs::create_directories(local / "dst");
  Show(*model.leftPane, false, (local / "src").string());
  Show(*model.rightPane, false, (local / "dst").string());
  model.noticeTime = 2s;  // outlasts the rest of the test
  Cursor("a.txt");
  Start("f6");  // a move sends its report alone
  ASSERT_TRUE(model.runEnded.valid());
  ASSERT_EQ(model.runEnded.wait_for(10s), std::future_status::ready);
  loop->Key("ctrl+c");
  EXPECT_EQ(model.notice, "Operation cancelled");
  ASSERT_TRUE(loop->Until([&] { return loop->completes == 1; }));
  EXPECT_EQ(model.notice, "");
  EXPECT_EQ(model.lastError, "");
  EXPECT_EQ(model.renderStatusBar().find("cancelled"), std::string::npos);
  EXPECT_EQ(ReadAll(local / "dst" / "a.txt"), "alpha");
}

}  // namespace
}  // namespace hv::tuitest
