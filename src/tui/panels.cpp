/*
 * Lists local and remote folders into sorted entry lists, and keeps one pane's state: its folder,
 * listing, cursor, scroll position and selection. LoadDirectory copies what it needs into a
 * background command that calls ListLocalFolder or ListRemoteFolder and replies with a
 * DirectoryLoadedMsg naming the request. Meanwhile Update moves the cursor and selection over the
 * entries already held, and Enter or Backspace changes the folder and starts a new listing. View
 * records the size it was drawn at; the scroll arithmetic uses that height afterwards. Both
 * listings put a ".." entry first whenever a parent exists; its Id holds the parent's path.
 */
#include "tui/panels.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "api/client.h"
#include "api/paths.h"
#include "platform/platform.h"
#include "term/style.h"
#include "term/text.h"
#include "tui/styles.h"
#include "tui/text_util.h"

namespace hv::tui {

namespace fs = std::filesystem;
using api::FileItem;

namespace {

// Names in lower case, by Unicode rules (simple case folding).
std::string Lower(std::string_view s) { return api::FoldCase(s); }

// The ".." row; its Id carries the parent folder's path rather than a service id.
FileItem ParentEntry(std::string id) {
  FileItem item;
  item.Id = std::move(id);
  item.Name = "..";
  item.IsFolder = true;
  return item;
}

// The parent folder of a pane's folder; none at the top (remote "/", a drive's root).
std::optional<std::string> ParentOf(const std::string& path, bool remote) {
  // Remote paths are slash paths, so the parent is found by text.
  if (remote) {
    if (path == "/") return std::nullopt;
    return RemoteParent(path);
  }
  const fs::path folder = PathFromUtf8(path);
  const fs::path parent = folder.parent_path();
  // A path with no parent part, or one that is its own parent (a root), has nowhere further up.
  if (parent.empty() || parent == folder) return std::nullopt;
  return Utf8(parent);
}

}  // namespace

// Folders always come before files. Then date mode puts the newest first, size mode the largest
// first with ties by name, and name mode orders by lowered name. The sort is stable, so the order
// the entries arrive in settles any remaining ties.
void SortFiles(std::vector<FileItem>& files, SortMode mode) {
  // Each name is lowered once, not on every comparison.
  struct Keyed {
    std::string lower;
    FileItem item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(files.size());
  // Date mode never compares names, so it skips the case folding.
  for (auto& f : files) keyed.push_back({mode == SortByDate ? std::string() : Lower(f.Name), std::move(f)});
  std::stable_sort(keyed.begin(), keyed.end(), [mode](const Keyed& ka, const Keyed& kb) {
    const FileItem& a = ka.item;
    const FileItem& b = kb.item;
    if (a.IsFolder != b.IsFolder) return a.IsFolder;
    // Modified values are compared as text.
    if (mode == SortByDate) return a.Modified > b.Modified;
    if (mode == SortBySize && a.Size != b.Size) return a.Size > b.Size;
    return ka.lower < kb.lower;
  });
  // The keyed copies hold the moved entries; the loop puts them back in their new order.
  for (std::size_t i = 0; i < files.size(); ++i) files[i] = std::move(keyed[i].item);
}

// Formats a file time as local time with its UTC offset, or returns an empty string when the local
// time cannot be computed.
std::string LocalRfc3339(fs::file_time_type t) {
  auto sys = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t));
  std::time_t tt = std::chrono::system_clock::to_time_t(sys);
  std::tm local{};
  {
    // localtime keeps its result in shared storage; listings run on several threads.
    static std::mutex mu;
    std::lock_guard lock(mu);
    const std::tm* p = std::localtime(&tt);
    if (p == nullptr) return "";
    local = *p;
  }
  // The offset is the local wall-clock reading taken as UTC minus the instant.
  using namespace std::chrono;
  sys_days day = year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                 std::chrono::day{static_cast<unsigned>(local.tm_mday)};
  sys_seconds wall = day + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
  // Example: an instant of 12:00 UTC read locally as 14:00 gives wall minus sys of 7200 seconds,
  // so the zone becomes "+02:00".
  long offset = static_cast<long>((wall - sys).count());
  std::string zone = "Z";
  if (offset != 0) {
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    // Example: an offset of -19800 gives a = 19800, 19800 / 3600 = 5 hours and (19800 / 60) % 60 =
    // 30 minutes, so "-05:30".
    zone = fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, zone);
}

