// Listings that arrive after the pane has moved on, and listings that fail.
#include "copy_harness.h"

#include "platform/platform.h"
#include "term/text.h"

namespace hv::tuitest {
namespace {

class LateListing : public TuiEmuTest {
 protected:
  void SetUp() override {
    TuiEmuTest::SetUp();
    WriteAll(Remote("Docs/a.txt"), "docs a");
    WriteAll(Remote("Many/a.txt"), "many a");
    WriteAll(Remote("Many/b.txt"), "many b");
    model.activeSide = tui::SideRight;
    Show(*model.rightPane, true, "/");
  }
  // The listing of /Many is answered only after a while.
  void SlowMany() {
    emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/files/" + emu->IdOf("/Many") + "/contents"}, {"delayMs", 1500}});
  }
  std::vector<std::string> Names(const PaneModel& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files) out.push_back(f.Name);
    return out;
  }
  // F8 on an entry, answered yes.
  void Delete(const std::string& name) {
    Cursor(name);
    loop->Key("f8");
    ASSERT_TRUE(model.dialog);
    loop->Key("y");
    ASSERT_TRUE(loop->Settle());
  }
};

TEST_F(LateListing, BackAndIntoAnotherFolderBeforeTheFirstListingArrives) {
  SlowMany();
  PaneModel& pane = *model.rightPane;
  Cursor("Many");
  loop->Key("enter");
  loop->Key("backspace");
  ASSERT_TRUE(loop->Until([&] { return !pane.loading; }));  // the top level, while /Many is still on its way
  Cursor("Docs");
  loop->Key("enter");
  ASSERT_TRUE(loop->Settle());  // the late listing of /Many has come in too
  EXPECT_EQ(pane.currentPath, "/Docs");
  EXPECT_EQ(Names(pane), (std::vector<std::string>{"..", "a.txt"}));
  Delete("a.txt");
  EXPECT_FALSE(fs::exists(Remote("Docs/a.txt")));
  EXPECT_TRUE(fs::exists(Remote("Many/a.txt")));
}

TEST_F(LateListing, SwitchingToLocalWhileARemoteListingIsPending) {
  WriteAll(local / "a.txt", "local a");
  const auto home = platform::GetEnv("HOME");
  platform::SetEnv("HOME", local.string(), true);
  SlowMany();
  PaneModel& pane = *model.rightPane;
  Cursor("Many");
  loop->Key("enter");
  loop->Key("f12");
  ASSERT_TRUE(loop->Settle());
  if (home) platform::SetEnv("HOME", *home, true);
  EXPECT_FALSE(pane.isRemote);
  EXPECT_EQ(pane.currentPath, local.string());
  ASSERT_FALSE(pane.files.empty());
  EXPECT_EQ(pane.files.back().Id, (local / "a.txt").string());
  Delete("a.txt");
  EXPECT_FALSE(fs::exists(local / "a.txt"));
  EXPECT_TRUE(fs::exists(Remote("Many/a.txt")));
}

TEST_F(LateListing, KeysThatActOnEntriesWaitForTheListing) {
  SlowMany();
  Cursor("Many");
  loop->Key("enter");
  // The entries still in place are the top level's; nothing acts on them.
  for (const char* key : {"f8", "f5", "f6", "ctrl+e"}) {
    loop->Key(key);
    EXPECT_FALSE(model.dialog) << key;
    EXPECT_EQ(model.lastError, "The folder is still loading") << key;
  }
  Cursor("Docs");
  loop->Key("enter");  // would be /Many/Docs
  EXPECT_EQ(model.rightPane->currentPath, "/Many");
  ASSERT_TRUE(loop->Settle());
  EXPECT_EQ(Names(*model.rightPane), (std::vector<std::string>{"..", "a.txt", "b.txt"}));
  // Nor is a file of the folder left opened in the viewer.
  emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/settings/rootfolders"}, {"delayMs", 1500}});
  loop->Key("backspace");
  ASSERT_TRUE(model.rightPane->loading);
  Cursor("a.txt");
  model.lastError.clear();
  loop->Key("f3");
  EXPECT_EQ(model.mode, tui::ModeNormal);
  EXPECT_EQ(model.lastError, "The folder is still loading");
  ASSERT_TRUE(loop->Settle());
}

TEST_F(LateListing, AFailedListingKeepsTheWayOut) {
  emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/files/" + emu->IdOf("/Docs") + "/contents"}, {"status", 500},
                 {"body", "oops"}});
  PaneModel& pane = *model.rightPane;
  Cursor("Docs");
  loop->Key("enter");
  ASSERT_TRUE(loop->Settle());
  EXPECT_EQ(Names(pane), std::vector<std::string>{".."});
  EXPECT_NE(model.lastError.find("oops"), std::string::npos) << model.lastError;
  // Its reason stays in the status bar while ".." is under the cursor.
  model.width = 200;
  EXPECT_NE(term::StripAnsi(model.renderStatusBar()).find("❌ " + model.lastError), std::string::npos);
  loop->Key("enter");
  ASSERT_TRUE(loop->Settle());
  EXPECT_EQ(pane.currentPath, "/");
  EXPECT_EQ(Names(pane), (std::vector<std::string>{"Docs", "Many"}));
}

}  // namespace
}  // namespace hv::tuitest
