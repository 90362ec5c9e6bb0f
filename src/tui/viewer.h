#pragma once
// The internal viewer (F3, Enter on a file): text-like files are shown in a
// full-screen scrollable view, every other file is handed to the application
// the system associates with it. Remote files are downloaded first.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "tui/messages.h"
#include "tui/panels.h"

namespace hv::tui {

// The lower-cased extension of a name, from its last "." on; empty without one.
std::string LowerExtension(std::string_view name);
// True for the extensions the internal viewer shows.
bool IsViewerExtension(std::string_view name);

// The first item a command acts on: the first selected entry in listing order,
// else the entry under the cursor; none in an empty pane.
std::optional<api::FileItem> FirstOperand(const PaneModel& pane);

// The local path of an entry of a local pane: its Id when that is absolute,
// else the folder joined with its name.
std::filesystem::path LocalItemPath(const std::string& currentPath, const api::FileItem& item);

// Where the viewer's file is and how to reach the service.
struct ViewSource {
  bool remote = false;
  std::string apiUrl;
  std::string token;
  std::string currentPath;
  api::FileItem item;
};

// Yields PreviewLoadedMsg with the file's bytes, or the text of the failure. A
// remote file goes through a temporary file that is removed in every case.
Cmd PreviewCommand(ViewSource src);

// Opens the file with its application; a remote file is first downloaded into
// a fresh temporary folder, which stays. Yields nothing, or ErrorMsg.
Cmd OpenCommand(ViewSource src);

}  // namespace hv::tui
