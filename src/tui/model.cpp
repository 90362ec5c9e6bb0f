#include "tui/model.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/paths.h"
#include "tui/glob.h"
#include "tui/text_util.h"

namespace hv::tui {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Lower case by Unicode rules (simple case folding).
std::string Lower(std::string_view s) { return api::FoldCase(s); }

}  // namespace

Model NewModel(std::shared_ptr<const auth::StoredSession> session) {
  Model m;
  m.session = session;
  m.leftPane = std::make_shared<PaneModel>("left", session, HomeOrRoot(), false);
  m.rightPane = std::make_shared<PaneModel>("right", session, "/", true);
  return m;
}

Cmd Model::Init() { return Cmd::Batch({leftPane->LoadDirectory(), rightPane->LoadDirectory()}); }

Cmd Model::Update(const Msg& msg) {
  return std::visit(
      Overloaded{
          [this](const term::KeyMsg& k) { return handleKey(k); },
          [this](const term::MouseMsg& m) { return handleMouse(m); },
          [this](const term::WindowSizeMsg& ws) {
            width = ws.width;
            height = ws.height;
            return Cmd{};
          },
          [this](const DirectoryLoadedMsg& m) {
            PaneModel* pane = leftPane->id == m.PaneID    ? leftPane.get()
                              : rightPane->id == m.PaneID ? rightPane.get()
                                                          : nullptr;
            // A listing the pane has moved on from (another folder, the other
            // side, a newer request) would put one folder's entries under
            // another's name, and the file commands would act on them.
            if (pane == nullptr || !pane->Answers(m)) return Cmd{};
            pane->files = m.Files;
            pane->loading = false;
            pane->loadError = m.Error ? m.Error->message() : "";
            // Keys pressed while loading moved over the old entries; a cursor
            // left past the new ones would leave the pane drawn blank.
            const int n = static_cast<int>(pane->files.size());
            if (pane->cursor >= n || pane->scrollOffset > pane->cursor) {
              pane->cursor = std::clamp(pane->cursor, 0, std::max(0, n - 1));
              if (pane->height > 2) {
                pane->adjustScroll();
              } else {
                pane->scrollOffset = std::min(pane->scrollOffset, pane->cursor);
              }
            }
            // Likewise a Space pressed while loading selected an old entry; a
            // selection of entries no longer shown would be acted on unseen.
            if (!pane->selected.empty()) {
              std::set<std::string> shown;
              for (const auto& f : pane->files) shown.insert(f.Id);
              std::erase_if(pane->selected, [&](const auto& kv) { return !shown.contains(kv.first); });
            }
            if (m.Error) lastError = m.Error->message();
            return Cmd{};
          },
          [this](const SelectItemMsg& m) { return handleView(m.Item); },
          [this](const ShowPatternSelectMsg& m) {
            openPatternDialog(false, m.Select);
            return Cmd{};
          },
          [this](const ErrorMsg& m) {
            lastError = m.Error.message();
            // A run's conflict question waits for its answer: covering it would
            // leave the run stalled with nothing to answer, so the error shows
            // in the status line only.
            if (dialog && dialog->Type == DialogOverwrite && !dialog->closed) return Cmd{};
            dialog = std::make_shared<Dialog>(NewErrorDialog(m.Error.message()));
            return Cmd{};
          },
          [this](const PaneReloadMsg& m) { return onPaneReload(m); },
          [this](const RenameConflictMsg& m) { return onRenameConflict(m); },
          [this](const ProgressMsg& m) { return onProgress(m); },
          [this](const ConflictMsg& m) { return onConflict(m); },
          [this](const CopyCompleteMsg& m) { return onCopyComplete(m); },
          [this](const PreviewLoadedMsg& m) { return onPreviewLoaded(m); },
          [this](const OwnLockMsg& m) { return onOwnLock(m); },
          [this](const StartWatchMsg& m) { return onStartWatch(m); },
          [this](const WatchEvent& m) { return onWatchEvent(m); },
          [this](const WatchResumeMsg& m) { return onWatchResume(m); },
          [this](const EditFinishedMsg& m) { return onEditFinished(m); },
          [this](const ExitSurveyMsg& m) { return onExitSurvey(m); },
          [this](const ExitUploadedMsg&) { return onExitUploaded(); },
          [this](const ExitReleasedMsg&) { return onExitReleased(); },
          [this](const ExitTimeoutMsg&) { return exiting ? finishExit() : Cmd{}; },
          [this](const NoticeExpiredMsg& m) {
            if (m.Seq == noticeSeq) notice.clear();
            return Cmd{};
          },
      },
      msg);
}

