#pragma once
// The whole state of the file manager and its handling of every message.
// Update does no I/O: slow work goes out as commands and comes back as
// messages. View is a function of the model (it only records the size each
// pane was drawn at).
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/session.h"
#include "term/viewport.h"
#include "tui/dialog.h"
#include "tui/edit_session.h"
#include "tui/messages.h"
#include "tui/panels.h"

namespace hv::tui {

enum Side : int { SideLeft = 0, SideRight = 1 };
enum OperationMode : int { ModeNormal = 0, ModeViewer = 5 };

// The help text shown by F1.
const std::string& HelpText();

class Model {
 public:
  using Msg = tui::Msg;

  std::shared_ptr<const auth::StoredSession> session;
  std::shared_ptr<PaneModel> leftPane;
  std::shared_ptr<PaneModel> rightPane;
  Side activeSide = SideLeft;
  std::shared_ptr<Dialog> dialog;  // the open dialog, or none
  term::Viewport viewport;         // the internal viewer's content
  term::Viewport helpViewport;     // the help screen's content
  int width = 80;
  int height = 24;
  OperationMode mode = ModeNormal;
  std::map<std::string, std::shared_ptr<EditSession>> activeEdits;  // by local path
  bool showHelp = false;
  bool quitting = false;
  std::string lastError;  // the status message
  // A refusal or notice just given: the status bar shows it for noticeTime,
  // whatever the cursor is on, then falls back.
  std::string notice;
  std::uint64_t noticeSeq = 0;
  std::chrono::milliseconds noticeTime{4000};
  std::function<void()> cancelFunc;  // cancels the running copy or move
  std::shared_ptr<Chan<Msg>> progressChan;  // the running copy or move reports here
  std::shared_future<void> runEnded;        // ready once the run's worker has returned
  std::shared_ptr<Dialog> heldConflict;     // a run's question waiting for the open dialog to close
  // What the running copy or move reads and writes: its sources and targets,
  // each a path on one side. F8, rename and edit leave them alone meanwhile.
  struct RunPath {
    bool remote = false;
    std::string path;  // remote: a cleaned slash path; local: a normal path
  };
  std::vector<RunPath> runPaths;
  std::chrono::steady_clock::time_point runEndedAt{};  // when the last run's end was handled
  // The clean-up at exit runs inside the loop, so that each step shows and
  // Ctrl+C can cut it short; exitLimit bounds it as a whole.
  struct ExitReport {
    std::vector<std::string> keptCopies;                         // working copies with unsent changes
    std::vector<std::pair<std::string, std::string>> heldLocks;  // remote path, lock id not released
  };
  bool exiting = false;   // the clean-up is running
  bool exitDone = false;  // the clean-up has run (or there was nothing to clean)
  ExitReport exitReport;
  std::chrono::milliseconds exitLimit{10000};
  std::vector<std::string> exitLines;  // the steps shown
  EditTiming editTiming;             // the edit watcher's waits
  std::shared_ptr<EditTracker> editTracker = std::make_shared<EditTracker>();

  // The listings of both panes, run concurrently.
  Cmd Init();
  Cmd Update(const Msg& msg);
  // The whole screen, exactly width x height cells once at least 50 x 15.
  std::string View();

  PaneModel& ActivePane() { return activeSide == SideLeft ? *leftPane : *rightPane; }
  const PaneModel& ActivePane() const { return activeSide == SideLeft ? *leftPane : *rightPane; }

  // The file commands behind F3 to F8, acting on the active pane.
  Cmd handleView(std::optional<api::FileItem> item = std::nullopt);
  Cmd handleEdit();
  Cmd handleCopy();
  Cmd handleMove();
  Cmd handleRename();
  Cmd handleMkdir();
  Cmd handleDelete();
  Cmd handleTouch();

  // Copy and move runs (F5, F6): start the worker, return the wait for its
  // first message; refused while another run is going.
  Cmd performCopy(std::vector<api::FileItem> operands, const PaneModel& src, const PaneModel& dst,
                  const std::string& destPath);
  Cmd performMove(std::vector<api::FileItem> operands, const PaneModel& src, const PaneModel& dst,
                  const std::string& destPath);
  // The file commands' work, as background commands on the pane.
  Cmd performMkdir(PaneModel& pane, const std::string& name);
  Cmd performTouch(PaneModel& pane, const std::string& name);
  Cmd performRename(PaneModel& pane, const api::FileItem& item, const std::string& newName);
  Cmd onRenameConflict(const RenameConflictMsg& m);
  Cmd performDelete(PaneModel& pane, std::vector<api::FileItem> operands);
  // Asks for a name and hands a non-empty answer to perform, on the pane that
  // was active when the question opened.
  Cmd askForName(const char* title, const char* prompt,
                 Cmd (Model::*perform)(PaneModel&, const std::string&));