// Trailing slashes are dropped first. "/a/b/" becomes "/a/b" and yields "/a". "/a" has its only
// slash at 0 and yields "/", as does a path with no slash at all.
std::string RemoteParent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.rfind('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return p.substr(0, pos);
}

std::string RemoteJoin(const std::string& path, const std::string& name) {
  // "/" joined with "x" gives "/x"; "/a" with "x" gives "/a/x".
  if (path.empty() || path.back() == '/') return path + name;
  return path + "/" + name;
}

std::string HomeOrRoot() {
  auto home = platform::HomeDir();
  // Without a known home folder the pane starts at "/".
  if (!home || home->empty()) return "/";
  // "/home/me/" would list "/home/me" as its own parent.
  fs::path p = home->lexically_normal();
  // A normalized "/home/me/" has an empty filename, so its parent_path, "/home/me", is taken. A
  // root is left as it is.
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return Utf8(p);
}

// A failure to open or to advance the iteration fails the whole listing. An entry whose status,
// size or time cannot be read is skipped.
Result<std::vector<FileItem>> ListLocalFolder(const std::string& path, bool showHidden, SortMode mode) {
  std::error_code ec;
  const fs::path folder = PathFromUtf8(path);
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail(fmt::format("open {}: {}", path, ec.message()));
  std::vector<FileItem> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(fmt::format("read {}: {}", path, ec.message()));
    const fs::directory_entry& entry = *it;
    std::string name = Utf8(entry.path().filename());
    // A leading dot marks a hidden name.
    if (!showHidden && name.starts_with(".")) continue;
    // A link is shown as what it points at; a dangling one as itself.
    std::error_code sec;
    // status follows a link. If that fails, as it does for a dangling link, the link's own status
    // is used instead.
    fs::file_status st = entry.status(sec);
    if (sec) {
      sec.clear();
      st = entry.symlink_status(sec);
      if (sec) continue;
    }
    FileItem item;
    // The Id is the entry's full local path.
    item.Id = Utf8(folder / entry.path().filename());
    item.Name = name;
    item.IsFolder = fs::is_directory(st);
    if (fs::is_regular_file(st)) {
      auto size = entry.file_size(sec);
      if (sec) continue;
      item.Size = static_cast<std::int64_t>(size);
    }
    if (!fs::is_symlink(st)) {  // a dangling link has no time of its own to show
      auto mtime = entry.last_write_time(sec);
      if (sec) continue;
      item.Modified = LocalRfc3339(mtime);
    }
    files.push_back(std::move(item));
  }
  // The system gives no order; arrival order is by name, as bytes.
  std::sort(files.begin(), files.end(), [](const FileItem& a, const FileItem& b) { return a.Name < b.Name; });
  SortFiles(files, mode);
  fs::path parent = folder.parent_path();
  // Inserted after sorting, so ".." stays first whatever the sort mode.
  if (!parent.empty() && parent != folder) files.insert(files.begin(), ParentEntry(Utf8(parent)));
  return files;
}

Result<std::vector<FileItem>> ListRemoteFolder(const std::string& apiUrl, const std::string& token,
                                                const std::string& path, bool showHidden, SortMode mode) {
  std::vector<FileItem> files;
  // At "/" the account's root folders are listed. They get a fixed epoch time, so date sorting
  // leaves them in name order.
  if (path == "/") {
    auto roots = api::GetRootFolders(apiUrl, token);
    if (!roots) return Fail(roots.error());
    for (const auto& r : *roots) {
      FileItem item;
      item.Id = r.Id;
      item.Name = r.Name;
      item.Modified = "1970-01-01T00:00:00Z";
      item.IsFolder = true;
      files.push_back(std::move(item));
    }
  } else {
    // Any other path is first resolved to a folder id, and then that folder is listed.
    auto folder = api::ResolveItem(apiUrl, token, path);
    if (!folder) return Fail(folder.error());
    auto listed = api::ListFiles(apiUrl, token, folder->Id);
    if (!listed) return Fail(listed.error());
    files = std::move(*listed);
  }
  if (!showHidden) {
    std::erase_if(files, [](const FileItem& f) { return f.Name.starts_with("."); });
  }
  SortFiles(files, mode);
  // A top-level folder such as "/a" also gets a ".." entry, which leads to "/".
  if (path != "/") files.insert(files.begin(), ParentEntry(RemoteParent(path)));
  return files;
}

