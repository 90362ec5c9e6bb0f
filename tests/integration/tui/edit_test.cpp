// F4 on a remote file against hvemu: the lock, the working copy, the watcher,
// the upload of each save (or its conflict copy), and the session's end.
#include <regex>

#include "view_edit_fixture.h"

#include "api/client.h"
#include "api/upload_state.h"
#include "term/text.h"
#include "tui/edit_session.h"

namespace hv::tui::it {
namespace {

class EditTest : public ViewEditTest {
 protected:
  // F4 on an entry of the remote pane, up to the running watcher.
  std::shared_ptr<EditSession> StartEditing(const std::string& name) {
    CursorTo(name);
    Cmd watch;
    auto msgs = Deliver(Key("f4"), &watch);
    if (msgs.size() != 1 || !std::holds_alternative<StartWatchMsg>(msgs[0])) {
      ADD_FAILURE() << "no session started: " << m.lastError;
      return nullptr;
    }
    watch_ = watch;
    return std::get<StartWatchMsg>(msgs[0]).Session;
  }

  // Saves the working copy as an editor would: new bytes, a later time.
  static void Save(const EditSession& s, const std::string& bytes) {
    WriteAll(s.LocalPath, bytes);
    fs::last_write_time(s.LocalPath, fs::file_time_type::clock::now() + 5s);
  }

  // Runs the watcher; on a change, the upload that Update starts for it.
  std::vector<Msg> WatchAndUpload() {
    Cmd upload;
    auto seen = Deliver(watch_, &upload);
    if (seen.empty() || !std::holds_alternative<WatchEvent>(seen[0])) return seen;
    EXPECT_EQ(m.lastError.rfind("Uploading changes: ", 0), 0u);
    return Deliver(upload, &watch_);
  }

  std::optional<api::FileLock> LockOf(const std::string& path) {
    auto lock = api::GetFileLock(emu->ApiBase(), token, emu->IdOf(path));
    EXPECT_TRUE(lock) << lock.error().message();
    return lock ? *lock : std::nullopt;
  }

  Cmd watch_;
};

TEST_F(EditTest, SaveIsUploadedUnderTheLockAndWatchingGoesOn) {
  auto s = StartEditing("report.docx");
  ASSERT_TRUE(s);
  EXPECT_EQ(m.activeEdits.at(s->LocalPath), s);
  EXPECT_EQ(ReadAll(s->LocalPath), "report v1");
  EXPECT_EQ(fs::path(s->LocalPath).parent_path().parent_path(), tmp);
  EXPECT_EQ(fs::path(s->LocalPath).parent_path().filename().string().rfind("hvtui-edit-", 0), 0u);
  EXPECT_EQ(s->RemotePath, "/Home/Docs/report.docx");
  EXPECT_EQ(Opened(1), std::vector<std::string>{s->LocalPath});
  auto lock = LockOf("/Home/Docs/report.docx");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->Owner, LockOwner());
  EXPECT_EQ(lock->Id, s->LockId);

  Save(*s, "report v2");
  auto done = WatchAndUpload();
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<WatchResumeMsg>(done[0])) << m.lastError;
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "Docs" / "report.docx"), "report v2");
  ASSERT_TRUE(watch_);  // watching again
  // The lock is held again, under a new identifier.
  lock = LockOf("/Home/Docs/report.docx");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->Id, s->LockId);

  // A second save goes up the same way, not as a conflict.
  Save(*s, "report v3");
  done = WatchAndUpload();
  ASSERT_TRUE(std::holds_alternative<WatchResumeMsg>(done.at(0))) << m.lastError;
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "Docs" / "report.docx"), "report v3");

  // F4 again only reopens the copy: no second lock, no second session.
  EXPECT_TRUE(Deliver(Key("f4")).empty());
  EXPECT_EQ(Opened(2).back(), s->LocalPath);
  EXPECT_EQ(m.activeEdits.size(), 1u);
}

