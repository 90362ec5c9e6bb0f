#include "cli/commands.h"

namespace hv::cli {
int TuiCmd(const Args&) {
  NotAvailableYet("tui");
  return 0;
}
}  // namespace hv::cli
