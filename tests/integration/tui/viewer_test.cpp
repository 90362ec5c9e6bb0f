// F3 and Enter against hvemu: text files in the internal viewer, other files
// handed to the (stand-in) opener, nothing left behind by a preview.
#include "view_edit_fixture.h"

#include "term/text.h"

namespace hv::tui::it {
namespace {

TEST_F(ViewEditTest, RemoteTextFileShowsLoadingThenItsTextFromTheTop) {
  CursorTo("notes.json");
  Cmd preview = Key("f3");
  ASSERT_TRUE(preview);
  EXPECT_EQ(m.mode, ModeViewer);
  EXPECT_EQ(m.viewport.height, 22);
  EXPECT_NE(term::StripAnsi(m.View()).find("Loading preview..."), std::string::npos);
  m.viewport.SetYOffset(5);

  auto msgs = Deliver(preview);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<PreviewLoadedMsg>(msgs[0]).Content, "{\"a\": 1}\nsecond line\n");
  EXPECT_EQ(m.viewport.YOffset(), 0);
  const std::string screen = term::StripAnsi(m.View());
  EXPECT_NE(screen.find("File Preview (ESC/Q to exit)"), std::string::npos);
  EXPECT_NE(screen.find("second line"), std::string::npos);
  EXPECT_TRUE(TempEntries().empty());  // the preview file is gone

  // Esc brings the panes back as they were.
  const int cursor = m.rightPane->cursor;
  (void)Key("esc");
  EXPECT_EQ(m.mode, ModeNormal);
  EXPECT_EQ(m.rightPane->cursor, cursor);
}

TEST_F(ViewEditTest, FailedPreviewDownloadIsShownAsTextAndLeavesNoFile) {
  emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/download/*"}, {"status", 500}});
  CursorTo("notes.json");
  auto msgs = Deliver(Key("f3"));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<PreviewLoadedMsg>(msgs[0]).Content.rfind("Error: status 500", 0), 0u)
      << std::get<PreviewLoadedMsg>(msgs[0]).Content;
  EXPECT_FALSE(m.dialog);
  EXPECT_TRUE(TempEntries().empty());

  // A download cut off midway leaves nothing either.
  emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/download/*"}, {"cutResponseAfter", 3}});
  (void)Key("esc");
  msgs = Deliver(Key("f3"));
  EXPECT_EQ(std::get<PreviewLoadedMsg>(msgs.at(0)).Content.rfind("Error: ", 0), 0u);
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(ViewEditTest, RemoteBinaryFileIsDownloadedToAFreshFolderAndOpened) {
  CursorTo("photo.pdf");
  Cmd open = Key("f3");
  EXPECT_EQ(m.mode, ModeNormal);
  EXPECT_TRUE(Deliver(open).empty());
  // Enter on the file does the same, into another folder.
  EXPECT_TRUE(Deliver(m.Update(Msg(SelectItemMsg{"right", m.rightPane->files[m.rightPane->cursor]}))).empty());

  auto paths = Opened(2);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
  for (const auto& p : paths) {
    const fs::path file(p);
    EXPECT_EQ(file.filename(), "photo.pdf");
    EXPECT_EQ(file.parent_path().parent_path(), tmp);
    EXPECT_EQ(file.parent_path().filename().string().rfind("hvtui-view-", 0), 0u);
    EXPECT_EQ(ReadAll(file), "%PDF-1.4 binary\x01\x02");  // left in place for the application
  }

  // A failed download is an error dialog and leaves no folder.
  for (const auto& p : paths) fs::remove_all(fs::path(p).parent_path());
  emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/download/*"}, {"status", 404}, {"body", "gone"}});
  auto msgs = Deliver(Key("f3"));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<ErrorMsg>(msgs[0]).Error.message(), "status 404: gone");
  EXPECT_EQ(m.dialog->Title, "Error");
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(ViewEditTest, LocalFiles) {
  WriteAll(work / "readme.Md", "# Local\n");
  WriteAll(work / "archive.tar.gz", "gz");
  m.activeSide = SideLeft;
  Deliver(m.leftPane->LoadDirectory());

  // A viewer file is read straight from the disk; a missing one says why.
  CursorTo("readme.Md");
  EXPECT_EQ(std::get<PreviewLoadedMsg>(Deliver(Key("f3")).at(0)).Content, "# Local\n");
  (void)Key("q");
  fs::remove(work / "readme.Md");
  const std::string failed = std::get<PreviewLoadedMsg>(Deliver(Key("f3")).at(0)).Content;
  EXPECT_EQ(failed.rfind("Error reading file: ", 0), 0u) << failed;
  (void)Key("q");

  // Any other file goes to its application as it is, with nothing downloaded.
  CursorTo("archive.tar.gz");
  EXPECT_TRUE(Deliver(Key("f3")).empty());
  EXPECT_EQ(Opened(1), std::vector<std::string>{(work / "archive.tar.gz").string()});
  EXPECT_TRUE(TempEntries().empty());

  // A folder does nothing; with a selection the first selected file is shown.
  CursorTo("tmp");
  EXPECT_FALSE(Key("f3"));
  m.leftPane->selected[(work / "archive.tar.gz").string()] = true;
  EXPECT_TRUE(Deliver(Key("f3")).empty());
  EXPECT_EQ(Opened(2).size(), 2u);
}

TEST_F(ViewEditTest, OpenerThatCannotStartIsAnErrorDialog) {
  fs::remove(bin / "xdg-open");
  platform::SetEnv("PATH", bin.string(), true);
  CursorTo("photo.pdf");
  auto msgs = Deliver(Key("f3"));
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(m.dialog);
  EXPECT_EQ(m.dialog->Title, "Error");
  EXPECT_EQ(m.lastError.rfind("could not open file: ", 0), 0u) << m.lastError;
}

TEST_F(ViewEditTest, RemoteNamesThatAreNotOneElementWriteNothing) {
  const std::vector<std::string> names = {"../escape.json", "x/y.json", "a\\b.pdf", "..\\..\\up.pdf"};
  for (const auto& name : names) emu->Inject("/Home/Docs", name, "escaped?");
  m.rightPane->showHidden = true;  // names beginning with a dot are hidden otherwise
  OpenRemote("/Home/Docs");
  for (const auto& name : names) {
    (void)Key("esc");
    m.dialog.reset();
    CursorTo(name);
    auto msgs = Deliver(Key("f3"));
    ASSERT_EQ(msgs.size(), 1u) << name;
    if (const auto* p = std::get_if<PreviewLoadedMsg>(&msgs[0])) {
      EXPECT_NE(p->Content.find("unsafe file name"), std::string::npos) << name;
    } else {
      EXPECT_NE(std::get<ErrorMsg>(msgs[0]).Error.message().find("unsafe file name"), std::string::npos) << name;
    }
    EXPECT_TRUE(TempEntries().empty()) << name;
  }
  EXPECT_TRUE(Opened(0).empty());
  EXPECT_FALSE(fs::exists(work / "escape.json"));
  EXPECT_FALSE(fs::exists(work / "up.pdf"));
}

}  // namespace
}  // namespace hv::tui::it