TEST_F(EditTest, RemoteChangeMeanwhileMakesTimeStampedConflictCopies) {
  auto s = StartEditing("report.docx");
  ASSERT_TRUE(s);
  const fs::path remote = emu->Root() / "Home" / "Docs" / "report.docx";
  WriteAll(remote, "changed by someone else");
  fs::last_write_time(remote, fs::file_time_type::clock::now() - 1h);

  Save(*s, "my version");
  auto done = WatchAndUpload();
  ASSERT_TRUE(std::holds_alternative<WatchResumeMsg>(done.at(0))) << m.lastError;
  EXPECT_EQ(ReadAll(remote), "changed by someone else");

  const std::regex conflict(R"(report \(Conflict ([0-2][0-9])([0-5][0-9])([0-5][0-9])\)\.docx)");
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(remote.parent_path())) {
    if (std::regex_match(e.path().filename().string(), conflict)) copies.push_back(e.path().filename().string());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadAll(remote.parent_path() / copies[0]), "my version");
  // Nothing of the conflict copy stays beside the working copy.
  EXPECT_EQ(fs::directory_iterator(fs::path(s->LocalPath).parent_path())->path(), fs::path(s->LocalPath));
  ASSERT_TRUE(LockOf("/Home/Docs/report.docx"));

  // The next save (a second later, so another name) is a conflict copy too.
  std::this_thread::sleep_for(1100ms);
  Save(*s, "my version 2");
  ASSERT_TRUE(std::holds_alternative<WatchResumeMsg>(WatchAndUpload().at(0)));
  int n = 0;
  for (const auto& e : fs::directory_iterator(remote.parent_path())) {
    n += std::regex_match(e.path().filename().string(), conflict) ? 1 : 0;
  }
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ReadAll(remote), "changed by someone else");
}

TEST_F(EditTest, LockHeldByAnotherOwnerIsRefusedWithItsName) {
  ASSERT_TRUE(api::CreateFileLock(emu->ApiBase(), token, emu->IdOf("/Home/Docs/report.docx"), "alice-laptop"));
  CursorTo("report.docx");
  auto msgs = Deliver(Key("f4"));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<ErrorMsg>(msgs[0]).Error.message(), "file is locked by alice-laptop");
  ASSERT_TRUE(m.dialog);
  EXPECT_EQ(m.dialog->Title, "Error");
  EXPECT_TRUE(m.activeEdits.empty());
  EXPECT_TRUE(TempEntries().empty());
  EXPECT_TRUE(Opened(0).empty());
  EXPECT_EQ(LockOf("/Home/Docs/report.docx")->Owner, "alice-laptop");
}

TEST_F(EditTest, OwnLockLeftOverIsOfferedForTakeover) {
  const std::string id = emu->IdOf("/Home/Docs/report.docx");
  auto old = api::CreateFileLock(emu->ApiBase(), token, id, LockOwner());
  ASSERT_TRUE(old);
  CursorTo("report.docx");
  auto msgs = Deliver(Key("f4"));
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<OwnLockMsg>(msgs[0]));
  ASSERT_TRUE(m.dialog);
  EXPECT_EQ(m.dialog->Type, DialogConfirm);
  EXPECT_EQ(m.dialog->Message, "File is locked by " + LockOwner() + " (this computer).\nTake the lock over?");
  EXPECT_TRUE(TempEntries().empty());
  // "No" is highlighted: Enter leaves the lock as it is.
  EXPECT_FALSE(Key("enter"));
  EXPECT_EQ(LockOf("/Home/Docs/report.docx")->Id, *old);
  EXPECT_TRUE(m.activeEdits.empty());

  Deliver(Key("f4"));
  auto started = Deliver(Key("y"));
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<StartWatchMsg>(started[0])) << m.lastError;
  const auto& s = std::get<StartWatchMsg>(started[0]).Session;
  auto lock = LockOf("/Home/Docs/report.docx");
  ASSERT_TRUE(lock);
  EXPECT_NE(lock->Id, *old);
  EXPECT_EQ(lock->Id, s->LockId);
  EXPECT_EQ(m.activeEdits.size(), 1u);
}

TEST_F(EditTest, F10UploadsUnsentChangesThenReleasesTheLock) {
  auto s = StartEditing("report.docx");
  ASSERT_TRUE(s);
  Save(*s, "saved just before quitting");
  Cmd exit = Key("f10");
  EXPECT_TRUE(m.exiting);
  EXPECT_FALSE(m.quitting);
  ASSERT_TRUE(exit.IsBatch());  // the clean-up, and its time limit
  Cmd next;
  Deliver(exit.batch()[0], &next);
  EXPECT_EQ(m.exitLines, std::vector<std::string>{"Uploading unsent changes to report.docx… (Ctrl+C to skip)"});
  EXPECT_NE(term::StripAnsi(m.View()).find("Uploading unsent changes to report.docx…"), std::string::npos);
  Deliver(next, &next);
  EXPECT_EQ(m.exitLines.back(), "Releasing locks…");
  Deliver(next, &next);
  EXPECT_TRUE(next.HasQuit());
  EXPECT_TRUE(m.quitting);
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "Docs" / "report.docx"), "saved just before quitting");
  EXPECT_FALSE(LockOf("/Home/Docs/report.docx"));
  EXPECT_TRUE(TempEntries().empty());
  EXPECT_TRUE(m.exitReport.keptCopies.empty());
  EXPECT_TRUE(m.exitReport.heldLocks.empty());
}

