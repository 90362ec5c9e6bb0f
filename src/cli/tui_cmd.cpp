// The `tui` command: the two-pane file manager, full-screen.
#include <chrono>
#include <memory>
#include <ostream>

#include "auth/session.h"
#include "cli/commands.h"
#include "log/log.h"
#include "platform/terminal.h"
#include "net/retry.h"
#include "term/program.h"
#include "tui/model.h"
#include "util/console.h"
#include "util/errors.h"

namespace hv::cli {

int TuiCmd(const Args&) {
  auto session = auth::GetSession();
  if (!session) {
    util::HandleError("No active session.", "tui failed", session.error());
    return 1;
  }
  // The screen owns the terminal: retry notices go to the log only.
  net::SetRetryNoticeSink(nullptr);
  // One session record, shared read-only by the model and both panes.
  auto shared = std::make_shared<const auth::StoredSession>(std::move(*session));
  tui::Model model = tui::NewModel(shared);

  term::ProgramOptions options;
  options.altScreen = true;
  options.mouseCellMotion = true;
  term::Program<tui::Model> program(model, options);

  // A kill (or a closed console window) ends the loop like F10 does, so the
  // locks of open edit sessions are released before the process goes. The
  // bound stays below the few seconds Windows allows a closing console.
  platform::InstallShutdownHandler([&program] { program.Quit(); }, std::chrono::milliseconds(4000));
  struct Uninstall {
    ~Uninstall() { platform::RemoveShutdownHandler(); }
  } uninstall;

  // What the clean-up could not finish is named on standard error, however
  // the program ended: edits that never reached the service stay on disk (the
  // user is told where), and a lock not released holds the file until it
  // expires. True when nothing was left.
  auto report = [](const tui::Model::ExitReport& r) {
    for (const auto& kept : r.keptCopies) {
      log::Warn("Edit copy kept", {{"path", kept}});
      console::Err() << "⚠️  Changes not uploaded were kept in " << kept << "\n";
    }
    for (const auto& [path, lock] : r.heldLocks) {
      log::Warn("Lock not released", {{"path", path}, {"lock", lock}});
      console::Err() << "⚠️  Could not release the lock " << lock << " on " << path << "\n";
    }
    console::Err().flush();
    return r.keptCopies.empty() && r.heldLocks.empty();
  };
  auto cleanUp = [&model, &report] { return report(tui::Cleanup(model)); };

  auto st = program.Run();
  if (!st) {
    log::Error("TUI error", {{"error", st.error()}});
    console::Err() << "Error running TUI: " << st.error().message() << "\n";
    console::Err().flush();
    // A hang-up can end the input with an error; the locks still go.
    if (platform::ShutdownRequested()) {
      (void)cleanUp();
      platform::FinishShutdown();
    }
    return 1;
  }
  if (!model.exitDone) {
    const bool clean = cleanUp();
    platform::FinishShutdown();  // returns when no request came
    return clean ? 0 : 1;
  }
  // The clean-up ran inside the loop; what it could not finish is named here.
  const bool clean = report(model.exitReport);
  platform::FinishShutdown();
  return clean ? 0 : 1;
}

}  // namespace hv::cli
