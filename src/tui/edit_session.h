#pragma once
// Edit sessions: a remote file locked on the service, downloaded into a private
// temporary folder, opened in its application, watched, and uploaded again on
// every save (beside the original as a conflict copy when someone else changed
// it meanwhile).
//
// A session is handed from command to command by messages, so only one of them
// works on it at a time and the event loop reads what the last one wrote when
// its message arrives. The one exception is the end of the program: Cleanup may
// run while an upload is still going, so the upload holds `mu` for its whole
// run and Cleanup takes it too, and `closed` tells every later step to stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "tui/messages.h"

namespace hv::tui {

// A file's modification time as the file system keeps it: a save within the
// same second as the last one must still count as a change.
using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct EditSession {
  std::string LocalPath;   // the working copy: the session's folder joined with the item's name
  std::string RemoteId;    // the remote item's identifier
  std::string RemotePath;  // the pane's folder joined with the item's name
  std::string ParentId;    // the remote folder uploads go into
  std::string LockId;      // the lock held on the service; empty when none
  FileTime LastModified{};         // the copy's time when last seen or uploaded
  std::string LastRemoteModified;  // the remote Modified when downloaded or uploaded
  bool IsRemote = false;
  bool UploadFailed = false;  // the last save did not reach the service

  std::mutex mu;                     // held by an upload, by the watcher's writes and by the end of the session
  std::atomic<bool> closed{false};   // the session has ended: later steps do nothing
  std::stop_source stop;             // cuts a running upload short (the exit's Ctrl+C)
};

// The watcher's waits; tests shorten them.
struct EditTiming {
  std::chrono::milliseconds firstWait{2000};   // before the first look
  std::chrono::milliseconds poll{1000};        // between looks
  std::chrono::milliseconds settle{1000};      // after a change, for the writer to finish
  std::chrono::milliseconds relockPause{500};  // between releasing the lock and uploading
};

// Sessions not (or no longer) in the model's map that still hold a lock: one
// being prepared, or handed to the loop but not yet entered, and the work
// that ends a session. The end of the program must see them too, or their
// locks and copies outlive it.
struct EditTracker {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // the program is ending: no session may start any more
  int busy = 0;         // edit commands and session endings still running
  std::vector<std::shared_ptr<EditSession>> pending;  // handed to the loop, not yet entered

  void Begin();
  void End();
  // Forgets a session the loop has entered in its map.
  void Entered(const std::shared_ptr<EditSession>& s);
  // Closes the tracker, waits up to `limit` for running work, and returns the
  // sessions that never reached the map.
  std::vector<std::shared_ptr<EditSession>> Close(std::chrono::milliseconds limit);
};

// What the background steps of a session need; copied into each command.
struct EditContext {
  std::string apiUrl;
  std::string token;
  std::string owner;  // the lock owner
  EditTiming timing;
  std::shared_ptr<EditTracker> tracker;  // none: nothing is tracked
};

// The lock owner: the host name, or "hvcli-user" when there is none.
std::string LockOwner();

// "%s (Conflict %s)%s": the name without its extension, the time as six digits
// (hhmmss), the extension (from the last "." on; none without a ".").
std::string ConflictName(std::string_view name, std::string_view hhmmss);

// Locks, downloads and opens a remote file; yields StartWatchMsg or ErrorMsg,
// or OwnLockMsg when this computer's own name holds the lock. With takeOver,
// that lock is removed first.
Cmd EditCommand(EditContext ctx, api::FileItem item, std::string currentPath, std::string takeOver = "");

// Waits for the working copy to change (WatchEvent) or disappear (EditFinishedMsg).
Cmd startFileWatcher(std::shared_ptr<EditSession> session, EditTiming timing);

// Uploads a changed working copy; yields WatchResumeMsg or ErrorMsg.
Cmd UploadCommand(std::shared_ptr<EditSession> session, EditContext ctx);

// Uploads the working copy's changes (beside the remote file as a conflict
// copy when that changed meanwhile), releasing the lock around the upload and
// taking it again. The caller holds session.mu. Records the outcome in
// UploadFailed.
Status UploadChanges(EditSession& session, const EditContext& ctx);

// True when the working copy of a remote session holds changes the service
// has not got: a failed upload, or a save made since the last one. The caller
// holds session.mu.
bool HasUnsentChanges(const EditSession& session);

// Ends a session: marks it closed, waits for a running upload, releases its
// lock, deletes the working copy and its upload leftovers, and the folder
// when it is then empty. A copy holding changes that never reached the
// service (a failed upload, a save not yet seen) is kept.
struct EndResult {
  bool kept = false;         // the working copy stays, with unsent changes
  std::string lockNotFreed;  // the lock whose release failed; empty when none
};
EndResult EndEditSession(EditSession& session, const std::string& apiUrl, const std::string& token);

}  // namespace hv::tui
