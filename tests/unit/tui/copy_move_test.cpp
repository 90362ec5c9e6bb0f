// The copy/move flow on the model's side (no service, no worker I/O), the
// run channel, and the name rules.
#include "tui/copy_move.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <filesystem>

#include "tui/model.h"
#include "tui/local_name.h"

namespace hv::tui {
namespace {

using api::FileItem;

// Builds a directory entry; local entries use their full path as Id, remote ones an opaque id or
// "/".
FileItem Entry(std::string id, std::string name, bool folder = false) {
  FileItem f;
  f.Id = std::move(id);
  f.Name = std::move(name);
  f.IsFolder = folder;
  return f;
}

TEST(NormalizeName, ComposesThenLowers) {
  // The decomposed letter is composed first and then lowered, so it ends up equal to the
  // precomposed capital's lower-case form.
  EXPECT_EQ(normalizeName("A\xCC\x88.TXT"), "\xC3\xA4.txt");  // A + combining diaeresis
  EXPECT_EQ(normalizeName("\xC3\x84.txt"), "\xC3\xA4.txt");
  EXPECT_EQ(normalizeName("\xC3\x9C" "BER"), "\xC3\xBC" "ber");
  EXPECT_EQ(normalizeName("plain"), "plain");
}

// The destination path is cleaned of repeated separators, "." and "..", then split into folder and
// last name; remote paths also accept backslashes and always get a leading "/".
TEST(SplitDestination, FolderAndName) {
  struct Case {
    std::string path;
    bool remote;
    std::string folder, name;
  };
  const std::vector<Case> cases = {
      {"/Docs/a.txt", true, "/Docs", "a.txt"},
      {"/Docs//sub/../b.txt", true, "/Docs", "b.txt"},
      {"Docs\\c.txt", true, "/Docs", "c.txt"},
      {"/top.txt", true, "/", "top.txt"},
      // A trailing separator names the folder itself: the operand keeps its name.
      {"/Docs/", true, "/Docs", ""},
      {"/", true, "/", ""},
      {"/tmp/x/a.txt", false, "/tmp/x", "a.txt"},
      {"/tmp/x/", false, "/tmp/x", ""},
      {"/tmp//x/./y", false, "/tmp/x", "y"},
  };
  for (const auto& c : cases) {
    DestSplit s = SplitDestination(c.path, c.remote);
    // Local folders come back in the system's own separators.
    EXPECT_EQ(s.folder, c.remote ? c.folder : std::filesystem::path(c.folder).make_preferred().string())
        << c.path;
    EXPECT_EQ(s.name, c.name) << c.path;
  }
}

// The channel has no buffer: Send blocks until a Recv takes the value, so "sent" is still false
// after the sleep.
TEST(Chan, SendWaitsForTheReceiverAndCloseEndsTheWait) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
    EXPECT_TRUE(ch.Send(8));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent);  // nobody has taken it yet
  EXPECT_EQ(ch.Recv(), 7);
  EXPECT_EQ(ch.Recv(), 8);
  sender.join();
  EXPECT_TRUE(sent);
  // After Close, Recv returns nullopt and Send returns false.
  ch.Close();
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(9));

  // A send that is stopped gives up and leaves nothing behind.
  Chan<int> other;
  std::stop_source stop;
  // Send with a stop token returns false once stop is requested, and the value is not queued, so
  // Recv after Close sees nothing.
  std::thread late([&] { EXPECT_FALSE(other.Send(1, stop.get_token())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  late.join();
  other.Close();
  EXPECT_EQ(other.Recv(), std::nullopt);
}

// A minimal stored session with an API URL and an access token, enough for NewModel to build a
// model.
std::shared_ptr<const auth::StoredSession> Session() {
  auto s = std::make_shared<auth::StoredSession>();
  s->ApiURL = "http://127.0.0.1:9/api/v4.3";
  s->Token.AccessToken = "t";
  return s;
}

// The left pane is local at /home/me and the right pane remote at /Backup, each starting with a
// ".." parent entry. The tests assume the left pane starts active, since "tab" moves to the right
// one.
class CopyFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    m = NewModel(Session());
    m.leftPane->isRemote = false;
    m.leftPane->currentPath = "/home/me";
    m.leftPane->files = {Entry("/home", "..", true), Entry("/home/me/docs", "docs", true),
                         Entry("/home/me/a.txt", "a.txt"), Entry("/home/me/b.txt", "b.txt")};
    m.rightPane->isRemote = true;
    m.rightPane->currentPath = "/Backup";
    m.rightPane->files = {Entry("/", "..", true), Entry("id-x", "x.txt")};
  }
  // Sends one key through Model::Update and returns the command it produced.
  Cmd Key(const std::string& k) { return m.Update(Msg(term::KeyMsg{k})); }
  Model m;
};