Cmd Model::handleKey(const term::KeyMsg& key) {
  const std::string& k = key.key;
  if (exiting) return exitKey(k);
  if (k == "ctrl+c") {
    if (cancelFunc) {
      cancelFunc();
      return notify("Operation cancelled");
    }
    // Meant for a run that has just ended: not a request to quit.
    if (runEndedAt != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() - runEndedAt < std::chrono::seconds(1)) {
      return {};
    }
    return beginExit();
  }
  if (dialog) {
    // The callback may open another dialog; that one stays.
    std::shared_ptr<Dialog> d = dialog;
    Cmd cmd = d->Update(key);
    if (dialog == d && d->closed) dialog.reset();
    if (!dialog && heldConflict) dialog = std::exchange(heldConflict, nullptr);
    return cmd;
  }
  if (showHelp) {
    if (k == "esc" || k == "q" || k == "f1") showHelp = false;
    helpViewport.Update(key);
    return {};
  }
  if (mode == ModeViewer) {
    if (k == "esc" || k == "q") {
      mode = ModeNormal;
      return {};
    }
    viewport.Update(key);
    return {};
  }
  bool handled = false;
  Cmd cmd = keyMap(k, handled);
  if (handled) return cmd;
  return ActivePane().Update(key);
}

Cmd Model::keyMap(const std::string& k, bool& handled) {
  handled = true;
  if (k == "f1") {
    showHelp = true;
    helpViewport = term::Viewport(std::max(width - 4, 1), std::max(height - 4, 1));
    helpViewport.SetContent(HelpText());
    return {};
  }
  if (k == "f2") {
    PaneModel& p = ActivePane();
    p.sortMode = static_cast<SortMode>((p.sortMode + 1) % 3);
    return p.LoadDirectory();
  }
  if (k == "f3") return handleView();
  if (k == "f4") return handleEdit();
  if (k == "shift+f4" || k == "ctrl+n") return handleTouch();
  if (k == "f5") return handleCopy();
  if (k == "f6") return handleMove();
  if (k == "shift+f6" || k == "ctrl+e") return handleRename();
  if (k == "f7") return handleMkdir();
  if (k == "f8" || k == "delete") return handleDelete();
  if (k == "f9") {
    openPatternDialog(true, true);
    return {};
  }
  if (k == "f10") return beginExit();
  if (k == "f12") {
    ActivePane().ToggleLocation();
    return ActivePane().LoadDirectory();
  }
  if (k == "tab") {
    activeSide = activeSide == SideLeft ? SideRight : SideLeft;
    return {};
  }
  if (k == "ctrl+h") {
    ActivePane().showHidden = !ActivePane().showHidden;
    return ActivePane().LoadDirectory();
  }
  if (k == "ctrl+r") return ActivePane().LoadDirectory();
  if (k == "ctrl+l") return Cmd::Batch({leftPane->LoadDirectory(), rightPane->LoadDirectory()});
  handled = false;
  return {};
}

Cmd Model::handleMouse(const term::MouseMsg& mouse) {
  if (!mouse.IsWheel()) return {};
  if (showHelp) {
    helpViewport.Update(mouse);
    return {};
  }
  if (mode == ModeViewer) {
    viewport.Update(mouse);
    return {};
  }
  if (dialog) return {};
  int delta = mouse.button == term::MouseButton::WheelUp     ? -3
              : mouse.button == term::MouseButton::WheelDown ? 3
                                                             : 0;
  if (delta == 0 || width < 50 || height < 15) return {};
  Layout l = ComputeLayout();
  const int top = l.headerLines;
  const int bottom = top + l.paneHeight + 2;
  if (mouse.y < top || mouse.y >= bottom) return {};
  const int frame = l.paneWidth + 2;
  if (mouse.x < frame) {
    leftPane->ScrollBy(delta);
  } else if (mouse.x > frame && mouse.x <= 2 * frame) {
    rightPane->ScrollBy(delta);
  }
  return {};
}

