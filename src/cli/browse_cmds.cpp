#include "cli/commands.h"

namespace hv::cli {
void LsCmd(const Args&) { NotAvailableYet("ls"); }
void DfCmd(const Args&) { NotAvailableYet("df"); }
void DuCmd(const Args&) { NotAvailableYet("du"); }
}  // namespace hv::cli