PaneModel::PaneModel(std::string id_, std::shared_ptr<const auth::StoredSession> session_, std::string path,
                     bool remote)
    : id(std::move(id_)), session(std::move(session_)), currentPath(std::move(path)), isRemote(remote) {}

// Resetting the cursor, scroll and selection now means nothing typed while the listing runs refers
// to the old folder's positions.
Cmd PaneModel::LoadDirectory() {
  loading = true;
  cursor = 0;
  scrollOffset = 0;
  selected.clear();
  // Everything the listing needs is copied now; the worker never touches the pane.
  std::string paneId = id;
  std::string path = currentPath;
  bool remote = isRemote;
  bool hidden = showHidden;
  SortMode mode = sortMode;
  // seq numbers this request. The reply carries it together with the path and side, so a reply to
  // an older request can be told apart.
  std::uint64_t seq = ++loadSeq;
  std::string apiUrl = session ? session->ApiURL : "";
  std::string token = session ? session->Token.AccessToken : "";
  return Cmd([=]() -> std::optional<Msg> {
    auto listed = remote ? ListRemoteFolder(apiUrl, token, path, hidden, mode)
                         : ListLocalFolder(path, hidden, mode);
    DirectoryLoadedMsg msg{paneId, {}, std::nullopt, path, remote, seq};
    if (listed) {
      msg.Files = std::move(*listed);
    } else {
      msg.Error = listed.error();
      // The way out stays: ".." leads to the parent as usual.
      if (auto parent = ParentOf(path, remote)) msg.Files.push_back(ParentEntry(*parent));
    }
    return Msg(std::move(msg));
  });
}

// An Id mapped to false counts as not selected.
bool PaneModel::IsSelected(const FileItem& item) const {
  auto it = selected.find(item.Id);
  return it != selected.end() && it->second;
}

int PaneModel::SelectedCount() const {
  return static_cast<int>(std::count_if(selected.begin(), selected.end(), [](const auto& kv) { return kv.second; }));
}

void PaneModel::moveDown() {
  if (cursor < static_cast<int>(files.size()) - 1) {
    ++cursor;
    adjustScroll();
  }
}

// Messages that are not keys are ignored. The cursor moves by single entries, or by the pane's
// full drawn height for the page keys.
Cmd PaneModel::Update(const Msg& msg) {
  const auto* key = std::get_if<term::KeyMsg>(&msg);
  if (key == nullptr) return {};
  const std::string& k = key->key;
  const int n = static_cast<int>(files.size());
  if (k == "up" || k == "k") {
    if (cursor > 0) {
      --cursor;
      adjustScroll();
    }
  } else if (k == "down" || k == "j") {
    moveDown();
  } else if (k == "pgup") {
    cursor = std::max(0, cursor - height);
    adjustScroll();
  } else if (k == "pgdown") {
    // With no entries, min(-1, …) gives -1, which the next line clamps to 0.
    cursor = std::min(n - 1, cursor + height);
    if (cursor < 0) cursor = 0;  // no entries
    adjustScroll();
  } else if (k == "home") {
    cursor = 0;
    scrollOffset = 0;
  } else if (k == "end") {
    cursor = std::max(0, n - 1);
    adjustScroll();
  } else if (k == "enter" || k == "ctrl+j") {
    return handleEnter();
  } else if (k == "backspace") {
    return handleBackspace();
  } else if (k == " ") {
    if (cursor >= 0 && cursor < n) {
      const FileItem& item = files[cursor];
      if (!IsParentEntry(item)) {
        if (IsSelected(item)) {
          selected.erase(item.Id);
        } else {
          selected[item.Id] = true;
        }
      }
      moveDown();
    }
  } else if (k == "*") {
    // "*" inverts the selection of every entry except "..".
    for (const auto& item : files) {
      if (IsParentEntry(item)) continue;
      if (IsSelected(item)) {
        selected.erase(item.Id);
      } else {
        selected[item.Id] = true;
      }
    }
  } else if (k == "ctrl+a") {
    for (const auto& item : files) {
      if (!IsParentEntry(item)) selected[item.Id] = true;
    }
  } else if (k == "+" || k == "-") {
    // The pattern dialog belongs to the model, so the pane only reports which key was pressed and
    // in which pane.
    ShowPatternSelectMsg m{id, k == "+"};
    return Cmd([m]() -> std::optional<Msg> { return Msg(m); });
  } else if (k.size() == 1 && ((k[0] >= '0' && k[0] <= '9') || (k[0] >= 'a' && k[0] <= 'z'))) {
    jumpToChar(k[0]);
  }
  return {};
}

