#include "cli/commands.h"

namespace hv::cli {
void MkdirCmd(const Args&) { NotAvailableYet("mkdir"); }
void RmCmd(const Args&) { NotAvailableYet("rm"); }
void TouchCmd(const Args&) { NotAvailableYet("touch"); }
void MvCmd(const Args&) { NotAvailableYet("mv"); }
void CpCmd(const Args&) { NotAvailableYet("cp"); }
}  // namespace hv::cli
