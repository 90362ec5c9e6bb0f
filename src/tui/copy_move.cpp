/*
 * Copies or moves files and folders between the local disk and the remote service, with a worker
 * thread doing the transfers and the model driving it from the UI loop. startCopyOrMove asks for a
 * destination. startRun records the paths in use, creates the progress channel and stop source,
 * and detaches a thread running RunCopyWorker. The worker sends progress, conflict questions
 * carrying their own reply channel, and one completion message, then closes the channel. Each
 * model handler returns waitForProgress again to take the next message, and onCopyComplete clears
 * the run state and reloads both panes.
 */
#include "tui/copy_move.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api/client.h"
#include "api/download_state.h"
#include "api/upload_state.h"
#include "api/paths.h"
#include "log/log.h"
#include "term/text.h"
#include "tui/local_name.h"
#include "tui/model.h"
#include "tui/text_util.h"
#include "tui/viewer.h"

namespace hv::tui {

namespace fs = std::filesystem;
using api::FileItem;

// NFC and lower case, so differently composed or cased spellings of one name fall on the same
// entry in the remote name sets.
std::string normalizeName(std::string_view name) { return api::LowerCase(term::ToNFC(name)); }

// symlink_status does not follow links, so a dangling link still counts as present; a status that
// cannot be read counts as absent.
bool checkLocalExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Copies bytes through a 1 MiB buffer, truncating any existing target first.
Status copyLocal(const fs::path& source, const fs::path& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", Utf8(source), std::strerror(errno)));
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(fmt::format("open {}: {}", Utf8(target), std::strerror(errno)));
  std::vector<char> buf(1 << 20);
  // The last read hits end of file with a short count; that tail is still written before the loop
  // stops.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = in.gcount();
    if (n > 0 && !out.write(buf.data(), n)) return Fail(fmt::format("write {}: {}", Utf8(target), std::strerror(errno)));
  }
  // bad() separates a read error from the normal end of file that also stops the loop.
  if (in.bad()) return Fail(fmt::format("read {}: {}", Utf8(source), std::strerror(errno)));
  // Buffered data is flushed at close, so a write error may only show here.
  out.close();
  if (!out) return Fail(fmt::format("close {}: {}", Utf8(target), std::strerror(errno)));
  return {};
}

// A selection takes precedence and keeps the pane's order. Without one, the result is the cursor's
// entry when the cursor is in range, else an empty list.
std::vector<FileItem> collectOperands(const PaneModel& pane) {
  std::vector<FileItem> out;
  if (pane.SelectedCount() > 0) {
    for (const auto& f : pane.files) {
      if (pane.IsSelected(f)) out.push_back(f);
    }
    return out;
  }
  if (pane.cursor >= 0 && pane.cursor < static_cast<int>(pane.files.size())) out.push_back(pane.files[pane.cursor]);
  return out;
}

// Stop is checked first, then the sticky All and Skip All answers; only otherwise is the user
// asked, through a reply channel made for this one question.
Result<bool> CopyContext::CheckConflict(const std::string& name) {
  if (ctx.stop_requested()) return Fail(kContextCanceled);
  if (overwriteAll) return true;
  if (skipAll) return false;
  auto resp = std::make_shared<Chan<std::string>>();
  // No progress channel, or a send cut short by stop or close, is treated as a cancellation.
  if (!progressChan || !progressChan->Send(Msg(ConflictMsg{name, resp}), ctx)) return Fail(kContextCanceled);
  std::optional<std::string> answer = resp->Recv(ctx);
  // A late answer must not wait for a worker that is gone.
  resp->Close();
  if (!answer) return Fail(kContextCanceled);
  if (*answer == "Yes") return true;
  if (*answer == "All") {
    overwriteAll = true;
    return true;
  }
  if (*answer == "Skip All") {
    skipAll = true;
    return false;
  }
  // Quit fails with its own error instead of a plain skip.
  if (*answer == "Quit") return Fail(kCancelledByUser);
  // Any other answer, such as a plain no, skips just this file.
  return false;
}

// Only an existing target raises a question; a new one is written without asking.
Result<bool> resolveConflict(CopyContext& ctx, const std::string& name, bool exists) {
  if (!exists) return true;
  return ctx.CheckConflict(name);
}

// Takes one message per call. Once the worker has closed the channel and it is empty, Recv yields
// nothing and the chain of commands ends, so each handler must return a new wait to keep
// listening.
Cmd waitForProgress(std::shared_ptr<Chan<Msg>> ch) {
  return Cmd([ch]() -> std::optional<Msg> {
    if (!ch) return std::nullopt;
    return ch->Recv();
  });
}

