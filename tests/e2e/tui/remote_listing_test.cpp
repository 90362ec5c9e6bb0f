// Remote pane listings against the emulator: root folders, parent entries,
// hidden names, sorting and failures.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <unistd.h>

#include "api/client.h"
#include "emu.h"
#include "tui/model.h"
#include "tui/panels.h"

namespace hv::tui {
namespace {

namespace fs = std::filesystem;

// Keeps the names in the order the listing returned, so whole listings compare at once.
std::vector<std::string> Names(const std::vector<api::FileItem>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Name);
  return out;
}

class RemoteListing : public ::testing::Test {
 protected:
  // Each test gets a fresh emulator tree and a token minted for it. The tree has three root
  // folders, and Work holds a subfolder, a 1-byte file, a 5000-byte file and a dot file. Documents
  // holds only a hidden folder.
  void SetUp() override {
    fs::create_directories(emu_.Root() / "Work" / "sub");
    fs::create_directories(emu_.Root() / "Documents" / ".config");
    fs::create_directories(emu_.Root() / "Music");
    std::ofstream(emu_.Root() / "Work" / "small.txt") << "x";
    std::ofstream(emu_.Root() / "Work" / "Big.bin") << std::string(5000, 'b');
    std::ofstream(emu_.Root() / "Work" / ".secret") << "s";
    token_ = emu_.MintToken();
  }
  test::Emu emu_;
  std::string token_;
};

TEST_F(RemoteListing, TopLevelHasRootFoldersAndNoParent) {
  // The root listing has only folders, sorted by name, and no ".." entry.
  auto root = ListRemoteFolder(emu_.ApiBase(), token_, "/", false, SortByName);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"Documents", "Music", "Work"}));
  for (const auto& f : *root) {
    EXPECT_TRUE(f.IsFolder);
    EXPECT_EQ(f.Modified, "1970-01-01T00:00:00Z");
    EXPECT_FALSE(f.Id.empty());
  }
}

TEST_F(RemoteListing, OneLevelDownHasParentHiddenAndSizeOrder) {
  auto work = ListRemoteFolder(emu_.ApiBase(), token_, "/Work", false, SortBySize);
  ASSERT_TRUE(work) << work.error().message();
  // Sorting by size keeps ".." first and folders before files, then puts Big.bin (5000 bytes)
  // ahead of small.txt (1 byte).
  EXPECT_EQ(Names(*work), (std::vector<std::string>{"..", "sub", "Big.bin", "small.txt"}));
  // The parent entry's Id is the parent path, which is "/" one level down.
  EXPECT_EQ((*work)[0].Id, "/");
  // "/work" still finds "Work". Showing hidden names adds ".secret", expected ahead of "Big.bin".
  auto all = ListRemoteFolder(emu_.ApiBase(), token_, "/work", true, SortByName);  // names without case
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"..", "sub", ".secret", "Big.bin", "small.txt"}));
  auto deeper = ListRemoteFolder(emu_.ApiBase(), token_, "/Work/sub", false, SortByName);
  ASSERT_TRUE(deeper);
  ASSERT_EQ(deeper->size(), 1u);
  EXPECT_EQ((*deeper)[0].Id, "/Work");
  // Documents lists only "..", because its one child is hidden and hidden names are off here.
  auto docs = ListRemoteFolder(emu_.ApiBase(), token_, "/Documents", false, SortByName);
  ASSERT_TRUE(docs);
  EXPECT_EQ(Names(*docs), std::vector<std::string>{".."});
}

TEST_F(RemoteListing, FailuresComeBackInTheMessage) {
  auto session = std::make_shared<auth::StoredSession>();
  session->ApiURL = emu_.ApiBase();
  session->Token.AccessToken = token_;
  PaneModel pane("right", session, "/Nowhere", true);
  // RunNow returns the command's messages at once. A failed listing still yields exactly one
  // DirectoryLoadedMsg carrying the error.
  auto msgs = pane.LoadDirectory().RunNow();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& loaded = std::get<DirectoryLoadedMsg>(msgs[0]);
  EXPECT_EQ(loaded.PaneID, "right");
  ASSERT_TRUE(loaded.Error);
  // Only the way out is left.
  ASSERT_EQ(loaded.Files.size(), 1u);
  EXPECT_EQ(loaded.Files[0].Name, "..");
  EXPECT_EQ(loaded.Files[0].Id, "/");

  // A token the emulator rejects makes the error text carry the HTTP status 401.
  session->Token.AccessToken = "not-a-token";
  PaneModel root("right", session, "/", true);
  auto denied = std::get<DirectoryLoadedMsg>(root.LoadDirectory().RunNow().at(0));
  ASSERT_TRUE(denied.Error);
  EXPECT_TRUE(denied.Files.empty());  // the top level has no parent
  EXPECT_NE(denied.Error->message().find("401"), std::string::npos) << denied.Error->message();
}

TEST_F(RemoteListing, CleanupReleasesTheLockOfARemoteEditSession) {
  std::string fileId = emu_.IdOf("/Work/small.txt");
  auto lock = api::CreateFileLock(emu_.ApiBase(), token_, fileId, "tester");
  ASSERT_TRUE(lock) << lock.error().message();
  // The edit session points at a local copy in a temporary folder. After Cleanup, both the lock
  // and that folder must be gone.
  fs::path dir = fs::temp_directory_path() / ("hv_tui_edit_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "small.txt") << "x";

  auto session = std::make_shared<auth::StoredSession>();
  session->ApiURL = emu_.ApiBase();
  session->Token.AccessToken = token_;
  Model m = NewModel(session);
  auto edit = std::make_shared<EditSession>();
  edit->IsRemote = true;
  edit->RemoteId = fileId;
  edit->LockId = *lock;
  edit->LocalPath = (dir / "small.txt").string();
  // Registered under its local path, the session is among the model's active edits that Cleanup
  // receives.
  m.activeEdits[edit->LocalPath] = edit;
  Cleanup(m);
  auto after = api::GetFileLock(emu_.ApiBase(), token_, fileId);
  ASSERT_TRUE(after) << after.error().message();
  // GetFileLock succeeds with an empty optional once no lock remains on the file.
  EXPECT_FALSE(after->has_value());
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace hv::tui
