// The single-pane file commands: new folder, new empty file, rename, delete.
// Each asks through a dialog, works in a background command and ends with the
// pane reloaded or with an error.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "api/client.h"
#include "tui/copy_move.h"
#include "tui/model.h"
#include "tui/text_util.h"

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
  if (pane.cursor < 0 || pane.cursor >= static_cast<int>(pane.files.size()) ||
      PaneModel::IsParentEntry(pane.files[pane.cursor])) {
    lastError = "Cannot rename this item";
    return {};
  }
  FileItem item = pane.files[pane.cursor];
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
  PaneRef p = RefOf(pane, session);
  return Cmd([p, item, newName]() -> std::optional<Msg> {
    if (p.remote) {
      auto parent = FolderId(p);
      if (!parent) return Msg(ErrorMsg{parent.error()});
      return Outcome(p, api::MoveObject(p.apiUrl, item.Id, newName, *parent, 1, p.token));
    }
    const fs::path from = PathFromUtf8(item.Id);
    const fs::path to = from.parent_path() / PathFromUtf8(newName);
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Outcome(p, Fail(fmt::format("rename {} {}: {}", Utf8(from), Utf8(to), ec.message())));
    return Outcome(p, {});
  });
}

Cmd Model::handleDelete() {
  PaneModel& pane = ActivePane();
  std::vector<FileItem> ops = collectOperands(pane);
  std::erase_if(ops, [](const FileItem& f) { return PaneModel::IsParentEntry(f); });
  if (ops.empty()) {
    lastError = "No files selected";
    return {};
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