// Splits a typed destination into folder and new name; a trailing separator or a root means the
// folder itself with no name. Local examples: "dir/new.txt" gives dir and new.txt, "dir/" gives
// dir and an empty name, and "new.txt" gives . and new.txt.
DestSplit SplitDestination(const std::string& path, bool remote) {
  if (remote) {
    // The trailing separator is looked at in the text as typed, before NormalizeRemotePath.
    const bool own = !path.empty() && (path.back() == '/' || path.back() == '\\');
    std::string cleaned = api::NormalizeRemotePath(path);
    if (own || cleaned == "/") return {cleaned, ""};
    return {api::ParentPath(cleaned), api::BaseName(cleaned)};
  }
  // Cleaned, without a trailing separator (except at a root).
  auto folderOf = [](fs::path f) {
    if (f.empty()) f = ".";
    f = f.lexically_normal();
    // "dir/" becomes "dir"; "/" has no relative path and stays as it is.
    if (f.has_relative_path() && !f.has_filename()) f = f.parent_path();
    return Utf8(f);
  };
  fs::path p = PathFromUtf8(path);
  if (!p.has_filename()) return {folderOf(p), ""};  // ends in a separator, or a root
  return {folderOf(p.parent_path()), Utf8(p.filename())};
}

namespace {

// Local folder entries sorted by name, hidden ones included. The files that
// keep interrupted uploads and downloads resumable stay behind: they are this
// program's bookkeeping, not the user's data.
Result<std::vector<fs::directory_entry>> ReadLocalFolder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(fmt::format("open {}: {}", Utf8(dir), ec.message()));
  std::vector<fs::directory_entry> out;
  // increment(ec) is used instead of ++ so a failing read yields an error code rather than an
  // exception.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(fmt::format("read {}: {}", Utf8(dir), ec.message()));
    const std::string name = Utf8(it->path().filename());
    // A name alone proves nothing (a user may have a file called so); only
    // content this program wrote does.
    if (name.front() == '.' &&
        ((name.ends_with(".hvupload") && api::IsOwnResumeState(it->path())) ||
         ((name.ends_with(".hvdownload") || name.ends_with(".hvdownload.info")) && api::IsOwnPartial(it->path())))) {
      // Skipped only when the leading dot, the suffix and the content check all agree.
      continue;
    }
    out.push_back(*it);
  }
  if (ec) return Fail(fmt::format("read {}: {}", Utf8(dir), ec.message()));
  // Sorting by filename gives every walk over the same folder the same order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

// is_directory follows links, so a link to a folder is walked as a folder, and EnterLocal guards
// against the loops this allows. An error reads as not a folder.
bool IsLocalDir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

// True when inner is outer itself or lies below it (both made absolute and
// free of links as far as they exist).
bool LocalWithin(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  // A path weakly_canonical cannot resolve falls back to a lexical absolute form.
  if (ec) a = fs::absolute(inner, ec).lexically_normal();
  fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) b = fs::absolute(outer, ec).lexically_normal();
  auto ai = a.begin();
  // Compared element by element: /a/b/c lies within /a/b, but /a/bc does not, since bc and b
  // differ as elements.
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Remote slash paths, names compared without case.
bool RemoteWithin(const std::string& inner, const std::string& outer) {
  const std::string a = api::FoldCase(api::NormalizeRemotePath(inner));
  const std::string b = api::FoldCase(api::NormalizeRemotePath(outer));
  // The root holds every path.
  if (b == "/") return true;
  // The "/" after the prefix keeps /ab from counting as inside /a.
  return a == b || a.starts_with(b + "/");
}

// What was moved inside a folder whose transfer skipped something: files and
// whole sub-folders (local paths or remote identifiers) to delete afterwards.
using MovedList = std::vector<std::string>;

// Carries out one CopyRun on the worker thread. Its state lives for that run only: the destination
// id, the remote name snapshot, the folders being walked, and the sticky conflict answers in ctx_.
class Worker {
 public:
  Worker(CopyRun run, std::shared_ptr<Chan<Msg>> ch, std::stop_token stop)
      : run_(std::move(run)), ch_(std::move(ch)), stop_(stop) {
    // Conflict questions go out on the same channel as progress and are cut short by the same stop
    // token.
    ctx_.progressChan = ch_;
    ctx_.ctx = stop_;
  }

  void Run() {
    CopyCompleteMsg done = Work();
    // Sent without a stop token, so it waits until the model takes it even after a cancel; the
    // model learns the run is over only from this message.
    ch_->Send(Msg(std::move(done)));
  }

 private:
  // Why a top-level operand ended early.
  struct OpError {
    Error error;
    bool atConflict = false;  // a conflict question said stop: the run just ends
  };
  using OpResult = std::expected<void, OpError>;

  // Err reports a failure; Stop marks the end that a conflict answer asked for.
  static std::unexpected<OpError> Err(Error e) { return std::unexpected<OpError>(OpError{std::move(e), false}); }
  static std::unexpected<OpError> Stop(Error e) { return std::unexpected<OpError>(OpError{std::move(e), true}); }

