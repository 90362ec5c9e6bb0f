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

// A pane's listing has finished; Files is empty when Error is set.
struct DirectoryLoadedMsg {
  std::string PaneID;
  std::vector<api::FileItem> Files;
  std::optional<hv::Error> Error;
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

// The internal viewer's text has been loaded (or the text of its failure).
struct PreviewLoadedMsg {
  std::string Content;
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

using Msg = std::variant<term::KeyMsg, term::MouseMsg, term::WindowSizeMsg, DirectoryLoadedMsg,
                         SelectItemMsg, ShowPatternSelectMsg, ErrorMsg,
                         PaneReloadMsg, ProgressMsg, ConflictMsg, CopyCompleteMsg,
                         PreviewLoadedMsg, StartWatchMsg, WatchEvent, WatchResumeMsg, EditFinishedMsg>;
using Cmd = term::Cmd<Msg>;

}  // namespace hv::tui
