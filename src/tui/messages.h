#pragma once
// The messages of the file manager and the command type of its event loop.
// Background work reports back only through these.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "term/keys.h"
#include "term/program.h"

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
                         PreviewLoadedMsg, StartWatchMsg, WatchEvent, WatchResumeMsg, EditFinishedMsg>;
using Cmd = term::Cmd<Msg>;

}  // namespace hv::tui