// If the cursor's entry already starts with c, the next later match is taken. Otherwise the first
// match is taken, then the first name ordered after c, then the last entry. Example: with apple,
// avocado and banana and the cursor on apple, "a" goes to avocado, and "a" again wraps to apple.
// "c" matches nothing and no name is greater than "c", so the cursor lands on banana, the last
// entry.
void PaneModel::jumpToChar(char c) {
  const int n = static_cast<int>(files.size());
  if (n == 0) return;
  std::string p = Lower(std::string(1, c));
  auto matches = [&](int i) {
    return !IsParentEntry(files[i]) && Lower(files[i].Name).starts_with(p);
  };
  int found = -1;
  if (cursor >= 0 && cursor < n && matches(cursor)) {
    for (int i = cursor + 1; i < n && found < 0; ++i) {
      if (matches(i)) found = i;
    }
  }
  for (int i = 0; i < n && found < 0; ++i) {
    if (matches(i)) found = i;
  }
  for (int i = 0; i < n && found < 0; ++i) {
    if (!IsParentEntry(files[i]) && Lower(files[i].Name) > p) found = i;
  }
  if (found < 0) found = n - 1;
  cursor = found;
  adjustScroll();
}

// height is the pane's drawn height including its frame rows, so height - 2 rows show entries.
// Example: height 12 shows 10 rows; cursor 15 with offset 0 gives 15 - 12 + 3 = 6, showing rows 6
// to 15. The offset is then capped so the last rows are not left blank.
void PaneModel::adjustScroll() {
  if (scrollOffset > cursor) {
    scrollOffset = cursor;
  } else if (cursor >= scrollOffset + height - 2) {
    scrollOffset = cursor - height + 3;
  }
  scrollOffset = std::min(scrollOffset, std::max(0, static_cast<int>(files.size()) - height + 2));
  scrollOffset = std::max(scrollOffset, 0);
}

// Moves the view, not the cursor, except to pull the cursor back into the visible rows. Example:
// 50 entries, 10 rows, offset 0 and a scroll of 3 give offset 3, and cursor 0 moves to 3.
void PaneModel::ScrollBy(int n) {
  const int count = static_cast<int>(files.size());
  const int rows = std::max(1, VisibleRows());
  scrollOffset = std::clamp(scrollOffset + n, 0, std::max(0, count - rows));
  if (count == 0) return;
  cursor = std::clamp(cursor, scrollOffset, std::min(count - 1, scrollOffset + rows - 1));
}

Cmd PaneModel::handleEnter() {
  if (cursor < 0 || cursor >= static_cast<int>(files.size())) return {};
  // ".." is followed even while loading, since it only needs the current path.
  const FileItem item = files[cursor];
  if (IsParentEntry(item)) return handleBackspace();
  // Until the listing arrives the other entries are the folder left's: joined
  // with the new folder they would name places that are not there.
  if (loading) return {};
  if (item.IsFolder) {
    currentPath = isRemote ? RemoteJoin(currentPath, item.Name) : Utf8(PathFromUtf8(currentPath) / PathFromUtf8(item.Name));
    return LoadDirectory();
  }
  SelectItemMsg m{id, item};
  return Cmd([m]() -> std::optional<Msg> { return Msg(m); });
}

