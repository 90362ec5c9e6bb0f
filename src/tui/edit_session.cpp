#include "tui/edit_session.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "api/client.h"
#include "api/upload_state.h"
#include "platform/platform.h"
#include "tui/local_name.h"
#include "tui/model.h"
#include "tui/text_util.h"
#include "tui/viewer.h"
#include "util/utils.h"

namespace hv::tui {

namespace fs = std::filesystem;

namespace {

// The file manager reports transfers itself; a callback keeps the client off the console.
const api::ProgressCallback kQuiet = [](std::int64_t, std::int64_t) {};

std::optional<Msg> Failed(Error e) { return Msg(ErrorMsg{std::move(e)}); }

std::optional<FileTime> ModTime(const std::string& path) {
  auto t = platform::FileModTime(PathFromUtf8(path));
  if (!t) return std::nullopt;
  return *t;
}

// Sleeps for d, in short steps so that a closed session stops waiting soon.
// False when the session was closed meanwhile.
bool Wait(const EditSession& s, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (s.closed.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

std::string NowHhmmss() {
  const auto lt = platform::ToLocalTime(std::chrono::system_clock::now());
  return fmt::format("{:02}{:02}{:02}", lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

// The resume-state file an upload leaves beside its source when it fails.
fs::path UploadStateFile(const fs::path& source) { return api::ResumeStatePath(source); }

void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

Status WriteCopy(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return Fail("open " + Utf8(from) + ": cannot read the file");
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return Fail("open " + Utf8(to) + ": cannot create the file");
  out << in.rdbuf();
  out.close();
  if (!out) return Fail("write " + Utf8(to) + ": cannot write the file");
  std::error_code ec;
  fs::permissions(to,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace, ec);
  return {};
}

}  // namespace

std::string LockOwner() {
  auto host = platform::HostName();
  if (!host || host->empty()) return "hvcli-user";
  return *host;
}

std::string ConflictName(std::string_view name, std::string_view hhmmss) {
  const std::size_t dot = name.rfind('.');
  const std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  return fmt::format("{} (Conflict {}){}", base, hhmmss, ext);
}

void EditTracker::Begin() {
  std::lock_guard lock(mu);
  ++busy;
}

void EditTracker::End() {
  {
    std::lock_guard lock(mu);
    --busy;
  }
  cv.notify_all();
}

void EditTracker::Entered(const std::shared_ptr<EditSession>& s) {
  std::lock_guard lock(mu);
  std::erase(pending, s);
}

std::vector<std::shared_ptr<EditSession>> EditTracker::Close(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  closed = true;
  cv.wait_for(lock, limit, [&] { return busy == 0; });
  return std::exchange(pending, {});
}

Cmd EditCommand(EditContext ctx, api::FileItem item, std::string currentPath, std::string takeOver) {
  if (ctx.tracker) ctx.tracker->Begin();
  return Cmd([ctx = std::move(ctx), item = std::move(item), currentPath = std::move(currentPath),
              takeOver = std::move(takeOver)]() -> std::optional<Msg> {
    struct Done {
      EditTracker* t;
      ~Done() {
        if (t) t->End();
      }
    } done{ctx.tracker.get()};
    if (ctx.tracker) {
      std::lock_guard lock(ctx.tracker->mu);
      if (ctx.tracker->closed) return std::nullopt;
    }
    // The name becomes part of a local path: refuse it before anything is written.
    if (auto ok = CheckLocalName(item.Name); !ok) return Failed(ok.error());
    auto dir = platform::MakeTempDir("hvtui-edit-*");
    if (!dir) return Failed(dir.error());
    // Nothing of the user's is in the folder until the session starts: a
    // failure takes it away again instead of leaving it in the temp folder.
    auto discard = [&] {
      std::error_code ec;
      fs::remove_all(*dir, ec);
    };
    const fs::path copy = *dir / PathFromUtf8(item.Name);

    if (!takeOver.empty()) (void)api::DeleteFileLock(ctx.apiUrl, ctx.token, item.Id, takeOver);
    auto lock = api::CreateFileLock(ctx.apiUrl, ctx.token, item.Id, ctx.owner);
    if (!lock) {
      discard();
      auto holder = api::GetFileLock(ctx.apiUrl, ctx.token, item.Id);
      if (holder && holder->has_value()) {
        const api::FileLock& held = **holder;
        // Our own name: a lock an earlier run could not release. Asked about
        // once; a lock that survives the takeover is reported as usual.
        if (held.Owner == ctx.owner && takeOver.empty()) {
          return Msg(OwnLockMsg{item, currentPath, held.Id, held.Owner});
        }
        return Failed(Error("file is locked by " + held.Owner));
      }
      return Failed(lock.error());
    }
    auto release = [&] { (void)api::DeleteFileLock(ctx.apiUrl, ctx.token, item.Id, *lock); };

    if (auto got = api::DownloadFileToDisk(std::stop_token{}, ctx.apiUrl, item.Id, copy, kQuiet, ctx.token,
                                           item.Modified);
        !got) {
      release();
      discard();
      return Failed(got.error());
    }
    const auto mtime = platform::FileModTime(copy);
    if (!mtime) {
      release();
      discard();
      return Failed(mtime.error());
    }

    auto s = std::make_shared<EditSession>();
    s->LocalPath = Utf8(copy);
    s->RemoteId = item.Id;
    s->RemotePath = RemoteJoin(currentPath, item.Name);
    s->ParentId = item.ParentID;
    s->LockId = *lock;
    s->LastModified = *mtime;
    s->LastRemoteModified = item.Modified;
    s->IsRemote = true;
    if (ctx.tracker) {
      // The program ended meanwhile: nobody will watch or end this session.
      std::unique_lock lock(ctx.tracker->mu);
      if (ctx.tracker->closed) {
        lock.unlock();
        (void)EndEditSession(*s, ctx.apiUrl, ctx.token);
        return std::nullopt;
      }
      ctx.tracker->pending.push_back(s);
    }
    (void)util::OpenWithDefaultApp(copy);  // the session is watched even if no application started
    return Msg(StartWatchMsg{std::move(s)});
  });
}

Cmd startFileWatcher(std::shared_ptr<EditSession> session, EditTiming timing) {
  return Cmd([s = std::move(session), timing]() -> std::optional<Msg> {
    if (!Wait(*s, timing.firstWait)) return std::nullopt;
    FileTime seen;
    for (;;) {
      if (!Wait(*s, timing.poll)) return std::nullopt;
      auto t = ModTime(s->LocalPath);
      if (!t) return Msg(EditFinishedMsg{s});
      if (*t > s->LastModified) {
        seen = *t;
        break;
      }
    }
    {
      std::lock_guard guard(s->mu);
      s->LastModified = seen;
    }
    // Editors often write in several steps: read the time again once they are done.
    if (!Wait(*s, timing.settle)) return std::nullopt;
    if (auto t = ModTime(s->LocalPath)) {
      std::lock_guard guard(s->mu);
      s->LastModified = *t;
    }
    return Msg(WatchEvent{s});
  });
}

Status UploadChanges(EditSession& s, const EditContext& ctx) {
  if (!s.LockId.empty()) (void)api::UpdateFileLock(ctx.apiUrl, ctx.token, s.RemoteId, s.LockId);

  auto remote = api::ResolveItem(ctx.apiUrl, ctx.token, s.RemotePath);
  const bool conflict = remote && remote->Modified != s.LastRemoteModified;
  const fs::path local = PathFromUtf8(s.LocalPath);
  // The copy is named by the time the conflict was found, before the pause.
  const std::string conflictName = conflict ? ConflictName(Utf8(local.filename()), NowHhmmss()) : "";

  if (!s.LockId.empty()) {
    if (api::DeleteFileLock(ctx.apiUrl, ctx.token, s.RemoteId, s.LockId)) {
      std::this_thread::sleep_for(ctx.timing.relockPause);
    }
  }

  const std::stop_token stop = s.stop.get_token();
  Status uploaded;
  if (conflict) {
    // Someone else changed the file: ours goes up beside it. The remote time
    // stays as it was, so later saves become conflict copies too.
    const fs::path side = local.parent_path() / PathFromUtf8(conflictName);
    uploaded = WriteCopy(local, side);
    if (uploaded) uploaded = api::UploadFileResumableRenamed(stop, ctx.apiUrl, side, conflictName, kQuiet, s.ParentId, ctx.token);
    RemoveQuietly(side);
    RemoveQuietly(UploadStateFile(side));
  } else {
    uploaded = api::UploadFileResumableRenamed(stop, ctx.apiUrl, local, Utf8(local.filename()), kQuiet, s.ParentId,
                                               ctx.token);
    if (uploaded) {
      if (auto now = api::ResolveItem(ctx.apiUrl, ctx.token, s.RemotePath)) s.LastRemoteModified = now->Modified;
    }
  }

  if (auto lock = api::CreateFileLock(ctx.apiUrl, ctx.token, s.RemoteId, ctx.owner)) s.LockId = *lock;

  s.UploadFailed = !uploaded;
  if (!uploaded) return uploaded;
  if (auto t = ModTime(s.LocalPath)) s.LastModified = *t;
  return {};
}

bool HasUnsentChanges(const EditSession& s) {
  if (!s.IsRemote || s.LocalPath.empty()) return false;
  const auto mtime = ModTime(s.LocalPath);
  if (!mtime) return false;  // nothing left to send
  return s.UploadFailed || (s.LastModified != FileTime{} && *mtime > s.LastModified);
}

Cmd UploadCommand(std::shared_ptr<EditSession> session, EditContext ctx) {
  return Cmd([s = std::move(session), ctx = std::move(ctx)]() -> std::optional<Msg> {
    // A copy of a local file has nowhere to go: the watch ends here.
    if (!s->IsRemote) return std::nullopt;
    std::lock_guard guard(s->mu);
    if (s->closed.load()) return std::nullopt;
    if (Status st = UploadChanges(*s, ctx); !st) return Failed(Error::Wrap("upload failed", st.error()));
    return Msg(WatchResumeMsg{s});
  });
}

EndResult EndEditSession(EditSession& s, const std::string& apiUrl, const std::string& token) {
  s.closed.store(true);
  std::lock_guard guard(s.mu);
  EndResult result;
  if (s.IsRemote && !s.LockId.empty() && !apiUrl.empty()) {
    if (!api::DeleteFileLock(apiUrl, token, s.RemoteId, s.LockId)) result.lockNotFreed = s.LockId;
    s.LockId.clear();
  }
  if (s.LocalPath.empty()) return result;
  // The user's last edits may exist only here: never delete them unseen.
  if (HasUnsentChanges(s)) {
    result.kept = true;
    return result;
  }
  const fs::path local = PathFromUtf8(s.LocalPath);
  RemoveQuietly(local);
  RemoveQuietly(UploadStateFile(local));
  // Removes the working folder only when nothing else is left in it.
  std::error_code ec;
  const fs::path folder = local.parent_path();
  if (!folder.empty() && fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
  return result;
}

// --- The model's side --------------------------------------------------------

EditContext Model::editContext() const {
  EditContext ctx;
  if (session) {
    ctx.apiUrl = session->ApiURL;
    ctx.token = session->Token.AccessToken;
  }
  ctx.owner = LockOwner();
  ctx.timing = editTiming;
  ctx.tracker = editTracker;
  return ctx;
}

Cmd Model::handleEdit() {
  const PaneModel& pane = ActivePane();
  if (auto why = refusal(pane, nullptr)) return notify(*why);
  std::optional<api::FileItem> item = FirstOperand(pane);
  if (!item || item->IsFolder) return {};
  if (auto why = refusal(pane, &*item)) return notify(*why);
  if (!pane.isRemote) {
    // A local file is edited in place: its application saves it where it is.
    const fs::path path = LocalItemPath(pane.currentPath, *item);
    return Cmd([path]() -> std::optional<Msg> {
      if (auto ok = util::OpenWithDefaultApp(path); !ok) {
        return Failed(Error::Wrap("could not open file", ok.error()));
      }
      return std::nullopt;
    });
  }
  for (const auto& [local, s] : activeEdits) {
    if (s && s->RemoteId == item->Id) {
      const fs::path copy = PathFromUtf8(local);
      return Cmd([copy]() -> std::optional<Msg> {
        (void)util::OpenWithDefaultApp(copy);
        return std::nullopt;
      });
    }
  }
  return EditCommand(editContext(), *item, pane.currentPath);
}

Cmd Model::onOwnLock(const OwnLockMsg& m) {
  // Another question is waiting for its answer: this one does not cover it.
  if (dialog && !dialog->closed && dialog->Type != DialogProgress) {
    return notify("File is locked by " + SafeName(m.Owner));
  }
  auto d = std::make_shared<Dialog>();
  d->Type = DialogConfirm;
  d->Title = "File Locked";
  d->Message = fmt::format("File is locked by {} (this computer).\nTake the lock over?", SafeName(m.Owner));
  d->options = {"Yes", "No"};
  d->selectedOption = 1;
  d->confirmCallback = [this, m](bool yes) -> Cmd {
    if (!yes) return {};
    return EditCommand(editContext(), m.Item, m.Path, m.LockId);
  };
  dialog = d;
  return {};
}

Cmd Model::onStartWatch(const StartWatchMsg& m) {
  // The clean-up at exit has taken the sessions over.
  if (exiting) return {};
  if (!m.Session) return {};
  if (editTracker) editTracker->Entered(m.Session);
  activeEdits[m.Session->LocalPath] = m.Session;
  return startFileWatcher(m.Session, editTiming);
}

Cmd Model::onWatchEvent(const WatchEvent& m) {
  // The clean-up at exit has taken the sessions over.
  if (exiting) return {};
  if (!m.Session) return {};
  if (m.Session->LastModified == FileTime{}) {
    if (auto t = ModTime(m.Session->LocalPath)) m.Session->LastModified = *t;
    return startFileWatcher(m.Session, editTiming);
  }
  lastError = "Uploading changes: " + Utf8(PathFromUtf8(m.Session->LocalPath).filename()) + "...";
  return UploadCommand(m.Session, editContext());
}

Cmd Model::onWatchResume(const WatchResumeMsg& m) {
  // The clean-up at exit has taken the sessions over.
  if (exiting) return {};
  if (!m.Session) return {};
  return startFileWatcher(m.Session, editTiming);
}

Cmd Model::onEditFinished(const EditFinishedMsg& m) {
  // The clean-up at exit has taken the sessions over.
  if (exiting) return {};
  if (!m.Session) return {};
  activeEdits.erase(m.Session->LocalPath);
  std::shared_ptr<EditSession> s = m.Session;
  const EditContext ctx = editContext();
  // The release is a request, so it runs as a command beside the reloads;
  // the end of the program waits for it.
  if (ctx.tracker) ctx.tracker->Begin();
  Cmd end([s, ctx]() -> std::optional<Msg> {
    (void)EndEditSession(*s, ctx.apiUrl, ctx.token);
    if (ctx.tracker) ctx.tracker->End();
    return std::nullopt;
  });
  return Cmd::Batch({std::move(end), leftPane->LoadDirectory(), rightPane->LoadDirectory()});
}

}  // namespace hv::tui