TEST_F(EditTest, CtrlCSkipsTheUploadAtExitAndKeepsTheCopy) {
  auto s = StartEditing("report.docx");
  ASSERT_TRUE(s);
  // Big enough for a chunk to be on its way when Ctrl+C comes.
  Save(*s, std::string(6 * 1024 * 1024, 'x'));
  emu->AddFault({{"method", "PUT"}, {"path", "/api/v4.3/upload/resumable*"}, {"delayMs", 5000}, {"times", 5}});
  Cmd exit = Key("f10");
  Cmd upload;
  Deliver(exit.batch()[0], &upload);
  ASSERT_EQ(m.exitLines.size(), 1u);
  const auto before = std::chrono::steady_clock::now();
  std::vector<Msg> uploaded;
  std::thread t([&] { uploaded = upload.RunNow(); });
  std::this_thread::sleep_for(300ms);
  Cmd release = Key("ctrl+c");  // skips, the clean-up goes on with the locks
  EXPECT_FALSE(m.quitting);
  EXPECT_EQ(m.exitLines.back(), "Releasing locks…");
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  for (const auto& msg : uploaded) EXPECT_FALSE(m.Update(msg));  // the step is not started twice
  Cmd quit;
  Deliver(release, &quit);
  EXPECT_TRUE(quit.HasQuit());
  EXPECT_EQ(m.exitReport.keptCopies, std::vector<std::string>{s->LocalPath});
  EXPECT_TRUE(m.exitReport.heldLocks.empty());
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "Docs" / "report.docx"), "report v1");
  EXPECT_FALSE(LockOf("/Home/Docs/report.docx"));
}

// An upload stuck on a request that cannot be cut short (the lock's refresh)
// does not hold the exit up: Ctrl+C goes on to the locks, a second one ends.
TEST_F(EditTest, CtrlCTwiceEndsTheExitWhileAnUploadWaitsForTheService) {
  auto s = StartEditing("report.docx");
  ASSERT_TRUE(s);
  const std::string lockId = s->LockId;
  Save(*s, "never sent");
  emu->AddFault({{"method", "PUT"}, {"path", "/api/v4.3/filelocks/*"}, {"delayMs", 1500}});
  Cmd exit = Key("f10");
  Cmd upload;
  Deliver(exit.batch()[0], &upload);
  std::thread t([&] { (void)upload.RunNow(); });
  std::this_thread::sleep_for(200ms);
  const auto before = std::chrono::steady_clock::now();
  Cmd release = Key("ctrl+c");
  EXPECT_EQ(m.exitLines.back(), "Releasing locks…");
  std::thread r([&] { (void)release.RunNow(); });  // waits for the upload's request
  EXPECT_TRUE(Key("ctrl+c").HasQuit());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(m.exitReport.keptCopies, std::vector<std::string>{s->LocalPath});
  EXPECT_EQ(m.exitReport.heldLocks,
            (std::vector<std::pair<std::string, std::string>>{{"/Home/Docs/report.docx", lockId}}));
  t.join();
  r.join();
}

TEST_F(EditTest, F10WithTheServiceSilentEndsInTimeAndNamesTheLock) {
  auto s = StartEditing("report.docx");
  ASSERT_TRUE(s);
  const std::string lockId = s->LockId;
  emu->AddFault({{"method", "DELETE"}, {"path", "/api/v4.3/filelocks/*"}, {"delayMs", 3000}});
  m.exitLimit = 300ms;
  const auto before = std::chrono::steady_clock::now();
  Cmd exit = Key("f10");
  ASSERT_TRUE(exit.IsBatch());
  Cmd release;
  Deliver(exit.batch()[0], &release);
  EXPECT_EQ(m.exitLines, std::vector<std::string>{"Releasing locks…"});
  std::thread releasing([&] { (void)release.RunNow(); });
  Cmd quit;
  Deliver(exit.batch()[1], &quit);  // the time is up before the release is answered
  EXPECT_TRUE(quit.HasQuit());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
  EXPECT_EQ(m.exitReport.heldLocks,
            (std::vector<std::pair<std::string, std::string>>{{"/Home/Docs/report.docx", lockId}}));
  releasing.join();
}

