#pragma once
// One file pane: a local folder or a folder of the account, with its own
// cursor, scroll position, selection, sort order and hidden-file setting.
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "auth/session.h"
#include "base/error.h"
#include "tui/messages.h"

namespace hv::tui {

enum SortMode : int { SortByName = 0, SortBySize = 1, SortByDate = 2 };

// Sorts in place, stable: folders first; then by size (larger first, ties by
// name), by the Modified text (later first, ties keep their order) or by the
// lower-cased name, ascending, compared as bytes.
void SortFiles(std::vector<api::FileItem>& files, SortMode mode);

// The listings behind LoadDirectory, each with its parent entry ".." in front
// where there is a parent.
Result<std::vector<api::FileItem>> ListLocalFolder(const std::string& path, bool showHidden,
                                                    SortMode mode);
Result<std::vector<api::FileItem>> ListRemoteFolder(const std::string& apiUrl, const std::string& token,
                                                     const std::string& path, bool showHidden,
                                                     SortMode mode);

// Local time as RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
std::string LocalRfc3339(std::filesystem::file_time_type t);

// Parent of a remote slash path: the last element removed, "/" at the top.
std::string RemoteParent(const std::string& path);
// A remote path joined with one more name.
std::string RemoteJoin(const std::string& path, const std::string& name);

// The user's home folder, or "/" when it cannot be determined.
std::string HomeOrRoot();

class PaneModel {
 public:
  PaneModel() = default;
  PaneModel(std::string id, std::shared_ptr<const auth::StoredSession> session, std::string path,
            bool remote);

  std::string id;  // "left" or "right"
  std::shared_ptr<const auth::StoredSession> session;
  std::string currentPath;
  bool isRemote = false;
  std::vector<api::FileItem> files;  // in display order
  int cursor = 0;
  int scrollOffset = 0;
  std::map<std::string, bool> selected;  // by entry Id; selected when true
  bool loading = false;
  std::uint64_t loadSeq = 0;  // numbers the listings asked for; the latest one counts
  std::string loadError;      // why the last listing failed; empty after a success
  bool showHidden = false;
  SortMode sortMode = SortByName;
  int width = 0;   // as given to the last View
  int height = 0;  // as given to the last View; the scrolling rules use it

  // Resets the pane (loading, cursor and scroll at the top, selection emptied)
  // and returns the listing of the current folder as a background command.
  Cmd LoadDirectory();

  // True when a delivered listing answers the pane's latest request.
  bool Answers(const DirectoryLoadedMsg& m) const {
    return m.PaneID == id && m.Seq == loadSeq && m.Path == currentPath && m.Remote == isRemote;
  }

  // Acts on key messages only.
  Cmd Update(const Msg& msg);

  // Draws the framed pane; its text area is width - 2 columns by height lines,
  // the frame adds one column and line on each side.
  std::string View(int width, int height, bool active);

  // Local <-> remote. Does not reload.
  void ToggleLocation();

  void jumpToChar(char c);
  void adjustScroll();
  Cmd handleEnter();
  Cmd handleBackspace();

  // Scrolls the view by n rows (the mouse wheel), taking the cursor along when
  // it would leave the visible rows.
  void ScrollBy(int n);

  static bool IsParentEntry(const api::FileItem& item) { return item.Name == ".."; }
  bool IsSelected(const api::FileItem& item) const;
  int SelectedCount() const;
  int VisibleRows() const { return height - 2; }

 private:
  void moveDown();
  std::string entryRow(int index, int rowWidth, bool active) const;
};

}  // namespace hv::tui