  // F10, or Ctrl+C with nothing to cancel: the clean-up, then quit.
  Cmd beginExit();

  // Sets the status message and shows it for noticeTime; the command clears
  // it when that time is over.
  Cmd notify(std::string text);
  // Why a file command may not act on an entry of a pane now, or none: the
  // pane is still loading, or a running copy or move uses the entry.
  std::optional<std::string> refusal(const PaneModel& pane, const api::FileItem* item) const;
  // Why the running copy or move forbids touching a path (remote: a slash
  // path; local: a file system path), named by name in the message; none
  // when no run uses it.
  std::optional<std::string> inUse(bool remote, const std::string& path, const std::string& name) const;

  // Parts of the screen.
  std::string renderHeader() const;
  std::string renderStatusBar() const;
  std::string renderFunctionKeys() const;
  std::string renderView() const;
  std::string renderHelp() const;

  // Pane sizes for the current window (see View).
  struct Layout {
    int headerLines = 1;
    int paneWidth = 0;   // given to each pane's View
    int paneHeight = 0;  // given to each pane's View
  };
  Layout ComputeLayout() const;

 private:
  Cmd handleKey(const term::KeyMsg& key);
  Cmd handleMouse(const term::MouseMsg& mouse);
  Cmd keyMap(const std::string& k, bool& handled);
  void openPatternDialog(bool markMode, bool select);
  // Copy and move (copy_move.cpp).
  Cmd startCopyOrMove(bool move);
  Cmd startRun(bool move, std::vector<api::FileItem> operands, const PaneModel& src, const PaneModel& dst,
               const std::string& destPath);
  Cmd onProgress(const ProgressMsg& m);
  Cmd onConflict(const ConflictMsg& m);
  Cmd onCopyComplete(const CopyCompleteMsg& m);
  Cmd onPaneReload(const PaneReloadMsg& m);

  // The viewer and edit sessions (viewer.cpp, edit_session.cpp).
  EditContext editContext() const;
  Cmd onPreviewLoaded(const PreviewLoadedMsg& m);
  Cmd onOwnLock(const OwnLockMsg& m);
  Cmd onStartWatch(const StartWatchMsg& m);
  Cmd onWatchEvent(const WatchEvent& m);
  Cmd onWatchResume(const WatchResumeMsg& m);
  Cmd onEditFinished(const EditFinishedMsg& m);

  // The clean-up at exit (exit.cpp).
  struct ExitWork;
  std::shared_ptr<ExitWork> exitWork_;
  Cmd onExitSurvey(const ExitSurveyMsg& m);
  Cmd onExitUploaded();
  Cmd onExitReleased();
  Cmd exitKey(const std::string& k);
  Cmd finishExit();
};

// The start-up model: the home folder on the left, the account on the right.
Model NewModel(std::shared_ptr<const auth::StoredSession> session);

// Stops a copy or move still running (what it finished stays, a transfer cut
// short stays resumable) and waits a moment for its worker, then releases the
// locks of open edit sessions and deletes their working copies. Never fails.
// Returns what it could not finish, as the clean-up at F10 reports it: the
// working copies kept because they hold changes that never reached the
// service, and the locks whose release failed.
Model::ExitReport Cleanup(Model& model);

// Draws a dialog over the middle of a screen of the given width.
std::string overlayDialog(const std::string& base, const std::string& dialog, int width);

// Splits a styled line at display column start and start + width: what lies
// before start and what lies from start + width on. Escape sequences stay on
// their sides; those within the cut columns are dropped.
std::pair<std::string, std::string> cutANSI(std::string_view line, int start, int width);

// Marks entries of a pane by a glob pattern: select (or deselect when select
// is false); caseInsensitive compares in lower case. The parent entry is never
// touched; an empty or malformed pattern does nothing.
void MarkByPattern(PaneModel& pane, const std::string& pattern, bool select, bool caseInsensitive);

}  // namespace hv::tui
