// The single-pane file commands: new folder, new empty file, rename, delete.
// Each asks through a dialog, works in a background command and ends with the
// pane reloaded or with an error.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "api/client.h"
#include "api/paths.h"
#include "tui/copy_move.h"
#include "tui/model.h"
#include "tui/text_util.h"
#include "tui/viewer.h"

namespace hv::tui {

namespace fs = std::filesystem;
using api::FileItem;

namespace {

// What a background command needs of its pane, copied on the loop's thread.
struct PaneRef {
  std::string id;
  std::string path;
  bool remote = false;
  std::string apiUrl;
  std::string token;
};

PaneRef RefOf(const PaneModel& pane, const std::shared_ptr<const auth::StoredSession>& session) {
  return {pane.id, pane.currentPath, pane.isRemote, session ? session->ApiURL : "",
          session ? session->Token.AccessToken : ""};
}

std::optional<Msg> Outcome(const PaneRef& p, const Status& st) {
  if (!st) return Msg(ErrorMsg{st.error()});
  return Msg(PaneReloadMsg{p.id});
}

// A remote command first needs the identifier of the folder the pane shows.
Result<std::string> FolderId(const PaneRef& p) { return api::ResolvePath(p.apiUrl, p.token, p.path); }

PaneModel& PaneOn(Model& m, const std::string& id) { return m.leftPane->id == id ? *m.leftPane : *m.rightPane; }

// Every remote path is matched without regard to case, so two names that
// differ only in case cannot both be reached: such a clash is refused.
Error ClashError(const std::string& existing) { return Error(fmt::format("an item named {} already exists", existing)); }

// What stands in the remote folder under a name (matched without case), apart
// from the item itself.
Result<std::optional<FileItem>> RemoteClash(const PaneRef& p, const std::string& folderId, const std::string& name,
                                            const std::string& selfId) {
  auto listed = api::ListFiles(p.apiUrl, p.token, folderId);
  if (!listed) return Fail(listed.error());
  for (auto& f : *listed) {
    if (f.Id != selfId && api::EqualFold(f.Name, name)) return std::optional<FileItem>(std::move(f));
  }
  return std::optional<FileItem>();
}

// Renames an item of the folder p shows. Without overwrite an existing name
// is never replaced: a file of that name is asked about (RenameConflictMsg),
// anything else refused.
Cmd RenameCommand(PaneRef p, FileItem item, std::string newName, bool overwrite) {
  return Cmd([p, item, newName, overwrite]() -> std::optional<Msg> {
    auto ask = [&]() { return Msg(RenameConflictMsg{p.id, p.path, p.remote, item, newName}); };
    if (p.remote) {
      auto parent = FolderId(p);
      if (!parent) return Msg(ErrorMsg{parent.error()});
      auto clash = RemoteClash(p, *parent, newName, item.Id);
      if (!clash) return Msg(ErrorMsg{clash.error()});
      if (*clash) {
        const FileItem& other = **clash;
        if (other.Name != newName || other.IsFolder || item.IsFolder) return Msg(ErrorMsg{ClashError(other.Name)});
        if (!overwrite) return ask();
      }
      return Outcome(p, api::MoveObject(p.apiUrl, item.Id, newName, *parent, *clash ? 1 : 0, p.token));
    }
    const fs::path from = PathFromUtf8(item.Id);
    const fs::path to = from.parent_path() / PathFromUtf8(newName);
    std::error_code ec;
    const fs::file_status there = fs::symlink_status(to, ec);
    // A name that differs only in case may be the item itself on a disk that
    // ignores case.
    if (fs::exists(there) && !fs::equivalent(from, to, ec)) {
      if (fs::is_directory(there) || item.IsFolder) return Msg(ErrorMsg{ClashError(newName)});
      if (!overwrite) return ask();
    }
    ec.clear();
    fs::rename(from, to, ec);
    if (ec) return Outcome(p, Fail(fmt::format("rename {} {}: {}", Utf8(from), Utf8(to), ec.message())));
    return Outcome(p, {});
  });
}

// Why a rename in folder must wait for the running copy or move: the run
// reads or writes the item, or the name it would take (an overwrite would
// destroy what the run uses, and a new name would be written over by it).
std::optional<std::string> RenameInUse(const Model& m, bool remote, const std::string& folder, const FileItem& item,
                                       const std::string& newName) {
  const std::string from = remote ? RemoteJoin(folder, item.Name) : Utf8(LocalItemPath(folder, item));
  const std::string to =
      remote ? RemoteJoin(folder, newName) : Utf8(PathFromUtf8(from).parent_path() / PathFromUtf8(newName));
  if (auto why = m.inUse(remote, from, item.Name)) return why;
  return m.inUse(remote, to, newName);
}

}  // namespace

Cmd Model::onPaneReload(const PaneReloadMsg& m) {
  if (leftPane->id != m.PaneID && rightPane->id != m.PaneID) return {};
  return PaneOn(*this, m.PaneID).LoadDirectory();
}

Cmd Model::askForName(const char* title, const char* prompt,
                      Cmd (Model::*perform)(PaneModel&, const std::string&)) {
  std::string paneId = ActivePane().id;
  dialog = std::make_shared<Dialog>(
      NewInputDialog(title, prompt, [this, paneId, perform](const std::string& name) -> Cmd {
        if (name.empty()) return {};
        return (this->*perform)(PaneOn(*this, paneId), name);
      }));
  return {};
}

Cmd Model::handleMkdir() { return askForName("Create Directory", "Enter directory name:", &Model::performMkdir); }

Cmd Model::performMkdir(PaneModel& pane, const std::string& name) {
  PaneRef p = RefOf(pane, session);
  return Cmd([p, name]() -> std::optional<Msg> {
    if (p.remote) {
      auto parent = FolderId(p);
      if (!parent) return Msg(ErrorMsg{parent.error()});
      // The service would make a second folder beside one whose name differs
      // only in case; neither could then be reached by its path.
      auto clash = RemoteClash(p, *parent, name, "");
      if (!clash) return Msg(ErrorMsg{clash.error()});
      if (*clash && (*clash)->Name != name) return Msg(ErrorMsg{ClashError((*clash)->Name)});
      auto created = api::CreateFolder(p.apiUrl, name, *parent, p.token);
      if (!created) return Msg(ErrorMsg{created.error()});
      return Outcome(p, {});
    }
    const fs::path dir = PathFromUtf8(p.path) / PathFromUtf8(name);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Outcome(p, Fail(fmt::format("mkdir {}: {}", Utf8(dir), ec.message())));
    return Outcome(p, {});
  });
}

Cmd Model::handleTouch() { return askForName("Create Empty File", "Enter filename:", &Model::performTouch); }

Cmd Model::performTouch(PaneModel& pane, const std::string& name) {
  PaneRef p = RefOf(pane, session);
  return Cmd([p, name]() -> std::optional<Msg> {
    if (p.remote) {
      auto parent = FolderId(p);
      if (!parent) return Msg(ErrorMsg{parent.error()});
      // As for a folder: a second name that differs only in case could not
      // be reached by its path.
      auto clash = RemoteClash(p, *parent, name, "");
      if (!clash) return Msg(ErrorMsg{clash.error()});
      if (*clash && (*clash)->Name != name) return Msg(ErrorMsg{ClashError((*clash)->Name)});
      return Outcome(p, api::CreateEmptyFile(p.apiUrl, name, *parent, p.token));
    }
    const fs::path file = PathFromUtf8(p.path) / PathFromUtf8(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return Outcome(p, Fail(fmt::format("open {}: {}", Utf8(file), std::strerror(errno))));
    out.close();
    if (!out) return Outcome(p, Fail(fmt::format("close {}: {}", Utf8(file), std::strerror(errno))));
    return Outcome(p, {});
  });
}

Cmd Model::handleRename() {
  PaneModel& pane = ActivePane();
  if (auto why = refusal(pane, nullptr)) return notify(*why);
  if (pane.cursor < 0 || pane.cursor >= static_cast<int>(pane.files.size()) ||
      PaneModel::IsParentEntry(pane.files[pane.cursor])) {
    return notify("Cannot rename this item");
  }
  FileItem item = pane.files[pane.cursor];
  if (auto why = refusal(pane, &item)) return notify(*why);
  std::string paneId = pane.id;
  dialog = std::make_shared<Dialog>(
      NewInputDialog("Rename", "Enter new name:", [this, paneId, item](const std::string& name) -> Cmd {
        if (name.empty() || name == item.Name) return {};
        return performRename(PaneOn(*this, paneId), item, name);
      }));
  dialog->SetInputValue(item.Name);
  return {};
}

Cmd Model::performRename(PaneModel& pane, const FileItem& item, const std::string& newName) {
  if (auto why = RenameInUse(*this, pane.isRemote, pane.currentPath, item, newName)) return notify(*why);
  return RenameCommand(RefOf(pane, session), item, newName, false);
}

Cmd Model::onRenameConflict(const RenameConflictMsg& m) {
  // The question concerns the folder the rename was asked in, whatever the
  // pane shows by now.
  // Another question is waiting for its answer: this one does not cover it.
  if (dialog && !dialog->closed && dialog->Type != DialogProgress) {
    return notify(fmt::format("Not renamed: {} already exists", SafeName(m.NewName)));
  }
  // A run may have started while the rename was on its way.
  if (auto why = RenameInUse(*this, m.Remote, m.Path, m.Item, m.NewName)) return notify(*why);
  PaneRef p{m.PaneID, m.Path, m.Remote, session ? session->ApiURL : "", session ? session->Token.AccessToken : ""};
  auto d = std::make_shared<Dialog>();
  d->Type = DialogConfirm;
  d->Title = "Rename";
  d->Message = fmt::format("File '{}' already exists.\nOverwrite?", m.NewName);
  d->options = {"Yes", "No"};
  d->selectedOption = 1;
  d->confirmCallback = [this, p, item = m.Item, name = m.NewName](bool yes) -> Cmd {
    if (!yes) return {};
    if (auto why = RenameInUse(*this, p.remote, p.path, item, name)) return notify(*why);
    return RenameCommand(p, item, name, true);
  };
  dialog = d;
  return {};
}

Cmd Model::handleDelete() {
  PaneModel& pane = ActivePane();
  if (auto why = refusal(pane, nullptr)) return notify(*why);
  std::vector<FileItem> ops = collectOperands(pane);
  std::erase_if(ops, [](const FileItem& f) { return PaneModel::IsParentEntry(f); });
  if (ops.empty()) return notify("No files selected");
  for (const auto& op : ops) {
    if (auto why = refusal(pane, &op)) return notify(*why);
  }
  std::string paneId = pane.id;
  auto d = std::make_shared<Dialog>();
  d->Type = DialogConfirm;
  d->Title = "Delete Files";
  d->Message = fmt::format("Delete {} file(s)? This cannot be undone!", ops.size());
  d->options = {"Yes", "No"};
  d->selectedOption = 1;
  d->confirmCallback = [this, paneId, ops](bool yes) -> Cmd {
    if (!yes) return {};
    return performDelete(PaneOn(*this, paneId), ops);
  };
  dialog = d;
  return {};
}

Cmd Model::performDelete(PaneModel& pane, std::vector<FileItem> operands) {
  PaneRef p = RefOf(pane, session);
  return Cmd([p, operands = std::move(operands)]() -> std::optional<Msg> {
    for (const auto& op : operands) {
      Status st;
      if (p.remote) {
        st = api::DeleteObject(p.apiUrl, op.Id, p.token);
      } else {
        std::error_code ec;
        fs::remove_all(PathFromUtf8(op.Id), ec);
        if (ec) st = Fail(fmt::format("remove {}: {}", op.Id, ec.message()));
      }
      if (!st) return Msg(ErrorMsg{Error::Wrap(fmt::format("error deleting {}", op.Name), st.error())});
    }
    return Outcome(p, {});
  });
}

}  // namespace hv::tui