TEST_F(CopyFlow, ProposedDestinations) {
  // Cursor 2 is a.txt. With one item the proposal is the other pane's folder plus the item's name.
  m.leftPane->cursor = 2;
  Key("f5");
  ASSERT_TRUE(m.dialog);
  EXPECT_EQ(m.dialog->Title, "Copy Files");
  EXPECT_EQ(m.dialog->Message, "Copy to:");
  EXPECT_EQ(m.dialog->textInput.Value(), "/Backup/a.txt");
  // Esc gives the input an empty answer, which closes the dialog and starts no run, so cancelFunc
  // stays empty.
  Key("esc");  // an empty answer starts nothing
  EXPECT_FALSE(m.dialog);
  EXPECT_FALSE(m.cancelFunc);

  // With two selected items the proposal is only the destination folder, because each item keeps
  // its own name.
  m.leftPane->selected = {{"/home/me/a.txt", true}, {"/home/me/docs", true}};
  Key("f6");
  EXPECT_EQ(m.dialog->Title, "Move Files");
  EXPECT_EQ(m.dialog->Message, "Move to:");
  EXPECT_EQ(m.dialog->textInput.Value(), "/Backup");
  Key("esc");

  // From the remote pane into the local one.
  Key("tab");
  m.rightPane->cursor = 1;
  Key("f5");
  // From remote to local, the proposed path is built in the system's own separators.
  EXPECT_EQ(m.dialog->textInput.Value(), std::filesystem::path("/home/me/x.txt").make_preferred().string());
}

TEST_F(CopyFlow, Refusals) {
  // Entry 0 is the ".." parent; it and an empty list both give "No files selected" and no dialog.
  m.leftPane->cursor = 0;  // the parent entry is nothing to copy
  Key("f5");
  EXPECT_EQ(m.lastError, "No files selected");
  EXPECT_FALSE(m.dialog);
  m.leftPane->files.clear();
  Key("f6");
  EXPECT_EQ(m.lastError, "No files selected");

  // A second run never starts while one is going.
  m.lastError.clear();
  m.leftPane->files = {Entry("/home/me/a.txt", "a.txt")};
  bool cancelled = false;
  // A non-empty cancelFunc means a run is in progress. Both the F5 key and a direct performCopy
  // call refuse, and progressChan stays unset.
  m.cancelFunc = [&] { cancelled = true; };
  Key("f5");
  EXPECT_EQ(m.lastError, "A copy or move is still running");
  EXPECT_FALSE(m.dialog);
  (void)m.performCopy(m.leftPane->files, *m.leftPane, *m.rightPane, "/Backup");
  EXPECT_FALSE(m.progressChan);  // no run was started

  // Ctrl+C cancels the run instead of quitting.
  Cmd c = Key("ctrl+c");
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(c.HasQuit());
  EXPECT_EQ(m.lastError, "Operation cancelled");
}

TEST_F(CopyFlow, ProgressDialog) {
  m.progressChan = std::make_shared<Chan<Msg>>();
  // ProgressMsg carries name, bytes done, total and a finished flag. While the run is going, each
  // message returns a command that waits for the next one.
  Cmd next = m.Update(Msg(ProgressMsg{"big.bin", 0, 0, false}));
  EXPECT_TRUE(next);  // waits for the next message
  ASSERT_TRUE(m.dialog);
  EXPECT_EQ(m.dialog->Type, DialogProgress);
  EXPECT_EQ(m.dialog->Title, "Transferring: big.bin");
  EXPECT_EQ(m.dialog->Message, "big.bin");
  EXPECT_EQ(m.dialog->progress, 0);
  // The title follows the latest name, but Message keeps the first. The fraction is current over
  // total: 25 / 100 = 0.25.
  m.Update(Msg(ProgressMsg{"other", 25, 100, false}));
  EXPECT_EQ(m.dialog->Title, "Transferring: other");
  EXPECT_EQ(m.dialog->Message, "big.bin");  // kept from the first
  EXPECT_DOUBLE_EQ(m.dialog->progress, 0.25);
  EXPECT_EQ(m.dialog->progressCurrent, 25);
  m.Update(Msg(ProgressMsg{"other", 30, 0, false}));  // unknown total: the bar stays
  EXPECT_DOUBLE_EQ(m.dialog->progress, 0.25);
  // The finished message returns an empty command, which ends the chain of waits.
  EXPECT_FALSE(m.Update(Msg(ProgressMsg{"other", 30, 30, true})));
}

TEST_F(CopyFlow, ConflictAnswerTravelsFromItsOwnTask) {
  m.progressChan = std::make_shared<Chan<Msg>>();
  auto resp = std::make_shared<Chan<std::string>>();
  // ConflictMsg carries the file name and the channel that the answer goes back on.
  Cmd next = m.Update(Msg(ConflictMsg{"a.txt", resp}));
  EXPECT_TRUE(next);
  ASSERT_TRUE(m.dialog);
  EXPECT_EQ(m.dialog->Type, DialogOverwrite);
  Cmd answer = Key("s");
  EXPECT_FALSE(m.dialog);
  // The answer is sent by a command function, not inside Update. It must run on another thread,
  // because Send blocks until resp->Recv takes "Skip All", and then it returns no message.
  ASSERT_TRUE(answer.IsFn());
  std::thread t([&] { EXPECT_EQ(answer.fn()(), std::nullopt); });
  EXPECT_EQ(resp->Recv(), "Skip All");
  t.join();
}