TEST_F(EditTest, FailedDownloadReleasesTheLock) {
  emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/download/*"}, {"status", 500}});
  CursorTo("report.docx");
  auto msgs = Deliver(Key("f4"));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<ErrorMsg>(msgs[0]).Error.message().rfind("status 500", 0), 0u);
  EXPECT_FALSE(LockOf("/Home/Docs/report.docx"));
  EXPECT_TRUE(m.activeEdits.empty());
}

TEST_F(EditTest, FailedUploadStopsWatchingAndKeepsTheSession) {
  auto s = StartEditing("report.docx");
  ASSERT_TRUE(s);
  emu->AddFault({{"method", "POST"}, {"path", "/api/v4.3/upload/resumable"}, {"status", 507}, {"body", "full"}});
  Save(*s, "lost?");
  auto done = WatchAndUpload();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<ErrorMsg>(done[0]).Error.message(), "upload failed: init error 507: full");
  EXPECT_FALSE(watch_);
  EXPECT_EQ(m.activeEdits.size(), 1u);
  EXPECT_EQ(ReadAll(s->LocalPath), "lost?");  // the user's bytes stay in the copy
  EXPECT_TRUE(LockOf("/Home/Docs/report.docx"));
}

TEST_F(EditTest, CleanupKeepsEditsThatNeverReachedTheService) {
  // One save failed to upload, another was made just before quitting.
  auto failed = StartEditing("report.docx");
  const Cmd failedWatch = watch_;
  auto unseen = StartEditing("notes.json");
  ASSERT_TRUE(failed && unseen);
  emu->AddFault({{"method", "POST"}, {"path", "/api/v4.3/upload/resumable"}, {"status", 500}});
  Save(*failed, "first draft");
  Cmd upload;
  ASSERT_TRUE(std::holds_alternative<WatchEvent>(Deliver(failedWatch, &upload).at(0)));
  ASSERT_TRUE(std::holds_alternative<ErrorMsg>(Deliver(upload).at(0)));
  Save(*unseen, "second draft");

  auto kept = Cleanup(m).keptCopies;
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want = {failed->LocalPath, unseen->LocalPath};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  EXPECT_EQ(ReadAll(failed->LocalPath), "first draft");
  EXPECT_EQ(ReadAll(unseen->LocalPath), "second draft");
  // The locks go all the same.
  EXPECT_FALSE(LockOf("/Home/Docs/report.docx"));
  EXPECT_FALSE(LockOf("/Home/Docs/notes.json"));
}

// A kill or a closed terminal ends the program without F10: the locks the
// clean-up could not release are named all the same.
TEST_F(EditTest, CleanupNamesTheLocksItCouldNotRelease) {
  auto a = StartEditing("report.docx");
  auto b = StartEditing("notes.json");
  ASSERT_TRUE(a && b);
  const std::string lockId = a->LockId;
  emu->AddFault({{"method", "DELETE"},
                 {"path", "/api/v4.3/filelocks/" + emu->IdOf("/Home/Docs/report.docx") + "/*"},
                 {"status", 403}});
  const Model::ExitReport report = Cleanup(m);
  EXPECT_TRUE(report.keptCopies.empty());
  EXPECT_EQ(report.heldLocks,
            (std::vector<std::pair<std::string, std::string>>{{"/Home/Docs/report.docx", lockId}}));
  EXPECT_TRUE(LockOf("/Home/Docs/report.docx"));
  EXPECT_FALSE(LockOf("/Home/Docs/notes.json"));
}

// A name too long for ".NAME.hvupload" keeps its resume state under a
// shortened name: the session's end finds and removes that one.
TEST_F(EditTest, AFailedUploadOfALongNameLeavesNothingBehind) {
  const std::string name = std::string(246, 'n') + ".txt";
  WriteAll(emu->Root() / "Home" / "Docs" / name, "v1");
  OpenRemote("/Home/Docs");
  auto s = StartEditing(name);
  ASSERT_TRUE(s);
  Save(*s, "changed");
  emu->AddFault({{"method", "PUT"}, {"path", "/api/v4.3/upload/resumable*"}, {"status", 403}, {"times", 50}});
  auto done = WatchAndUpload();
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ErrorMsg>(done[0]));
  ASSERT_TRUE(fs::exists(api::ResumeStatePath(s->LocalPath)));
  emu->ClearFaults();
  fs::remove(s->LocalPath);  // the user gives the changes up
  Cleanup(m);
  EXPECT_TRUE(TempEntries().empty());
}

// A save within the same second as the last one seen is a change too.
TEST_F(EditTest, ASaveWithinTheSameSecondIsUploaded) {
  auto s = StartEditing("report.docx");
  ASSERT_TRUE(s);
  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(platform::SetFileTimes(s->LocalPath, second + 100ms));
  s->LastModified = second + 100ms;  // as if downloaded then
  WriteAll(s->LocalPath, "quick");
  ASSERT_TRUE(platform::SetFileTimes(s->LocalPath, second + 600ms));
  auto done = WatchAndUpload();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WatchResumeMsg>(done[0]));
  EXPECT_EQ(ReadAll(emu->Root() / "Home" / "Docs" / "report.docx"), "quick");
}

TEST_F(EditTest, DeletingTheWorkingCopyEndsTheSession) {
  auto s = StartEditing("report.docx");
  ASSERT_TRUE(s);
  fs::remove(s->LocalPath);
  Cmd end;
  auto msgs = Deliver(watch_, &end);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<EditFinishedMsg>(msgs[0]));
  EXPECT_TRUE(m.activeEdits.empty());
  ASSERT_TRUE(end.IsBatch());
  EXPECT_TRUE(m.leftPane->loading);
  EXPECT_TRUE(m.rightPane->loading);
  Deliver(end);
  EXPECT_FALSE(LockOf("/Home/Docs/report.docx"));
  EXPECT_TRUE(TempEntries().empty());
  EXPECT_FALSE(m.rightPane->loading);
}

TEST_F(EditTest, CleanupReleasesLocksAndRemovesCopies) {
  auto a = StartEditing("report.docx");
  auto b = StartEditing("notes.json");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(TempEntries().size(), 2u);
  Cleanup(m);
  EXPECT_TRUE(m.activeEdits.empty());
  EXPECT_FALSE(LockOf("/Home/Docs/report.docx"));
  EXPECT_FALSE(LockOf("/Home/Docs/notes.json"));
  EXPECT_TRUE(TempEntries().empty());
  // A watcher still running afterwards ends without a word.
  EXPECT_TRUE(watch_.RunNow().empty());
}

// F10 right after F4: the session the loop never entered still has its lock
// released and its copy removed, whether it was ready before the end or not.
TEST_F(EditTest, CleanupAlsoEndsSessionsTheLoopNeverEntered) {
  CursorTo("report.docx");
  auto ready = Key("f4").RunNow();  // yielded, never handed to Update
  ASSERT_EQ(ready.size(), 1u);
  ASSERT_TRUE(LockOf("/Home/Docs/report.docx"));
  Cleanup(m);
  EXPECT_FALSE(LockOf("/Home/Docs/report.docx"));
  EXPECT_TRUE(TempEntries().empty());

  m.editTracker = std::make_shared<EditTracker>();
  CursorTo("notes.json");
  Cmd running = Key("f4");
  std::thread t([&] { (void)running.RunNow(); });
  Cleanup(m);
  t.join();
  EXPECT_FALSE(LockOf("/Home/Docs/notes.json"));
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(EditTest, LocalFileIsOpenedInPlace) {
  WriteAll(work / "plan.txt", "local");
  m.activeSide = SideLeft;
  Deliver(m.leftPane->LoadDirectory());
  CursorTo("plan.txt");
  EXPECT_TRUE(Deliver(Key("f4")).empty());
  EXPECT_EQ(Opened(1), std::vector<std::string>{(work / "plan.txt").string()});
  EXPECT_TRUE(m.activeEdits.empty());
  EXPECT_TRUE(TempEntries().empty());
  // Folders and empty panes do nothing.
  CursorTo("tmp");
  EXPECT_FALSE(Key("f4"));
  m.leftPane->files.clear();
  EXPECT_FALSE(Key("f4"));
}

TEST_F(EditTest, UnsafeRemoteNameWritesNothing) {
  const std::string id = emu->Inject("/Home/Docs", "../report.docx", "escaped?").at("id").get<std::string>();
  m.rightPane->showHidden = true;  // names beginning with a dot are hidden otherwise
  OpenRemote("/Home/Docs");
  CursorTo("../report.docx");
  auto msgs = Deliver(Key("f4"));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(std::get<ErrorMsg>(msgs[0]).Error.message().find("unsafe file name"), std::string::npos);
  EXPECT_TRUE(TempEntries().empty());
  EXPECT_FALSE(fs::exists(tmp.parent_path() / "report.docx"));
  auto lock = api::GetFileLock(emu->ApiBase(), token, id);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_FALSE(lock->has_value());  // not even locked
}

}  // namespace
}  // namespace hv::tui::it
