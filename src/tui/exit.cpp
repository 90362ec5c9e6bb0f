// The clean-up at exit. It runs inside the event loop, step by step, so that
// the user sees what it waits for and Ctrl+C can cut it short; a time limit
// bounds it as a whole. What it could not finish is reported after the loop.
#include <thread>

#include <fmt/format.h>

#include "tui/model.h"
#include "tui/text_util.h"

namespace hv::tui {

namespace fs = std::filesystem;

// Shared with the clean-up's commands: which sessions have ended, and how.
struct Model::ExitWork {
  std::mutex mu;
  std::vector<std::shared_ptr<EditSession>> sessions;
  std::vector<bool> unsent;
  std::vector<std::optional<EndResult>> ended;  // per session, once its end is done
  std::vector<std::string> locks;               // per session, the lock it held when its end began
  bool surveyed = false;
  // The step reached (the loop's thread only): each step starts once, also
  // when Ctrl+C moved on before the previous one reported.
  enum class Step { Survey, Upload, Release } step = Step::Survey;
};

namespace {

std::string CopyName(const EditSession& s) { return Utf8(PathFromUtf8(s.LocalPath).filename()); }

}  // namespace

Cmd Model::beginExit() {
  const bool editsLeft = !activeEdits.empty() || (editTracker && [&] {
    std::lock_guard lock(editTracker->mu);
    return editTracker->busy > 0 || !editTracker->pending.empty();
  }());
  if (!cancelFunc && !editsLeft) {
    exitDone = true;
    quitting = true;
    return Cmd::Quit();
  }
  exiting = true;
  dialog.reset();
  heldConflict.reset();
  showHelp = false;
  mode = ModeNormal;
  // A run still going is stopped: what it finished stays, a transfer cut
  // short stays resumable. Nobody reads its reports any more.
  if (cancelFunc) {
    cancelFunc();
    if (progressChan) progressChan->Close();
  }
  auto work = std::make_shared<ExitWork>();
  exitWork_ = work;
  std::vector<std::shared_ptr<EditSession>> open;
  for (const auto& [path, s] : activeEdits) {
    if (s) open.push_back(s);
  }
  {
    std::lock_guard lock(work->mu);
    work->sessions = open;
    work->unsent.assign(open.size(), false);
    work->ended.assign(open.size(), std::nullopt);
    work->locks.assign(open.size(), "");
  }
  Cmd survey([work, open, tracker = editTracker, ended = runEnded]() -> std::optional<Msg> {
    if (ended.valid()) ended.wait_for(std::chrono::milliseconds(1500));
    std::vector<std::shared_ptr<EditSession>> all = open;
    // Sessions still being prepared are waited for briefly; one ready later
    // ends itself.
    if (tracker) {
      for (auto& s : tracker->Close(std::chrono::milliseconds(2000))) all.push_back(std::move(s));
    }
    ExitSurveyMsg msg;
    msg.Sessions = all;
    for (const auto& s : all) {
      // A session whose upload is running has changes on their way.
      std::unique_lock lock(s->mu, std::try_to_lock);
      msg.Unsent.push_back(!lock.owns_lock() || HasUnsentChanges(*s));
      msg.Locks.push_back(lock.owns_lock() ? s->LockId : "");
    }
    return Msg(std::move(msg));
  });
  const auto limit = exitLimit;
  Cmd timer([limit]() -> std::optional<Msg> {
    std::this_thread::sleep_for(limit);
    return Msg(ExitTimeoutMsg{});
  });
  return Cmd::Batch({std::move(survey), std::move(timer)});
}

Cmd Model::onExitSurvey(const ExitSurveyMsg& m) {
  if (!exiting || !exitWork_ || exitWork_->step != ExitWork::Step::Survey) return {};
  auto work = exitWork_;
  work->step = ExitWork::Step::Upload;
  std::vector<std::shared_ptr<EditSession>> unsent;
  {
    std::lock_guard lock(work->mu);
    work->sessions = m.Sessions;
    work->unsent = m.Unsent;
    work->ended.assign(m.Sessions.size(), std::nullopt);
    work->locks = m.Locks;
    work->locks.resize(m.Sessions.size());
    work->surveyed = true;
    for (std::size_t i = 0; i < m.Sessions.size(); ++i) {
      if (m.Unsent[i]) unsent.push_back(m.Sessions[i]);
    }
  }
  if (unsent.empty()) return onExitUploaded();
  for (const auto& s : unsent) exitLines.push_back(fmt::format("Uploading unsent changes to {}… (Ctrl+C to skip)", SafeName(CopyName(*s))));
  const EditContext ctx = editContext();
  return Cmd([unsent, ctx]() -> std::optional<Msg> {
    for (const auto& s : unsent) {
      // Waits for an upload the watcher started; Ctrl+C cuts it short.
      std::lock_guard lock(s->mu);
      if (s->stop.stop_requested() || s->closed.load() || !HasUnsentChanges(*s)) continue;
      (void)UploadChanges(*s, ctx);
    }
    return Msg(ExitUploadedMsg{});
  });
}

Cmd Model::onExitUploaded() {
  if (!exiting || !exitWork_ || exitWork_->step == ExitWork::Step::Release) return {};
  auto work = exitWork_;
  work->step = ExitWork::Step::Release;
  std::vector<std::shared_ptr<EditSession>> sessions;
  {
    std::lock_guard lock(work->mu);
    sessions = work->sessions;
  }
  if (sessions.empty()) return finishExit();
  exitLines.push_back("Releasing locks…");
  const EditContext ctx = editContext();
  return Cmd([work, sessions, ctx]() -> std::optional<Msg> {
    // One thread per session: each release is a request with its own time limit.
    std::vector<std::thread> ends;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      ends.emplace_back([&, i] {
        {
          // The latest lock, once an upload still running has let go.
          std::lock_guard lock(sessions[i]->mu);
          std::lock_guard wl(work->mu);
          work->locks[i] = sessions[i]->LockId;
        }
        EndResult r = EndEditSession(*sessions[i], ctx.apiUrl, ctx.token);
        std::lock_guard wl(work->mu);
        work->ended[i] = r;
      });
    }
    for (auto& t : ends) t.join();
    return Msg(ExitReleasedMsg{});
  });
}