  bool Cancelled() const { return stop_.stop_requested(); }
  static Error Canceled() { return Error(kContextCanceled); }
  const char* Verb() const { return run_.move ? "moving" : "copying"; }

  // Resolves the destination, refuses every self-copy before any write, then handles the operands
  // in order. The first failing operand ends the run, and those already done stay done.
  CopyCompleteMsg Work() {
    const auto& ops = run_.operands;
    // Destination folder and each operand's target name.
    std::string destFolder = run_.destPath;
    std::vector<std::string> targets;
    for (const auto& op : ops) targets.push_back(op.Name);
    // With one operand the destination may also rename it: dir/new.txt puts the item into dir as
    // new.txt.
    if (ops.size() == 1) {
      DestSplit split = SplitDestination(run_.destPath, run_.dstRemote);
      destFolder = split.folder;
      if (!split.name.empty()) targets[0] = split.name;
    } else if (run_.dstRemote) {
      destFolder = api::NormalizeRemotePath(destFolder);
    }
    if (run_.dstRemote) {
      // A remote destination is resolved to an id once, and its names are listed once, before any
      // operand is written.
      auto item = api::ResolveItem(run_.apiUrl, run_.token, destFolder);
      if (!item) return Failed(fmt::format("Error resolving destination path: {}", item.error().message()));
      destFolderId_ = item->Id;
      if (auto listed = api::ListFiles(run_.apiUrl, run_.token, destFolderId_)) {
        for (const auto& f : *listed) existing_.insert(normalizeName(f.Name));
      }
    }
    // Refusals come before anything is written.
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (auto why = RefuseSelf(ops[i], destFolder, targets[i])) return Failed(*why);
    }
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (Cancelled()) return Done(true);
      const FileItem& op = ops[i];
      const std::string& target = targets[i];
      // Moves report no byte progress; copies report under the target name.
      api::ProgressCallback progress = [](std::int64_t, std::int64_t) {};
      if (!run_.move) {
        progress = [ch = ch_, stop = stop_, target](std::int64_t cur, std::int64_t total) {
          // Each send waits until the model takes the update, or until stop is requested.
          ch->Send(Msg(ProgressMsg{target, cur, total, false}), stop);
        };
      }
      OpResult r = Operand(op, destFolder, target, progress);
      if (r) continue;
      if (r.error().atConflict) {
        // "Quit" ends the run as it stands; Ctrl+C reports it.
        return Done(Cancelled());
      }
      // A failure that came with a stop request is reported as a cancellation, not an error.
      if (Cancelled()) return Done(true);
      return Failed(fmt::format("Error {} {}: {}", Verb(), op.Name, r.error().error.message()));
    }
    return Done(false);
  }

  static CopyCompleteMsg Failed(std::string message) { return CopyCompleteMsg{false, std::move(message), false}; }
  static CopyCompleteMsg Done(bool cancelled) {
    if (cancelled) return CopyCompleteMsg{false, "Cancelled", true};
    return CopyCompleteMsg{true, "", false};
  }

  // Returns a refusal message, or nothing, and checks same-side runs only. Local paths go through
  // the file system. Remote paths are compared case-folded and, for files, by parent id and
  // normalized name.
  std::optional<std::string> RefuseSelf(const FileItem& op, const std::string& destFolder,
                                        const std::string& target) const {
    const char* verb = run_.move ? "move" : "copy";
    if (!run_.srcRemote && !run_.dstRemote) {
      const fs::path src = PathFromUtf8(op.Id);
      const fs::path dst = PathFromUtf8(destFolder) / PathFromUtf8(target);
      // A folder cannot go to a target at or below itself.
      if (op.IsFolder && LocalWithin(dst, src)) return fmt::format("Cannot {} {} into itself", verb, op.Name);
      std::error_code ec;
      // equivalent compares the files themselves, so two paths reaching one file through links are
      // caught; when the check fails, no refusal is made.
      if (!op.IsFolder && fs::equivalent(src, dst, ec)) return fmt::format("Cannot {} {} onto itself", verb, op.Name);
    } else if (run_.srcRemote && run_.dstRemote) {
      const std::string src = api::NormalizeRemotePath(RemoteJoin(run_.srcPath, op.Name));
      const std::string dst = api::NormalizeRemotePath(RemoteJoin(destFolder, target));
      if (op.IsFolder && RemoteWithin(dst, src)) return fmt::format("Cannot {} {} into itself", verb, op.Name);
      // A file with the same parent and the same normalized name would land on itself.
      if (!op.IsFolder && !op.ParentID.empty() && op.ParentID == destFolderId_ &&
          normalizeName(op.Name) == normalizeName(target)) {
        return fmt::format("Cannot {} {} onto itself", verb, op.Name);
      }
    }
    return std::nullopt;
  }

  // The conflict decision for a top-level file: true to write it.
  Result<bool> TopLevelDecision(const std::string& destFolder, const std::string& target) {
    // Remote: the snapshot taken before the run; local: the disk as it is now.
    bool exists = run_.dstRemote ? existing_.contains(normalizeName(target))
                                 : checkLocalExists(PathFromUtf8(destFolder) / PathFromUtf8(target));
    return resolveConflict(ctx_, target, exists);
  }

  // Handles one top-level operand. Files and same-side folder moves are a single transfer after at
  // most one question. Other folders are walked with a question for each existing file, and a move
  // then deletes what was transferred.
  OpResult Operand(const FileItem& op, const std::string& destFolder, const std::string& target,
                   const api::ProgressCallback& progress) {
    const std::string& api = run_.apiUrl;
    const std::string& tok = run_.token;
    const fs::path targetPath = PathFromUtf8(destFolder) / PathFromUtf8(target);
    const bool R = run_.srcRemote;
    const bool D = run_.dstRemote;

    if (!op.IsFolder || (run_.move && R == D)) {
      // Files, and folder moves within one side (left to the service or the
      // file system, no question).
      if (R && !D) {
        // The target must be a valid local name before anything is downloaded.
        if (auto ok = CheckLocalName(target); !ok) return Err(ok.error());
        // A folder in the file's place could never be replaced: say so before
        // asking and downloading, not after.
        std::error_code ec;
        if (!op.IsFolder && fs::is_directory(fs::symlink_status(targetPath, ec))) {
          return Err(Error(fmt::format("{} is a folder", Utf8(targetPath))));
        }
      }
      // A folder moved within one side gets no overwrite question.
      if (!op.IsFolder) {
        auto write = TopLevelDecision(destFolder, target);
        if (!write) return Stop(write.error());
        // A skipped file counts as done.
        if (!*write) return {};
      }
      Status st;
      if (R && D) {
        st = run_.move ? api::MoveObject(api, op.Id, target, destFolderId_, 1, tok)
                       : api::CopyObject(api, op.Id, target, destFolderId_, 1, tok);
      } else if (R && !D) {
        // The download replaces an existing file only once complete.
        st = api::DownloadFileToDisk(stop_, api, op.Id, targetPath, progress, tok, op.Modified);
        // The remote source is deleted only after the download succeeded.
        if (st && run_.move) st = api::DeleteObject(api, op.Id, tok);
      } else if (!R && D) {
        st = api::UploadFileResumableRenamed(stop_, api, PathFromUtf8(op.Id), target, progress, destFolderId_, tok);
        // The local file goes only once the upload succeeded.
        if (st && run_.move) st = RemoveLocal(PathFromUtf8(op.Id), false);
      } else if (run_.move) {
        std::error_code ec;
        // A local move is one rename; its error is reported with both paths.
        fs::rename(PathFromUtf8(op.Id), targetPath, ec);
        if (ec) st = Fail(fmt::format("rename {} {}: {}", op.Id, Utf8(targetPath), ec.message()));
      } else {
        st = copyLocal(PathFromUtf8(op.Id), targetPath);
      }
      if (!st) return Err(st.error());
      return {};
    }

    // Folders: merged into the destination, each file inside asked about.
    MovedList moved;
    // Only moves collect what was transferred.
    MovedList* track = run_.move ? &moved : nullptr;
    Result<bool> complete = true;
    // Remote-to-remote and local-to-local folders reach this branch only when copying, since their
    // moves took the single-transfer path above; so only the mixed sides fill the moved list.
    if (R && D) {
      complete = copyRemoteRecursive(destFolderId_, op, target);
    } else if (R && !D) {
      if (auto ok = CheckLocalName(target); !ok) return Err(ok.error());
      complete = downloadFolderRecursive(targetPath, progress, op, track);
    } else if (!R && D) {
      complete = uploadFolderRecursive(PathFromUtf8(op.Id), destFolderId_, target, progress, track);
    } else {
      complete = copyLocalRecursive(PathFromUtf8(op.Id), targetPath);
    }
    if (!complete) return Err(complete.error());
    if (!run_.move) return {};
    // A move deletes its source only once transferred; when files were
    // skipped the folder stays with them and only what moved goes.
    if (*complete) {
      // Nothing skipped: the whole source folder goes.
      Status st = R ? api::DeleteObject(api, op.Id, tok) : RemoveLocal(PathFromUtf8(op.Id), true);
      if (!st) return Err(st.error());
      return {};
    }
    // Something skipped: only the listed files and complete sub-folders are deleted, so skipped
    // files keep their folders.
    for (const auto& m : moved) {
      Status st = R ? api::DeleteObject(api, m, tok) : RemoveLocal(PathFromUtf8(m), true);
      if (!st) return Err(st.error());
    }
    return {};
  }

  // Marks a local folder as being walked until the guard goes. A folder
  // reached again below itself (through a link) would be copied without end:
  // that is an error.
  struct Walking {
    std::vector<fs::path>* stack = nullptr;
    ~Walking() {
      if (stack) stack->pop_back();
    }
  };
  // The folder is compared by its canonical path, so a link back to an outer folder matches the
  // entry already on the stack.
  Status EnterLocal(const fs::path& dir, Walking& guard) {
    std::error_code ec;
    fs::path canon = fs::canonical(dir, ec);
    if (ec) return {};  // reading the folder reports it
    if (std::find(walking_.begin(), walking_.end(), canon) != walking_.end()) {
      return Fail(fmt::format("link loop: {} leads back into a folder being copied", Utf8(dir)));
    }
    walking_.push_back(std::move(canon));
    // The guard is armed only after the push, so its destructor pops exactly what was pushed, in
    // the order of the recursion.
    guard.stack = &walking_;
    return {};
  }

  // all removes a folder with its contents; otherwise a single entry goes.
  static Status RemoveLocal(const fs::path& p, bool all) {
    std::error_code ec;
    if (all) {
      fs::remove_all(p, ec);
    } else {
      fs::remove(p, ec);
    }
    if (ec) return Fail(fmt::format("remove {}: {}", Utf8(p), ec.message()));
    return {};
  }

  // The folder of this name under parentId (matched without case), created
  // when there is none.
  Result<std::string> FindOrCreateFolder(const std::string& parentId, const std::string& name) {
    if (auto listed = api::ListFiles(run_.apiUrl, run_.token, parentId)) {
      for (const auto& f : *listed) {
        if (f.IsFolder && api::EqualFold(f.Name, name)) return f.Id;
      }
    }
    auto created = api::CreateFolder(run_.apiUrl, name, parentId, run_.token);
    if (!created) return Fail(created.error());
    return created->Id;
  }

  // A snapshot taken before any child is written; a failed listing gives an empty set.
  std::set<std::string> RemoteNames(const std::string& folderId) {
    std::set<std::string> names;
    if (auto listed = api::ListFiles(run_.apiUrl, run_.token, folderId)) {
      for (const auto& f : *listed) names.insert(normalizeName(f.Name));
    }
    return names;
  }

  // Each returns whether everything inside was written (nothing skipped).
  Result<bool> copyRemoteRecursive(const std::string& destId, const FileItem& src, const std::string& name) {
    // An error anywhere below ends the walk at once; a skip only makes the result false.
    if (Cancelled()) return Fail(Canceled());
    auto targetId = FindOrCreateFolder(destId, name);
    if (!targetId) return Fail(targetId.error());
    auto children = api::ListFiles(run_.apiUrl, run_.token, src.Id);
    if (!children) return Fail(children.error());
    const std::set<std::string> names = RemoteNames(*targetId);
    bool complete = true;
    for (const auto& c : *children) {
      if (Cancelled()) return Fail(Canceled());
      if (c.IsFolder) {
        auto sub = copyRemoteRecursive(*targetId, c, c.Name);
        if (!sub) return sub;
        complete = complete && *sub;
        continue;
      }
      const bool present = names.contains(normalizeName(c.Name));
      auto write = resolveConflict(ctx_, c.Name, present);
      if (!write) return Fail(write.error());
      if (!*write) {
        complete = false;
        continue;
      }
      if (auto st = api::CopyObject(run_.apiUrl, c.Id, c.Name, *targetId, present ? 1 : 0, run_.token); !st) {
        return Fail(st.error());
      }
    }
    return complete;
  }

  Result<bool> uploadFolderRecursive(const fs::path& local, const std::string& destId, const std::string& name,
                                     const api::ProgressCallback& progress, MovedList* moved) {
    if (Cancelled()) return Fail(Canceled());
    Walking walking;
    // Entered before the remote folder is made, so a loop is reported before anything is created.
    if (auto st = EnterLocal(local, walking); !st) return Fail(st.error());
    auto remoteId = FindOrCreateFolder(destId, name);
    if (!remoteId) return Fail(remoteId.error());
    auto entries = ReadLocalFolder(local);
    if (!entries) return Fail(entries.error());
    const std::set<std::string> names = RemoteNames(*remoteId);
    bool complete = true;
    for (const auto& e : *entries) {
      if (Cancelled()) return Fail(Canceled());
      const fs::path child = e.path();
      const std::string childName = Utf8(child.filename());
      if (IsLocalDir(e)) {
        MovedList inner;
        // Each sub-folder collects into its own list, which Merge folds back into this one.
        auto sub = uploadFolderRecursive(child, *remoteId, childName, progress, moved ? &inner : nullptr);
        if (!sub) return sub;
        Merge(moved, inner, *sub, Utf8(child));
        complete = complete && *sub;
        continue;
      }
      auto write = resolveConflict(ctx_, childName, names.contains(normalizeName(childName)));
      if (!write) return Fail(write.error());
      if (!*write) {
        complete = false;
        continue;
      }
      if (auto st = api::UploadFileResumableRenamed(stop_, run_.apiUrl, child, childName, progress, *remoteId,
                                                    run_.token);
          !st) {
        return Fail(st.error());
      }
      // Local paths are recorded, to be removed later by RemoveLocal.
      if (moved) moved->push_back(Utf8(child));
    }
    return complete;
  }

  Result<bool> downloadFolderRecursive(const fs::path& target, const api::ProgressCallback& progress,
                                       const FileItem& src, MovedList* moved) {
    if (Cancelled()) return Fail(Canceled());
    std::error_code ec;
    // An existing folder is accepted, so a download merges into it.
    fs::create_directories(target, ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", Utf8(target), ec.message()));
    auto children = api::ListFiles(run_.apiUrl, run_.token, src.Id);
    if (!children) return Fail(children.error());
    bool complete = true;
    for (const auto& c : *children) {
      if (Cancelled()) return Fail(Canceled());
      // The name comes from the service: one path element or nothing.
      if (auto ok = CheckLocalName(c.Name); !ok) return Fail(ok.error());
      const fs::path child = target / PathFromUtf8(c.Name);
      if (c.IsFolder) {
        MovedList inner;
        auto sub = downloadFolderRecursive(child, progress, c, moved ? &inner : nullptr);
        if (!sub) return sub;
        Merge(moved, inner, *sub, c.Id);
        complete = complete && *sub;
        continue;
      }
      std::error_code dec;
      // A folder in a file's place is an error, raised before any question.
      if (fs::is_directory(fs::symlink_status(child, dec))) return Fail(fmt::format("{} is a folder", Utf8(child)));
      auto write = resolveConflict(ctx_, c.Name, checkLocalExists(child));
      if (!write) return Fail(write.error());
      if (!*write) {
        complete = false;
        continue;
      }
      if (auto st = api::DownloadFileToDisk(stop_, run_.apiUrl, c.Id, child, progress, run_.token, c.Modified); !st) {
        return Fail(st.error());
      }
      // Remote ids are recorded, to be deleted later through the service.
      if (moved) moved->push_back(c.Id);
    }
    return complete;
  }

  // A complete sub-folder goes whole; an incomplete one by what moved in it.
  static void Merge(MovedList* moved, MovedList& inner, bool complete, const std::string& self) {
    // Example: a sub-folder moved in full adds its own entry; one with a skipped file adds only
    // the entries it moved, so that sub-folder and its skipped file stay.
    if (!moved) return;
    if (complete) {
      moved->push_back(self);
    } else {
      moved->insert(moved->end(), inner.begin(), inner.end());
    }
  }

  // The walk over a local tree: each folder before its contents, names in
  // lexical order, the source folder mapped onto the target.
  Result<bool> copyLocalRecursive(const fs::path& src, const fs::path& dst) {
    if (Cancelled()) return Fail(Canceled());
    Walking walking;
    if (auto st = EnterLocal(src, walking); !st) return Fail(st.error());
    std::error_code ec;
    // A target folder created here gets the source's permissions; an existing target keeps its
    // own.
    const fs::perms perms = fs::status(src, ec).permissions();
    if (ec) return Fail(fmt::format("stat {}: {}", Utf8(src), ec.message()));
    if (!fs::is_directory(dst, ec)) {
      fs::create_directories(dst, ec);
      if (ec) return Fail(fmt::format("mkdir {}: {}", Utf8(dst), ec.message()));
      fs::permissions(dst, perms, ec);
    }
    auto entries = ReadLocalFolder(src);
    if (!entries) return Fail(entries.error());
    bool complete = true;
    for (const auto& e : *entries) {
      if (Cancelled()) return Fail(Canceled());
      const fs::path target = dst / e.path().filename();
      if (IsLocalDir(e)) {
        auto sub = copyLocalRecursive(e.path(), target);
        if (!sub) return sub;
        complete = complete && *sub;
        continue;
      }
      auto write = resolveConflict(ctx_, Utf8(e.path().filename()), checkLocalExists(target));
      if (!write) return Fail(write.error());
      if (!*write) {
        complete = false;
        continue;
      }
      if (auto st = copyLocal(e.path(), target); !st) return Fail(st.error());
    }
    return complete;
  }

  CopyRun run_;
  std::shared_ptr<Chan<Msg>> ch_;
  std::stop_token stop_;
  CopyContext ctx_;
  std::string destFolderId_;
  // Normalized names in the remote destination folder, listed once at the start.
  std::set<std::string> existing_;
  std::vector<fs::path> walking_;  // the local folders being walked, outermost first
};

}  // namespace

