#pragma once
// The messages of the file manager and the command type of its event loop.
// Background work reports back only through these.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "term/keys.h"
#include "term/program.h"
#include "tui/channel.h"

namespace hv::tui {

// A pane's listing has finished; Files holds at most the parent entry when
// Error is set. Path, Remote and Seq name the request it answers: the pane
// takes it only while that is still its latest request, so a listing that
// arrives late never shows one folder under another's name.
struct DirectoryLoadedMsg {
  std::string PaneID;
  std::vector<api::FileItem> Files;
  std::optional<hv::Error> Error;
  std::string Path;
  bool Remote = false;
  std::uint64_t Seq = 0;
};

// Enter was pressed on a file.
struct SelectItemMsg {
  std::string PaneID;
  api::FileItem Item;
};

// "+" (Select true) or "-" (Select false) was pressed in a pane.
struct ShowPatternSelectMsg {
  std::string PaneID;
  bool Select = true;
};

// A background command failed; the user sees it in an error dialog.
struct ErrorMsg {
  hv::Error Error;
};

// A file command changed a pane's folder: the pane reloads (reset on the
// loop's thread, then listed again).
struct PaneReloadMsg {
  std::string PaneID;
};

// A rename would replace an existing file: the user is asked first. Path and
// Remote name the folder the rename was asked in.
struct RenameConflictMsg {
  std::string PaneID;
  std::string Path;
  bool Remote = false;
  api::FileItem Item;
  std::string NewName;
};

// Copy and move runs: bytes of the file being transferred.
struct ProgressMsg {
  std::string File;
  std::int64_t Current = 0;
  std::int64_t Total = 0;
  bool Done = false;
};

// A name exists at the destination; exactly one answer ("Yes", "No", "All",
// "Skip All", "Quit") goes back on RespChan.
struct ConflictMsg {
  std::string Filename;
  std::shared_ptr<Chan<std::string>> RespChan;
};

// The run is over. Cancelled: stopped by Ctrl+C (then Success is false and
// no error is shown beyond the status line).
struct CopyCompleteMsg {
  bool Success = false;
  std::string Message;
  bool Cancelled = false;
};

// The notice numbered Seq has been shown long enough.
struct NoticeExpiredMsg {
  std::uint64_t Seq = 0;
};

// The internal viewer's text has been loaded (or the text of its failure).
struct PreviewLoadedMsg {
  std::string Content;
};

// F4 found the file locked under this computer's own name: a lock left over
// from an earlier run (its release never reached the service). The user may
// take it over.
struct OwnLockMsg {
  api::FileItem Item;
  std::string Path;  // the remote folder F4 was pressed in
  std::string LockId;
  std::string Owner;
};

// Edit sessions: each message hands the session on to the next step.
struct EditSession;
struct StartWatchMsg {
  std::shared_ptr<EditSession> Session;
};
struct WatchEvent {
  std::shared_ptr<EditSession> Session;
};
struct WatchResumeMsg {
  std::shared_ptr<EditSession> Session;
};
struct EditFinishedMsg {
  std::shared_ptr<EditSession> Session;
};

// The clean-up at exit, step by step. The survey found the sessions still
// open, which of them hold changes the service has not got, and the lock
// each held (empty where it was busy and could not be read).
struct ExitSurveyMsg {
  std::vector<std::shared_ptr<EditSession>> Sessions;
  std::vector<bool> Unsent;
  std::vector<std::string> Locks;
};
// Unsent changes have been uploaded (or skipped, or failed).
struct ExitUploadedMsg {};
// Every session has ended (its lock released or not).
struct ExitReleasedMsg {};
// The clean-up's time is up.
struct ExitTimeoutMsg {};

using Msg = std::variant<term::KeyMsg, term::MouseMsg, term::WindowSizeMsg, DirectoryLoadedMsg,
                         SelectItemMsg, ShowPatternSelectMsg, ErrorMsg,
                         PaneReloadMsg, RenameConflictMsg, ProgressMsg, ConflictMsg, CopyCompleteMsg,
                         PreviewLoadedMsg, OwnLockMsg, StartWatchMsg, WatchEvent, WatchResumeMsg, EditFinishedMsg,
                         NoticeExpiredMsg, ExitSurveyMsg, ExitUploadedMsg, ExitReleasedMsg, ExitTimeoutMsg>;
using Cmd = term::Cmd<Msg>;

}  // namespace hv::tui