Cmd Model::onExitReleased() { return exiting ? finishExit() : Cmd{}; }

Cmd Model::exitKey(const std::string& k) {
  if (k != "ctrl+c" || !exitWork_) return {};
  // While uploading, Ctrl+C skips the uploads (their copies are kept) and
  // goes on to the locks at once: an upload waiting on a request that is not
  // answered would otherwise hold the step up. At any other step it stops
  // waiting.
  if (exitWork_->step == ExitWork::Step::Upload) {
    {
      std::lock_guard lock(exitWork_->mu);
      for (auto& s : exitWork_->sessions) s->stop.request_stop();
    }
    return onExitUploaded();
  }
  return finishExit();
}

Cmd Model::finishExit() {
  if (auto work = exitWork_) {
    std::lock_guard lock(work->mu);
    for (std::size_t i = 0; i < work->sessions.size(); ++i) {
      const EditSession& s = *work->sessions[i];
      if (const auto& r = work->ended[i]) {
        if (r->kept) exitReport.keptCopies.push_back(s.LocalPath);
        if (!r->lockNotFreed.empty()) exitReport.heldLocks.emplace_back(s.RemotePath, r->lockNotFreed);
        continue;
      }
      // Not ended in time: its lock stays, and its copy with any changes
      // (before the survey nobody knows: a copy still there counts).
      std::error_code ec;
      if (work->unsent[i] || (!work->surveyed && fs::exists(PathFromUtf8(s.LocalPath), ec))) {
        exitReport.keptCopies.push_back(s.LocalPath);
      }
      if (!s.IsRemote) continue;
      // A session that is free shows the lock it holds, if any; one still
      // busy (an upload waiting on the service) is named by the lock seen
      // last.
      std::string lockId = work->locks[i];
      std::unique_lock sl(work->sessions[i]->mu, std::try_to_lock);
      if (sl.owns_lock()) {
        if (s.LockId.empty()) continue;
        lockId = s.LockId;
      }
      exitReport.heldLocks.emplace_back(s.RemotePath, lockId.empty() ? "(unknown)" : lockId);
    }
  }
  activeEdits.clear();
  exiting = false;
  exitDone = true;
  quitting = true;
  return Cmd::Quit();
}

}  // namespace hv::tui