// Exceptions become a failure message. The channel is closed only after the completion message has
// been taken, so the model's next Recv yields nothing.
void RunCopyWorker(CopyRun run, std::shared_ptr<Chan<Msg>> ch, std::stop_token stop) {
  try {
    Worker(std::move(run), ch, stop).Run();
  } catch (const std::exception& e) {
    // A run must always end with its completion message.
    ch->Send(Msg(CopyCompleteMsg{false, std::string("Error: ") + e.what(), false}));
  } catch (...) {
    ch->Send(Msg(CopyCompleteMsg{false, "Error: unexpected failure", false}));
  }
  ch->Close();
}

// --- The model's side -----------------------------------------------------------

namespace {

constexpr const char* kRunGoing = "A copy or move is still running";

// Local paths compared lexically (no disk access on the loop's thread).
bool LocalPathWithin(const std::string& inner, const std::string& outer) {
  const fs::path a = PathFromUtf8(inner).lexically_normal();
  const fs::path b = PathFromUtf8(outer).lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace

// With a null item only the loading state is checked; otherwise the entry's full path is tested
// against the running run.
std::optional<std::string> Model::refusal(const PaneModel& pane, const FileItem* item) const {
  // Until the listing arrives the entries are those of the folder left.
  if (pane.loading) return std::string("The folder is still loading");
  if (item == nullptr) return std::nullopt;
  const std::string path = pane.isRemote ? RemoteJoin(pane.currentPath, item->Name)
                                         : Utf8(LocalItemPath(pane.currentPath, *item));
  return inUse(pane.isRemote, path, item->Name);
}

std::optional<std::string> Model::inUse(bool remote, const std::string& path, const std::string& name) const {
  // No run is going while cancelFunc is empty, so nothing is in use.
  if (!cancelFunc) return std::nullopt;
  const std::string p = remote ? api::NormalizeRemotePath(path) : Utf8(PathFromUtf8(path).lexically_normal());
  for (const auto& rp : runPaths) {
    // Local and remote paths are never compared with each other.
    if (rp.remote != remote) continue;
    // The entry itself, a folder holding it, or something inside it.
    const bool hit = rp.remote ? RemoteWithin(p, rp.path) || RemoteWithin(rp.path, p)
                               : LocalPathWithin(p, rp.path) || LocalPathWithin(rp.path, p);
    if (hit) return fmt::format("{} is in use by the running copy or move", SafeName(name));
  }
  return std::nullopt;
}

// Allows one run at a time. The source pane must have finished loading and the parent entry is
// dropped. The dialog is prefilled with the other pane's folder, plus the name for a single
// operand.
Cmd Model::startCopyOrMove(bool move) {
  if (cancelFunc) return notify(kRunGoing);
  const PaneModel& src = ActivePane();
  if (auto why = refusal(src, nullptr)) return notify(*why);
  const PaneModel& dst = activeSide == SideLeft ? *rightPane : *leftPane;
  // The parent entry stands for the folder that holds this one: never
  // something to put into another folder.
  std::vector<FileItem> ops = collectOperands(src);
  std::erase_if(ops, [](const FileItem& f) { return PaneModel::IsParentEntry(f); });
  if (ops.empty()) return notify("No files selected");
  std::string dest = dst.currentPath;
  if (ops.size() == 1) {
    dest = dst.isRemote ? api::NormalizeRemotePath(RemoteJoin(dst.currentPath, ops[0].Name))
                        : Utf8((PathFromUtf8(dst.currentPath) / PathFromUtf8(ops[0].Name)).lexically_normal());
  }
  const Side from = activeSide;
  // The side is captured rather than the panes, which are looked up when the answer comes; an
  // empty answer does nothing.
  auto answer = [this, ops, from, move](const std::string& path) -> Cmd {
    if (path.empty()) return {};
    PaneModel& s = from == SideLeft ? *leftPane : *rightPane;
    PaneModel& d = from == SideLeft ? *rightPane : *leftPane;
    return move ? performMove(ops, s, d, path) : performCopy(ops, s, d, path);
  };
  dialog = std::make_shared<Dialog>(
      NewInputDialog(move ? "Move Files" : "Copy Files", move ? "Move to:" : "Copy to:", answer));
  dialog->SetInputValue(dest);
  return {};
}

Cmd Model::handleCopy() { return startCopyOrMove(false); }
Cmd Model::handleMove() { return startCopyOrMove(true); }

// Builds the CopyRun and records the paths inUse will refuse. It then starts the worker on a
// detached thread and returns the first wait for its messages.
Cmd Model::startRun(bool move, std::vector<FileItem> operands, const PaneModel& src, const PaneModel& dst,
                    const std::string& destPath) {
  if (cancelFunc) return notify(kRunGoing);
  CopyRun run;
  run.move = move;
  run.operands = std::move(operands);
  run.srcRemote = src.isRemote;
  run.dstRemote = dst.isRemote;
  run.srcPath = src.currentPath;
  run.destPath = destPath;
  // Without a session the URL and token are empty.
  run.apiUrl = session ? session->ApiURL : "";
  run.token = session ? session->Token.AccessToken : "";
  // Sources and targets, as the worker will find them.
  runPaths.clear();
  auto where = [](bool remote, const std::string& folder, const std::string& name) {
    return remote ? api::NormalizeRemotePath(RemoteJoin(folder, name))
                  : Utf8((PathFromUtf8(folder) / PathFromUtf8(name)).lexically_normal());
  };
  // The same split the worker makes, so the recorded targets are where it will write.
  std::string destFolder = run.dstRemote ? api::NormalizeRemotePath(destPath) : destPath;
  std::string single;
  if (run.operands.size() == 1) {
    DestSplit split = SplitDestination(destPath, run.dstRemote);
    destFolder = split.folder;
    single = split.name;
  }
  for (const auto& op : run.operands) {
    runPaths.push_back({run.srcRemote, run.srcRemote ? where(true, run.srcPath, op.Name)
                                                     : Utf8(LocalItemPath(run.srcPath, op).lexically_normal())});
    runPaths.push_back({run.dstRemote, where(run.dstRemote, destFolder, single.empty() ? op.Name : single)});
  }
  progressChan = std::make_shared<Chan<Msg>>();
  std::stop_source stop;
  // cancelFunc both cancels the worker and marks a run as going.
  cancelFunc = [stop]() mutable { stop.request_stop(); };
  auto ended = std::make_shared<std::promise<void>>();
  // runEnded becomes ready once the worker thread has returned, after the channel was closed.
  runEnded = ended->get_future().share();
  std::thread([run = std::move(run), ch = progressChan, token = stop.get_token(), ended]() mutable {
    RunCopyWorker(std::move(run), std::move(ch), token);
    ended->set_value();
  }).detach();
  return waitForProgress(progressChan);
}

Cmd Model::performCopy(std::vector<FileItem> operands, const PaneModel& src, const PaneModel& dst,
                       const std::string& destPath) {
  return startRun(false, std::move(operands), src, dst, destPath);
}

Cmd Model::performMove(std::vector<FileItem> operands, const PaneModel& src, const PaneModel& dst,
                       const std::string& destPath) {
  return startRun(true, std::move(operands), src, dst, destPath);
}

// A progress update replaces any dialog of another type with a progress dialog.
Cmd Model::onProgress(const ProgressMsg& m) {
  if (!dialog || dialog->Type != DialogProgress) {
    auto d = std::make_shared<Dialog>();
    d->Type = DialogProgress;
    d->Title = "Transferring...";
    d->Message = m.File;
    d->progressTotal = m.Total;
    dialog = d;
  }
  dialog->Title = fmt::format("Transferring: {}", m.File);
  dialog->progressCurrent = m.Current;
  dialog->progressTotal = m.Total;
  // With a total of 0 the fraction keeps its last value.
  if (m.Total > 0) dialog->progress = static_cast<double>(m.Current) / static_cast<double>(m.Total);
  // A Done update stops listening to the channel.
  if (m.Done) return {};
  return waitForProgress(progressChan);
}

Cmd Model::onConflict(const ConflictMsg& m) {
  // The answer goes out from its own task: the worker may not be listening
  // yet, and the loop must never wait for it.
  auto resp = m.RespChan;
  auto question = std::make_shared<Dialog>(NewOverwriteDialog(m.Filename, [resp](const std::string& caption) -> Cmd {
    return Cmd([resp, caption]() -> std::optional<Msg> {
      // Send waits until the worker receives or the reply channel is closed, which CheckConflict
      // does after its one answer.
      if (resp) resp->Send(caption);
      return std::nullopt;
    });
  }));
  // A dialog the user is typing into (a move shows none, so F7 or F8 may be
  // open) keeps the keys: its "y" or Enter must not answer the question
  // unseen. The question follows once that dialog closes.
  if (dialog && !dialog->closed && dialog->Type != DialogProgress) {
    // Held until the open dialog closes.
    heldConflict = question;
  } else {
    dialog = question;
  }
  return waitForProgress(progressChan);
}

Cmd Model::onCopyComplete(const CopyCompleteMsg& m) {
  // Clearing cancelFunc and runPaths lets a new run start and frees every path inUse guarded.
  cancelFunc = nullptr;
  progressChan.reset();
  heldConflict.reset();
  runPaths.clear();
  runEndedAt = std::chrono::steady_clock::now();
  dialog.reset();
  // A Ctrl+C that came after the worker had finished, but before its report
  // was handled, left "Operation cancelled" over a run that was not.
  if (!m.Cancelled) {
    notice.clear();
    ++noticeSeq;
  }
  Cmd shown;
  if (m.Cancelled) {
    shown = notify("Cancelled");
  } else if (m.Success) {
    lastError.clear();
  } else {
    lastError = m.Message;
    dialog = std::make_shared<Dialog>(NewErrorDialog(m.Message));
  }
  // Both panes reload, since either side may have changed.
  return Cmd::Batch({leftPane->LoadDirectory(), rightPane->LoadDirectory(), std::move(shown)});
}

}  // namespace hv::tui