Cmd Model::notify(std::string text) {
  lastError = text;
  notice = std::move(text);
  const std::uint64_t seq = ++noticeSeq;
  const std::chrono::milliseconds wait = noticeTime;
  return Cmd([seq, wait]() -> std::optional<Msg> {
    std::this_thread::sleep_for(wait);
    return Msg(NoticeExpiredMsg{seq});
  });
}

void MarkByPattern(PaneModel& pane, const std::string& pattern, bool select, bool caseInsensitive) {
  if (pattern.empty() || !GlobValid(pattern)) return;
  const std::string pat = caseInsensitive ? Lower(pattern) : pattern;
  for (const auto& item : pane.files) {
    if (PaneModel::IsParentEntry(item)) continue;
    const std::string name = caseInsensitive ? Lower(item.Name) : item.Name;
    if (!GlobMatch(pat, name)) continue;
    if (select) {
      pane.selected[item.Id] = true;
    } else {
      pane.selected.erase(item.Id);
    }
  }
}

void Model::openPatternDialog(bool markMode, bool select) {
  std::string title = markMode ? "Mark by Pattern" : std::string(select ? "Select" : "Deselect") + " by Pattern";
  std::string prompt = markMode ? "Enter glob pattern (e.g. *.zip):" : "Enter glob pattern (e.g. *.txt):";
  // The model outlives its dialogs (it is not moved once the loop runs), and
  // the pattern applies to whichever pane is active when it is answered.
  dialog = std::make_shared<Dialog>(
      NewInputDialog(title, prompt, [this, markMode, select](const std::string& text) -> Cmd {
        if (!text.empty()) MarkByPattern(ActivePane(), text, markMode || select, markMode);
        return {};
      }));
}


Model::ExitReport Cleanup(Model& model) {
  // A run still going (F10 or a closed terminal mid-transfer) is stopped
  // rather than left to the process's end: its worker would otherwise still be
  // writing while the program tears down. Nobody reads its reports any more.
  if (model.cancelFunc) {
    model.cancelFunc();
    if (model.progressChan) model.progressChan->Close();
    if (model.runEnded.valid()) model.runEnded.wait_for(std::chrono::milliseconds(1500));
  }
  const std::string apiUrl = model.session ? model.session->ApiURL : "";
  const std::string token = model.session ? model.session->Token.AccessToken : "";
  // One thread per session: each release is a request with its own time limit,
  // and a kill signal allows the whole clean-up only a few seconds.
  std::vector<std::shared_ptr<EditSession>> edits;
  for (const auto& [path, edit] : model.activeEdits) {
    if (edit) edits.push_back(edit);
  }
  // Sessions still being prepared or ended when the loop stopped: waited for
  // briefly (a kill allows a few seconds in all); one that is ready later
  // ends itself.
  if (model.editTracker) {
    for (auto& s : model.editTracker->Close(std::chrono::milliseconds(2000))) edits.push_back(std::move(s));
  }
  std::vector<EndResult> ended(edits.size());
  std::vector<std::thread> ends;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    ends.emplace_back([&, i] { ended[i] = EndEditSession(*edits[i], apiUrl, token); });
  }
  for (auto& t : ends) t.join();
  model.activeEdits.clear();
  Model::ExitReport report;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (ended[i].kept) report.keptCopies.push_back(edits[i]->LocalPath);
    if (!ended[i].lockNotFreed.empty()) report.heldLocks.emplace_back(edits[i]->RemotePath, ended[i].lockNotFreed);
  }
  return report;
}

}  // namespace hv::tui