Cmd PaneModel::handleBackspace() {
  if (isRemote) {
    // At a root, Backspace does nothing and no listing starts.
    if (currentPath == "/") return {};
    currentPath = RemoteParent(currentPath);
  } else {
    const fs::path current = PathFromUtf8(currentPath);
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return {};
    currentPath = Utf8(parent);
  }
  return LoadDirectory();
}

// Only the side and path change; the caller starts the new listing.
void PaneModel::ToggleLocation() {
  isRemote = !isRemote;
  currentPath = isRemote ? "/" : HomeOrRoot();
}

std::string PaneModel::entryRow(int i, int w, bool active) const {
  const FileItem& item = files[i];
  const bool parent = IsParentEntry(item);
  const bool sel = !parent && IsSelected(item);
  term::Style style;
  // The cursor's highlight shows only in the active pane. It takes precedence over the selection,
  // which takes precedence over the file or folder style.
  if (i == cursor && active) {
    style = cursorItemStyle;
  } else if (sel) {
    style = selectedItemStyle;
  } else {
    style = item.IsFolder ? folderItemStyle : fileItemStyle;
  }
  std::string icon = item.IsFolder ? "📁" : "📄";
  std::string right = parent ? "<UP>" : item.IsFolder ? "<DIR>" : HumanSize(item.Size);
  // Names come from outside: control characters must not reach the terminal.
  std::string left = fmt::format("[{}] {} {}", sel ? "✓" : " ", icon, SafeName(item.Name));
  // room is the width left for the name column after the size column and one separating space.
  int room = w - term::LineWidth(right) - 1;
  if (term::LineWidth(left) > room) {
    // Example: with room 20 a longer left part is cut to 19 columns plus "…". When room is 3 or
    // less, the left part is cut without the ellipsis.
    left = room > 3 ? CutToWidth(left, room - 1) + "…" : CutToWidth(left, std::max(room, 0));
  }
  std::string row = PadRight(left, room) + " " + right;
  return style.Width(w).Render(row);
}

std::string PaneModel::View(int w, int h, bool active) {
  // These sizes are what adjustScroll and the page keys use until the next draw.
  width = w;
  height = h;
  const term::Style& frame = active ? activePaneStyle : inactivePaneStyle;
  std::string label = (isRemote ? "Remote:" : "Local:") + currentPath;
  // This check counts bytes. w - 4 leaves room for the frame and padding, and the tail of the path
  // is kept behind "...".
  if (static_cast<int>(label.size()) > w - 4) {
    std::size_t keep = static_cast<std::size_t>(std::max(w - 7, 0));
    label = "..." + TailAtBoundary(label, keep);
  }
  std::string icon = isRemote ? "☁️ " : "💾 ";
  // The icon is not part of the byte limit above; trim more so the title keeps
  // to one line and the pane to its height.
  const int titleRoom = w - 4;
  // Each pass drops one decoded character after the leading "...", until the icon and label fit
  // within the title's columns.
  while (term::LineWidth(icon + label) > titleRoom && label.size() > 3) {
    std::size_t skip = 3;
    std::size_t len = 0;
    term::DecodeRune(label, skip, len);
    label = "..." + label.substr(skip + len);
    if (label == "...") break;
  }
  std::vector<std::string> lines;
  lines.push_back(titleStyle.Width(w - 2).Render(icon + label));
  const int n = static_cast<int>(files.size());
  if (loading) {
    lines.push_back("Loading...");
  } else if (n == 0) {
    lines.push_back("(empty directory)");
  } else {
    // h - 2 entry rows, plus the title, fill h - 1 lines. Padding to that count keeps the frame at
    // exactly h rows.
    int end = std::min(scrollOffset + h - 2, n);
    for (int i = std::max(scrollOffset, 0); i < end; ++i) lines.push_back(entryRow(i, w - 4, active));
  }
  while (static_cast<int>(lines.size()) < h - 1) lines.push_back("");
  return frame.Width(w).Height(h).Render(term::JoinVertical(term::Align::Left, lines));
}

}  // namespace hv::tui