// A question arriving while the user answers another dialog waits for it:
// the keys meant for that dialog must not answer the question unseen.
TEST_F(CopyFlow, ConflictWaitsForTheOpenDialog) {
  m.progressChan = std::make_shared<Chan<Msg>>();
  m.leftPane->cursor = 2;
  Key("f8");  // delete a.txt?
  ASSERT_TRUE(m.dialog);
  auto resp = std::make_shared<Chan<std::string>>();
  // The question is held while the delete confirm stays on screen; Update still returns a command
  // so that reading progress continues.
  EXPECT_TRUE(m.Update(Msg(ConflictMsg{"a.txt", resp})));
  EXPECT_EQ(m.dialog->Title, "Delete Files");
  // "n" answers only the delete question with no command; the held conflict dialog then takes its
  // place.
  EXPECT_FALSE(Key("n"));  // answers the delete question only
  ASSERT_TRUE(m.dialog);
  EXPECT_EQ(m.dialog->Type, DialogOverwrite);
  Cmd answer = Key("y");
  ASSERT_TRUE(answer.IsFn());
  std::thread t([&] { answer.fn()(); });
  EXPECT_EQ(resp->Recv(), "Yes");
  t.join();

  // The end of the run drops a question still held.
  Key("f7");
  m.Update(Msg(ConflictMsg{"b.txt", std::make_shared<Chan<std::string>>()}));
  m.Update(Msg(CopyCompleteMsg{true, "", false}));
  EXPECT_FALSE(m.dialog);
  EXPECT_FALSE(m.heldConflict);
}

TEST_F(CopyFlow, CompletionEndsTheRunAndReloadsBothPanes) {
  struct Case {
    CopyCompleteMsg msg;
    std::string status;
    bool errorDialog;
  };
  // CopyCompleteMsg is success, message and cancelled. Only a failure that was not cancelled opens
  // an error dialog; in the other cases the open overwrite dialog is closed.
  const std::vector<Case> cases = {
      {{true, "", false}, "", false},
      {{false, "Error copying a.txt: boom", false}, "Error copying a.txt: boom", true},
      {{false, "Cancelled", true}, "Cancelled", false},
  };
  for (const auto& c : cases) {
    m.cancelFunc = [] {};
    m.lastError = "Operation cancelled";
    m.dialog = std::make_shared<Dialog>(NewOverwriteDialog("x", nullptr));
    m.leftPane->cursor = 2;
    // Each case clears cancelFunc, replaces the status with the message (empty on success),
    // returns a batch that reloads both panes and resets the cursor to 0.
    Cmd reload = m.Update(Msg(c.msg));
    EXPECT_FALSE(m.cancelFunc);
    EXPECT_EQ(m.lastError, c.status);
    EXPECT_EQ(m.dialog != nullptr, c.errorDialog);
    if (c.errorDialog) {
      EXPECT_EQ(m.dialog->Title, "Error");
      EXPECT_EQ(m.dialog->Message, c.msg.Message);
    }
    EXPECT_TRUE(reload.IsBatch());
    EXPECT_TRUE(m.leftPane->loading);
    EXPECT_TRUE(m.rightPane->loading);
    EXPECT_EQ(m.leftPane->cursor, 0);
  }
}

}  // namespace
}  // namespace hv::tui

namespace hv::tui {
namespace {

TEST_F(CopyFlow, FileCommandKeysOpenTheirDialogs) {
  struct Case {
    const char* key;
    std::string title, message, value;
  };
  m.leftPane->cursor = 2;
  const std::vector<Case> cases = {
      {"f7", "Create Directory", "Enter directory name:", ""},
      {"shift+f4", "Create Empty File", "Enter filename:", ""},
      {"ctrl+n", "Create Empty File", "Enter filename:", ""},
      {"shift+f6", "Rename", "Enter new name:", "a.txt"},
      {"ctrl+e", "Rename", "Enter new name:", "a.txt"},
      {"f8", "Delete Files", "Delete 1 file(s)? This cannot be undone!", ""},
      {"delete", "Delete Files", "Delete 1 file(s)? This cannot be undone!", ""},
  };
  for (const auto& c : cases) {
    // The dialog is reset each round so that every key starts from no open dialog.
    m.dialog.reset();
    // Opening any of these dialogs returns no command; rename pre-fills the current name, and
    // delete counts the one item under the cursor.
    EXPECT_FALSE(Key(c.key)) << c.key;
    ASSERT_TRUE(m.dialog) << c.key;
    EXPECT_EQ(m.dialog->Title, c.title);
    EXPECT_EQ(m.dialog->Message, c.message);
    EXPECT_EQ(m.dialog->textInput.Value(), c.value);
    // Esc answers nothing (or no): no command, no change.
    EXPECT_FALSE(Key("esc")) << c.key;
    EXPECT_FALSE(m.leftPane->loading);
  }
  // With no entries there is nothing under the cursor, so rename is refused with an error.
  m.leftPane->files.clear();
  Key("ctrl+e");
  EXPECT_EQ(m.lastError, "Cannot rename this item");
}

}  // namespace
}  // namespace hv::tui
