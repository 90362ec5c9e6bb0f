// The `tui` command: the two-pane file manager, full-screen.
#include <memory>
#include <ostream>

#include "auth/session.h"
#include "cli/commands.h"
#include "log/log.h"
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
  // One session record, shared read-only by the model and both panes.
  auto shared = std::make_shared<const auth::StoredSession>(std::move(*session));
  tui::Model model = tui::NewModel(shared);

  term::ProgramOptions options;
  options.altScreen = true;
  options.mouseCellMotion = true;
  term::Program<tui::Model> program(model, options);
  if (auto st = program.Run(); !st) {
    log::Error("TUI error", {{"error", st.error()}});
    console::Err() << "Error running TUI: " << st.error().message() << "\n";
    console::Err().flush();
    return 1;
  }
  tui::Cleanup(model);
  return 0;
}

}  // namespace hv::cli
